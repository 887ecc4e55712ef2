// Merge of one store's changes (a diff file or another library database) into a target
// library: sync points, songs by tag text and content hash, the song edits, additions and
// deletions each store journaled since the last merge, and the playlists. The whole merge is
// one transaction on the target, so that an interrupted merge leaves the target as it was.
#pragma once

#include "core/db/settings_store.h"
#include "database/library/tables.h"
#include "database/orm/orm.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace core2::sync_manager {

class song_tag_updater;

class merger : orm::noncopyable
{
public:
    // Both databases must be open on the calling thread. The source is checked first (it is
    // outside input); a source that fails the checks is logged and `merge` refuses it.
    // `stop`, when given, is asked between rows and inside the statements on both databases:
    // once it answers true the merge ends soon, undone, as a failed one.
    merger(orm::dbo& source, orm::dbo& target, std::function<bool()> stop = {});
    ~merger();

    // Runs the merge once. False when the source was refused, the target has no sync point
    // for the source store, or a write or a read failed: then the target is left unchanged
    // (its marks too), so that the next sync retries.
    bool merge();
    // The file names of the target's local songs that the merge deleted, in deletion order.
    const std::vector<std::string>& deleted_files() const { return deleted_files_; }
    // Whether a run of new songs may be written with the target's triggers off and their
    // bookkeeping (frozen copies, journal, artist and album counts) written afterwards in a
    // few whole-table statements; on by default. Off, every song goes in row by row with the
    // triggers doing that work. Both write the same rows and journal.
    void set_batch_inserts(bool on) { batch_allowed_ = on; }
    // Whether a song retagged by the merge may be written with only its tag columns in the
    // update when its other columns already hold the values a whole-row update would write;
    // on by default. Both write the same rows and journal.
    void set_narrow_updates(bool on) { narrow_allowed_ = on; }

private:
    struct song_entry
    {
        std::int64_t id = 0;
        std::string tag;
        std::int32_t hash = 0;
    };
    // A playlist of one side as the phase sees it against that side's mark. The other store
    // last saw the playlist under `known`, its name at the mark; a playlist made since the
    // mark has no such name, whatever it was called in between.
    struct playlist_state
    {
        std::int64_t id = 0;
        // The current name; for a deleted playlist, its name when deleted.
        std::string name;
        std::optional<std::string> known;
        // Renamed since the mark (and made before it): the time of the latest rename.
        std::optional<std::int64_t> renamed_at;
        // The same against the other mark both stores share, when there is one: the source's
        // local mark for the target and the target's journal up to the source's remote mark
        // for it (what the source last merged of the target).
        std::optional<std::string> back_known;
        std::optional<std::int64_t> back_renamed_at;
        // The playlist this one was paired with, or claimed by a deletion (0: none), and by
        // which name: 1 the name at the mark, 2 the name at the other mark, 3 the current one.
        std::int64_t paired = 0;
        int via = 0;
        bool claimed = false;
    };
    struct playlist_side
    {
        std::vector<playlist_state> live;
        std::vector<playlist_state> deleted;
    };
    // A song inserted in a batch: its id, the artist and album it went in with (0: none)
    // and, when the source's current tags differ from the inserted ones, the row to write.
    struct batched_song
    {
        std::int64_t id = 0;
        std::int64_t artist = 0;
        std::int64_t album = 0;
        std::unique_ptr<song_row> update;
    };
    struct playlist_song
    {
        std::int64_t order = 0;
        std::int64_t song_id = 0;
        std::int32_t hash = 0;
        std::string tag;
    };

    bool check_source();
    bool load_sync_points(orm::dbo& db, std::map<std::string, sync_point_row>& points);

    bool merge_sync_points();
    bool merge_songs();
    // True when the source holds far fewer songs than the target; `hashes` then lists, as
    // a JSON array, the content hashes of its songs and of the songs it deleted.
    bool few_source_songs(std::string& hashes);
    // Whether a song the source holds from `store` (empty: the source's own) comes from a
    // store the target never merged.
    bool is_new_to_target(const std::string& store);
    // Reads the source's song `source_id` and inserts it; false when reading failed.
    bool insert_source_song(std::int64_t source_id);
    void insert_song(tagged_song_row& song);
    // In a batch, a song the source never retagged goes in straight from its stored row,
    // with the values the row readers and writers would carry.
    bool insert_stored(std::int64_t source_id);
    void prepare_stored();
    bool map_artist(song_row& song);
    bool map_album(song_row& song);
    // The target's row found by `lookup`, else `row` cleared by `clear` and inserted.
    template <class Row, class Clear>
    bool find_or_insert(orm::statement& lookup, orm::inserter<Row>& writer, Row& row, Clear clear);
    // A batch starts only when the target's triggers are the library's own and no stale
    // row could make the bookkeeping written afterwards differ from the triggers' work.
    bool begin_batch();
    // Whether the target's triggers are exactly the library's own (checked once).
    bool own_triggers();
    bool read_source_edits();
    bool finish_batch();
    void stop_batch();
    bool update_matched_songs();
    // Writes a retagged song, in place when it can (see set_narrow_updates); the update's
    // result code.
    int update_tags(song_row& song);
    bool add_pending_songs();
    bool remove_deleted_songs();
    bool update_marks();

    bool merge_playlists();
    // `peer` is the other store: a playlist a merge copied from it is known to it by the name
    // it was copied under, though made since the mark. `peer_mark` is the position in the
    // peer's journal the view pairs with `mark`: when it lies at or past what `db` last merged
    // of the peer, the renames and deletions `db`'s merges of the peer wrote are the peer's own
    // changes, which it already held there, and do not count.
    bool collect_playlists(orm::dbo& db, playlist_side& side, std::int64_t mark, const std::string& peer,
                           std::int64_t peer_mark);
    void copy_playlist(std::int64_t source_id);
    void merge_playlist(std::int64_t source_id, std::int64_t target_id);
    bool read_playlist_songs(orm::dbo& db, std::int64_t playlist, bool by_tag,
                             std::vector<playlist_song>& songs);
    // Gives the target's playlists their new names; a name another of them gives up in the
    // same merge waits for it, and a ring of such names goes round through a passing name
    // that leaves no trace in the journal.
    void rename_playlists(std::vector<std::pair<std::int64_t, std::string>> renames);
    // Renames a target playlist, trying "name (n)" while the name is taken; the name it got,
    // or none.
    std::optional<std::string> name_playlist(std::int64_t target_id, const std::string& name);

    // A deletion of (tag text, hash) journaled in `db` between two change-log ids.
    bool load_deletions(orm::dbo& db, std::int64_t from, std::int64_t to,
                        std::set<std::pair<std::string, std::int32_t>>& deletions);
    // Records the result of a write on the target: a constraint failure skips that write;
    // any other error fails the merge.
    bool written(int code);
    // Records the end of a read loop: an error (a corrupt source) fails the merge.
    bool read_to_end(const orm::statement& st);
    void fail(const char* what);
    // True, with the merge marked failed, once the stop was asked for.
    bool stopped();
    // Whether the stop was asked for; no side effect (called inside SQLite's progress).
    bool stop_asked() const { return stop_ && stop_(); }
    static int on_progress(void* self);
    // Busy handlers: wait in short steps for at most the connection's busy timeout, and not
    // past a stop.
    int wait_for_lock(orm::dbo& db, int tries) const;
    static int on_source_busy(void* self, int tries);
    static int on_target_busy(void* self, int tries);

    orm::dbo& source_;
    orm::dbo& target_;
    std::function<bool()> stop_;
    bool stop_heard_ = false;
    kv_store source_kv_;
    kv_store target_kv_;
    std::string source_store_;
    std::string target_store_;
    bool source_ok_ = false;
    bool failed_ = false;
    bool batch_allowed_ = true;
    bool narrow_allowed_ = true;
    bool batching_ = false;
    std::int64_t batch_first_id_ = 0;
    std::vector<batched_song> batch_;
    // The source's songs whose current row may differ in its tags from the inserted one;
    // read once, for batches.
    std::unordered_set<std::int64_t> source_edited_;
    bool source_edited_read_ = false;
    bool own_triggers_ = false;
    bool stored_unusable_ = false;
    std::map<std::int64_t, std::string> source_point_names_;
    std::unique_ptr<orm::statement> stored_song_;
    std::unique_ptr<orm::statement> insert_stored_;
    std::unique_ptr<orm::statement> source_artist_by_id_;
    std::unique_ptr<orm::statement> source_album_by_id_;
    bool own_triggers_checked_ = false;

    std::map<std::string, sync_point_row> source_points_;
    std::map<std::string, sync_point_row> target_points_;
    sync_point_row working_point_;
    std::int64_t source_max_cl_ = 0;
    std::int64_t target_max_cl_ = 0;
    std::int64_t local_mark_ = 0;
    std::int64_t remote_mark_ = 0;
    std::set<std::string> known_stores_;

    std::map<std::int64_t, artist_row> artist_map_;
    std::map<std::int64_t, album_row> album_map_;
    std::vector<std::pair<std::int64_t, std::int64_t>> matched_;
    std::vector<std::int64_t> new_songs_;
    std::vector<song_entry> pending_;
    std::vector<song_entry> target_only_;
    std::vector<std::string> deleted_files_;

    // Statements kept for the whole merge; finalised before the connections close.
    std::unique_ptr<orm::statement> artist_by_name_;
    std::unique_ptr<orm::statement> artist_without_name_;
    std::unique_ptr<orm::statement> album_by_name_;
    std::unique_ptr<orm::statement> source_song_by_id_;
    std::unique_ptr<orm::statement> source_const_song_by_id_;
    std::unique_ptr<orm::inserter<artist_row>> artist_inserter_;
    std::unique_ptr<orm::inserter<album_row>> album_inserter_;
    std::unique_ptr<orm::inserter<song_row>> song_inserter_;
    std::unique_ptr<orm::updater<song_row>> song_updater_;
    std::unique_ptr<song_tag_updater> tag_updater_;
    std::unique_ptr<song_tag_updater> same_links_updater_;
};

} // namespace core2::sync_manager
