// Two transport engines, each in a home behind its own NAT router (network namespaces,
// tests/support/netns_nat.sh, needs root), meet through the relay on the wan and move a
// 20 MB resource, five times. Reports per run and as medians: the time from the start of the
// session (PONG sent and request posted at once, as the service does) to the first data
// bytes, and the transfer rate. Baseline in the same run: the same engines, both in one
// home, over that home's loopback. Optional argument: the size in MB.
#include "p2p/p2p_service.h"
#include "support/netns_network.h"
#include "support/p2p_test_engine.h"
#include "support/relay_stand_in.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using test_support::netns_thread;
using test_support::p2p_test_engine;
using test_support::p2p_test_id;

namespace {

// Measures how fast two engines behind separate NAT routers start and finish a transfer, next to
// the same transfer over loopback. main builds the network, runs the relay and three engines on
// threads bound to their namespaces, and collects the figures that report prints. fetch_once times
// one transfer: alice is the client in both cases, fetching from bob through the routers and from
// carol inside her own home. The engines need the relay's port, so the relay is created first and
// destroyed last. A failure to set up the network ends the program with 1 before anything is
// measured.
struct run_figures
{
    double first_data_ms = 0;
    double mb_per_s = 0;
    bool intact = false;
};

// Takes a copy, so sorting leaves the caller's run order alone. Five values give index 5 / 2 = 2,
// the middle one; an even count gives the upper of the two middle values, and an empty list gives
// 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One session from `client` to `server`, whose entry is given; the relay tells the server.
run_figures fetch_once(test_support::relay_stand_in& relay, netns_thread& client_home,
                       p2p_test_engine& client, p2p_test_engine& server, const p2p_peer_entry& server_entry,
                       const p2p_peer_entry& client_entry, const std::string& resource,
                       const std::string& bytes)
{
    // Served before the session is announced, so the resource is already there when the request
    // reaches the server.
    server.serve(resource, bytes);
    const std::string session = p2p_test_id(resource);
    // Taken before both the PONG and the request, so the time to first data includes setting up
    // the session.
    const auto start = std::chrono::steady_clock::now();
    relay.send_pong(server.id(), session, client_entry);
    client_home.run([&] { client.request(session, {resource}, {server_entry}); });
    const auto result = client.wait_result(resource, 300s);
    const auto end = std::chrono::steady_clock::now();
    run_figures figures;
    const auto first = client.first_data(resource);
    // No result within 300 s, a status other than completed, or no recorded first data: the run
    // returns its defaults, zero figures with intact false.
    if (!result || result->status != p2p_status_completed || !first)
        return figures;
    figures.first_data_ms = std::chrono::duration<double, std::milli>(*first - start).count();
    // The clock for the rate starts at the first data, leaving session setup out. MB here is 1e6
    // bytes: the default 20 * 1024 * 1024 = 20,971,520 bytes moved in 2 s give 10.49 MB/s.
    figures.mb_per_s = double(bytes.size()) / 1e6 / std::chrono::duration<double>(end - *first).count();
    // Compared after the end time was taken, so the check doesn't slow the measured rate.
    figures.intact = client.received(resource) == bytes;
    return figures;
}

// Prints the runs in order, then the medians. A failed run takes part with its zeros, and one such
// run is enough to mark the summary line.
void report(const char* name, const std::vector<run_figures>& runs)
{
    std::vector<double> first, rate;
    bool intact = true;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::printf("  %s run %zu: first data after %.2f ms, %.2f MB/s%s\n", name, i + 1,
                    runs[i].first_data_ms, runs[i].mb_per_s,
                    runs[i].intact ? "" : " (FAILED or bytes differ)");
        first.push_back(runs[i].first_data_ms);
        rate.push_back(runs[i].mb_per_s);
        intact = intact && runs[i].intact;
    }
    std::printf("%s: median first data %.2f ms, median rate %.2f MB/s%s\n", name, median(first), median(rate),
                intact ? "" : ", SOME RUNS FAILED");
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::size_t(std::atoi(argv[1])) : 20;
    const std::string why = test_support::netns_network::unavailable_reason();
    if (!why.empty()) {
        std::fprintf(stderr, "p2p_nat_bench needs network namespaces: %s\n", why.c_str());
        return 1;
    }
    p2p_set_log_level(p2p_log_warning);
    test_support::netns_network network;
    if (!network.ok() || !network.guard('a', "established") || !network.guard('b', "established")) {
        std::fprintf(stderr, "the test network could not be made\n");
        return 1;
    }
    const std::string bytes = test_support::p2p_test_bytes(megabytes * 1024 * 1024, 29);

    // Declared outside the block below, so the figures outlive the engines and are printed after
    // teardown.
    std::vector<run_figures> nat, loopback;
    {
        netns_thread wan(network.name("wan")), home_a(network.name("ha")), home_b(network.name("hb"));
        std::unique_ptr<test_support::relay_stand_in> relay;
        // A socket belongs to the network namespace of the thread that creates it, so the relay is
        // made on the wan thread and the engines on their homes' threads.
        wan.run([&] {
            relay = std::make_unique<test_support::relay_stand_in>(
                test_support::relay_private_addresses::as_pinged, 0, test_support::netns_wan_address());
        });
        std::unique_ptr<p2p_test_engine> alice, bob, carol;
        home_a.run([&] {
            alice = std::make_unique<p2p_test_engine>("alice", relay->port(), nullptr,
                                                      test_support::netns_wan_host);
            carol = std::make_unique<p2p_test_engine>("carol", relay->port(), nullptr,
                                                      test_support::netns_wan_host);
        });
        home_b.run([&] {
            bob = std::make_unique<p2p_test_engine>("bob", relay->port(), nullptr,
                                                    test_support::netns_wan_host);
        });
        // The pings are awaited before the entries are read, as those entries come from the relay.
        relay->wait_for_ping(alice->id(), 5s);
        relay->wait_for_ping(bob->id(), 5s);
        relay->wait_for_ping(carol->id(), 5s);
        const p2p_peer_entry alice_entry = *relay->peer_entry(alice->id());
        const p2p_peer_entry bob_entry = *relay->peer_entry(bob->id());
        // Loopback works for this pair because alice and carol share one namespace; bob's is
        // separate.
        const p2p_peer_entry carol_local = test_support::p2p_loopback_peer("carol", carol->port());
        const p2p_peer_entry alice_local = test_support::p2p_loopback_peer("alice", alice->port());
        for (int i = 0; i < 5; ++i) {
            // Each round does one NAT run and one loopback run, so load that drifts over time
            // touches both. The resource name also makes the session id, hence a new name per run,
            // such as nat0 and lo0.
            nat.push_back(fetch_once(*relay, home_a, *alice, *bob, bob_entry, alice_entry,
                                     "nat" + std::to_string(i), bytes));
            loopback.push_back(fetch_once(*relay, home_a, *alice, *carol, carol_local, alice_local,
                                          "lo" + std::to_string(i), bytes));
        }
        // Engines are destroyed on their own home's thread, while the relay is still up.
        home_a.run([&] {
            alice.reset();
            carol.reset();
        });
        home_b.run([&] { bob.reset(); });
        wan.run([&] { relay.reset(); });
    }
    std::printf("%zu MB, 5 runs each\n", megabytes);
    report("through two NAT routers", nat);
    report("baseline, one home's loopback", loopback);
    return 0;
}
