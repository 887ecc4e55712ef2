#include "core/library/playlist_commands.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "database/library/tables.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace core2;

namespace {

tavrolinde_test::temp_dir& folder()
{
    static tavrolinde_test::temp_dir dir;
    return dir;
}

// Start-up's memory-only settings that the database manager reads; the library file lives
// in this process's own temporary folder and gets its schema when first opened.
orm::dbo& library()
{
    static orm::dbo& db = []() -> orm::dbo& {
        settings_store::instance().set("db_print_debug_info", "false");
        settings_store::instance().set("db_file_name", folder().file("library.db"));
        return *dbo_manager::instance().dbo(0);
    }();
    return db;
}

constexpr int tag = 77;

// Runs a command on this thread (its connection to the library) and returns the first
// argument of its one report.
template <class Command, class... Args> int run(Args... args)
{
    std::vector<std::pair<int, int>> calls;
    Command cmd(args..., tag, [&calls](int first, int request) { calls.emplace_back(first, request); });
    cmd.execute();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty())
        return INT_MIN;
    EXPECT_EQ(calls[0].second, tag);
    return calls[0].first;
}

struct Playlists : testing::Test
{
    orm::dbo& db = library();
    // Songs "A" to "F".
    std::vector<std::int64_t> songs;

    void SetUp() override
    {
        ASSERT_TRUE(db.exec("DELETE FROM playlists"));
        db.exec("DELETE FROM sqlite_sequence WHERE name = 'playlists'");
        std::int32_t n = 0;
        ASSERT_TRUE(db.query_int("SELECT COUNT(*) FROM songs", n));
        if (n == 0) {
            ASSERT_TRUE(db.exec("INSERT INTO artists (artist_name) VALUES ('Someone')"));
            for (char c = 'A'; c <= 'F'; ++c) {
                ASSERT_TRUE(
                    db.exec(std::string("INSERT INTO songs (song_filename, song_title, song_artist_id) "
                                        "VALUES ('/music/") +
                            c + ".mp3', '" + c + "', (SELECT artist_id FROM artists))"));
            }
        }
        std::vector<song_row> rows;
        ASSERT_TRUE(db.query_all("SELECT * FROM songs ORDER BY song_title", rows));
        for (song_row& s : rows)
            songs.push_back(s.song_id);
    }

    // A second playlist for the edits that copy one.
    std::int64_t source_playlist = 0;

    std::int64_t id_of(char c) const { return songs.at(static_cast<std::size_t>(c - 'A')); }
    std::vector<std::int64_t> ids_of(const std::string& letters) const
    {
        std::vector<std::int64_t> ids;
        for (char c : letters)
            ids.push_back(c == '?' ? 99999 : id_of(c));
        return ids;
    }

    // A playlist holding the songs of `letters` in that order.
    std::int64_t make(const std::string& name, const std::string& letters)
    {
        EXPECT_GT(run<create_playlist_command>(name), 0);
        std::int64_t id = 0;
        orm::statement st(db.connection(), "SELECT playlist_id FROM playlists WHERE playlist_name = ?");
        st.bind_string(1, name);
        EXPECT_EQ(st.step(), 100);
        id = st.column_int64(0);
        if (!letters.empty()) {
            EXPECT_EQ(run<insert_songs_to_playlist_command>(ids_of(letters), -1, id), 0);
        }
        return id;
    }

    // The playlist's songs as letters in stored order. Checks on the way that the stored
    // positions are exactly 1..n and that the kept song count is n.
    std::string letters(std::int64_t playlist)
    {
        orm::statement st(db.connection(), "SELECT pls_song_id, pls_song_order FROM playlist_songs "
                                           "WHERE pls_playlist_id = ? ORDER BY pls_song_order");
        st.bind_int64(1, playlist);
        std::string text;
        std::int64_t expected_order = 1;
        while (st.step() == 100) {
            EXPECT_EQ(st.column_int64(1), expected_order++) << "positions are not dense";
            std::int64_t song = st.column_int64(0);
            char letter = '?';
            for (std::size_t i = 0; i < songs.size(); ++i)
                if (songs[i] == song)
                    letter = static_cast<char>('A' + i);
            text += letter;
        }
        std::int32_t count = 0;
        db.query_int("SELECT playlist_song_count FROM playlists WHERE playlist_id = " +
                         std::to_string(playlist),
                     count);
        EXPECT_EQ(count, static_cast<std::int32_t>(text.size()));
        return text;
    }

    std::string name_of(std::int64_t playlist)
    {
        std::string name;
        db.query_string("SELECT playlist_name FROM playlists WHERE playlist_id = " + std::to_string(playlist),
                        name);
        return name;
    }
};

TEST_F(Playlists, CreateRenameAndDelete)
{
    int road = run<create_playlist_command>(std::string("Road trip"));
    ASSERT_GT(road, 0);
    EXPECT_EQ(name_of(road), "Road trip");
    // The table's unique name refuses a second playlist of that name; an empty name is none.
    EXPECT_EQ(run<create_playlist_command>(std::string("Road trip")), -1);
    EXPECT_EQ(run<create_playlist_command>(std::string()), -1);

    int evening = run<create_playlist_command>(std::string("Evening"));
    ASSERT_GT(evening, road);
    // Renaming onto a name another playlist has is refused and changes nothing.
    EXPECT_EQ(run<rename_playlist_command>(std::int64_t{evening}, std::string("Road trip")), -2);
    EXPECT_EQ(name_of(evening), "Evening");
    EXPECT_EQ(run<rename_playlist_command>(std::int64_t{evening}, std::string()), -2);
    EXPECT_EQ(name_of(evening), "Evening");
    EXPECT_EQ(run<rename_playlist_command>(std::int64_t{evening}, std::string("Evening")), 0);
    // Names reach the database as bound text, quotes and all.
    const std::string odd = "Rock 'n' roll\"; DROP TABLE playlists; --";
    EXPECT_EQ(run<rename_playlist_command>(std::int64_t{evening}, odd), 0);
    EXPECT_EQ(name_of(evening), odd);
    EXPECT_EQ(run<rename_playlist_command>(std::int64_t{99999}, std::string("Nobody")), -1);

    // Deleting reports the id and takes the playlist's entries along.
    ASSERT_EQ(run<insert_songs_to_playlist_command>(ids_of("ABA"), -1, std::int64_t{road}), 0);
    EXPECT_EQ(run<delete_playlist_command>(std::int64_t{road}), road);
    std::int32_t left = -1;
    ASSERT_TRUE(db.query_int("SELECT COUNT(*) FROM playlist_songs", left));
    EXPECT_EQ(left, 0);
    EXPECT_EQ(name_of(road), "");
    EXPECT_EQ(name_of(evening), odd);
    // An id that names no playlist is reported like a deleted one.
    EXPECT_EQ(run<delete_playlist_command>(std::int64_t{99999}), 99999);
}

// A name is stored without the white space around it, and one of white space alone is refused
// as an empty one is: names that differ only by such space are one name.
TEST_F(Playlists, NamesAreStoredTrimmed)
{
    const int rock = run<create_playlist_command>(std::string(" Rock"));
    ASSERT_GT(rock, 0);
    EXPECT_EQ(name_of(rock), "Rock");
    const struct
    {
        std::string name;
        std::string stored; // empty: refused
    } cases[] = {
        {"   ", ""},
        {"\t\xC2\xA0\xE3\x80\x80\xE2\x80\xAF ", ""}, // a tab, no-break, ideographic and narrow spaces
        {"Rock ", ""},                                  // taken
        {"Rock", ""},
        {"\xE2\x80\x83Rock\n", ""},
        {"  Rock  and  roll \r", "Rock  and  roll"},
        {" Caf\xC3\xA9\xC2\xA0", "Caf\xC3\xA9"},
        {"Rock\xE2\x80\x90", "Rock\xE2\x80\x90"}, // ends with a hyphen, no space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int made = run<create_playlist_command>(c.name);
        if (c.stored.empty()) {
            EXPECT_EQ(made, -1);
        } else {
            ASSERT_GT(made, 0);
            EXPECT_EQ(name_of(made), c.stored);
            EXPECT_EQ(run<delete_playlist_command>(std::int64_t{made}), made);
        }
    }

    const int other = run<create_playlist_command>(std::string("Other"));
    ASSERT_GT(other, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE("rename to " + c.name);
        const int status = run<rename_playlist_command>(std::int64_t{other}, c.name);
        EXPECT_EQ(status, c.stored.empty() ? -2 : 0);
        EXPECT_EQ(name_of(other), c.stored.empty() ? "Other" : c.stored);
    }
}

TEST_F(Playlists, IdsComeBackAsTheirLow32Bits)
{
    const std::int64_t big = (std::int64_t{1} << 32) + 5;
    ASSERT_TRUE(db.exec("INSERT INTO playlists (playlist_id, playlist_name) VALUES (" + std::to_string(big) +
                        ", 'Big')"));
    EXPECT_EQ(run<create_playlist_command>(std::string("Next")), 6);
    EXPECT_EQ(name_of(big + 1), "Next");
    EXPECT_EQ(run<delete_playlist_command>(big), 5);
    EXPECT_EQ(name_of(big), "");
}

TEST_F(Playlists, InsertSongsAtRows)
{
    struct
    {
        std::string before;
        int row;
        std::string inserted;
        int status;
        std::string after;
    } cases[] = {
        {"", 5, "AB", 0, "AB"}, // an empty playlist takes any row as an append
        {"", -1, "A", 0, "A"},
        {"ABCDE", 4, "F", 0, "ABCDFE"},   // before the last song
        {"ABCDE", 5, "F", -2, "ABCDE"},   // past the last song: refused, nothing inserted
        {"ABCDE", -1, "F", 0, "ABCDEF"},  // appended as song 6
        {"ABCDE", 0, "FA", 0, "FAABCDE"}, // in the given order, from the top
        {"AA", 1, "A", 0, "AAA"},         // between two entries of one song
        {"AAB", 0, "AA", 0, "AAAAB"},     // before an adjacent pair of the same song
        {"AB", 1, "C?D", -3, "ACB"},      // an unknown song stops the loop; earlier ones stay
        {"ABC", 1, "", 0, "ABC"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + " row " + std::to_string(c.row) + " + " + c.inserted);
        std::int64_t id = make("insert " + std::to_string(n++), c.before);
        EXPECT_EQ(run<insert_songs_to_playlist_command>(ids_of(c.inserted), c.row, id), c.status);
        EXPECT_EQ(letters(id), c.after);
    }
    EXPECT_EQ(run<insert_songs_to_playlist_command>(ids_of("A"), -1, std::int64_t{99999}), -1);
    EXPECT_EQ(letters(99999), "");
}

TEST_F(Playlists, RemoveRows)
{
    struct
    {
        std::string before;
        std::vector<int> rows;
        int status;
        std::string after;
    } cases[] = {
        {"ABCDE", {3, 0, 1}, 0, "CE"}, // whatever the order they were given in
        {"ABAB", {2}, 0, "ABB"},       // the entry at that row, not every entry of its song
        {"AAA", {1}, 0, "AA"},         {"ABCD", {1, 1}, 0, "AD"}, // the entry at row 1, then the one that
                                                                  // moved into it
        {"ABCD", {3, 3}, -2, "ABCD"}, // the second would lie past the end: nothing removed
        {"ABCD", {4}, -2, "ABCD"},     {"ABCD", {0, -1}, -2, "ABCD"}, {"ABCD", {}, 0, "ABCD"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + " minus " + testing::PrintToString(c.rows));
        std::int64_t id = make("remove " + std::to_string(n++), c.before);
        EXPECT_EQ(run<remove_songs_from_playlist_command>(c.rows, id), c.status);
        EXPECT_EQ(letters(id), c.after);
    }
    EXPECT_EQ(run<remove_songs_from_playlist_command>(std::vector<int>{0}, std::int64_t{99999}), -1);
}

TEST_F(Playlists, MoveEntries)
{
    struct
    {
        std::string before;
        int from;
        int to;
        int status;
        std::string after;
    } cases[] = {
        {"ABCDE", 4, 0, 0, "EABCD"}, // to the start
        {"ABCDE", 0, 4, 0, "BCDEA"}, // to the end: row 4 of the four songs left
        {"ABCDE", 0, 3, 0, "BCDAE"},   {"ABCDE", 1, 99, 0, "ACDEB"}, // past the end: last
        {"ABCDE", 1, -1, 0, "ACDEB"},  {"ABCDE", 2, 2, 0, "ABCDE"},
        {"AAB", 2, 0, 0, "BAA"}, // in front of an adjacent pair of the same song
        {"AAB", 2, 1, 0, "ABA"},       {"BAA", 0, 1, 0, "ABA"},
        {"AAB", 0, 1, 0, "AAB"},       {"ABCDE", 5, 0, -2, "ABCDE"}, // no such row: refused before any write
        {"ABCDE", -1, 0, -2, "ABCDE"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + " " + std::to_string(c.from) + " -> " + std::to_string(c.to));
        std::int64_t id = make("move " + std::to_string(n++), c.before);
        EXPECT_EQ(run<change_song_position_in_playlist_command>(id, c.from, c.to), c.status);
        EXPECT_EQ(letters(id), c.after);
    }
    EXPECT_EQ(run<change_song_position_in_playlist_command>(std::int64_t{99999}, 0, 1), -1);
}

// Edits that name the entries the user saw: a row that no longer holds its song refuses the
// whole edit, so an edit made on a list that changed since touches nothing it did not name.
// A song id of 0 leaves its row unchecked.
TEST_F(Playlists, EditsNamingEntriesAreRefusedWhenARowNoLongerHoldsItsSong)
{
    using edit = std::function<int(Playlists&, std::int64_t)>;
    auto at = [](Playlists& t, int row, char song) { return playlist_entry{row, song == '0' ? 0 : t.id_of(song)}; };
    struct
    {
        const char* what;
        edit run_it;
        int status;
        std::string after;
    } cases[] = {
        {"remove B, D", [&](Playlists& t, std::int64_t id) {
             return run<remove_songs_from_playlist_command>(std::vector{at(t, 1, 'B'), at(t, 3, 'D')}, id);
         }, 0, "ACE"},
        {"remove B and a row 3 seen holding E", [&](Playlists& t, std::int64_t id) {
             return run<remove_songs_from_playlist_command>(std::vector{at(t, 1, 'B'), at(t, 3, 'E')}, id);
         }, -2, "ABCDE"},
        {"remove B named twice", [&](Playlists& t, std::int64_t id) {
             return run<remove_songs_from_playlist_command>(std::vector{at(t, 1, 'B'), at(t, 1, 'B')}, id);
         }, 0, "ACDE"},
        {"remove an unchecked row", [&](Playlists& t, std::int64_t id) {
             return run<remove_songs_from_playlist_command>(std::vector{at(t, 2, '0')}, id);
         }, 0, "ABDE"},
        {"insert F before C", [&](Playlists& t, std::int64_t id) {
             return run<insert_songs_to_playlist_command>(t.ids_of("F"), at(t, 2, 'C'), id);
         }, 0, "ABFCDE"},
        {"insert F before a row 2 seen holding D", [&](Playlists& t, std::int64_t id) {
             return run<insert_songs_to_playlist_command>(t.ids_of("F"), at(t, 2, 'D'), id);
         }, -2, "ABCDE"},
        {"append F", [&](Playlists& t, std::int64_t id) {
             return run<insert_songs_to_playlist_command>(t.ids_of("F"), playlist_entry{-1, t.id_of('A')}, id);
         }, 0, "ABCDEF"},
        {"move D first", [&](Playlists& t, std::int64_t id) {
             return run<change_song_position_in_playlist_command>(id, at(t, 3, 'D'), 0);
         }, 0, "DABCE"},
        {"move a row 3 seen holding C", [&](Playlists& t, std::int64_t id) {
             return run<change_song_position_in_playlist_command>(id, at(t, 3, 'C'), 0);
         }, -2, "ABCDE"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::int64_t id = make("checked " + std::to_string(n++), "ABCDE");
        EXPECT_EQ(c.run_it(*this, id), c.status);
        EXPECT_EQ(letters(id), c.after);
    }
}

TEST_F(Playlists, AMoveWhoseReinsertFailsLeavesThePlaylistAsItWas)
{
    std::int64_t id = make("fragile", "ABCA");
    // Refuses every new entry, so the move's removal succeeds and its re-insert fails.
    ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse_entries BEFORE INSERT ON playlist_songs "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_EQ(run<change_song_position_in_playlist_command>(id, 3, 0), -3);
    EXPECT_EQ(run<change_song_position_in_playlist_command>(id, 0, 99), -3);
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_entries"));
    EXPECT_EQ(letters(id), "ABCA");
    // Nothing is left open: the next move works and commits.
    EXPECT_EQ(run<change_song_position_in_playlist_command>(id, 3, 0), 0);
    EXPECT_EQ(letters(id), "AABC");
}

TEST_F(Playlists, CopyAnotherPlaylistIn)
{
    struct
    {
        std::string source;
        std::string target;
        int row;
        int status;
        std::string after;
    } cases[] = {
        {"ABC", "DE", 1, 0, "DABCE"},  {"ABC", "DE", 0, 0, "ABCDE"},
        {"ABC", "DE", -1, 0, "DEABC"}, {"ABC", "DE", 2, 0, "DEABC"}, // a row past the target's end appends
        {"ABC", "DE", 7, 0, "DEABC"},  {"ABC", "", 3, 0, "ABC"},
        {"AAB", "A", 0, 0, "AABA"}, // duplicates on both sides
        {"", "DE", 0, 1, "DE"},     // an empty source: status 1, nothing written
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " into " + c.target + " at " + std::to_string(c.row));
        std::int64_t source = make("source " + std::to_string(n), c.source);
        std::int64_t target = make("target " + std::to_string(n++), c.target);
        EXPECT_EQ(run<insert_playlist_command>(source, c.row, target), c.status);
        EXPECT_EQ(letters(target), c.after);
        EXPECT_EQ(letters(source), c.source);
    }

    // Into itself: what it held before the copy, once more.
    std::int64_t self = make("self", "AB");
    EXPECT_EQ(run<insert_playlist_command>(self, 1, self), 0);
    EXPECT_EQ(letters(self), "AABB");

    // A missing target is no failure and gets nothing; a missing source is.
    EXPECT_EQ(run<insert_playlist_command>(self, 0, std::int64_t{99999}), 0);
    EXPECT_EQ(letters(99999), "");
    EXPECT_EQ(run<insert_playlist_command>(std::int64_t{99999}, 0, self), -1);
    EXPECT_EQ(letters(self), "AABB");
}

TEST_F(Playlists, CommandsRunOnTheQueueWorkerWithItsOwnConnection)
{
    async_queue queue;
    std::int64_t id = make("queued", "ABC");
    std::vector<std::pair<int, int>> results;
    std::promise<std::thread::id> done;
    auto record = [&results](int first, int request) { results.emplace_back(first, request); };
    queue.push(new change_song_position_in_playlist_command(id, 0, -1, 1, record));
    queue.push(new rename_playlist_command(id, "queued", 2, record));
    queue.push(new create_playlist_command("queued", 3, record));
    queue.push(new insert_songs_to_playlist_command(ids_of("D"), 0, id, 4, [&](int first, int request) {
        record(first, request);
        done.set_value(std::this_thread::get_id());
    }));
    auto worker = done.get_future();
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(worker.get(), std::this_thread::get_id());
    queue.stop();
    EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {-1, 3}, {0, 4}}));
    EXPECT_EQ(letters(id), "DBCA");
}

// A command that throws answers once: as failed, with nothing stored, when it threw before its
// answer; not again when its caller threw at the answer. Unanswered, the playlist page would wait
// for ever and send none of the edits behind it; answered twice, it would take the next edit's
// answer for this one's. Each command is made to throw through the library's test fault.
TEST_F(Playlists, EachCommandThatThrowsAnswersOnce)
{
    using make_command =
        std::function<playlist_command*(Playlists&, std::int64_t, const playlist_result_callback&)>;
    struct
    {
        const char* name;
        make_command make;
        int failed;
    } cases[] = {
        {"create",
         [](Playlists&, std::int64_t, auto& done) {
             return new create_playlist_command("Thrown", tag, done);
         },
         -1},
        {"rename",
         [](Playlists&, std::int64_t id, auto& done) {
             return new rename_playlist_command(id, "Thrown", tag, done);
         },
         -2},
        {"delete",
         [](Playlists&, std::int64_t id, auto& done) { return new delete_playlist_command(id, tag, done); },
         -1},
        {"insert at a row",
         [](Playlists& t, std::int64_t id, auto& done) {
             return new insert_songs_to_playlist_command(t.ids_of("D"), 0, id, tag, done);
         },
         -2},
        {"insert before an entry",
         [](Playlists& t, std::int64_t id, auto& done) {
             return new insert_songs_to_playlist_command(t.ids_of("D"), playlist_entry{0, t.id_of('A')}, id,
                                                         tag, done);
         },
         -2},
        {"remove rows",
         [](Playlists&, std::int64_t id, auto& done) {
             return new remove_songs_from_playlist_command(std::vector<int>{0}, id, tag, done);
         },
         -2},
        {"remove entries",
         [](Playlists& t, std::int64_t id, auto& done) {
             return new remove_songs_from_playlist_command(std::vector<playlist_entry>{{0, t.id_of('A')}}, id,
                                                           tag, done);
         },
         -2},
        {"move a row",
         [](Playlists&, std::int64_t id, auto& done) {
             return new change_song_position_in_playlist_command(id, 0, -1, tag, done);
         },
         -2},
        {"move an entry",
         [](Playlists& t, std::int64_t id, auto& done) {
             return new change_song_position_in_playlist_command(id, playlist_entry{0, t.id_of('A')}, -1, tag,
                                                                 done);
         },
         -2},
        {"copy a playlist in",
         [](Playlists& t, std::int64_t id, auto& done) {
             return new insert_playlist_command(t.source_playlist, 0, id, tag, done);
         },
         -2},
    };
    for (const auto& c : cases) {
        for (const bool before_the_answer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) +
                         (before_the_answer ? ", thrown before the answer" : ", thrown at the answer"));
            ASSERT_TRUE(db.exec("DELETE FROM playlists"));
            const std::int64_t id = make("Edited", "ABC");
            source_playlist = make("Source", "EF");
            std::vector<std::pair<int, int>> answers;
            const playlist_result_callback done = [&answers, before_the_answer](int first, int request) {
                answers.emplace_back(first, request);
                if (!before_the_answer)
                    throw std::runtime_error("the listener failed");
            };
            if (before_the_answer)
                set_playlist_command_fault([] { throw std::runtime_error("the disk is gone"); });
            {
                async_queue queue;
                queue.push(c.make(*this, id, done));
                queue.stop(); // runs the waiting edit, then joins the worker
            }
            set_playlist_command_fault(nullptr);
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].second, tag);
            if (before_the_answer) {
                EXPECT_EQ(answers[0].first, c.failed);
                EXPECT_EQ(letters(id), "ABC");
                EXPECT_EQ(name_of(id), "Edited");
                EXPECT_EQ(letters(source_playlist), "EF");
                std::int32_t playlists = 0;
                ASSERT_TRUE(db.query_int("SELECT count(*) FROM playlists", playlists));
                EXPECT_EQ(playlists, 2);
            } else {
                EXPECT_GE(answers[0].first, 0);
            }
        }
    }
}

} // namespace

TEST_F(Playlists, EditsReadThePlaylistInsideTheirWriteTransaction)
{
    // Each edit was asked for on "ABC"; before it runs, another writer leaves only "A". The edit
    // must see "A", not what the playlist held before that writer committed.
    struct
    {
        const char* name;
        std::function<int(Playlists&, std::int64_t)> edit;
        int status;
        std::string after;
    } cases[] = {
        {"insert at a row that is gone",
         [](Playlists& t, std::int64_t id) { return run<insert_songs_to_playlist_command>(t.ids_of("D"), 2, id); },
         -2, "A"},
        {"move of an entry that is gone",
         [](Playlists&, std::int64_t id) { return run<change_song_position_in_playlist_command>(id, 2, 0); }, -2,
         "A"},
        {"removal of a row that is gone",
         [](Playlists&, std::int64_t id) {
             return run<remove_songs_from_playlist_command>(std::vector<int>{2}, id);
         },
         -2, "A"},
        {"copy past the end",
         [](Playlists& t, std::int64_t id) {
             return run<insert_playlist_command>(t.source_playlist, 2, id);
         },
         0, "AEF"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db.exec("DELETE FROM playlists"));
        std::int64_t id = make("Edited", "ABC");
        source_playlist = make("Source", "EF");
        orm::transaction_guard other(db);
        ASSERT_TRUE(other.began());
        ASSERT_TRUE(db.exec("DELETE FROM playlist_songs WHERE pls_playlist_id = " + std::to_string(id) +
                            " AND pls_song_order > 1"));
        auto edited = std::async(std::launch::async, [&] { return c.edit(*this, id); });
        // The edit waits for the write lock; the other writer commits after a while.
        EXPECT_EQ(edited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        ASSERT_TRUE(other.commit());
        EXPECT_EQ(edited.get(), c.status);
        EXPECT_EQ(letters(id), c.after);
    }
}
