/*
 * Makes library databases drift apart, syncs one into another and turns the outcome into text that
 * tests can compare. A library from open_library is altered by change_library, which follows a
 * plan and stamps the journal entries it caused; sync_into then carries one library's changes into
 * another through a temporary diff file. The remaining functions describe the result: as content
 * without row ids, as raw rows, as a digest or as a list of badly numbered playlists. Random
 * choices come from the plan's seed over lists ordered by id, so the same plan repeats itself on
 * an equal library.
 */
#include "support/diverging_libraries.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "database/library/schema.h"
#include "database/library/tables.h"
#include "database/orm/mhash.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <sqlite3.h>

namespace libtest {

namespace {

std::vector<std::int64_t> ids(orm::dbo& db, const std::string& sql)
{
    std::vector<std::int64_t> out;
    orm::statement st(db.connection(), sql);
    while (st.step() == SQLITE_ROW)
        out.push_back(st.column_int64(0));
    return out;
}

std::vector<std::string> texts(orm::dbo& db, const std::string& sql)
{
    std::vector<std::string> out;
    orm::statement st(db.connection(), sql);
    while (st.step() == SQLITE_ROW)
        out.push_back(st.get_column<std::string>(0));
    return out;
}

// Binds the values from parameter 1 on. True means no error code, not that a row was touched: a
// DELETE that matches nothing also succeeds.
bool run(orm::dbo& db, const std::string& sql, const std::vector<orm::value>& values)
{
    orm::statement st(db.connection(), sql);
    orm::bind_values(st, 1, values);
    return !orm::is_error_code_value(st.step());
}

orm::value integer(std::int64_t v)
{
    orm::value x;
    x.kind = SQLITE_INTEGER;
    x.integer = v;
    return x;
}

orm::value text(const std::string& v)
{
    orm::value x;
    x.kind = SQLITE_TEXT;
    x.text = v;
    return x;
}

} // namespace

std::unique_ptr<library_db> open_library(const std::string& path)
{
    // Looked up before the database is opened, since opening may create the file and a new library
    // would then miss its schema.
    bool fresh = !std::filesystem::exists(path);
    auto db = std::make_unique<library_db>(0, path, getenv("TRACE_SQL") != nullptr, 30000);
    register_mhash(*db);
    if (fresh)
        core2::create_schema_with_triggers(*db, core2::make_store_id(), 2);
    return db;
}

// Only entries after after_cl_id get the new time; that entry itself and older ones keep theirs.
void stamp_journal(orm::dbo& db, std::int64_t after_cl_id, std::int64_t timestamp)
{
    run(db, "UPDATE change_log SET cl_timestamp = ? WHERE cl_id > ?",
        {integer(timestamp), integer(after_cl_id)});
}

std::int64_t last_change(orm::dbo& db)
{
    std::int64_t id = 0;
    // MAX over an empty journal is NULL, hence the COALESCE to 0.
    db.query_int64("SELECT COALESCE(MAX(cl_id), 0) FROM change_log", id);
    return id;
}

std::string store_id_of(orm::dbo& db)
{
    return core2::kv_store(db).store_id();
}

library_shape small_shape(int songs, int playlists, int songs_per_playlist)
{
    const library_shape defaults;
    return shape_of(songs, defaults.artists, defaults.albums, playlists, songs_per_playlist);
}

// Works in a fixed order: add, retag, delete, then edit playlists, all in one transaction. Each
// stage draws from the same generator, so an extra pick in one stage changes the choices of the
// later ones.
change_record change_library(orm::dbo& db, const change_plan& plan)
{
    std::mt19937 random(plan.seed);
    // The list must not be empty: size() - 1 would wrap round to the largest index.
    auto pick = [&](const std::vector<std::int64_t>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    change_record record;
    // Read before the first change, so that the stamping at the end reaches only entries this call
    // caused.
    std::int64_t before = last_change(db);
    orm::transaction_guard transaction(db);

    std::vector<std::int64_t> artists = ids(db, "SELECT artist_id FROM artists ORDER BY artist_id");
    std::vector<std::int64_t> albums = ids(db, "SELECT album_id FROM albums ORDER BY album_id");
    // Keeps the hashes of added songs apart: sides lie 100000 apart and seeds 1000. With a side
    // value of 123 and seed 7 the base is 12300000 + 7000 + 500000 = 12807000, and song i gets
    // 12807000 + i. Up to 1000 songs fit before the next seed's range begins.
    std::int64_t base_hash = static_cast<std::int64_t>(std::hash<std::string>{}(plan.side) % 1000) * 100000 +
                             static_cast<std::int64_t>(plan.seed % 100) * 1000 + 500000;

    // Added songs: one of them by a new artist.
    run(db, "INSERT OR IGNORE INTO artists (artist_name) VALUES (?)", {text("Newcomer " + plan.side)});
    // Looked up by name, because an ignored insert would leave last_insert_rowid() at some earlier
    // row.
    std::int64_t newcomer =
        ids(db, "SELECT artist_id FROM artists WHERE artist_name = 'Newcomer " + plan.side + "'").at(0);
    std::vector<std::int64_t> added;
    for (int i = 0; i < plan.added; ++i) {
        std::string title = "New " + plan.side + " " + std::to_string(plan.seed) + "-" + std::to_string(i);
        run(db,
            "INSERT INTO songs (song_filename, song_title, song_content_hash, song_artist_id, song_album_id, "
            "song_genre, song_year, song_tag_state, song_track, song_disc_number) VALUES (?, ?, ?, ?, ?, "
            "'Pop', "
            "2001, 1, ?, 1)",
            {text("/music/" + title + ".mp3"), text(title), integer(base_hash + i),
             integer(i == 0 || artists.empty() ? newcomer : pick(artists)),
             albums.empty() ? orm::value{} : integer(pick(albums)), integer(i + 1)});
        added.push_back(db.connection().last_insert_rowid());
    }

    // Read after the inserts, so songs just added can be retagged or deleted as well.
    std::vector<std::int64_t> songs = ids(db, "SELECT song_id FROM songs ORDER BY song_id");
    // Picks may repeat: a song drawn twice gets the suffix twice and moves on two years. Rounds 0,
    // 3, 6 and so on give no album.
    for (int i = 0; i < plan.retagged && !songs.empty(); ++i) {
        std::int64_t song = pick(songs);
        run(db,
            "UPDATE songs SET song_title = song_title || ' (" + plan.side +
                ")', song_genre = ?, song_year = song_year + 1, song_artist_id = ?, song_album_id = ? WHERE "
                "song_id = ?",
            {text("Genre " + plan.side), integer(pick(artists)),
             i % 3 == 0 || albums.empty() ? orm::value{} : integer(pick(albums)), integer(song)});
    }
    for (int i = 0; i < plan.deleted && !songs.empty(); ++i) {
        std::int64_t song = pick(songs);
        // Leaves the list at once, so that no song is deleted twice and later picks from it find
        // only remaining songs.
        songs.erase(std::find(songs.begin(), songs.end(), song));
        // Has to be read while the song still exists. The form is title and artist run together,
        // then the hash, as in library_picture: "New a 7-0" by "Newcomer a" with hash 12807000
        // gives "New a 7-0Newcomer a|12807000".
        std::vector<std::string> identity =
            texts(db, "SELECT (const_songs.song_title || COALESCE(artists.artist_name, '')) || '|' || "
                      "const_songs.song_content_hash FROM const_songs LEFT JOIN artists ON "
                      "const_songs.song_artist_id = "
                      "artists.artist_id WHERE song_id = " +
                          std::to_string(song));
        if (run(db, "DELETE FROM songs WHERE song_id = ?", {integer(song)}) && !identity.empty())
            record.deleted.push_back(identity[0]);
    }

    // Taken before the new mix is inserted, so the edits below leave the mix alone.
    std::vector<std::int64_t> playlists = ids(db, "SELECT playlist_id FROM playlists ORDER BY playlist_id");
    if (!plan.rename_first_to.empty() && !playlists.empty())
        run(db, "UPDATE playlists SET playlist_name = ? WHERE playlist_id = ?",
            {text(plan.rename_first_to), integer(playlists.front())});
    if (plan.playlist_edits && !songs.empty()) {
        // A new playlist with a song in it twice.
        run(db, "INSERT INTO playlists (playlist_name) VALUES (?)",
            {text("Mix " + plan.side + " " + std::to_string(plan.seed))});
        std::int64_t mix = db.connection().last_insert_rowid();
        std::int64_t twice = added.empty() ? pick(songs) : added.front();
        // A braced list is evaluated from left to right, which keeps the picks repeatable.
        // COUNT(*) + 1 places the four entries at 1 to 4, and ?1 uses the bound playlist id again.
        for (std::int64_t song : {pick(songs), twice, pick(songs), twice})
            run(db,
                "INSERT INTO playlist_songs VALUES (?, ?, (SELECT COUNT(*) + 1 FROM playlist_songs WHERE "
                "pls_playlist_id = ?1))",
                {integer(mix), integer(song)});
        // Starts at 1: the first playlist may be renamed above, but its songs are not edited here.
        for (std::size_t p = 1; p < playlists.size(); ++p) {
            std::int64_t playlist = playlists[p];
            // Queried anew at each use, because the inserts and deletes in this loop change the
            // length.
            auto count = [&] {
                return ids(db, "SELECT COUNT(*) FROM playlist_songs WHERE pls_playlist_id = " +
                                   std::to_string(playlist))
                    .at(0);
            };
            // Insert in the middle, move one entry to the front, take one out.
            run(db, "INSERT INTO playlist_songs VALUES (?, ?, ?)",
                {integer(playlist), integer(pick(songs)), integer(std::max<std::int64_t>(1, count() / 2))});
            // No statement here renumbers the neighbouring entries itself. Order 3 is the one
            // moved, so shorter playlists skip this part.
            std::int64_t n = count();
            if (n >= 3) {
                // The song id is fetched first, as the delete would lose it.
                std::vector<std::int64_t> moved =
                    ids(db, "SELECT pls_song_id FROM playlist_songs WHERE "
                            "pls_playlist_id = " +
                                std::to_string(playlist) + " AND pls_song_order = 3");
                if (!moved.empty()) {
                    run(db, "DELETE FROM playlist_songs WHERE pls_playlist_id = ? AND pls_song_order = 3",
                        {integer(playlist)});
                    run(db, "INSERT INTO playlist_songs VALUES (?, ?, 1)",
                        {integer(playlist), integer(moved[0])});
                }
            }
            // The distribution needs an upper end of at least 1, which the insert above provides
            // even for a playlist that was empty.
            run(db, "DELETE FROM playlist_songs WHERE pls_playlist_id = ? AND pls_song_order = ?",
                {integer(playlist),
                 integer(std::uniform_int_distribution<std::int64_t>(1, count())(random))});
        }
    }
    transaction.commit();
    // Replaces the times in the new entries with the plan's, so that the test, not the machine's
    // clock, decides which side changed later.
    stamp_journal(db, before, plan.timestamp);
    return record;
}

// The local mark comes first, the remote one second; a store without a sync point gives 0 for
// both.
std::pair<std::int64_t, std::int64_t> sync_marks(orm::dbo& db, const std::string& other_store)
{
    orm::statement st(db.connection(),
                      "SELECT sp_last_sync_local, sp_last_sync_remote FROM sync_points WHERE sp_name = ?");
    st.bind_string(1, other_store);
    if (st.step() != SQLITE_ROW)
        return {0, 0};
    return {st.column_int64(0), st.column_int64(1)};
}

// The receiving library keeps its marks under the sender's store id. Its remote mark becomes the
// starting point of the diff, so a first sync starts from 0. When db_diff gives 0 or less, nothing
// is merged and only the diff value is filled in.
sync_result sync_into(orm::dbo& from, orm::dbo& into, const std::string& diff_path)
{
    sync_result result;
    std::filesystem::remove(diff_path);
    std::int64_t since = sync_marks(into, store_id_of(from)).second;
    result.diff = core2::sync_manager::db_diff(from, diff_path, since, false);
    if (result.diff > 0) {
        // The block closes the merger and the diff database before the file is removed below.
        library_db diff(-1, diff_path, false, 30000);
        core2::sync_manager::merger merger(diff, into);
        result.merged = merger.merge();
        result.deleted_files = merger.deleted_files();
    }
    std::filesystem::remove(diff_path);
    return result;
}

// Songs and playlists are described by names and hashes, never by row ids, so two libraries that
// numbered their rows differently can give equal lines. Playlist entries are sorted by text: a
// repeated song shows, but a different song order does not. The COALESCE calls matter because a
// single NULL would turn the whole concatenated line into NULL.
std::vector<std::string> library_picture(orm::dbo& db)
{
    std::vector<std::string> lines = texts(
        db,
        "SELECT 'song ' || (const_songs.song_title || COALESCE(ca.artist_name, '')) || '|' || "
        "songs.song_content_hash || '|' || COALESCE(songs.song_title, '') || '|' || "
        "COALESCE(songs.song_genre, '') || '|' || songs.song_year || '|' || COALESCE(a.artist_name, '') || "
        "'|' || COALESCE(al.album_name, '') FROM songs JOIN const_songs ON const_songs.song_id = "
        "songs.song_id LEFT JOIN artists ca ON ca.artist_id = const_songs.song_artist_id LEFT JOIN "
        "artists a ON a.artist_id = songs.song_artist_id LEFT JOIN albums al ON al.album_id = "
        "songs.song_album_id");
    std::vector<std::string> playlists = texts(
        db, "SELECT 'playlist ' || playlist_name || ': ' || COALESCE((SELECT group_concat(entry, ', ') FROM "
            "(SELECT (c.song_title || COALESCE(ar.artist_name, '')) || '|' || c.song_content_hash AS entry "
            "FROM playlist_songs ps JOIN const_songs c ON c.song_id = ps.pls_song_id LEFT JOIN artists ar ON "
            "ar.artist_id = c.song_artist_id WHERE ps.pls_playlist_id = playlists.playlist_id ORDER BY "
            "entry)), '') FROM playlists");
    lines.insert(lines.end(), playlists.begin(), playlists.end());
    // The queries set no order for the lines, so sorting makes the result independent of row
    // order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Unlike library_picture this keeps ids and row order, and masks only what differs between runs.
// With now_from 1700000000, the integer 1700000005 becomes "now" and 42 stays. The test covers
// each integer column, so now_from must lie above the ordinary ids, counts and hashes.
std::vector<std::string> library_rows(orm::dbo& db, const std::map<std::string, std::string>& stores,
                                      std::int64_t now_from)
{
    std::vector<std::string> lines;
    for (const char* table : core2::sync_manager::library_tables) {
        // ORDER BY 1 sorts kv_store by its first column, so the order in which its rows were
        // inserted does not show.
        std::string order = std::string(table) == "kv_store" ? "1" : "_ROWID_";
        orm::statement st(db.connection(), std::string("SELECT * FROM ") + table + " ORDER BY " + order);
        while (st.step() == SQLITE_ROW) {
            std::string line = table;
            for (int i = 0; i < st.column_count(); ++i) {
                line += '|';
                switch (st.column_type(i)) {
                case SQLITE_NULL:
                    line += "NULL";
                    break;
                case SQLITE_INTEGER: {
                    std::int64_t v = st.column_int64(i);
                    line += v >= now_from ? std::string("now") : std::to_string(v);
                    break;
                }
                default: {
                    std::string v = st.get_column<std::string>(i);
                    // Only a value equal to a whole key is replaced by its name; an id inside a
                    // longer text stays.
                    auto named = stores.find(v);
                    line += named != stores.end() ? named->second : v;
                }
                }
            }
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// This is 64-bit FNV-1a, with the multiplication wrapping at 64 bits. The newline after each line
// makes {"ab", "c"} and {"a", "bc"} hash different bytes, and the order of the lines counts.
std::uint64_t lines_digest(const std::vector<std::string>& lines)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const std::string& line : lines)
        for (unsigned char c : line + "\n") {
            h ^= c;
            h *= 1099511628211ull;
        }
    return h;
}

// Lists playlists whose stored count is off or whose orders are not exactly 1 to n. Orders 1, 2, 4
// fail since the third row has number 3, and so do 1, 2, 2; an empty playlist with count 0 passes.
std::vector<std::string> playlists_with_gaps(orm::dbo& db)
{
    return texts(
        db, "SELECT playlist_name FROM playlists WHERE (SELECT COUNT(*) FROM playlist_songs WHERE "
            "pls_playlist_id = playlist_id) <> playlist_song_count OR EXISTS (SELECT 1 FROM "
            "(SELECT pls_song_order, ROW_NUMBER() OVER (ORDER BY pls_song_order) AS n FROM playlist_songs "
            "WHERE pls_playlist_id = playlist_id) WHERE pls_song_order <> n)");
}

} // namespace libtest
