// The bridge started as the program starts it, for the quit tests: the engine behind it has the
// session's real stop, in which the library's queue stops; the rest is the tests' stand-in.
#pragma once

#include "core/import/import_manager.h"
#include "core/net/communication_manager.h"
#include "core/service/core_session.h"
#include "desktop/bridge/qcppcore.h"
#include "support/bridge_services_double.h"
#include "support/desktop/wait_until.h"

#include <memory>

namespace desktop_test {

class session_stopping_services : public test_support::bridge_services_double
{
public:
    using bridge_services_double::bridge_services_double;
    void stopSession() override { core_session::instance().stop(); }
};

// Starts the bridge on session_stopping_services and waits for the import of the music folder,
// which the bridge starts, to end; then no importer is left. False when that import never ends.
inline bool start_program_bridge()
{
    QCppCore::useServices(
        std::make_unique<session_stopping_services>(std::make_shared<test_support::bridge_record>()));
    core2::communication_manager::instance();
    QCppCore::instance();
    if (!wait_until([] { return !core2::import_manager::instance().is_importing(); }))
        return false;
    core2::import_manager::instance().remove_all_importers();
    return true;
}

} // namespace desktop_test
