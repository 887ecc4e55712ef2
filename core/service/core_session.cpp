#include "core/service/core_session.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/service/fingerprinter.h"
#include "core/service/login_messages.h"
#include "core/service/server_tags.h"
#include "core/service/service_links.h"
#include "core/service/sink.h"
#include "core/service/upload_commands.h"
#include "database/orm/mhash.h"
#include "media/recorder/audio_recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace core2 {

std::uint32_t sign_in_seed()
{
    const std::string text = settings_store::instance().get("sign_in_seed");
    if (!text.empty()) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
        if (errno == 0 && end && *end == '\0' && value <= 0xffffffffull)
            return static_cast<std::uint32_t>(value);
    }
    return default_sign_in_seed;
}

std::uint32_t sign_in_hash(const std::string& text)
{
    return murmur_hash2_published(text.data(), text.size(), sign_in_seed());
}

} // namespace core2

using namespace core2;

core_session& core_session::instance()
{
    static core_session session;
    return session;
}

core_session::core_session()
{
    // Built before the threads that use them, so that they are destroyed after those threads
    // ended (a thread's connections release their statements when it ends).
    dbo_manager::instance();
    prepared_statements::instance();
    service_links::instance();
    core::sink::instance();
    communication_manager::instance();
}

core_session::~core_session()
{
    if (logged_in_.load())
        stop();
}

void core_session::start(const std::function<void(int)>& callback, bool require_trusted)
{
    settings_store& settings = settings_store::instance();
    const bool trusted = settings.get_bool("is_trusted");
    const bool accept = require_trusted ? trusted : true;
    if (logged_in_.load() && accept)
        return;

    core::sink& sink = core::sink::instance();
    if (!settings.get("user_id").empty() && accept) {
        logged_in_.store(true);
        if (settings.get_bool("is_logged_account") && service_links::instance().start_p2p)
            service_links::instance().start_p2p();
        sink.connect_login_callback(callback);
        sink.report_logged_in();
        return;
    }

    // Stored as "false" already on most starts: then only the cache is set, and the start
    // makes no commit on the way to the window.
    kv_store& stored = kv_store::instance();
    stored.reload();
    settings.set("is_trusted", "false", stored.find("is_trusted") != "false");
    sink.connect_login_callback(callback);
    auto* request = new login_request(core::sink::bind(&core::sink::on_login),
                                      core::sink::bind(&core::sink::on_reassign));
    if (require_trusted)
        request->requestTrustedStatus = 1;
    communication_manager::instance().push(request);
}

void core_session::stop()
{
    service_links& links = service_links::instance();
    if (links.shutdown_player)
        links.shutdown_player();
    if (links.shutdown_p2p)
        links.shutdown_p2p();
    // The microphone is never left open past the end of the program.
    recorder_manager::instance().stop();
    fingerprinter::instance().stop();
    communication_manager::instance().stop();
    // The listens the player's shutdown queued, and every edit the user gave before, are stored
    // here; an import's or a merge's further batches are dropped and run again at the next start.
    if (links.stop_library)
        links.stop_library();
    if (links.stop_cleaner)
        links.stop_cleaner();
    logged_in_.store(false);
}

void core_session::start_cleaners()
{
    // Never destroyed: a look at a file that a quit left waiting on a drive that does not
    // answer may still run the chain while the program ends.
    static file_cleaner& files = *new file_cleaner;
    static iPod_cleaner& devices = *new iPod_cleaner;
    devices.set_next(&files);
    const service_links& links = service_links::instance();
    // Songs an import is still adding are not judged.
    if (links.is_importing && links.is_importing()) {
        std::printf("   cleaner not started: an import is running\n");
        return;
    }
    if (links.start_cleaner)
        links.start_cleaner(devices);
}

void core_session::resume_fingerprints()
{
    async_queue::instance().push(new fingerprint_is_waiting_command(0));
}

void core_session::fetch_missing_artworks()
{
    async_queue::instance().push(new get_missing_artworks_command(0));
}
