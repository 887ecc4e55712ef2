// A UDP forwarder on 127.0.0.1 between two endpoints A and B that loses and reorders
// datagrams, like a poor network path. A reaches B by sending to toward_b_port(); B sees
// A's datagrams coming from toward_a_port() and answers there. Losses are drawn from a
// seeded generator; a held-back datagram goes out after at most max_held later ones or
// max_hold time, whichever comes first. A path may also hold up the first copy of every
// hold_every-th large datagram (a chunk of data, not an acknowledgement) for max_hold, letting
// everything else pass.
#pragma once

#include "platform/udp_socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace test_support {

struct lossy_path
{
    int drop_percent = 5;
    int reorder_percent = 5;
    int max_held = 3;
    std::chrono::milliseconds max_hold{20};
    unsigned seed = 1;
    int hold_every = 0; // 0: none
};

class lossy_udp_forwarder
{
public:
    lossy_udp_forwarder(std::uint16_t port_a, std::uint16_t port_b, lossy_path path = {});
    ~lossy_udp_forwarder();
    lossy_udp_forwarder(const lossy_udp_forwarder&) = delete;
    lossy_udp_forwarder& operator=(const lossy_udp_forwarder&) = delete;

    std::uint16_t toward_b_port() const { return facing_a_.local_port(); }
    std::uint16_t toward_a_port() const { return facing_b_.local_port(); }

    // While held, every datagram waits; releasing sends them all, in arrival order, so
    // that datagrams sent apart in time arrive together.
    void hold(bool on) { held_ = on; }
    // Datagrams the hold has kept back so far on their way to b, and to a.
    std::uint64_t held_back_toward_b() const { return held_back_[0]; }
    std::uint64_t held_back_toward_a() const { return held_back_[1]; }

    std::uint64_t forwarded() const { return forwarded_; }
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t reordered() const { return reordered_; }
    // Large datagrams held up by hold_every, and how many of them were overtaken: another
    // datagram went the same way while they waited.
    std::uint64_t held_up() const { return held_up_; }
    std::uint64_t overtaken() const { return overtaken_; }

private:
    // Carries what `in` receives from source_port out of `out` to target_port.
    void carry(core2::udp_socket& in, std::uint16_t source_port, core2::udp_socket& out, std::uint16_t target_port,
               unsigned seed);

    lossy_path path_;
    core2::udp_socket facing_a_;
    core2::udp_socket facing_b_;
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> reordered_{0};
    std::atomic<std::uint64_t> held_up_{0};
    std::atomic<std::uint64_t> overtaken_{0};
    std::atomic<bool> held_{false};
    std::atomic<std::uint64_t> held_back_[2] = {0, 0};
    std::atomic<bool> stop_{false};
    std::thread a_to_b_;
    std::thread b_to_a_;
};

} // namespace test_support
