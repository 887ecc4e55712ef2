// Two libraries that change their playlists between two syncs agree after a sync each way,
// whichever merges first, and every playlist keeps the songs its user put in it: the other
// library knows a playlist only by the name it had at the last sync.
#include "two_libraries.h"

#include "core/sync/db_diff.h"
#include "core/sync/merger.h"

#include <filesystem>

#include <map>
#include <sqlite3.h>
#include <tuple>
#include <vector>

namespace {

using synctest::two_libraries;
using namespace libtest;

using playlist_contents = std::map<std::string, std::vector<std::string>>;

// Each playlist's songs as "tag text|hash", in their order.
playlist_contents playlists_of(orm::dbo& db)
{
    // Keyed by name alone, so two playlists of one name would run together into a single entry,
    // and ids play no part when the two libraries are compared.
    playlist_contents contents;
    // The left joins keep a playlist without songs: it comes back as one row whose second column
    // is null. Joining text with null gives null in SQLite, so a song whose title or hash is null
    // also reads as null; only the artist's name may be missing, and counts as empty text.
    orm::statement st(
        db.connection(),
        "SELECT p.playlist_name, (c.song_title || COALESCE(ar.artist_name, '')) || '|' || "
        "c.song_content_hash FROM playlists p LEFT JOIN playlist_songs ps ON ps.pls_playlist_id = "
        "p.playlist_id LEFT JOIN const_songs c ON c.song_id = ps.pls_song_id LEFT JOIN artists ar ON "
        "ar.artist_id = c.song_artist_id ORDER BY p.playlist_name, ps.pls_song_order");
    while (st.step() == SQLITE_ROW) {
        // Indexing makes the entry before the null test, so an empty playlist appears with an
        // empty list and can be told from a playlist that does not exist.
        std::vector<std::string>& songs = contents[st.get_column<std::string>(0)];
        if (st.column_type(1) != SQLITE_NULL)
            songs.push_back(st.get_column<std::string>(1));
    }
    // The loop stops on anything but a row, so a read error would otherwise pass for a shorter
    // list of playlists.
    EXPECT_EQ(st.result_code(), SQLITE_DONE);
    return contents;
}

// Each playlist as "id name", by id.
std::vector<std::string> playlist_ids(orm::dbo& db)
{
    // Names and songs can match even when a playlist was deleted and made again; ids kept beside
    // the names can show that. They are compared only with the same library's earlier list, never
    // across the two.
    std::vector<std::string> ids;
    orm::statement st(db.connection(),
                      "SELECT playlist_id || ' ' || playlist_name FROM playlists ORDER BY playlist_id");
    while (st.step() == SQLITE_ROW)
        ids.push_back(st.get_column<std::string>(0));
    EXPECT_EQ(st.result_code(), SQLITE_DONE);
    return ids;
}

// The seeded playlists' names, in order, stand in the texts below as {P0} to {P5}: a playlist
// each library made before the first sync ("Made on a", "Made on b"), then the four of the
// import.
std::string with_names(std::string text, const std::vector<std::string>& seeded)
{
    // Every occurrence of a mark is replaced: with "Made on a" as the first name, "{P0}" becomes
    // "Made on a" wherever it stands. The search restarts at the beginning each time, so a name
    // must not contain its own mark, or the inner loop would not end. The result also goes into
    // quoted SQL, so names must hold no single quote.
    for (std::size_t i = 0; i < seeded.size(); ++i) {
        const std::string mark = "{P" + std::to_string(i) + "}";
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), seeded[i]);
    }
    return text;
}

// Appends the library's song at `index` (by id) to the playlist named `name`.
std::string add_song(const std::string& name, int index)
{
    // The index counts from zero. The place in the playlist is its song count plus one, so a
    // second call for the same playlist goes behind the first only once the count has risen. If no
    // playlist has the name, the statement inserts nothing and reports no error.
    return "INSERT INTO playlist_songs SELECT playlist_id, (SELECT song_id FROM songs ORDER BY song_id LIMIT "
           "1 "
           "OFFSET " +
           std::to_string(index) + "), playlist_song_count + 1 FROM playlists WHERE playlist_name = '" +
           name + "';";
}

// Both texts may hold marks, which the test fills in only once the seeded names are known.
struct expected_playlist
{
    const char* name;
    // Whose songs it holds: "seed:{Pn}" a seeded playlist's as they were synced, "a:NAME" or
    // "b:NAME" what that library's playlist held after its edits, "" none.
    const char* songs;
};

// The edits are SQL run on each library after the first sync, and empty text means that side
// changes nothing. The expected list is complete: a playlist missing from it must be gone from
// both libraries, and the same list holds for all three sync orders.
struct agreement_case
{
    const char* what;
    std::string on_a, on_b;
    std::vector<expected_playlist> expected;
};

// Must stay above the table of cases: seeded_with reads it while that table is being initialised,
// and globals in one source file are initialised in the order they are defined.
const std::vector<expected_playlist> seeded_all = {{"{P0}", "seed:{P0}"}, {"{P1}", "seed:{P1}"},
                                                   {"{P2}", "seed:{P2}"}, {"{P3}", "seed:{P3}"},
                                                   {"{P4}", "seed:{P4}"}, {"{P5}", "seed:{P5}"}};

// The left-out playlist is matched by its mark, such as "{P0}", not by its real name. A playlist
// remade empty has to be left out here too: otherwise its seeded entry would fill in the songs
// first, and the later entry with empty text would leave them there.
std::vector<expected_playlist> seeded_with(std::vector<expected_playlist> more, const char* without = nullptr)
{
    std::vector<expected_playlist> all;
    for (const expected_playlist& p : seeded_all)
        if (!without || std::string(p.name) != without)
            all.push_back(p);
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Where both sides make an "Untitled", a puts in the song at index 1 and b those at 2 and 3, so
// the result shows whose playlist survived. In a swap the songs follow the playlist, not the name:
// after the three renames the name {P0} belongs to the playlist first called {P1}, hence
// "seed:{P1}". Where one side deletes a playlist and the other renames it, the delete is expected
// to win, even though b's rename is stamped later.
const std::vector<agreement_case> agreement_cases = {
    {"a makes \"Untitled\", renames it and deletes it; b makes its own \"Untitled\" with songs",
     "INSERT INTO playlists (playlist_name) VALUES ('Untitled');" + add_song("Untitled", 1) +
         "UPDATE playlists SET playlist_name = 'Road trip' WHERE playlist_name = 'Untitled';"
         "DELETE FROM playlists WHERE playlist_name = 'Road trip';",
     "INSERT INTO playlists (playlist_name) VALUES ('Untitled');" + add_song("Untitled", 2) +
         add_song("Untitled", 3),
     seeded_with({{"Untitled", "b:Untitled"}})},
    {"a renames its new \"Untitled\" twice and keeps it; b makes its own \"Untitled\" with songs",
     "INSERT INTO playlists (playlist_name) VALUES ('Untitled');" + add_song("Untitled", 1) +
         "UPDATE playlists SET playlist_name = 'Drive' WHERE playlist_name = 'Untitled';"
         "UPDATE playlists SET playlist_name = 'Road trip' WHERE playlist_name = 'Drive';",
     "INSERT INTO playlists (playlist_name) VALUES ('Untitled');" + add_song("Untitled", 2) +
         add_song("Untitled", 3),
     seeded_with({{"Untitled", "b:Untitled"}, {"Road trip", "a:Road trip"}})},
    {"a swaps, through a third name, the names of its playlist and the one the first sync brought",
     "UPDATE playlists SET playlist_name = 'Swap' WHERE playlist_name = '{P0}';"
     "UPDATE playlists SET playlist_name = '{P0}' WHERE playlist_name = '{P1}';"
     "UPDATE playlists SET playlist_name = '{P1}' WHERE playlist_name = 'Swap';",
     "",
     {{"{P0}", "seed:{P1}"},
      {"{P1}", "seed:{P0}"},
      {"{P2}", "seed:{P2}"},
      {"{P3}", "seed:{P3}"},
      {"{P4}", "seed:{P4}"},
      {"{P5}", "seed:{P5}"}}},
    {"a swaps the names of two playlists of the import",
     "UPDATE playlists SET playlist_name = 'Swap' WHERE playlist_name = '{P2}';"
     "UPDATE playlists SET playlist_name = '{P2}' WHERE playlist_name = '{P3}';"
     "UPDATE playlists SET playlist_name = '{P3}' WHERE playlist_name = 'Swap';",
     "",
     {{"{P0}", "seed:{P0}"},
      {"{P1}", "seed:{P1}"},
      {"{P2}", "seed:{P3}"},
      {"{P3}", "seed:{P2}"},
      {"{P4}", "seed:{P4}"},
      {"{P5}", "seed:{P5}"}}},
    {"a deletes a playlist and makes a new empty one of its name",
     "DELETE FROM playlists WHERE playlist_name = '{P0}';"
     "INSERT INTO playlists (playlist_name) VALUES ('{P0}');",
     "", seeded_with({{"{P0}", ""}}, "{P0}")},
    {"a renames a playlist and deletes it while b renames it",
     "UPDATE playlists SET playlist_name = 'Gone soon' WHERE playlist_name = '{P0}';"
     "DELETE FROM playlists WHERE playlist_name = 'Gone soon';",
     "UPDATE playlists SET playlist_name = 'Kept by b' WHERE playlist_name = '{P0}';",
     seeded_with({}, "{P0}")},
    {"a renames a playlist back to its name",
     "UPDATE playlists SET playlist_name = 'Elsewhere' WHERE playlist_name = '{P0}';"
     "UPDATE playlists SET playlist_name = '{P0}' WHERE playlist_name = 'Elsewhere';",
     "", seeded_all},
    {"both rename one playlist, b later",
     "UPDATE playlists SET playlist_name = 'By a' WHERE playlist_name = '{P0}';",
     "UPDATE playlists SET playlist_name = 'By b' WHERE playlist_name = '{P0}';",
     seeded_with({{"By b", "seed:{P0}"}}, "{P0}")},
    {"a renames a playlist twice",
     "UPDATE playlists SET playlist_name = 'Interim' WHERE playlist_name = '{P0}';"
     "UPDATE playlists SET playlist_name = 'Final' WHERE playlist_name = 'Interim';",
     "", seeded_with({{"Final", "seed:{P0}"}}, "{P0}")},
    {"a renames a playlist and deletes it",
     "UPDATE playlists SET playlist_name = 'Gone soon' WHERE playlist_name = '{P1}';"
     "DELETE FROM playlists WHERE playlist_name = 'Gone soon';",
     "", seeded_with({}, "{P1}")},
};

// Each side merging first, or both writing their diffs before either merges (as two computers
// exchanging diffs at the same time do).
enum class sync_order { a_merges_first, b_merges_first, both_at_once };

const char* order_text(sync_order order)
{
    switch (order) {
    case sync_order::a_merges_first:
        return " (a merges first)";
    case sync_order::b_merges_first:
        return " (b merges first)";
    default:
        return " (both at once)";
    }
}

// Both libraries write their diff for the other, then each merges the other's.
void sync_at_once(two_libraries& libs, const char* what)
{
    SCOPED_TRACE(what);
    // Leftovers of an earlier exchange are removed first, since the test calls this up to three
    // times with the same two files.
    const std::string from_a = libs.dir.file("diff_a.db"), from_b = libs.dir.file("diff_b.db");
    std::filesystem::remove(from_a);
    std::filesystem::remove(from_b);
    // The mark is read from the receiver: b is asked what it holds under a's store id, and the
    // reverse for the other diff. Both diffs are written before the loop merges anything, so
    // neither can contain what the other brings.
    const int diff_a = core2::sync_manager::db_diff(*libs.a, from_a,
                                                    sync_marks(*libs.b, store_id_of(*libs.a)).second, false);
    const int diff_b = core2::sync_manager::db_diff(*libs.b, from_b,
                                                    sync_marks(*libs.a, store_id_of(*libs.b)).second, false);
    EXPECT_GE(diff_a, 0);
    EXPECT_GE(diff_b, 0);
    // The merge into a runs first, but b still gets the diff a wrote before it. A result of zero
    // means there is nothing to merge and the pass is skipped; a negative one is skipped too,
    // having already failed the checks above.
    for (auto [path, diff, into] :
         {std::tuple{&from_b, diff_b, libs.a.get()}, std::tuple{&from_a, diff_a, libs.b.get()}}) {
        if (diff <= 0)
            continue;
        // The source is declared before the merger that uses it, so it outlives it. Both end with
        // the pass, before the diff files are removed below.
        library_db source(-1, *path, false, 30000);
        core2::sync_manager::merger merger(source, *into);
        EXPECT_TRUE(merger.merge());
    }
    std::filesystem::remove(from_a);
    std::filesystem::remove(from_b);
}

// Ten cases in three orders give 30 runs, each on a fresh pair of libraries: seed and sync, edit
// each side, work out the expected playlists, sync in the given order, then sync further to see
// that nothing moves. A failed ASSERT returns from the whole test, so the remaining runs are not
// made.
TEST(PlaylistAgreement, AfterASyncEachWayBothLibrariesHoldTheSamePlaylistsWithTheirOwnSongs)
{
    for (const agreement_case& c : agreement_cases) {
        for (const sync_order order :
             {sync_order::a_merges_first, sync_order::b_merges_first, sync_order::both_at_once}) {
            SCOPED_TRACE(std::string(c.what) + order_text(order));
            two_libraries libs;
            // Songs of their own, so that a swap of their names shows.
            for (auto [db, side, first] :
                 {std::tuple{libs.a.get(), "a", 10}, std::tuple{libs.b.get(), "b", 12}}) {
                // Library a takes the songs at indexes 10 and 11, b those at 12 and 13.
                const std::string name = std::string("Made on ") + side;
                // Read before the edit and handed to stamp_journal after it, so the order of these
                // three steps matters.
                const std::int64_t before = last_change(*db);
                ASSERT_TRUE(db->exec("INSERT INTO playlists (playlist_name) VALUES ('" + name + "');" +
                                     add_song(name, first) + add_song(name, first + 1)));
                // Well before the edits below, which are stamped 1000 and 2000 after now.
                stamp_journal(*db, before, libs.now - 50000);
            }
            libs.sync_both("before the edits");
            // Serves as the seeded state of both libraries, which the next line makes sure of.
            const playlist_contents seed = playlists_of(*libs.a);
            ASSERT_EQ(seed, playlists_of(*libs.b));
            std::vector<std::string> seeded;
            // The map runs in name order, so the position of a name here is the number in its
            // mark.
            for (const auto& [name, songs] : seed)
                seeded.push_back(name);
            // Two playlists made above and four from the import. If the names sorted differently,
            // the marks would point at other playlists than the cases mean.
            ASSERT_EQ(seeded.size(), 6u);
            ASSERT_EQ(seeded[0], "Made on a");

            // b's edits are journaled after a's.
            for (auto [db, sql, time] : {std::tuple{libs.a.get(), &c.on_a, libs.now + 1000},
                                         std::tuple{libs.b.get(), &c.on_b, libs.now + 2000}}) {
                if (sql->empty())
                    continue;
                const std::int64_t before = last_change(*db);
                const std::string text = with_names(*sql, seeded);
                ASSERT_TRUE(db->exec(text)) << text << ": " << db->connection().error_message();
                stamp_journal(*db, before, time);
            }
            // Taken before any further sync, while each library still shows only its own edits;
            // the "a:" and "b:" entries mean this state.
            const playlist_contents edited_a = playlists_of(*libs.a), edited_b = playlists_of(*libs.b);

            playlist_contents expected;
            for (const expected_playlist& p : c.expected) {
                const std::string name = with_names(p.name, seeded), from = with_names(p.songs, seeded);
                // Makes the entry even if no songs follow, so a playlist expected to be empty must
                // still exist.
                std::vector<std::string>& songs = expected[name];
                if (from.empty())
                    continue;
                // Splits at the first colon: "a:Road trip" gives the kind "a" and the name "Road
                // trip". A later colon would stay in the name.
                const std::string kind = from.substr(0, from.find(':')), of = from.substr(from.find(':') + 1);
                const playlist_contents& picture = kind == "seed" ? seed : kind == "a" ? edited_a : edited_b;
                // A misspelt name in a case stops here with its text, before at() would throw.
                ASSERT_TRUE(picture.count(of)) << from;
                songs = picture.at(of);
                // Guards the case itself: had add_song put nothing in, two empty lists would match
                // and prove nothing about whose songs were kept.
                ASSERT_FALSE(kind != "seed" && songs.empty()) << from << " holds no songs";
            }

            // An empty diff needs no merge, so merging is required only when there was something
            // to send.
            auto sync = [&libs](orm::dbo& from, orm::dbo& into) {
                const sync_result result = sync_into(from, into, libs.dir.file("diff.db"));
                EXPECT_GE(result.diff, 0);
                EXPECT_TRUE(result.diff == 0 || result.merged);
            };
            // The library that merges first is the one synced into first, so a merging first means
            // b is the source. The second diff is written after that merge.
            if (order == sync_order::a_merges_first) {
                sync(*libs.b, *libs.a);
                sync(*libs.a, *libs.b);
            } else if (order == sync_order::b_merges_first) {
                sync(*libs.a, *libs.b);
                sync(*libs.b, *libs.a);
            } else {
                sync_at_once(libs, "the edits, both at once");
            }
            // Both are held against a result worked out before the syncs, so two libraries that
            // agree on a wrong outcome still fail.
            EXPECT_EQ(playlists_of(*libs.a), expected) << "on a";
            EXPECT_EQ(playlists_of(*libs.b), expected) << "on b";
            libs.expect_same();

            // Nothing is left to agree on: a further sync each way changes nothing, and deletes
            // and makes again no playlist.
            const std::vector<std::string> ids_a = playlist_ids(*libs.a), ids_b = playlist_ids(*libs.b);
            // In this order each side wrote its diff without having seen the other's, so later
            // exchanges are repeated the same way to check that they do not undo the agreement.
            if (order == sync_order::both_at_once)
                for (const char* exchange : {"the second exchange", "the third exchange"}) {
                    sync_at_once(libs, exchange);
                    EXPECT_EQ(playlists_of(*libs.a), expected) << "on a, after " << exchange;
                    EXPECT_EQ(playlists_of(*libs.b), expected) << "on b, after " << exchange;
                }
            libs.sync_both("nothing changed");
            libs.sync_both("nothing changed, again");
            EXPECT_EQ(playlists_of(*libs.a), expected) << "on a, later";
            EXPECT_EQ(playlists_of(*libs.b), expected) << "on b, later";
            // Covers every sync since the ids were taken, including the extra exchanges where
            // there were any.
            EXPECT_EQ(playlist_ids(*libs.a), ids_a) << "on a, later";
            EXPECT_EQ(playlist_ids(*libs.b), ids_b) << "on b, later";
            libs.expect_same();
        }
    }
}

// c is made from a whole copy of a, and a has never merged c when both rename and delete: a's
// first merge of c knows c's playlists by the names c took from a.
TEST(PlaylistAgreement, TheFirstSyncBackKnowsThePlaylistsTheFirstSyncBrought)
{
    // Declared before the libraries so that it is destroyed after them, while their files are no
    // longer in use.
    tavrolinde_test::temp_dir dir;
    auto a = open_library(dir.file("a.db"));
    auto c = open_library(dir.file("c.db"));
    seed_library(*a, small_shape(60, 4, 8));
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // Starts from zero to take in all that seeding journaled, and puts it well before the edits
    // stamped after now.
    stamp_journal(*a, 0, now - 100000);
    const sync_result first = sync_into(*a, *c, dir.file("diff.db"));
    ASSERT_EQ(first.diff, 1);
    ASSERT_TRUE(first.merged);
    const playlist_contents seed = playlists_of(*c);
    ASSERT_EQ(seed, playlists_of(*a));
    std::vector<std::string> seeded;
    for (const auto& [name, songs] : seed)
        seeded.push_back(name);
    // One playlist for each fate: {P0} renamed by a, {P1} deleted by a, {P2} renamed by c, and
    // {P3} left untouched.
    ASSERT_EQ(seeded.size(), 4u);

    // No playlist is edited on both sides, so no edit has to win over another, and all three must
    // show up in both libraries.
    for (auto [db, sql, time] :
         {std::tuple{a.get(),
                     "UPDATE playlists SET playlist_name = 'Road trip' WHERE playlist_name = '{P0}';"
                     "DELETE FROM playlists WHERE playlist_name = '{P1}';",
                     now + 1000},
          std::tuple{c.get(), "UPDATE playlists SET playlist_name = 'By c' WHERE playlist_name = '{P2}';",
                     now + 2000}}) {
        const std::int64_t before = last_change(*db);
        ASSERT_TRUE(db->exec(with_names(sql, seeded))) << db->connection().error_message();
        stamp_journal(*db, before, time);
    }
    // c goes into a first, which makes this a's first merge of c, at a time when a has already
    // renamed and deleted. The diff for c is written after that merge.
    for (auto [from, into] : {std::pair{c.get(), a.get()}, std::pair{a.get(), c.get()}}) {
        const sync_result result = sync_into(*from, *into, dir.file("diff.db"));
        // Stricter than in the test above: both sides have edits to send, so an empty diff is a
        // failure here.
        EXPECT_GT(result.diff, 0);
        EXPECT_TRUE(result.merged);
    }
    // The second seeded name is absent because a deleted it. The renamed playlists must hold the
    // songs they had under their old names.
    const playlist_contents expected = {
        {"Road trip", seed.at(seeded[0])}, {"By c", seed.at(seeded[2])}, {seeded[3], seed.at(seeded[3])}};
    EXPECT_EQ(playlists_of(*a), expected) << "on a";
    EXPECT_EQ(playlists_of(*c), expected) << "on c";
    EXPECT_EQ(library_picture(*a), library_picture(*c));
}

} // namespace
