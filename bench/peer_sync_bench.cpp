// A full peer sync of two 10,000-song libraries that differ by 100 songs (50 new on each
// side): each side's diff since the last sync crosses two transport engines on loopback
// (relay stand-in rendezvous) and is merged, then the 100 new songs' files (256 KB each)
// cross the other way. The baseline is the same diff and merge without the network, on
// copies of the same two libraries, in the same run.
#include "core/sync/db_diff.h"
#include "core/sync/merger.h"
#include "support/diverging_libraries.h"
#include "support/file_bytes.h"
#include "support/p2p_test_engine.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

using tavrolinde_test::read_file;

struct side
{
    std::unique_ptr<libtest::library_db> db;
    std::unique_ptr<test_support::p2p_test_engine> engine;
};

int session_counter = 0;

std::string next_session()
{
    char text[33];
    std::snprintf(text, sizeof(text), "bench%027d", ++session_counter);
    return text;
}

// Asks `from` for one resource in a session of its own, as every sync command does.
bool ask(test_support::relay_stand_in& relay, side& from, side& into, const std::string& id)
{
    const std::string session = next_session();
    p2p_peer_entry peer = test_support::p2p_loopback_peer("", from.engine->port());
    std::memcpy(peer.hole_punch_id, from.engine->id().data(), p2p_id_size);
    if (!into.engine->request(session, {id}, {peer}))
        return false;
    return relay.announce_session(session, into.engine->id(), {from.engine->id()});
}

bool arrived(side& into, const std::string& id)
{
    auto result = into.engine->wait_result(id, 120s);
    return result && result->status == p2p_status_completed;
}

// `into` pulls `from`'s changes: over the engines when `relay` is given, else in memory.
bool pull(side& from, side& into, const std::string& path, test_support::relay_stand_in* relay)
{
    fs::remove(path);
    const std::int64_t since = libtest::sync_marks(*into.db, libtest::store_id_of(*from.db)).second;
    const int result = core2::sync_manager::db_diff(*from.db, path, since, false);
    if (result <= 0)
        return result == 0;
    if (relay) {
        const std::string id = "d*sp" + std::to_string(since);
        from.engine->serve(id, read_file(path));
        fs::remove(path);
        if (!ask(*relay, from, into, id) || !arrived(into, id))
            return false;
        std::ofstream(path, std::ios::binary) << into.engine->received(id);
    }
    bool merged = false;
    {
        libtest::library_db diff(-1, path, false, 30000);
        core2::sync_manager::merger merger(diff, *into.db);
        merged = merger.merge();
    }
    fs::remove(path);
    return merged;
}

// The new songs' files, one session per song, three sessions at a time (the test engines
// have room for eight ENet connections; the player's engine has 1000).
bool fetch_files(side& from, side& into, int count, const char* tag, test_support::relay_stand_in& relay)
{
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::string("s*si") + tag + std::to_string(i) + "*h" + std::to_string(i);
        from.engine->serve(id, std::string(256 * 1024, static_cast<char>(i)));
        if (!ask(relay, from, into, id))
            return false;
        ids.push_back(id);
        if (ids.size() == 3 || i + 1 == count) {
            for (const std::string& wanted : ids)
                if (!arrived(into, wanted))
                    return false;
            ids.clear();
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int songs = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int differing = 100;
    tavrolinde_test::temp_dir dir;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

    side a{libtest::open_library(dir.file("a.db")), nullptr};
    side b{libtest::open_library(dir.file("b.db")), nullptr};
    libtest::library_shape shape = libtest::small_shape(songs, 40, 50);
    shape.synced_every = 0;
    auto start = clock_type::now();
    for (side* s : {&a, &b}) {
        libtest::seed_library(*s->db, shape);
        libtest::stamp_journal(*s->db, 0, now - 100000);
    }
    // Both know each other already: one sync each way.
    if (!pull(b, a, dir.file("diff.db"), nullptr) || !pull(a, b, dir.file("diff.db"), nullptr)) {
        std::printf("first sync failed\n");
        return 1;
    }
    int round = 0;
    for (side* s : {&a, &b}) {
        libtest::change_plan plan;
        plan.seed = 7 + round;
        plan.side = round++ ? "b" : "a";
        plan.added = differing / 2;
        plan.retagged = 0;
        plan.deleted = 0;
        plan.playlist_edits = false;
        const std::int64_t before = libtest::last_change(*s->db);
        libtest::change_library(*s->db, plan);
        libtest::stamp_journal(*s->db, before, now - 50000);
    }
    std::printf("two libraries of %d songs, %d new songs between them, made in %.2f s\n", songs, differing,
                seconds_since(start));

    // The baseline works on copies.
    a.db.reset();
    b.db.reset();
    fs::copy_file(dir.file("a.db"), dir.file("a2.db"));
    fs::copy_file(dir.file("b.db"), dir.file("b2.db"));
    a.db = libtest::open_library(dir.file("a.db"));
    b.db = libtest::open_library(dir.file("b.db"));
    side a2{libtest::open_library(dir.file("a2.db")), nullptr};
    side b2{libtest::open_library(dir.file("b2.db")), nullptr};

    test_support::relay_stand_in relay;
    a.engine = std::make_unique<test_support::p2p_test_engine>("bench-a", relay.port());
    b.engine = std::make_unique<test_support::p2p_test_engine>("bench-b", relay.port());
    relay.wait_for_ping(a.engine->id(), 5s);
    relay.wait_for_ping(b.engine->id(), 5s);

    start = clock_type::now();
    const bool synced = pull(b, a, dir.file("diff.db"), &relay) && pull(a, b, dir.file("diff.db"), &relay);
    const double metadata = seconds_since(start);
    start = clock_type::now();
    const bool fetched = fetch_files(b, a, differing / 2, "b", relay) && fetch_files(a, b, differing / 2, "a", relay);
    const double files = seconds_since(start);

    start = clock_type::now();
    const bool base = pull(b2, a2, dir.file("diff2.db"), nullptr) && pull(a2, b2, dir.file("diff2.db"), nullptr);
    const double baseline = seconds_since(start);

    const bool same = libtest::library_picture(*a.db) == libtest::library_picture(*b.db);
    std::printf("peer sync, diffs both ways over the engines: %.3f s (%s)\n", metadata, synced ? "ok" : "FAILED");
    std::printf("baseline, the same diffs and merges in memory: %.3f s (%s)\n", baseline, base ? "ok" : "FAILED");
    std::printf("network share of the library sync: %.1f%%\n", 100.0 * (metadata - baseline) / metadata);
    std::printf("%d song files of 256 KB over the engines: %.3f s (%.1f MB/s, %s)\n", differing, files,
                differing * 0.25 / files, fetched ? "ok" : "FAILED");
    std::printf("full sync (libraries and files): %.3f s\n", metadata + files);
    std::printf("same songs and playlists after sync: %s\n", same ? "yes" : "no");
    return synced && fetched && base && same ? 0 : 1;
}
