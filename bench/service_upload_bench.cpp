// The upload of a 1,000-song library to the service stand-in on loopback, all in one run: the
// whole path (the upload command reads the songs, ten upload_songs requests go through the
// request queue, each reply is applied by a library command), against a baseline of the
// same ten request texts POSTed directly and their ids written with plain SQLite updates.
#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/net/http_client.h"
#include "core/net/service_settings.h"
#include "core/service/core_session.h"
#include "core/service/upload_commands.h"
#include "database/library/tables.h"
#include "support/library_fixture.h"
#include "support/service_stand_in.h"
#include "support/service_stand_in_library.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
// Both the number of rows seeded and the count main waits for, so the two can't drift apart.
constexpr int songs = 1000;
// An odd number, so that median() returns a true middle value.
constexpr int rounds = 5;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Counts the rows that have a server id. Main uses it twice: as the finish line of the upload
// command and as the check on what the baseline wrote.
std::int64_t uploaded(orm::dbo& db)
{
    std::int64_t n = 0;
    db.query_int64("SELECT count(*) FROM songs WHERE song_server_id NOTNULL", n);
    return n;
}

// Sorts its own copy, so the caller's rounds keep their order. Five values give index 5 / 2 = 2,
// the third smallest; an even count would give the upper of the middle two. The vector must not be
// empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The request texts the upload command would send, built from the rows.
std::vector<std::string> request_texts(orm::dbo& db)
{
    std::vector<core2::song_row> rows;
    db.query_all("SELECT * FROM songs ORDER BY song_id", rows);
    std::vector<std::string> texts;
    // Each pass takes one batch; std::min ends the last one at the final row when the count is no
    // multiple of the batch size.
    for (std::size_t first = 0; first < rows.size(); first += core2::upload_batch_size) {
        core2::upload_songs_request request({}, {});
        for (std::size_t i = first; i < std::min(rows.size(), first + core2::upload_batch_size); ++i)
            request.songs.push_back(core2::make_upload_song(rows[i]));
        // Has to match the "user_id" setting made in main, or these texts differ from what the
        // command sends.
        request.userId = "user-1";
        json_object o;
        request.to_json(o);
        std::string text;
        json_value(o).serialize(text);
        texts.push_back(text);
    }
    return texts;
}

// POSTs the texts and writes the ids of each reply with a prepared UPDATE in one transaction.
double baseline(const std::string& url, const std::vector<std::string>& texts, const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // This is a second connection to the library file main has open, so a lock held there is
    // waited for up to 5 s instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE songs SET song_server_id = ?, song_upload_id = ? WHERE song_id = ?", -1, &update,
                       nullptr);
    // Opening the file and preparing the statement stay outside the measured time.
    auto start = clock_type::now();
    for (const std::string& text : texts) {
        std::string reply;
        http_client::instance().post(url, "application/json", text, reply);
        json_value value;
        parse_json(reply.data(), reply.data() + reply.size(), value);
        json_object result, ids, upload_ids;
        // Both maps sit under "result" and are keyed by the local song id as text, so one key
        // finds a song's server id and its upload id.
        read_object(value.as_object(), "result", result);
        read_object(result, "songsIds", ids);
        read_object(result, "songsUploadIds", upload_ids);
        // Takes the write lock before the first update and gives each reply one commit, not one
        // per song.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& [local, id] : ids) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive this
            // call.
            sqlite3_bind_text(update, 1, id.as_string().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(update, 2, upload_ids[local].as_string().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(update, 3, std::atoll(local.c_str()));
            sqlite3_step(update);
            // A stepped statement must be reset before its parameters can be bound again for the
            // next song.
            sqlite3_reset(update);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double took = ms_since(start);
    sqlite3_finalize(update);
    sqlite3_close(db);
    return took;
}

} // namespace

int main()
{
    static tavrolinde_test::temp_dir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);

    const std::string path = libtest::use_temporary_library();
    test_support::service_stand_in stand_in;
    test_support::stand_in_library_service service(stand_in, {core2::default_sign_in_seed});
    auto& settings = core2::settings_store::instance();
    settings.set("product", "desktop.windows");
    settings.set("server_url", stand_in.json_url());
    settings.set("user_id", "user-1");
    core2::set_service_setting_reader([](const std::string& key) { return core2::settings_store::instance().get(key); });
    core_session::instance().set_logged_in(true);

    orm::dbo& db = *core2::dbo_manager::instance().dbo(0);
    libtest::library_shape shape;
    shape.songs = songs;
    shape.synced_every = 0;
    libtest::seed_library(db, shape);
    const std::vector<std::string> texts = request_texts(db);

    std::vector<double> whole, plain;
    std::size_t requests = 0;
    for (int round = 0; round < rounds; ++round) {
        // Without this, the ids left by the previous round's baseline would end the wait below at
        // once.
        db.exec("UPDATE songs SET song_server_id = NULL, song_upload_id = NULL");
        const std::size_t before = stand_in.json_requests().size();
        auto start = clock_type::now();
        core2::async_queue::instance().push(new core2::upload_songs_final_command(0));
        // Polling adds at most about one sleep and one count to the time; the loop ends only when
        // every song has its id.
        while (uploaded(db) < songs)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        whole.push_back(ms_since(start));
        // Taken before the baseline runs, so its POSTs are not counted; the last round's number is
        // printed.
        requests = stand_in.json_requests().size() - before;

        db.exec("UPDATE songs SET song_server_id = NULL, song_upload_id = NULL");
        plain.push_back(baseline(stand_in.json_url(), texts, path));
        if (uploaded(db) != songs)
            std::printf("baseline wrote %lld songs\n", static_cast<long long>(uploaded(db)));
    }
    // The ratio divides the two medians: 300 ms against 200 ms would print 1.50.
    std::printf("upload of %d songs: %.1f ms (median of %d), %zu requests; baseline (same texts POSTed, "
                "plain SQLite updates): %.1f ms; ratio %.2f\n",
                songs, median(whole), rounds, requests, median(plain), median(whole) / median(plain));
    core_session::instance().set_logged_in(false);
    // Both are stopped while stand_in still exists, as main's locals are destroyed only on return.
    core2::async_queue::instance().stop();
    core2::communication_manager::instance().stop();
    return 0;
}
