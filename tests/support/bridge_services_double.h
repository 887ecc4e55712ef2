// A stand-in for the engine behind the Qt bridge: it records the session, recorder and
// account calls, and answers an account command only when the test says so, from a thread
// of its own as the service's replies come. The bridge is one per process, so the stand-in
// is installed once, before the bridge's first use, and its record is shared.
#pragma once

#include "core/db/settings_store.h"
#include "core/import/import_manager.h"
#include "core/net/communication_manager.h"
#include "desktop/bridge/core_services.h"
#include "desktop/bridge/qcppcore.h"
#include "support/library_fixture.h"
#include "support/library_worker_gate.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct bridge_record
{
    std::mutex mutex;
    int session_starts = 0;
    int session_stops = 0;
    bool require_trusted = false;
    int library_opens = 0;
    std::vector<int> recorders;
    // "signIn account password", "changePassword  old new" (empty account), ...
    std::vector<std::string> commands;
    CoreServices::AccountCallback pending;

    // Calls the last command's callback with (code, text) from another thread; false when
    // no command waits for its answer.
    bool answer(int code, const std::string& text)
    {
        CoreServices::AccountCallback callback;
        {
            std::lock_guard lock(mutex);
            callback = std::move(pending);
            pending = nullptr;
        }
        if (!callback)
            return false;
        std::thread([&] { callback(code, text); }).join();
        return true;
    }

    std::vector<std::string> commands_sent()
    {
        std::lock_guard lock(mutex);
        return commands;
    }
};

class bridge_services_double : public CoreServices
{
public:
    explicit bridge_services_double(std::shared_ptr<bridge_record> record) : record_(std::move(record)) {}

    void startSession(const std::function<void(int)>&, bool requireTrusted) override
    {
        std::lock_guard lock(record_->mutex);
        ++record_->session_starts;
        record_->require_trusted = requireTrusted;
    }
    // Ends the request queue as the real session's stop does, before the process's statics
    // go: its thread would otherwise still deliver answers to objects destroyed at exit. The
    // library is left running: a test may stop the bridge, and the tests after it in the same
    // process still read the library.
    void stopSession() override
    {
        {
            std::lock_guard lock(record_->mutex);
            ++record_->session_stops;
        }
        core2::communication_manager::instance().stop();
    }
    void openLibrary() override
    {
        std::lock_guard lock(record_->mutex);
        ++record_->library_opens;
    }
    void selectRecorder(int type) override
    {
        std::lock_guard lock(record_->mutex);
        record_->recorders.push_back(type);
    }
    void signIn(const std::string& account, const std::string& password, AccountCallback callback) override
    {
        keep("signIn " + account + " " + password, std::move(callback));
    }
    void createAccount(const std::string& account, const std::string& password, const std::string& email,
                       AccountCallback callback) override
    {
        keep("createAccount " + account + " " + password + " " + email, std::move(callback));
    }
    void changePassword(const std::string& account, const std::string& oldPassword, const std::string& newPassword,
                        AccountCallback callback) override
    {
        keep("changePassword " + account + " " + oldPassword + " " + newPassword, std::move(callback));
    }
    void resetPassword(const std::string& account, AccountCallback callback) override
    {
        keep("resetPassword " + account, std::move(callback));
    }

private:
    void keep(std::string command, AccountCallback callback)
    {
        std::lock_guard lock(record_->mutex);
        record_->commands.push_back(std::move(command));
        record_->pending = std::move(callback);
    }

    std::shared_ptr<bridge_record> record_;
};

// Installs the stand-in (once per process, before the bridge is made) on a temporary
// library whose import folder is an empty temporary folder, makes the bridge and waits for
// the import of that folder to end and be reported, its thread to be joined and the library
// worker to have run what the import's end asked of it (so that nothing of the import still
// runs when a short test's process ends), and returns its record.
inline std::shared_ptr<bridge_record> use_bridge_double()
{
    static const std::shared_ptr<bridge_record> record = [] {
        libtest::use_temporary_library();
        static tavrolinde_test::temp_dir music;
        core2::settings_store::instance().set("import_scan_dirs", music.path().string());
        auto shared = std::make_shared<bridge_record>();
        QCppCore::useServices(std::make_unique<bridge_services_double>(shared));
        // Built before the bridge, as the real session builds it, so that it is destroyed
        // after it: a bridge that no window stopped stops the queue as the process ends.
        core2::communication_manager::instance();
        QCppCore::instance();
        QElapsedTimer clock;
        clock.start();
        while (core2::import_manager::instance().is_importing() && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Its thread is joined here, not while the process ends.
        core2::import_manager::instance().remove_all_importers();
        // The worker has run every command posted before this gate, the import's end among
        // them; the end's report then reaches the bridge.
        { library_worker_gate drained; }
        QCoreApplication::processEvents();
        return shared;
    }();
    return record;
}

} // namespace test_support
