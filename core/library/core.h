// The library side of the engine as the rest of the program sees it: one post function per
// library query or edit. Each builds its command for the library database (id 0), posts it
// to the command queue and returns; the result reaches the callback once the command ran
// (or was discarded by a newer read of the same kind). Containers passed by reference are
// the caller's and must stay alive and untouched until the callback has run.
#pragma once

#include "core/library/metadata.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace core2 {

class core
{
public:
    // Receives the service's answers for the library (core/service/sink.h).
    class sink;

    using count_callback = std::function<void(int, int&)>;
    using songs_callback = std::function<void(int, std::vector<song_metadata>&)>;
    using albums_callback = std::function<void(int, std::vector<album_metadata>&)>;
    using artists_callback = std::function<void(int, std::vector<artist_metadata>&)>;
    using playlists_callback = std::function<void(int, std::vector<playlist_metadata>&)>;
    using recognized_songs_callback = std::function<void(int, std::vector<recognized_song_metadata>&)>;
    // (status or id, request tag)
    using edit_callback = std::function<void(int, int)>;
    // (status, song id, artwork file path)
    using artwork_callback = std::function<void(int, long long, const std::string&)>;
    using id_list = std::vector<std::int64_t>;

    // The first call prepares the library's paged views, starts the command worker and
    // connects the library managers to the service side.
    static core& instance();
    ~core();

    core(const core&) = delete;
    core& operator=(const core&) = delete;

    // Stops the command queue: the user's waiting edits (listens, playlist changes) are stored
    // first, other waiting work is dropped, and the next start takes it up again (see
    // async_queue::stop). A second call does nothing.
    void stop();

    // What changed names that the search index holds: an edit of the user's (a playlist made,
    // renamed or deleted), or the service's answer about a song (its names written).
    enum class names_change { edit, service_answer };
    // Called on the library's worker after such a change. One listener at a time; an empty
    // function removes it.
    static void set_names_changed_listener(std::function<void(names_change)> listener);
    // Tells the listener, if any, of a change made by a library command of the service side.
    static void tell_names_changed(names_change change);

    // Counts set the caller's int to -1 at once and to the count when they ran.
    void get_songs_count(const count_callback& callback, int& count);
    void get_song_by_id(std::int64_t song_id, const songs_callback& callback, std::vector<song_metadata>& songs,
                        bool discardable);
    void get_songs_by_interval(int offset, int count, const songs_callback& callback,
                               std::vector<song_metadata>& songs);
    // Discardable: by title; sequential: in the database's order.
    void get_songs_by_id(const id_list& song_ids, const songs_callback& callback, std::vector<song_metadata>& songs,
                         bool discardable);
    void get_songs_by_artist_id(std::int64_t artist_id, const songs_callback& callback,
                                std::vector<song_metadata>& songs);
    void get_songs_by_album_id(std::int64_t album_id, const songs_callback& callback,
                               std::vector<song_metadata>& songs);

    void get_albums_count(const count_callback& callback, int& count);
    void get_album_by_id(std::int64_t album_id, const albums_callback& callback, std::vector<album_metadata>& albums,
                         bool discardable);
    void get_albums_by_ids(const id_list& album_ids, const albums_callback& callback,
                           std::vector<album_metadata>& albums);
    void get_albums_by_interval(int offset, int count, const albums_callback& callback,
                                std::vector<album_metadata>& albums);
    void get_albums_by_artist_id(std::int64_t artist_id, const albums_callback& callback,
                                 std::vector<album_metadata>& albums);

    void get_artists_count(const count_callback& callback, int& count);
    void get_artist_by_id(std::int64_t artist_id, const artists_callback& callback,
                          std::vector<artist_metadata>& artists, bool discardable);
    void get_artists_by_ids(const id_list& artist_ids, const artists_callback& callback,
                            std::vector<artist_metadata>& artists);
    void get_artists_by_interval(int offset, int count, const artists_callback& callback,
                                 std::vector<artist_metadata>& artists);

    void get_playlists_count(const count_callback& callback, int& count);
    void get_playlist_by_id(std::int64_t playlist_id, const playlists_callback& callback,
                            std::vector<playlist_metadata>& playlists, bool discardable);
    // The sequential read with a result holder of its own for this one request: the records
    // reach the callback by value, and nothing of the caller's has to outlive the call.
    using playlist_records_callback = std::function<void(int, std::vector<playlist_metadata>)>;
    void get_playlist_by_id(std::int64_t playlist_id, const playlist_records_callback& callback);
    void get_playlists_by_ids(const id_list& playlist_ids, const playlists_callback& callback,
                              std::vector<playlist_metadata>& playlists);
    void get_playlists_by_interval(int offset, int count, const playlists_callback& callback,
                                   std::vector<playlist_metadata>& playlists);
    void get_playlist_songs_by_interval(std::int64_t playlist_id, int offset, int count,
                                        const songs_callback& callback, std::vector<song_metadata>& songs);

    // Playlist edits: rows are 0-based, -1 meaning after the last song; the request tag
    // comes back as the callback's second number.
    void create_playlist(const std::string& name, int request_tag, const edit_callback& callback);
    void rename_playlist(std::int64_t playlist_id, const std::string& new_name, int request_tag,
                         const edit_callback& callback);
    void insert_songs_to_playlist(const id_list& song_ids, int row, std::int64_t playlist_id, int request_tag,
                                  const edit_callback& callback);
    void remove_songs_from_playlist(const std::vector<int>& rows, std::int64_t playlist_id, int request_tag,
                                    const edit_callback& callback);
    void change_song_position_in_playlist(std::int64_t playlist_id, int from_row, int to_row, int request_tag,
                                          const edit_callback& callback);
    // The same edits naming the entries the user chose: each is refused (-2, nothing changed)
    // when a row no longer holds the song named with it.
    void insert_songs_before_entry(const id_list& song_ids, playlist_entry at, std::int64_t playlist_id,
                                   int request_tag, const edit_callback& callback);
    void remove_playlist_entries(const std::vector<playlist_entry>& entries, std::int64_t playlist_id,
                                 int request_tag, const edit_callback& callback);
    void move_playlist_entry(std::int64_t playlist_id, playlist_entry from, int to_row, int request_tag,
                             const edit_callback& callback);
    void delete_playlist(std::int64_t playlist_id, int request_tag, const edit_callback& callback);
    void insert_playlist(std::int64_t source_playlist_id, int row, std::int64_t target_playlist_id,
                         int request_tag, const edit_callback& callback);

    void get_recognized_songs_count(const count_callback& callback, int& count);
    void get_recognized_song_by_id(std::int64_t recognized_song_id, const recognized_songs_callback& callback,
                                   std::vector<recognized_song_metadata>& songs);
    void get_recognized_songs_by_interval(int offset, int count, const recognized_songs_callback& callback,
                                          std::vector<recognized_song_metadata>& songs);

    // The cover of the playing song: at once when known, after its download otherwise.
    void get_now_playing_artwork(std::int64_t song_id, const artwork_callback& callback);

private:
    core();
};

// Points the service side's links (core/service/service_links.h) at the artwork manager, the
// cleaner, the import manager's state and this facade. The facade's construction does it;
// calling it again is harmless.
void connect_library_services();

} // namespace core2
