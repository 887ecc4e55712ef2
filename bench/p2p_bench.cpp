// Moves a 20 MB file between two transport engines on loopback, file to file, and reports
// MB/s, the CPU time of each engine's service thread and the process's resident memory
// before, at its peak during, and after the transfer. Baseline in the same run: the same
// bytes in 1024-byte stop-and-wait chunks over plain UDP sockets (no ENet, no engine).
// Optional arguments: the size in MB, and the size in MB for two runs through the lossy
// forwarder (5% loss with and without 5% reordering). Each run also tells when the first bytes
// arrived (the meeting and the connection before them are part of its time), and the last line
// what the loss and the reordering each add to the time the same bytes take on a clean path.
//
// "p2p_bench flood [requests]" measures instead what a peer of a session that asks without
// bound costs the serving engine: a raw ENet host connects as the session's peer, sends
// 200,000 (or the given count of) requests of 14 bytes for a resource the engine serves, and
// throws away every DATA it receives. Reported: the process's heap in use before, at its peak
// during and after the flood, the DATA the peer received, the chunks the engine produced and
// whether the peer was disconnected. The flooding host keeps at most 4096 requests of its own
// queued (under a megabyte), so the growth is the engine's.
#include "p2p/p2p_service.h"
#include "platform/udp_socket.h"
#include "support/lossy_udp_forwarder.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_ASAN 1
#endif
#endif
#ifdef BENCH_ASAN
// The sanitizer's allocator answers for the heap (its header comes with clang only).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace std::chrono_literals;
using test_support::p2p_test_id;

namespace {

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

void write_source(const std::string& path, std::size_t size)
{
    std::mt19937 random(42);
    std::vector<char> block(1 << 16);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < size; done += block.size()) {
        for (auto& c : block)
            c = char(random());
        out.write(block.data(), std::streamsize(std::min(block.size(), size - done)));
    }
}

bool same_files(const std::string& a, const std::string& b)
{
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 16), q(1 << 16);
    while (x && y) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), std::size_t(x.gcount())) != 0)
            return false;
    }
    return !x && !y;
}

struct side_cpu
{
    std::atomic<double> seconds{0};
};

struct run_result
{
    double seconds = 0;
    double first_chunk = 0; // seconds from the request to the first bytes stored
    double server_cpu = 0;
    double client_cpu = 0;
    long rss_before = 0, rss_peak = 0, rss_after = 0;
    bool intact = false;
};

run_result engine_run(const std::string& source, const std::string& target, bool lossy, int reorder_percent = 5)
{
    test_support::relay_stand_in relay;
    side_cpu server_cpu, client_cpu;
    std::FILE* in = std::fopen(source.c_str(), "rb");
    std::FILE* out = std::fopen(target.c_str(), "wb");

    auto feeder = [&](const std::uint8_t*, std::uint8_t, const char*, std::uint8_t* buffer, std::uint32_t offset,
                      std::uint32_t length, std::uint32_t* produced, void**) {
        std::fseek(in, long(offset), SEEK_SET);
        *produced = std::uint32_t(std::fread(buffer, 1, length, in));
        server_cpu.seconds = thread_cpu_seconds();
        return true;
    };
    const std::string server_id = p2p_test_id("server"), client_id = p2p_test_id("client");
    p2p_service* server = p2p_service_create("127.0.0.1", relay.port(), 0, 8, 0, 0, feeder, {}, server_id.c_str());
    p2p_service* client = p2p_service_create("127.0.0.1", relay.port(), 0, 8, 0, 0, {}, {}, client_id.c_str());
    p2p_service_start(server);
    p2p_service_start(client);
    relay.wait_for_ping(server_id, 5s);
    relay.wait_for_ping(client_id, 5s);

    std::unique_ptr<test_support::lossy_udp_forwarder> path;
    std::uint16_t server_port = p2p_service_local_port(server), client_port = p2p_service_local_port(client);
    if (lossy) {
        path = std::make_unique<test_support::lossy_udp_forwarder>(
            client_port, server_port, test_support::lossy_path{5, reorder_percent, 3, 20ms, 1});
        server_port = path->toward_b_port();
        client_port = path->toward_a_port();
    }

    std::mutex lock;
    std::condition_variable done;
    std::atomic<bool> got_first{false};
    std::chrono::steady_clock::time_point first{};
    int status = -1;
    p2p_session_request request;
    const std::string session = p2p_test_id(lossy ? "benchlossy" : "bench");
    std::memcpy(request.session_id, session.data(), p2p_id_size);
    request.resource_count = 1;
    request.resources[0].length = 4;
    std::memcpy(request.resources[0].id, "file", 4);
    request.peer_count = 1;
    request.peers[0].public_address = core2::ipv4_loopback();
    request.peers[0].public_port = p2p_port_to_network(server_port);
    std::memcpy(request.peers[0].hole_punch_id, server_id.data(), p2p_id_size);
    request.saver = [&](const std::uint8_t*, std::uint8_t, const char*, const std::uint8_t* data, std::uint32_t offset,
                        std::uint32_t length, void**) {
        if (!got_first.exchange(true))
            first = std::chrono::steady_clock::now();
        std::fseek(out, long(offset), SEEK_SET);
        const bool written = std::fwrite(data, 1, length, out) == length;
        client_cpu.seconds = thread_cpu_seconds();
        return written;
    };
    request.status = [&](const std::uint8_t*, std::uint8_t, const char*, int result, void**) {
        std::lock_guard<std::mutex> guard(lock);
        status = result;
        done.notify_all();
    };

    p2p_peer_entry announced;
    announced.public_address = core2::ipv4_loopback();
    announced.public_port = p2p_port_to_network(client_port);
    std::memcpy(announced.hole_punch_id, client_id.data(), p2p_id_size);

    run_result result;
    result.rss_before = result.rss_peak = resident_kb();
    const auto start = std::chrono::steady_clock::now();
    relay.send_pong(server_id, session, announced);
    p2p_service_new_session(client, request);
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!done.wait_for(guard, 50ms, [&] { return status != -1; }))
            result.rss_peak = std::max(result.rss_peak, resident_kb());
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.first_chunk = got_first ? std::chrono::duration<double>(first - start).count() : result.seconds;
    result.rss_after = resident_kb();
    result.server_cpu = server_cpu.seconds;
    result.client_cpu = client_cpu.seconds;

    p2p_service_stop(client);
    p2p_service_stop(server);
    p2p_service_destroy(client);
    p2p_service_destroy(server);
    std::fclose(in);
    std::fclose(out);
    result.intact = status == p2p_status_completed && same_files(source, target);
    return result;
}

// The same chunks, asked for and answered over two plain UDP sockets, one at a time.
double udp_baseline(const std::string& source, std::size_t size)
{
    core2::udp_socket server, client;
    server.open(core2::ipv4_loopback(), 0);
    client.open(core2::ipv4_loopback(), 0);
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        std::FILE* in = std::fopen(source.c_str(), "rb");
        std::uint8_t ask[8], answer[1032];
        std::uint32_t from = 0;
        std::uint16_t port = 0;
        while (!stop) {
            if (server.receive(ask, sizeof(ask), 50, &from, &port) != 8)
                continue;
            std::uint32_t offset;
            std::memcpy(&offset, ask, 4);
            std::fseek(in, long(offset), SEEK_SET);
            const std::size_t got = std::fread(answer + 8, 1, 1024, in);
            std::memcpy(answer, &offset, 4);
            server.send_to(from, port, answer, 8 + got);
        }
        std::fclose(in);
    });
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t ask[8] = {}, answer[1032];
    for (std::uint32_t offset = 0; offset <= size; offset += 1024) {
        std::memcpy(ask, &offset, 4);
        long got;
        do {
            client.send_to(core2::ipv4_loopback(), server.local_port(), ask, sizeof(ask));
            got = client.receive(answer, sizeof(answer), 100);
        } while (got < 8);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    serving.join();
    return seconds;
}

void report(const char* name, const run_result& r, double megabytes)
{
    std::printf("%-28s %8.2f MB/s  %6.2f s (first bytes after %5.3f s)  cpu server %5.2f s client %5.2f s  rss kB "
                "before %ld peak %ld (+%ld) after %ld  %s\n",
                name, megabytes / r.seconds, r.seconds, r.first_chunk, r.server_cpu, r.client_cpu, r.rss_before,
                r.rss_peak, r.rss_peak - r.rss_before, r.rss_after, r.intact ? "intact" : "NOT INTACT");
}

// The bytes the process's heap holds now.
std::size_t heap_bytes()
{
#ifdef BENCH_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

struct flood_result
{
    std::size_t heap_before = 0, heap_peak = 0, heap_after = 0;
    std::size_t sent = 0, data_received = 0, chunks_fed = 0;
    bool disconnected = false;
    double seconds = 0;
};

flood_result flood_run(std::size_t requests)
{
    test_support::relay_stand_in relay;
    std::atomic<std::size_t> fed{0};
    auto feeder = [&](const std::uint8_t*, std::uint8_t, const char*, std::uint8_t* buffer, std::uint32_t,
                      std::uint32_t length, std::uint32_t* produced, void**) {
        std::memset(buffer, 0x5a, length);
        *produced = length;
        ++fed;
        return true;
    };
    const std::string server_id = p2p_test_id("server"), flooder_id = p2p_test_id("flooder");
    p2p_service* server = p2p_service_create("127.0.0.1", relay.port(), 0, 8, 0, 0, feeder, {}, server_id.c_str());
    p2p_service_start(server);
    relay.wait_for_ping(server_id, 5s);

    enet_initialize();
    ENetAddress local{};
    local.host = core2::ipv4_loopback();
    ENetHost* host = enet_host_create(&local, 1, 2, 0, 0);
    const std::string session = p2p_test_id("flood");
    p2p_peer_entry announced;
    announced.public_address = core2::ipv4_loopback();
    announced.public_port = p2p_port_to_network(host->address.port);
    std::memcpy(announced.hole_punch_id, flooder_id.data(), p2p_id_size);
    relay.send_pong(server_id, session, announced);

    flood_result result;
    ENetAddress to{};
    to.host = core2::ipv4_loopback();
    to.port = p2p_service_local_port(server);
    ENetPeer* peer = enet_host_connect(host, &to, 2, 0);
    bool closed = false;
    // Services the host once, throwing away what arrives.
    auto service = [&](int wait_ms) {
        ENetEvent event;
        for (int got = enet_host_service(host, &event, enet_uint32(wait_ms)); got > 0;
             got = enet_host_service(host, &event, 0)) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                if (event.channelID == 1)
                    ++result.data_received;
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                closed = true;
            }
        }
    };
    const auto connect_by = std::chrono::steady_clock::now() + 10s;
    while (peer->state != ENET_PEER_STATE_CONNECTED && std::chrono::steady_clock::now() < connect_by)
        service(10);

    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{0};
    result.heap_before = heap_bytes();
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), heap_bytes());
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    if (peer->state == ENET_PEER_STATE_CONNECTED) {
        p2p_session_hello hello;
        std::memcpy(hello.session, session.data(), p2p_id_size);
        std::memcpy(hello.sender, flooder_id.data(), p2p_id_size);
        std::uint8_t bytes[p2p_resource_request_max];
        const std::size_t hello_size = p2p_build_enet_connected(hello, bytes);
        enet_peer_send(peer, 0, enet_packet_create(bytes, hello_size, ENET_PACKET_FLAG_RELIABLE));
        p2p_resource_request request;
        request.length = p2p_chunk_size;
        request.id_length = 2;
        std::memcpy(request.id, "ff", 2);
        const auto give_up = start + 120s;
        std::size_t last_fed = 0;
        auto last_change = std::chrono::steady_clock::now();
        while (!closed && std::chrono::steady_clock::now() < give_up) {
            // Keeps up to 4096 requests queued on our side.
            const std::size_t queued = enet_list_size(&peer->outgoingCommands) + enet_list_size(&peer->sentReliableCommands);
            for (std::size_t i = queued; i < 4096 && result.sent < requests; ++i) {
                request.offset = std::uint32_t(result.sent % 100000) * p2p_chunk_size;
                const std::size_t size = p2p_build_resource_request(request, bytes);
                enet_peer_send(peer, 0, enet_packet_create(bytes, size, ENET_PACKET_FLAG_RELIABLE));
                ++result.sent;
            }
            service(1);
            // Everything was asked for: done once the engine has stopped producing chunks.
            const auto now = std::chrono::steady_clock::now();
            if (fed != last_fed) {
                last_fed = fed;
                last_change = now;
            } else if (result.sent == requests && now - last_change > 2s) {
                break;
            }
        }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A disconnect may still be on its way.
    for (int i = 0; i < 100 && !closed; ++i)
        service(10);
    result.disconnected = closed;
    result.chunks_fed = fed;
    result.heap_after = heap_bytes();
    sampling = false;
    sampler.join();
    result.heap_peak = std::max(peak.load(), result.heap_after);

    p2p_service_stop(server);
    p2p_service_destroy(server);
    enet_host_destroy(host);
    enet_deinitialize();
    return result;
}

int flood_main(std::size_t requests)
{
    p2p_set_log_level(p2p_log_warning);
    const flood_result r = flood_run(requests);
    const double mb = 1024.0 * 1024.0;
    std::printf("flood: %zu requests of 14 bytes sent in %.2f s; %zu DATA received, %zu chunks produced; peer %s\n",
                r.sent, r.seconds, r.data_received, r.chunks_fed, r.disconnected ? "disconnected" : "NOT disconnected");
    std::printf("heap: before %.1f MB, peak %.1f MB (+%.1f MB), after %.1f MB\n", double(r.heap_before) / mb,
                double(r.heap_peak) / mb, (double(r.heap_peak) - double(r.heap_before)) / mb,
                double(r.heap_after) / mb);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "flood") == 0)
        return flood_main(argc > 2 ? std::size_t(std::atol(argv[2])) : 200000);
    const std::size_t megabytes = argc > 1 ? std::size_t(std::atoi(argv[1])) : 20;
    const std::size_t lossy_megabytes = argc > 2 ? std::size_t(std::atoi(argv[2])) : 2;
    p2p_set_log_level(p2p_log_warning);
    tavrolinde_test::temp_dir folder;
    const std::string source = folder.file("source"), target = folder.file("target");
    write_source(source, megabytes << 20);

    const double baseline = udp_baseline(source, megabytes << 20);
    std::printf("%-28s %8.2f MB/s  %6.2f s\n", "baseline: plain UDP", double(megabytes) / baseline, baseline);
    const run_result plain = engine_run(source, target, false);
    report("engine, loopback", plain, double(megabytes));

    const std::string small = folder.file("small");
    write_source(small, lossy_megabytes << 20);
    const run_result lossy = engine_run(small, target, true);
    report("engine, 5% loss, 5% reorder", lossy, double(lossy_megabytes));
    const run_result dropping = engine_run(small, target, true, 0);
    report("engine, 5% loss only", dropping, double(lossy_megabytes));
    // What the loss and the reordering each add to the time the same bytes take on a clean path.
    const double clean = plain.seconds * double(lossy_megabytes) / double(megabytes);
    std::printf("loopback %.2fx the plain UDP loop; loss adds %.2f s, reordering %.2f s more\n",
                baseline / plain.seconds, dropping.seconds - clean, lossy.seconds - dropping.seconds);
    return plain.intact && lossy.intact && dropping.intact ? 0 : 1;
}
