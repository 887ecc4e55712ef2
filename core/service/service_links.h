// What the service side calls in managers that live elsewhere in the engine (artwork
// downloads, the mood map, imports, the player, the peer-to-peer service, the library
// facade and its cleaner). Start-up connects them; each one left unset does nothing, so the
// service side runs on its own in tests and before those managers exist.
#pragma once

#include "core/service/data_messages.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace core2 {

struct song_row;
class has_to_be_cleaned;

// (key, (id, artwork file path)) per downloaded artwork.
using artwork_result_list = std::vector<std::pair<std::string, std::pair<std::int64_t, std::string>>>;
// (status, tag, results): status 0 for library songs, 1 for recognised songs.
using artwork_download_callback = std::function<void(int, int, const artwork_result_list&)>;

struct service_links
{
    // Downloads one artwork of the songs with these server ids from one of the addresses.
    std::function<void(const std::vector<std::string>& song_ids, const std::vector<artwork_url_json_t>& urls,
                       artwork_download_callback callback, int priority, int database)>
        download_artwork;
    // Remembers a song without artwork; the artwork request goes out once enough wait.
    std::function<void(const song_row& song)> queue_song_artwork;
    // Sends the artwork request for the songs still remembered.
    std::function<void(int database)> request_artworks;
    // Asks for the artwork of a recognised song ahead of other artwork requests.
    std::function<void(const song_row& song, int priority)> request_artwork_high_priority;
    // Refreshes the mood map for these server ids (one exchange in flight at a time).
    std::function<void(const std::vector<std::string>& server_ids)> refresh_mood_map;
    // Whether a folder import is running.
    std::function<bool()> is_importing;
    std::function<void()> start_p2p;
    std::function<void()> shutdown_p2p;
    std::function<void()> shutdown_player;
    // Stops the library command facade.
    std::function<void()> stop_library;
    // Starts the library cleaner on database 0 with the chain's first step, and stops it.
    std::function<void(has_to_be_cleaned& chain)> start_cleaner;
    std::function<void()> stop_cleaner;

    // The links of this process. Set them at start-up, before the session starts.
    static service_links& instance();
};

} // namespace core2
