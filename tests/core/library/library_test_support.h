// Shared by the library record and read command tests: the seeded library of this process,
// plain SQL through the SQLite C API on a connection of its own, and running commands on a
// queue and waiting for their report.
#pragma once

#include "core/db/dbo_manager.h"
#include "core/library/async_queue.h"
#include "core/library/statement_cache.h"
#include "support/library_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace libtest {

// The library of this test process, seeded once.
inline const library_ids& seeded()
{
    static const library_ids ids = [] {
        use_temporary_library();
        library_ids made = seed_library(*core2::dbo_manager::instance().dbo(0), library_shape{});
        statement_cache::instance().reset(0);
        return made;
    }();
    return ids;
}

// The file of the library database as the manager opened it (a test that ran before in
// this process may have chosen it).
inline std::string library_path()
{
    const char* name =
        sqlite3_db_filename(core2::dbo_manager::instance().dbo(0)->connection().handle(), "main");
    return name ? name : "";
}

// The first column of every row of `sql`, through the C API on a separate connection.
inline std::vector<std::int64_t> plain_ids(const std::string& sql)
{
    std::vector<std::int64_t> ids;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(library_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ids;
}

inline std::int64_t plain_int(const std::string& sql)
{
    auto v = plain_ids(sql);
    return v.empty() ? -1 : v.front();
}

// The first column of the first row of `sql` as text; empty when there is no row.
inline std::string plain_text(const std::string& sql)
{
    std::string text;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(library_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (st && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
}

template <class Record> std::vector<std::int64_t> ids_of(const std::vector<Record>& records)
{
    std::vector<std::int64_t> ids;
    for (const auto& r : records)
        ids.push_back(r.id);
    return ids;
}

inline void post(core2::async_queue& queue, core2::discardable_command* cmd)
{
    queue.push_discardable(cmd);
}
inline void post(core2::async_queue& queue, core2::sequential_command* cmd)
{
    queue.push(cmd);
}

// Builds a command with a callback that records its status, runs it and waits for the report.
// `make` gets the callback and returns the new command.
template <class Result, class Make> int run(core2::async_queue& queue, Make make)
{
    std::promise<int> done;
    auto report = [&done](int status, Result&) { done.set_value(status); };
    post(queue, make(std::function<void(int, Result&)>(report)));
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "command did not report";
        return -99;
    }
    return f.get();
}

} // namespace libtest
