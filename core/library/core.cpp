/*
 * Turns calls on the library facade into command objects and posts them to the async queue, so the
 * calls return before the work is done and answers arrive through callbacks. Reads go out as
 * discardable or sequential commands, edits as sequential ones, and both kinds carry the library's
 * database id. Creating, renaming or deleting a playlist also tells one shared listener that names
 * changed, before the caller's callback runs. The facade is built on first use: its constructor
 * builds the services it relies on, fills in the service links and then posts the song time
 * upgrade, while its destructor stops the queue.
 */
#include "core/library/core.h"

#include "core/import/song_time_upgrade.h"
#include "core/library/artwork_manager.h"
#include "core/library/async_queue.h"
#include "core/library/cleaner.h"
#include "core/library/playlist_commands.h"
#include "core/library/read_commands.h"
#include "core/library/statement_cache.h"
#include "core/service/service_links.h"
#include "core/service/sink.h"

#include <mutex>
#include <utility>

namespace core2 {

namespace {

// The two post helpers append this as the last constructor argument, so a command class posted
// from here must take the database id last.
constexpr int library_database = 0;

// The queue keeps at most one discardable read waiting, whatever its class: an album count posted
// while a song read still waits discards that song read. The discarded command reports status 1 on
// the thread that posted the newer one, so a caller's callback may run on a thread other than the
// worker.
template <class Command, class... Args> void post_discardable(Args&&... args)
{
    // Forwarding keeps the caller's vector or count an lvalue, so the constructor receives the
    // caller's own object and not a temporary copy. The bare new has no matching delete here
    // because the queue owns the command from this call on.
    async_queue::instance().push_discardable(new Command(std::forward<Args>(args)..., library_database));
}

// For work that a newer request must not replace. The rank in the queue is not given here; the
// command class settles it in its constructor.
template <class Command, class... Args> void post(Args&&... args)
{
    async_queue::instance().push(new Command(std::forward<Args>(args)..., library_database));
}

// The discardable flag picks the kind of a read.
template <class Discardable, class Sequential, class... Args> void post_either(bool discardable, Args&&... args)
{
    // The flag is known only at run time, so both branches are compiled and both classes must
    // accept the same arguments. Forwarding the arguments twice is harmless, as only one branch
    // runs.
    if (discardable)
        post_discardable<Discardable>(std::forward<Args>(args)...);
    else
        post<Sequential>(std::forward<Args>(args)...);
}

// Guards names_listener, which may be set on one thread while an edit's callback reads it on
// another.
std::mutex names_listener_mutex;
std::function<void(core::names_change)> names_listener;

// The listener is copied under the lock and called after the lock is released, so it may itself
// set a new listener without deadlocking on this non-recursive mutex. The price is that a listener
// being replaced at that moment can still be called once afterwards, so what it captures must
// remain valid for that.
void names_changed(core::names_change change)
{
    std::function<void(core::names_change)> listener;
    {
        std::lock_guard<std::mutex> lock(names_listener_mutex);
        listener = names_listener;
    }
    // Calling an empty std::function throws, and no listener is set at first.
    if (listener)
        listener(change);
}

// The caller's callback, after the listener has heard of an edit that succeeded (a status of
// 0 or more: the id made or deleted, or 0 for a rename).
core::edit_callback telling_names(const core::edit_callback& callback)
{
    // The callback is captured by value because the lambda runs from the queue long after the
    // caller's reference may have gone.
    return [callback](int status, int tag) {
        // A new playlist with id 12 gives status 12 and a rename gives 0, so both tell the
        // listener; a status of -1 does not. Wrap only sequential edits this way: a discarded read
        // reports 1, which would pass this test as a success.
        if (status >= 0)
            names_changed(core::names_change::edit);
        // The caller may pass no callback; the listener has been told by then all the same.
        if (callback)
            callback(status, tag);
    };
}

} // namespace

// There is a single listener, so a new one replaces the old, and an empty function turns the
// notices off.
void core::set_names_changed_listener(std::function<void(names_change)> listener)
{
    std::lock_guard<std::mutex> lock(names_listener_mutex);
    names_listener = std::move(listener);
}

// Lets code outside the playlist edits report a change of names. The listener runs on the calling
// thread, before this returns.
void core::tell_names_changed(names_change change)
{
    names_changed(change);
}

// Each link looks up its singleton when it is called, not when it is assigned. The assignments
// take no lock, so they belong before other threads use the links.
void connect_library_services()
{
    service_links& links = service_links::instance();
    links.download_artwork = [](const std::vector<std::string>& song_ids,
                                const std::vector<artwork_url_json_t>& urls, artwork_download_callback callback,
                                int priority, int database) {
        // Only the address of each entry is passed on, in the same order, so addresses[i] belongs
        // to urls[i].
        std::vector<std::string> addresses;
        addresses.reserve(urls.size());
        for (const artwork_url_json_t& url : urls)
            addresses.push_back(url.url);
        artwork_manager::instance().download(song_ids, addresses, callback, priority, database);
    };
    links.queue_song_artwork = [](const song_row& song) { artwork_manager::instance().queue_song(song); };
    links.request_artworks = [](int database) { artwork_manager::instance().request_artworks(database); };
    links.request_artwork_high_priority = [](const song_row& song, int database) {
        artwork_manager::instance().request_artwork_high_priority(song, database);
    };
    // Must not be called while the core constructor is still running: core::instance() would then
    // re-enter the initialisation of its own static, which is undefined behaviour.
    links.stop_library = [] { core::instance().stop(); };
    // The chain is passed by reference, so whoever calls this link must keep it alive as long as
    // the cleaner requires.
    links.start_cleaner = [](has_to_be_cleaned& chain) { cleaner::instance().start(chain, library_database); };
    links.stop_cleaner = [] { cleaner::instance().stop(); };
}

core& core::instance()
{
    // A function static is initialised once even when several threads ask first. Statics completed
    // during the constructor are destroyed after this one, which the constructor relies on.
    static core facade;
    return facade;
}

core::core()
{
    // Comes before the queue is first touched here and before the upgrade command is posted.
    statement_cache::instance().reset(library_database);
    // The returned reference is dropped: the call only makes sure the queue exists before the
    // facade is complete, so that the destructor can still stop it.
    async_queue::instance();
    // Built now so that they outlive the facade and its queue at exit (the artwork commands
    // report to the sink from the queue's thread).
    artwork_manager::instance();
    // This builds the cleaner without starting a run; a run begins through the start_cleaner link.
    cleaner::instance();
    core::sink::instance();
    connect_library_services();
    // Before any other library work that waits: a library whose song times were kept under
    // the earlier rule is upgraded once, before a rescan compares them with its files.
    song_time_upgrade_command::post(async_queue::instance(), library_database);
}

// Stopping here ends the queue's work while the artwork manager and the sink, which its commands
// may use, still exist.
core::~core()
{
    stop();
}

// May be reached twice, through the stop_library link and again from the destructor, so the
// queue's stop has to accept a repeated call. The cleaner has its own stop, reached through the
// stop_cleaner link.
void core::stop()
{
    async_queue::instance().stop();
}

// ---- songs ------------------------------------------------------------------------------------

void core::get_songs_count(const count_callback& callback, int& count)
{
    // When a newer read replaces this one, count is left untouched, so the callback must look at
    // the status before using it.
    post_discardable<get_songs_count_command>(callback, count);
}

void core::get_song_by_id(std::int64_t song_id, const songs_callback& callback, std::vector<song_metadata>& songs,
                          bool discardable)
{
    // The class with the _s suffix is the sequential form, used when discardable is false and the
    // answer must not be dropped for a newer read.
    post_either<get_song_by_id_command, get_song_by_id_command_s>(discardable, song_id, callback, songs);
}

void core::get_songs_by_interval(int offset, int count, const songs_callback& callback,
                                 std::vector<song_metadata>& songs)
{
    post_discardable<get_songs_by_interval_command>(offset, count, callback, songs);
}

void core::get_songs_by_id(const id_list& song_ids, const songs_callback& callback, std::vector<song_metadata>& songs,
                           bool discardable)
{
    post_either<get_songs_by_id_command, get_songs_by_id_command_s>(discardable, song_ids, callback, songs);
}

void core::get_songs_by_artist_id(std::int64_t artist_id, const songs_callback& callback,
                                  std::vector<song_metadata>& songs)
{
    post_discardable<get_songs_by_artist_id_command>(artist_id, callback, songs);
}

void core::get_songs_by_album_id(std::int64_t album_id, const songs_callback& callback,
                                 std::vector<song_metadata>& songs)
{
    post_discardable<get_songs_by_album_id_command>(album_id, callback, songs);
}

// ---- albums -----------------------------------------------------------------------------------

void core::get_albums_count(const count_callback& callback, int& count)
{
    post_discardable<get_albums_count_command>(callback, count);
}

void core::get_album_by_id(std::int64_t album_id, const albums_callback& callback,
                           std::vector<album_metadata>& albums, bool discardable)
{
    post_either<get_album_by_id_command, get_album_by_id_command_s>(discardable, album_id, callback, albums);
}

void core::get_albums_by_ids(const id_list& album_ids, const albums_callback& callback,
                             std::vector<album_metadata>& albums)
{
    // Posted as sequential with no choice offered, unlike the read of a single album, so a later
    // read does not discard it.
    post<get_albums_by_ids_command_s>(album_ids, callback, albums);
}

void core::get_albums_by_interval(int offset, int count, const albums_callback& callback,
                                  std::vector<album_metadata>& albums)
{
    post_discardable<get_albums_by_interval_command>(offset, count, callback, albums);
}

void core::get_albums_by_artist_id(std::int64_t artist_id, const albums_callback& callback,
                                   std::vector<album_metadata>& albums)
{
    post_discardable<get_albums_by_artist_id_command>(artist_id, callback, albums);
}

// ---- artists ----------------------------------------------------------------------------------

void core::get_artists_count(const count_callback& callback, int& count)
{
    post_discardable<get_artists_count_command>(callback, count);
}

void core::get_artist_by_id(std::int64_t artist_id, const artists_callback& callback,
                            std::vector<artist_metadata>& artists, bool discardable)
{
    post_either<get_artist_by_id_command, get_artist_by_id_command_s>(discardable, artist_id, callback, artists);
}

void core::get_artists_by_ids(const id_list& artist_ids, const artists_callback& callback,
                              std::vector<artist_metadata>& artists)
{
    post<get_artists_by_ids_command_s>(artist_ids, callback, artists);
}

void core::get_artists_by_interval(int offset, int count, const artists_callback& callback,
                                   std::vector<artist_metadata>& artists)
{
    post_discardable<get_artists_by_interval_command>(offset, count, callback, artists);
}

// ---- playlists --------------------------------------------------------------------------------

void core::get_playlists_count(const count_callback& callback, int& count)
{
    post_discardable<get_playlists_count_command>(callback, count);
}

void core::get_playlist_by_id(std::int64_t playlist_id, const playlists_callback& callback,
                              std::vector<playlist_metadata>& playlists, bool discardable)
{
    post_either<get_playlist_by_id_command, get_playlist_by_id_command_s>(discardable, playlist_id, callback,
                                                                          playlists);
}

void core::get_playlist_by_id(std::int64_t playlist_id, const playlist_records_callback& callback)
{
    // The holder lives in the command's callback, so it is freed with the command.
    auto holder = std::make_shared<std::vector<playlist_metadata>>();
    // The lambda holds its own copy of the shared pointer, which keeps *holder valid after this
    // function has returned. The sequential form is used, so the request is not discarded by a
    // newer read.
    post<get_playlist_by_id_command_s>(
        playlist_id,
        [holder, callback](int status, std::vector<playlist_metadata>& playlists) {
            // The records are moved out to the callback, which spares a copy; a command runs once,
            // so nothing needs them afterwards.
            if (callback)
                callback(status, std::move(playlists));
        },
        *holder);
}

void core::get_playlists_by_ids(const id_list& playlist_ids, const playlists_callback& callback,
                                std::vector<playlist_metadata>& playlists)
{
    post<get_playlists_by_ids_command_s>(playlist_ids, callback, playlists);
}

void core::get_playlists_by_interval(int offset, int count, const playlists_callback& callback,
                                     std::vector<playlist_metadata>& playlists)
{
    post_discardable<get_playlists_by_interval_command>(offset, count, callback, playlists);
}

void core::get_playlist_songs_by_interval(std::int64_t playlist_id, int offset, int count,
                                          const songs_callback& callback, std::vector<song_metadata>& songs)
{
    post_discardable<get_playlist_songs_by_interval_command>(playlist_id, offset, count, callback, songs);
}

void core::create_playlist(const std::string& name, int request_tag, const edit_callback& callback)
{
    // Wrapped because a new playlist adds a name. Edits that change only a playlist's entries pass
    // the caller's callback unwrapped and do not tell the listener.
    post<create_playlist_command>(name, request_tag, telling_names(callback));
}

void core::rename_playlist(std::int64_t playlist_id, const std::string& new_name, int request_tag,
                           const edit_callback& callback)
{
    post<rename_playlist_command>(playlist_id, new_name, request_tag, telling_names(callback));
}

void core::insert_songs_to_playlist(const id_list& song_ids, int row, std::int64_t playlist_id, int request_tag,
                                    const edit_callback& callback)
{
    post<insert_songs_to_playlist_command>(song_ids, row, playlist_id, request_tag, callback);
}

void core::remove_songs_from_playlist(const std::vector<int>& rows, std::int64_t playlist_id, int request_tag,
                                      const edit_callback& callback)
{
    post<remove_songs_from_playlist_command>(rows, playlist_id, request_tag, callback);
}

void core::change_song_position_in_playlist(std::int64_t playlist_id, int from_row, int to_row, int request_tag,
                                            const edit_callback& callback)
{
    // Both rows are plain ints next to each other, so swapping them would compile and reverse the
    // move.
    post<change_song_position_in_playlist_command>(playlist_id, from_row, to_row, request_tag, callback);
}

void core::insert_songs_before_entry(const id_list& song_ids, playlist_entry at, std::int64_t playlist_id,
                                     int request_tag, const edit_callback& callback)
{
    // The same command class serves the insertion by row; the type of the second argument, int or
    // playlist_entry, selects the constructor.
    post<insert_songs_to_playlist_command>(song_ids, at, playlist_id, request_tag, callback);
}

void core::remove_playlist_entries(const std::vector<playlist_entry>& entries, std::int64_t playlist_id,
                                   int request_tag, const edit_callback& callback)
{
    post<remove_songs_from_playlist_command>(entries, playlist_id, request_tag, callback);
}

void core::move_playlist_entry(std::int64_t playlist_id, playlist_entry from, int to_row, int request_tag,
                               const edit_callback& callback)
{
    // Only the source is given as an entry; the target is still a row number.
    post<change_song_position_in_playlist_command>(playlist_id, from, to_row, request_tag, callback);
}

void core::delete_playlist(std::int64_t playlist_id, int request_tag, const edit_callback& callback)
{
    post<delete_playlist_command>(playlist_id, request_tag, telling_names(callback));
}

void core::insert_playlist(std::int64_t source_playlist_id, int row, std::int64_t target_playlist_id,
                           int request_tag, const edit_callback& callback)
{
    // The source comes before the row and the target after it. Both ids have the same type, so the
    // compiler would not notice an exchange.
    post<insert_playlist_command>(source_playlist_id, row, target_playlist_id, request_tag, callback);
}

// ---- recognised songs -------------------------------------------------------------------------

void core::get_recognized_songs_count(const count_callback& callback, int& count)
{
    post_discardable<get_recognized_songs_count_command>(callback, count);
}

void core::get_recognized_song_by_id(std::int64_t recognized_song_id, const recognized_songs_callback& callback,
                                     std::vector<recognized_song_metadata>& songs)
{
    // This read has no sequential form to choose here, even though it asks for a single id, so
    // callers must expect status 1.
    post_discardable<get_recognized_song_by_id_command>(recognized_song_id, callback, songs);
}

void core::get_recognized_songs_by_interval(int offset, int count, const recognized_songs_callback& callback,
                                            std::vector<recognized_song_metadata>& songs)
{
    post_discardable<get_recognized_songs_by_interval_command>(offset, count, callback, songs);
}

// ---- artwork ----------------------------------------------------------------------------------

void core::get_now_playing_artwork(std::int64_t song_id, const artwork_callback& callback)
{
    // Sequential, so that list reads posted afterwards do not discard it. No container is passed:
    // the result reaches the caller through the callback alone.
    post<get_now_playing_artwork_command>(song_id, callback);
}

} // namespace core2
