// Two libraries from one import that change apart, synced both ways through diff files.
#include "two_libraries.h"

#include "database/library/schema.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sqlite3.h>

namespace {

using synctest::two_libraries;
using namespace libtest;

TEST(LibrarySync, LibrariesThatChangedApartEndAlikeAfterSyncingBothWays)
{
    two_libraries libs;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        change_plan plan_a, plan_b;
        plan_a.side = "a";
        plan_a.seed = static_cast<std::uint32_t>(round * 10 + 1);
        plan_a.timestamp = libs.now + round * 1000;
        plan_b.side = "b";
        plan_b.seed = static_cast<std::uint32_t>(round * 10 + 2);
        plan_b.timestamp = libs.now + round * 1000 + 500;
        if (round == 1)
            plan_a.rename_first_to = plan_b.rename_first_to = "Road trip";
        change_record a_changes = change_library(*libs.a, plan_a);
        change_record b_changes = change_library(*libs.b, plan_b);

        libs.sync_both("changed apart");
        libs.expect_same();
        // Each side's new songs, retags and playlists reached the other.
        std::string picture;
        for (const std::string& line : library_picture(*libs.a))
            picture += line + "\n";
        for (const std::string& part : {"song New b", "song New a", "(a)|Genre a", "(b)|Genre b",
                                        "playlist Mix b", "playlist Mix a", "playlist Road trip: "})
            EXPECT_NE(picture.find(part), std::string::npos) << part;
        two_libraries::expect_gone(*libs.a, a_changes);
        two_libraries::expect_gone(*libs.a, b_changes);
        two_libraries::expect_gone(*libs.b, a_changes);
    }

    // With nothing changed in between, a further sync changes neither side, and the one
    // after finds nothing to merge at all.
    std::vector<std::string> before = library_picture(*libs.a);
    std::int64_t journal_a = last_change(*libs.a), journal_b = last_change(*libs.b);
    libs.sync_both("nothing changed");
    EXPECT_EQ(last_change(*libs.a), journal_a);
    EXPECT_EQ(last_change(*libs.b), journal_b);
    EXPECT_EQ(library_picture(*libs.a), before);
    EXPECT_EQ(sync_into(*libs.b, *libs.a, libs.dir.file("diff.db")).diff, 0);
    EXPECT_EQ(sync_into(*libs.a, *libs.b, libs.dir.file("diff.db")).diff, 0);
}

} // namespace

namespace {

using namespace libtest;

// Three libraries from one import take random edits, removals, put-backs, songs of a name
// already used and playlist changes, with random syncs between any two of them; once every
// pair has synced a few times over, all three hold the same. Seeded and reproducible;
// TAVROLINDE_SYNC_RUNS=n runs n seeds (a bigger run by hand), each for 12 rounds.
struct random_libraries
{
    tavrolinde_test::temp_dir dir;
    std::vector<std::unique_ptr<library_db>> libs;
    std::mt19937 random;
    // The run's clock stays below the real time, which the journal's triggers stamp.
    std::int64_t real_start = static_cast<std::int64_t>(std::time(nullptr));
    std::int64_t clock = real_start - 10000000;
    std::int64_t next_hash = 900000;
    // Per library: the rows of songs it removed, to put back later.
    std::vector<std::vector<std::string>> removed{3};
    std::string log;

    explicit random_libraries(std::uint32_t seed) : random(seed)
    {
        for (const char* name : {"a.db", "b.db", "c.db"}) {
            libs.push_back(open_library(dir.file(name)));
            seed_library(*libs.back(), small_shape(40, 3, 6));
            stamp_journal(*libs.back(), 0, clock - 100000);
        }
    }

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
    std::int64_t any(orm::dbo& db, const std::string& what)
    {
        std::vector<std::int64_t> found;
        orm::statement st(db.connection(), what);
        while (st.step() == SQLITE_ROW)
            found.push_back(st.column_int64(0));
        return found.empty() ? 0 : found[std::size_t(below(int(found.size())))];
    }
    std::string row_of(orm::dbo& db, std::int64_t song)
    {
        std::string values;
        // The artist by name: it goes with its last song, and comes back with this one.
        db.query_string("SELECT 'INSERT OR IGNORE INTO artists (artist_name) VALUES (' || quote(artist_name) || "
                        "'); INSERT INTO songs (song_filename, song_title, song_content_hash, song_artist_id, "
                        "song_album_id, song_sp_id, song_genre, song_year) VALUES (' || quote(song_filename) || ',' "
                        "|| quote(song_title) || ',' || song_content_hash || ', (SELECT artist_id FROM artists WHERE "
                        "artist_name = ' || quote(artist_name) || '), (SELECT album_id FROM albums WHERE album_id = ' "
                        "|| quote(song_album_id) || '),' || quote(song_sp_id) || ',' || quote(song_genre) || ',' || "
                        "quote(song_year) || ')' FROM songs JOIN artists ON artist_id = song_artist_id WHERE song_id "
                        "= " + std::to_string(song),
                        values);
        return values;
    }

    // One random change to library `i`, journaled with a time of its own.
    void change(int i)
    {
        orm::dbo& db = *libs[std::size_t(i)];
        std::int64_t before = last_change(db);
        std::string sql;
        std::int64_t song = any(db, "SELECT song_id FROM songs");
        switch (below(7)) {
        case 0:
            sql = "UPDATE songs SET song_title = song_title || ' e', song_genre = 'G" + std::to_string(clock) +
                  "' WHERE song_id = " + std::to_string(song);
            break;
        case 1:
            if (song == 0)
                return;
            removed[std::size_t(i)].push_back(row_of(db, song));
            sql = "DELETE FROM songs WHERE song_id = " + std::to_string(song);
            break;
        case 2: {
            auto& pool = removed[std::size_t(i)];
            if (pool.empty())
                return;
            std::size_t k = std::size_t(below(int(pool.size())));
            sql = pool[k];
            pool.erase(pool.begin() + std::ptrdiff_t(k));
            break;
        }
        case 3:
            // Another song of the same title and artist.
            sql = "INSERT INTO songs (song_filename, song_title, song_content_hash, song_artist_id, song_year) "
                  "SELECT '/music/twin-" + std::to_string(next_hash) + ".mp3', song_title, " +
                  std::to_string(next_hash) + ", song_artist_id, 2000 FROM const_songs WHERE song_id = " + std::to_string(song);
            ++next_hash;
            break;
        case 4: {
            std::int64_t playlist = any(db, "SELECT playlist_id FROM playlists");
            sql = "DELETE FROM playlist_songs WHERE pls_playlist_id = " + std::to_string(playlist) +
                  " AND pls_song_order = (SELECT MAX(pls_song_order) FROM playlist_songs WHERE pls_playlist_id = " +
                  std::to_string(playlist) + ")";
            break;
        }
        default: {
            std::int64_t playlist = any(db, "SELECT playlist_id FROM playlists");
            if (playlist == 0 || song == 0)
                return;
            sql = "INSERT INTO playlist_songs VALUES (" + std::to_string(playlist) + ", " + std::to_string(song) +
                  ", (SELECT COUNT(*) + 1 FROM playlist_songs WHERE pls_playlist_id = " + std::to_string(playlist) +
                  "))";
            break;
        }
        }
        std::string error;
        ASSERT_TRUE(db.exec(sql, &error)) << sql << ": " << error;
        stamp_journal(db, before, clock += 10);
        log += "change " + std::to_string(i) + ": " + sql + "\n";
    }

    void sync(int from, int into)
    {
        // The journal rows the merge wrote at the real time get the run's clock too, so that
        // every row of the run is ordered by one clock; rows that carry an edit's own time
        // keep it.
        orm::dbo& target = *libs[std::size_t(into)];
        std::int64_t before = last_change(target);
        sync_result result = sync_into(*libs[std::size_t(from)], target, dir.file("diff.db"));
        clock += 10;
        EXPECT_TRUE(target.exec("UPDATE change_log SET cl_timestamp = " + std::to_string(clock) + " WHERE cl_id > " +
                                std::to_string(before) + " AND cl_timestamp >= " + std::to_string(real_start)));
        EXPECT_GE(result.diff, 0);
        if (result.diff > 0) {
            EXPECT_TRUE(result.merged) << log;
        }
        log += "sync " + std::to_string(from) + " -> " + std::to_string(into) + "\n";
    }
};

int runs()
{
    const char* wanted = std::getenv("TAVROLINDE_SYNC_RUNS");
    int n = wanted ? std::atoi(wanted) : 0;
    return n > 0 ? n : 3;
}

TEST(LibrarySync, ThreeLibrariesWithRandomEditsRemovalsAndPutBacksConverge)
{
    for (int run = 1; run <= runs(); ++run) {
        SCOPED_TRACE("seed " + std::to_string(run));
        random_libraries r(static_cast<std::uint32_t>(run));
        for (int round = 0; round < 12; ++round) {
            for (int i = 0; i < 3; ++i)
                for (int k = r.below(4); k > 0; --k)
                    r.change(i);
            for (int k = r.below(3) + 1; k > 0; --k) {
                int from = r.below(3), into = (from + 1 + r.below(2)) % 3;
                r.sync(from, into);
            }
        }
        for (int pass = 0; pass < 3; ++pass)
            for (int from = 0; from < 3; ++from)
                for (int into = 0; into < 3; ++into)
                    if (from != into)
                        r.sync(from, into);
        std::vector<std::string> first = library_picture(*r.libs[0]);
        EXPECT_EQ(library_picture(*r.libs[1]), first) << r.log;
        EXPECT_EQ(library_picture(*r.libs[2]), first) << r.log;
        for (auto& db : r.libs)
            EXPECT_TRUE(playlists_with_gaps(*db).empty());
        if (HasFailure())
            break;
    }
}

} // namespace

namespace {

using namespace libtest;

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// A first merge of a whole library into an empty one, then edits on both sides synced both
// ways twice: every row and journal entry both libraries end with, against the digest of
// what the merge wrote before it was made faster (the row-by-row merge of the same steps).
// A change of what any step writes, or of the order it writes it in, changes the digest.
TEST(LibrarySync, MergesWriteTheSameRowsAndJournalAsTheRowByRowMerge)
{
    tavrolinde_test::temp_dir dir;
    std::int64_t now_from = static_cast<std::int64_t>(std::time(nullptr));
    auto a = open_library(dir.file("a.db"));
    auto c = open_library(dir.file("c.db"));
    seed_library(*a, small_shape(60, 3, 8));
    stamp_journal(*a, 0, 1000000);

    sync_result first = sync_into(*a, *c, dir.file("diff.db"));
    ASSERT_EQ(first.diff, 1);
    ASSERT_TRUE(first.merged);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        change_plan plan_a, plan_c;
        plan_a.side = "a";
        plan_a.seed = static_cast<std::uint32_t>(round * 10 + 5);
        plan_a.timestamp = 2000000 + round * 1000;
        plan_c.side = "c";
        plan_c.seed = static_cast<std::uint32_t>(round * 10 + 6);
        plan_c.timestamp = 2000000 + round * 1000 + 500;
        if (round == 1)
            plan_a.rename_first_to = "Road trip";
        change_library(*a, plan_a);
        change_library(*c, plan_c);
        sync_result into_a = sync_into(*c, *a, dir.file("diff.db"));
        sync_result into_c = sync_into(*a, *c, dir.file("diff.db"));
        ASSERT_TRUE(into_a.merged && into_c.merged);
    }

    std::map<std::string, std::string> stores{{store_id_of(*a), "store a"}, {store_id_of(*c), "store c"}};
    std::vector<std::string> rows = library_rows(*c, stores, now_from);
    std::vector<std::string> rows_a = library_rows(*a, stores, now_from);
    rows.insert(rows.end(), rows_a.begin(), rows_a.end());
    // The digest was taken before a new library carried the mark that its song times are its
    // files' own: each library holds it once, and no merge writes it.
    const std::string mark = std::string("kv_store|") + core2::song_times_mark_key + "|true";
    EXPECT_EQ(std::count(rows.begin(), rows.end(), mark), 2) << joined(rows);
    rows.erase(std::remove(rows.begin(), rows.end(), mark), rows.end());
    // Taken again, with the row-by-row merge (no batches, no narrow updates), when the journal
    // began to keep each playlist's making (with the store a merge copied it from) and every
    // rename; and again when a merge's renames and deletions of playlists began to carry the
    // sync point of the store merged (c's rename of a's first playlist).
    EXPECT_EQ(lines_digest(rows), 17525114860740548762ull) << joined(rows);
}

} // namespace
