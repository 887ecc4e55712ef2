/*
 * Runs the SQLite wrapper against real database files in a temporary folder and checks the values,
 * codes and trace text it gives back. The fixture tests take a connection from open(), build their
 * tables with exec and read them back through a statement or a query helper, so writing and
 * reading check each other. Outcomes are followed in two places: what a call returns, and the code
 * the connection or statement keeps for failed() and result_code(). The guard tests add a fixture
 * whose tables exist before each test body. The hash is checked first as a plain function, then
 * from SQL after register_mhash has run on the connection.
 */
#include "database/orm/mhash.h"
#include "database/orm/sqlite.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sqlite3.h>
#include <stdexcept>

using orm::statement;
using testing::HasSubstr;
using testing::Not;
using db_type = orm::proxied_dbo<orm::sqlite_copy_proxy>;

namespace {

// GoogleTest builds a new fixture for each test, so no test sees another's files. Connections are
// locals of a test body or members of a derived fixture, and both are destroyed before dir is.
struct SqliteTest : testing::Test
{
    tavrolinde_test::temp_dir dir;
    // The same name gives a second connection to the same file, so a test that wants an empty
    // database beside the first must pass another name.
    std::unique_ptr<db_type> open(bool trace = false, const std::string& name = "test.db")
    {
        return std::make_unique<db_type>(-1, dir.file(name), trace, 30000);
    }
};

// Starts from -1 because a failed query leaves n alone: a missing table then gives -1 and cannot
// pass for an empty one. The table name is pasted into the SQL unquoted, so it must be a plain
// identifier.
int count_rows(orm::dbo& db, const std::string& table)
{
    std::int32_t n = -1;
    db.query_int("SELECT COUNT(*) FROM " + table, n);
    return n;
}

} // namespace

TEST(SqliteCodes, OnlyOkRowAndDoneAreSuccess)
{
    tavrolinde_test::temp_dir dir;
    db_type db(-1, dir.file("a.db"), false, 1000);
    // In SQLite's numbering 0, 100 and 101 are OK, ROW and DONE. The failures are ERROR (1), BUSY
    // (5), CONSTRAINT (19), MISUSE (21) and NOTADB (26).
    struct
    {
        int code;
        bool success;
    } cases[] = {{0, true},  {100, true}, {101, true}, {1, false},
                 {5, false}, {19, false}, {21, false}, {26, false}};
    for (auto c : cases) {
        // set_result both stores the code and returns whether it is a success; failed() below
        // reads the stored code, so it has to come after. The two is_error_code calls are static
        // and depend on their argument alone.
        EXPECT_EQ(db.set_result(c.code), c.success) << c.code;
        EXPECT_EQ(db.failed(), !c.success) << c.code;
        EXPECT_EQ(orm::dbo::is_error_code(c.code), !c.success);
        EXPECT_EQ(orm::sqlite_connection::is_error_code(c.code), !c.success);
    }
}

TEST_F(SqliteTest, OpenSetsForeignKeysAndExecRunsEveryStatement)
{
    auto db = open();
    ASSERT_FALSE(db->failed());
    // SQLite normally leaves foreign keys off, and the setting belongs to the connection, so
    // reading 1 here shows that opening turned it on.
    std::int32_t fk = 0;
    EXPECT_TRUE(db->query_int("PRAGMA foreign_keys", fk));
    EXPECT_EQ(fk, 1);

    EXPECT_TRUE(db->exec("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"));
    EXPECT_EQ(count_rows(*db, "t"), 2);

    // prepare compiles only the first statement of the text
    statement st(db->connection(), "INSERT INTO t VALUES (3); INSERT INTO t VALUES (4)");
    EXPECT_TRUE(st.is_prepared());
    // An INSERT without RETURNING yields no row, so one step runs it to DONE. The table goes from
    // 2 rows to 3, not 4, because the text after the first semicolon was never compiled.
    EXPECT_EQ(st.step(), SQLITE_DONE);
    EXPECT_EQ(count_rows(*db, "t"), 3);

    std::string error;
    EXPECT_FALSE(db->exec("INSERT INTO missing VALUES (1)", &error));
    EXPECT_THAT(error, HasSubstr("no such table"));
    EXPECT_TRUE(db->failed());
}

TEST_F(SqliteTest, ColumnAccessByIndexAndName)
{
    auto db = open();
    // The names differ in case or repeat on purpose, and 4294967297 is 2^32 + 1, a value whose low
    // 32 bits are just 1.
    statement st(db->connection(),
                 "SELECT 4294967297 AS song_id, NULL AS song_title, 'x' AS Song_Id, 2 AS song_id, 2.5 AS r");
    ASSERT_EQ(st.step(), SQLITE_ROW);
    EXPECT_EQ(st.column_count(), 5);
    EXPECT_STREQ(st.column_name(2), "Song_Id");
    EXPECT_EQ(st.column_index("song_id"), 0); // the first of two equal names wins
    // The lookup compares names exactly, unlike SQL itself, which ignores case in column names. A
    // caller must spell the name as the query's AS does.
    EXPECT_EQ(st.column_index("SONG_ID"), -1);
    EXPECT_EQ(st.column_index("Song_Id"), 2);
    EXPECT_EQ(st.column_index("r"), 4);
    EXPECT_EQ(st.column_index("song_title"), 1);
    EXPECT_EQ(st.column_index("song_id"), 0); // asked again after other names
    EXPECT_EQ(st.column_index("nothing"), -1);

    std::int32_t small = 0;
    // Reading through a 32-bit member keeps the low half without an error: 0x100000001 becomes 1,
    // both in the member and in the returned value. Only the 64-bit calls below give the whole
    // number.
    EXPECT_EQ(st.get_int(0, small), 1);
    EXPECT_EQ(small, 1);
    std::uint32_t unsigned_small = 0;
    EXPECT_EQ(st.read_int(0, unsigned_small), 1u);
    std::int64_t big = 0;
    st.get_int64(0, big);
    EXPECT_EQ(big, 4294967297LL);
    EXPECT_EQ(st.get_column<int>(0), 1);
    EXPECT_EQ(st.get_column<std::string>(2), "x");
    EXPECT_DOUBLE_EQ(st.column_double(4), 2.5);

    // NULL: 0 for numbers, no text, and a string member keeps what it held
    EXPECT_EQ(st.column_type(1), SQLITE_NULL);
    EXPECT_EQ(st.column_int64(1), 0);
    EXPECT_DOUBLE_EQ(st.column_double(1), 0.0);
    EXPECT_EQ(st.column_text(1), nullptr);
    std::string kept = "previous";
    st.get_string(1, kept);
    EXPECT_EQ(kept, "previous");
    st.get_string(2, kept);
    EXPECT_EQ(kept, "x");
}

TEST_F(SqliteTest, BindingStoresCodesAndBindValuesSkipsFloats)
{
    auto db = open();
    db->exec("CREATE TABLE t (a, b, c)");
    statement st(db->connection(), "INSERT INTO t VALUES (?, ?, ?)");
    // This -5 never reaches the table: bind_values starts at parameter 1 too and replaces it with
    // 7 before the first step.
    EXPECT_EQ(st.bind_int64(1, -5), SQLITE_OK);

    // past the last parameter: bind_int only returns the code, the others store it
    std::int32_t member = 7;
    EXPECT_EQ(st.bind_int(9, member), SQLITE_RANGE);
    EXPECT_EQ(st.result_code(), SQLITE_OK);
    EXPECT_EQ(st.bind_int64(9, 1), SQLITE_RANGE);
    EXPECT_EQ(st.result_code(), SQLITE_RANGE);

    std::vector<orm::value> values(3);
    values[0].kind = SQLITE_INTEGER;
    values[0].integer = 7;
    values[1].kind = SQLITE_FLOAT;
    values[2].kind = SQLITE_TEXT;
    values[2].text = "seven";
    // The float entry is passed over and uses up no parameter: 7 goes to place 1 and "seven" to
    // place 2, although it is the third entry. Place 3 is left for bind_null.
    EXPECT_EQ(orm::bind_values(st, 1, values), 3);
    EXPECT_EQ(st.bind_null(3), SQLITE_OK);
    EXPECT_EQ(st.step(), SQLITE_DONE);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the second
    // row's values can be bound only after this.
    st.reset();
    // unsigned members are zero-extended, signed ones sign-extended
    std::uint32_t top = 0xffffffffu;
    std::int32_t minus = -1;
    st.bind_int(1, top);
    st.bind_int(2, minus);
    EXPECT_EQ(st.step(), SQLITE_DONE);

    statement q(db->connection(), "SELECT a, b, c FROM t ORDER BY rowid");
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(q.column_int64(0), 7);
    EXPECT_STREQ(q.column_text(1), "seven");
    EXPECT_EQ(q.column_type(2), SQLITE_NULL);
    ASSERT_EQ(q.step(), SQLITE_ROW);
    EXPECT_EQ(q.column_int64(0), 4294967295LL);
    EXPECT_EQ(q.column_int64(1), -1);
}

TEST_F(SqliteTest, TextsWithAZeroByteAreBoundAndReadWhole)
{
    auto db = open();
    ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT UNIQUE)"));
    // The length is given because a string built from the literal alone would end at the zero byte
    // and hold just "ab".
    const std::string with_zero("ab\0cd", 5);
    statement insert(db->connection(), "INSERT INTO t VALUES (?)");
    for (const std::string& text : {std::string("ab"), with_zero}) {
        insert.bind_string(1, text);
        EXPECT_EQ(insert.step(), SQLITE_DONE); // not a duplicate of "ab"
        insert.reset();
    }
    // length() on a text counts only up to the first zero byte, which would give 2 here. The cast
    // to BLOB makes it count all 5 bytes.
    statement find(db->connection(), "SELECT k, length(CAST(k AS BLOB)) FROM t WHERE k = ?");
    find.bind_string(1, with_zero);
    ASSERT_EQ(find.step(), SQLITE_ROW);
    EXPECT_EQ(find.column_int64(1), 5);
    EXPECT_EQ(find.get_column<std::string>(0), with_zero);
    EXPECT_EQ(find.step(), SQLITE_DONE);

    std::map<std::string, std::string> rows;
    ASSERT_TRUE(db->query_string_map("SELECT k, k FROM t", rows));
    EXPECT_EQ(rows.count(with_zero), 1u);
}

TEST_F(SqliteTest, UnpreparedStatementFailsWithoutCrashing)
{
    auto db = open();
    statement st(db->connection(), "SELEKT nonsense");
    EXPECT_FALSE(st.is_prepared());
    EXPECT_EQ(st.result_code(), SQLITE_ERROR);
    // The text did not compile, so there is no handle to step, and SQLite answers MISUSE. This
    // differs from the ERROR that the failed prepare left in result_code().
    EXPECT_EQ(st.step(), SQLITE_MISUSE);
    EXPECT_EQ(st.bind_int64(1, 1), SQLITE_MISUSE);
    EXPECT_EQ(st.column_count(), 0);
    EXPECT_EQ(st.column_index("a"), -1);
    EXPECT_EQ(st.column_text(0), nullptr);
    EXPECT_EQ(st.column_int64(0), 0);

    statement later = statement::statement_unprepared(db->connection());
    EXPECT_FALSE(later.is_prepared());
    EXPECT_EQ(later.prepare("SELECT 1"), SQLITE_OK);
    EXPECT_EQ(later.step(), SQLITE_ROW);
    EXPECT_EQ(later.prepare("SELECT 2"), SQLITE_OK); // replaces the handle
    EXPECT_EQ(later.step(), SQLITE_ROW);
    EXPECT_EQ(later.column_int64(0), 2);
}

TEST_F(SqliteTest, OneValueQueriesAndMaps)
{
    auto db = open();
    // The four rows cover a repeated key ('a'), a NULL value ('b') and a NULL key. The column n
    // fixes the order in which the map queries meet them.
    db->exec("CREATE TABLE kv (k TEXT, v TEXT, n INTEGER);"
             "INSERT INTO kv VALUES ('a', 'x', 1), ('b', NULL, 2), ('a', 'y', 3), (NULL, 'z', 4)");
    std::string s = "unchanged";
    // False means that no row came, which is not an error: the code is DONE and failed() stays
    // false. A caller who must tell an empty result from a broken query has to ask failed() as
    // well.
    EXPECT_FALSE(db->query_string("SELECT v FROM kv WHERE k = 'none'", s));
    EXPECT_EQ(s, "unchanged");
    EXPECT_EQ(db->result_code(), SQLITE_DONE);
    EXPECT_FALSE(db->failed());
    EXPECT_TRUE(db->query_string("SELECT v FROM kv WHERE k = 'b'", s)); // NULL leaves the text
    EXPECT_EQ(s, "unchanged");
    std::int64_t n = 0;
    EXPECT_TRUE(db->query_int64("SELECT 1 << 40", n));
    EXPECT_EQ(n, 1LL << 40);

    // The map starts with an entry that must be gone afterwards, so the query replaces the
    // contents and does not add to them. Taken by n: a gives x, b gives an empty text for NULL,
    // the second a is ignored, and the NULL key becomes an empty key holding z.
    std::map<std::string, std::string> map{{"old", "row"}};
    EXPECT_TRUE(db->query_string_map("SELECT k, v FROM kv ORDER BY n", map));
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "x"}, {"b", ""}, {"", "z"}}));
    std::map<std::string, std::int64_t> ints;
    EXPECT_TRUE(db->query_string_int64_map("SELECT k, n FROM kv ORDER BY n", ints));
    EXPECT_EQ(ints["a"], 1); // a repeated key keeps its first value
    std::set<std::string> set;
    EXPECT_TRUE(db->query_string_set("SELECT k FROM kv", set));
    // Four rows give three entries: "a" once, "b", and an empty text for the NULL key.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_FALSE(db->query_string_set("SELECT k FROM nowhere", set));
    EXPECT_TRUE(db->failed());
}

// ---- transaction guard ---------------------------------------------------------------------

struct GuardTest : SqliteTest
{
    // The initializer may call open() because the base class, and with it dir, is built first.
    // Destruction runs the other way, so the connection goes before its folder.
    std::unique_ptr<db_type> db = open();
    void SetUp() override
    {
        // A deferred foreign key makes COMMIT itself fail.
        ASSERT_TRUE(
            db->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                     "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                     "CREATE TABLE t (a INTEGER)"));
    }
    // SQLite's autocommit flag is 0 exactly while a transaction is open. Asking SQLite, not the
    // guard, catches a guard whose own idea of its state is wrong.
    bool in_transaction() { return sqlite3_get_autocommit(db->connection().handle()) == 0; }
};

TEST_F(GuardTest, CommitsOnCommitAndAtScopeEnd)
{
    {
        orm::transaction_guard guard(*db);
        EXPECT_TRUE(guard.began());
        EXPECT_TRUE(in_transaction());
        db->exec("INSERT INTO t VALUES (1)");
        EXPECT_TRUE(guard.commit());
        EXPECT_FALSE(in_transaction());
    }
    {
        // No commit is called here, so the guard's destructor has to do it. In the block above the
        // destructor runs after an explicit commit and must leave things as they are.
        orm::transaction_guard guard(*db);
        db->exec("INSERT INTO t VALUES (2)");
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(count_rows(*db, "t"), 2);
}

TEST_F(GuardTest, FailedCommitIsRolledBackAndReported)
{
    {
        orm::transaction_guard guard(*db);
        EXPECT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
        EXPECT_TRUE(db->exec("INSERT INTO child VALUES (42)")); // no parent 42: fails at COMMIT
        // SQLite keeps the transaction open when a deferred key makes COMMIT fail, so the guard
        // has to roll back itself. The code read afterwards is still CONSTRAINT, so the rollback's
        // own success must not overwrite it.
        EXPECT_FALSE(guard.commit());
        EXPECT_TRUE(db->failed());
        EXPECT_EQ(db->result_code(), SQLITE_CONSTRAINT);
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(count_rows(*db, "t"), 0);
    EXPECT_EQ(count_rows(*db, "child"), 0);

    // the next guard starts a transaction of its own
    orm::transaction_guard next(*db);
    EXPECT_TRUE(next.began());
    db->exec("INSERT INTO t VALUES (2)");
    EXPECT_TRUE(next.commit());
    EXPECT_EQ(count_rows(*db, "t"), 1);
}

TEST_F(GuardTest, ExplicitRollbackDiscardsTheScope)
{
    {
        orm::transaction_guard guard(*db);
        db->exec("INSERT INTO t VALUES (1)");
        EXPECT_TRUE(guard.rollback());
        EXPECT_FALSE(guard.commit()); // nothing left to commit
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(count_rows(*db, "t"), 0);
}

// Unwinding runs the guard's destructor, which commits as at a normal scope end. Code that wants
// its changes dropped on an exception must call rollback() before the exception leaves the scope.
TEST_F(GuardTest, ExceptionLeavingTheScopeStillCommits)
{
    try {
        orm::transaction_guard guard(*db);
        db->exec("INSERT INTO t VALUES (1)");
        throw std::runtime_error("interrupted");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(in_transaction());
    EXPECT_EQ(count_rows(*db, "t"), 1);
}

TEST_F(GuardTest, NestedGuardReportsFailureAndLeavesTheOuterTransaction)
{
    orm::transaction_guard outer(*db);
    db->exec("INSERT INTO t VALUES (1)");
    {
        // SQLite does not nest BEGIN, so the inner guard fails to start and owns nothing. Were its
        // destructor to end a transaction anyway, it would commit the outer guard's row and the
        // rollback below would come too late.
        orm::transaction_guard inner(*db);
        EXPECT_FALSE(inner.began());
        EXPECT_FALSE(inner.commit());
        EXPECT_TRUE(db->failed());
    }
    EXPECT_TRUE(in_transaction()); // the inner guard did not end the outer transaction
    EXPECT_TRUE(outer.rollback());
    EXPECT_EQ(count_rows(*db, "t"), 0);
}

TEST_F(GuardTest, SecondConnectionWaitsForTheWriteLockThenFailsBusy)
{
    db_type other(-1, dir.file("test.db"), false, 50);
    orm::transaction_guard first(*db);
    // The first guard has written nothing yet, but the second already fails to begin. The guard
    // therefore takes the write lock at its start; a plain deferred BEGIN would have let both
    // begin.
    orm::transaction_guard second(other);
    EXPECT_FALSE(second.began());
    EXPECT_EQ(other.result_code(), SQLITE_BUSY);
    EXPECT_FALSE(second.commit());
    EXPECT_TRUE(first.commit());
}

// ---- trace lines and bad input --------------------------------------------------------------

TEST_F(SqliteTest, TraceLinesOnlyWhenTracing)
{
    for (bool trace : {false, true}) {
        testing::internal::CaptureStderr();
        {
            // Each round has its own file because both share one folder: with a single name the
            // second CREATE TABLE would fail and add an error line of its own.
            auto db = open(trace, trace ? "traced.db" : "quiet.db");
            db->exec("CREATE TABLE t (a)");
            statement ok(db->connection(), "SELECT a FROM t");
            ok.step();
            statement bad(db->connection(), "SELEKT 1");
            bad.step();
            db->exec("INSERT INTO nowhere VALUES (1)");
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (!trace) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_THAT(err, HasSubstr("): PRAGMA foreign_keys = ON\n"));
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(SQL_EXEC\(0x[0-9a-f]+\): CREATE TABLE t \(a\)\n)")));
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(SQL_STMT\(0x[0-9a-f]+\): SELECT a FROM t\n)")));
        EXPECT_TRUE(std::regex_search(
            err, std::regex(R"(SQL_ERROR\(0x[0-9a-f]+ - 1\): near "SELEKT": syntax error\n)")));
        // Code 21 is MISUSE, from stepping the statement that failed to compile. Its message text
        // is left out of the pattern.
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(SQL_ERROR\(0x[0-9a-f]+ - 21\): )")));
        EXPECT_TRUE(
            std::regex_search(err, std::regex(R"(SQL_ERROR\(0x[0-9a-f]+ - 1\): no such table: nowhere\n)")));
        // every line of one connection carries the same handle
        std::smatch m;
        std::regex handle(R"(SQL_[A-Z]+\((0x[0-9a-f]+))");
        std::set<std::string> handles;
        for (auto it = std::sregex_iterator(err.begin(), err.end(), handle); it != std::sregex_iterator();
             ++it)
            handles.insert((*it)[1]);
        EXPECT_EQ(handles.size(), 1u);
    }
}

TEST_F(SqliteTest, OpeningWhatCannotBeADatabaseFails)
{
    testing::internal::CaptureStderr();
    db_type missing_folder(-1, dir.file("no/such/folder/x.db"), true, 100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(missing_folder.failed());
    EXPECT_EQ(missing_folder.result_code(), SQLITE_CANTOPEN);
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"(^SQL_ERROR\(0x[0-9a-f]+ - 14\): unable to open database file\n$)")))
        << err;
    EXPECT_FALSE(missing_folder.exec("CREATE TABLE t (a)"));

    db_type folder(-1, dir.path().string(), false, 100);
    EXPECT_TRUE(folder.failed());

    {
        std::ofstream junk(dir.file("junk.db"), std::ios::binary);
        junk << std::string(4096, 'J');
    }
    db_type junk(-1, dir.file("junk.db"), false, 100);
    // SQLite reads a file's header only when a statement needs its content, so the junk is looked
    // for at the first query and not at the open.
    EXPECT_FALSE(junk.exec("SELECT * FROM sqlite_master"));
    EXPECT_EQ(junk.result_code(), SQLITE_NOTADB);
    std::int32_t n = 5;
    EXPECT_FALSE(junk.query_int("SELECT COUNT(*) FROM sqlite_master", n));
    EXPECT_EQ(n, 5);
}

// A device's database is opened as existing only: a file gone by then (a stick pulled out) is
// not made anew, neither in its place nor where a link left in its place points. A file that is
// there opens.
TEST_F(SqliteTest, AnExistingOnlyOpenMakesNoFile)
{
    {
        db_type made(-1, dir.file("there.db"), false, 100);
        ASSERT_TRUE(made.exec("CREATE TABLE t (a)"));
    }
    // A link may be made to a target that does not exist, and gone.db never does. An open that
    // creates files would follow the link and make it.
    std::filesystem::create_symlink(dir.file("gone.db"), dir.file("link.db"));
    const struct
    {
        const char* name;
        orm::path_links links;
        bool opens;
    } cases[] = {
        {"there.db", orm::path_links::followed, true},  {"there.db", orm::path_links::refused, true},
        {"missing.db", orm::path_links::followed, false}, {"missing.db", orm::path_links::refused, false},
        {"link.db", orm::path_links::followed, false},    {"link.db", orm::path_links::refused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == orm::path_links::refused ? ", links refused" : ""));
        db_type db(-1, dir.file(c.name), false, 100, c.links, orm::file_open::existing_only);
        EXPECT_EQ(db.failed(), !c.opens) << db.result_code();
        // For the file that exists, the count must become 1, the table made above, which shows
        // that the old file was opened and not a new empty one.
        std::int32_t tables = -1;
        EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master", tables), c.opens);
        if (c.opens) {
            EXPECT_EQ(tables, 1);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone.db")));
    // is_symlink looks at the link itself and does not follow it, so this shows the link was
    // neither removed nor replaced by a file.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.db")));
}

// ---- MurmurHash2 and "mhash" -------------------------------------------------------------

TEST(MurmurHash2, MatchesThePublishedVerificationValue)
{
    // The SMHasher check: hash keys {}, {0}, {0,1}, ... with seeds 256 - length, then the
    // concatenated results with seed 0.
    unsigned char key[256];
    unsigned char hashes[256 * 4];
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<unsigned char>(i);
        std::uint32_t h = murmur_hash2(key, static_cast<std::size_t>(i), 256 - i);
        // Each hash is stored low byte first, whatever the machine's byte order: the one for
        // length 1 fills bytes 4 to 7.
        for (int b = 0; b < 4; ++b)
            hashes[i * 4 + b] = static_cast<unsigned char>(h >> (8 * b));
    }
    EXPECT_EQ(murmur_hash2(hashes, sizeof hashes, 0), 0x27864C1Eu);
}

TEST(MurmurHash2, TailsAndTheZeroRule)
{
    // The algorithm takes four bytes at a time, so lengths 0 to 5 cover each tail size: "abcd"
    // leaves none, "abcde" leaves one and "abc" is all tail.
    struct
    {
        std::string data;
        std::uint32_t seed;
        std::uint32_t hash;
    } cases[] = {
        {"", 0, 1}, // the algorithm gives 0, returned as 1
        {"a", 0, 2456313694u},
        {"ab", 0, 446775395u},
        {"abc", 0, 324500635u},
        {"abcd", 0, 646393889u},
        {"abcde", 0, 1594468574u},
        {"\xff\xfe\xfd", 0, 1029784976u}, // tail bytes are unsigned
        {"hello world", 0, 1151865881u},
        {"abc", 1, 1621425345u},
        {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 495243318u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(murmur_hash2(c.data.data(), c.data.size(), c.seed), c.hash) << c.data;
}

TEST_F(SqliteTest, MhashIsCallableFromSql)
{
    auto db = open();
    EXPECT_EQ(register_mhash(*db), SQLITE_OK);
    std::int64_t h = 0;
    EXPECT_TRUE(db->query_int64("SELECT mhash('abc')", h));
    // The same number as for "abc" with seed 0 in the table above, so the SQL function and the
    // plain one agree.
    EXPECT_EQ(h, 324500635);
    EXPECT_TRUE(db->query_int64("SELECT mhash('')", h));
    EXPECT_EQ(h, 1);
    EXPECT_TRUE(db->query_int64("SELECT mhash('a')", h));
    EXPECT_EQ(h, 2456313694LL); // above 2^31 and never negative
    EXPECT_TRUE(db->query_int64("SELECT mhash('The quick brown fox jumps over the lazy dog') > 0", h));
    EXPECT_EQ(h, 1);

    auto other = open(false, "other.db"); // registered per connection
    EXPECT_FALSE(other->query_int64("SELECT mhash('abc')", h));
}
