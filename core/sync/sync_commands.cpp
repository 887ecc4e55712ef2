/*
 * Resolves the service song ids of a staged mood map to library ids, one query per mood, and then
 * signals completion. Each mood's id list is serialized to JSON, bound to the query and emptied,
 * while the matches go both to the mood and to a shared list of song and mood index pairs. That
 * list is handed to the staged map before the signal fires, so receivers find it filled.
 */
#include "core/sync/sync_commands.h"

#include "core/db/dbo_manager.h"
#include "core/net/json.h"

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

namespace core2 {

namespace {

constexpr int row_ready = 100; // SQLITE_ROW

// The service ids travel as one bound JSON array, never inside the SQL text.
const char* const local_songs_sql = "SELECT song_id FROM songs WHERE song_server_id IN (SELECT value FROM "
                                    "json_each(?)) AND song_sp_id ISNULL";

std::string json_array_of(const std::vector<std::string>& ids)
{
    json_array array;
    array.reserve(ids.size());
    for (const std::string& id : ids)
        array.emplace_back(id);
    std::string text;
    json_value(std::move(array)).serialize(text);
    return text;
}

} // namespace

get_song_ids_command::get_song_ids_command(std::shared_ptr<mood_map_data> staged,
                                           const std::function<void()>& done, int database_id)
    : sequential_command(database_id, 0), staged_(std::move(staged))
{
    if (done)
        completion.connect(done);
}

void get_song_ids_command::execute()
{
    std::printf("get_song_ids_command::execute\n");
    if (staged_) {
        orm::dbo& db = *dbo_manager::instance().dbo(database_id);
        std::vector<std::pair<std::int64_t, std::uint32_t>> song_moods;
        for (std::size_t i = 0; i < staged_->moods.size(); ++i) {
            mood& m = staged_->moods[i];
            if (m.server_song_ids.empty())
                continue;
            std::string ids = json_array_of(m.server_song_ids);
            m.server_song_ids.clear();
            std::this_thread::yield();
            orm::statement st(db.connection(), local_songs_sql);
            st.bind_string(1, ids);
            int code;
            while ((code = st.step()) == row_ready) {
                std::int64_t song = st.column_int64(0);
                m.songs.push_back(song);
                // A song found in moods 0 and 2 adds two pairs, one for each index.
                song_moods.emplace_back(song, static_cast<std::uint32_t>(i));
            }
            // A failed read is only logged: songs already found for this mood stay, and the next
            // mood is still tried.
            if (orm::is_error_code_value(code))
                std::printf("ERROR: get_song_ids_command: the songs of mood %lu could not be read (%d)\n",
                            static_cast<unsigned long>(i), code);
        }
        staged_->song_moods.assign(std::move(song_moods));
    }
    std::printf("get_song_ids_command::execute: signal\n");
    // Fires even without staged data, so whoever waits is released. Disconnecting afterwards drops
    // the slots and whatever they hold.
    completion();
    completion.disconnect_all_slots();
    std::printf("get_song_ids_command::execute ok\n");
}

} // namespace core2
