#include "core/engine_links.h"

#include "core/import/import_manager.h"
#include "core/library/async_queue.h"
#include "core/player/mood_manager.h"
#include "core/player/music_player.h"
#include "core/service/data_messages.h"
#include "core/service/recognition.h"
#include "core/service/server_tags.h"
#include "core/service/service_links.h"
#include "core/sync/p2p_manager.h"

#include <boost/archive/archive_exception.hpp>

#include <cstdio>

namespace core2 {

void connect_engine_links()
{
    service_links& links = service_links::instance();

    links.refresh_mood_map = [](const std::vector<std::string>& server_ids) {
        try {
            mood_manager::instance().get_mood_map(server_ids, [](int status, int count) {
                if (status != 0)
                    std::printf("   mood map refresh failed: status = %i\n", status);
                else
                    std::printf("   mood map refreshed: %i moods\n", count);
            });
        } catch (const boost::archive::archive_exception& e) {
            // A damaged map file: the next refresh tries again.
            std::printf("ERROR: the mood map cannot be loaded (%s); not refreshed\n", e.what());
        }
    };
    links.is_importing = [] { return import_manager::instance().is_importing(); };
    links.shutdown_player = [] { music_player::instance().shutdown(); };
    // The peer-to-peer manager starts at sign-in and stops with the session.
    link_p2p_manager(links);

    // A recognised library song keeps its default (the server tags command); a recognised
    // clip is stored among the recognised songs on the command worker.
    recognition::set_handlers(nullptr, [](std::unique_ptr<song_recognize_response> response, int database) {
        async_queue::instance().push(new add_recognized_song_command(response.release(), database));
    });
}

} // namespace core2
