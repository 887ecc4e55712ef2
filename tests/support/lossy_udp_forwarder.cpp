/*
 * Each direction has its own thread running carry(), and the two share only the atomic counters
 * and the flags stop_ and held_. A datagram from the expected loopback port is held up, kept back,
 * dropped, set aside for reordering or sent at once. Each pass then looks through the waiting ones
 * for those that are due.
 */
#include "support/lossy_udp_forwarder.h"

#include <deque>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace test_support {

lossy_udp_forwarder::lossy_udp_forwarder(std::uint16_t port_a, std::uint16_t port_b, lossy_path path) : path_(path)
{
    // Both sockets must be open before either thread starts, since each thread uses both; a throw
    // here leaves no thread to join.
    if (!facing_a_.open(core2::ipv4_loopback(), 0) || !facing_b_.open(core2::ipv4_loopback(), 0))
        throw std::runtime_error("lossy forwarder: cannot open its sockets");
    a_to_b_ = std::thread([this, port_a, port_b] { carry(facing_a_, port_a, facing_b_, port_b, path_.seed); });
    // Another seed, so that the two directions do not lose and reorder in step.
    b_to_a_ = std::thread([this, port_a, port_b] { carry(facing_b_, port_b, facing_a_, port_a, path_.seed + 1); });
}

lossy_udp_forwarder::~lossy_udp_forwarder()
{
    // The threads notice this after their current receive at the latest; datagrams still waiting
    // are discarded.
    stop_ = true;
    a_to_b_.join();
    b_to_a_.join();
}

void lossy_udp_forwarder::carry(core2::udp_socket& in, std::uint16_t source_port, core2::udp_socket& out,
                                std::uint16_t target_port, unsigned seed)
{
    struct held
    {
        std::vector<std::uint8_t> bytes;
        int later_left;
        std::chrono::steady_clock::time_point deadline;
        bool held_up = false;  // by hold_every
        bool overtaken = false;
    };
    constexpr long large = 512;
    long large_seen = 0;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    // An upper bound below 1 would be an invalid range for the distribution.
    std::uniform_int_distribution<int> later(1, path_.max_held > 0 ? path_.max_held : 1);
    std::deque<held> holding;
    std::vector<std::uint8_t> buffer(65536);
    const std::uint32_t loopback = core2::ipv4_loopback();
    auto send = [&](const std::uint8_t* data, std::size_t size) {
        out.send_to(loopback, target_port, data, size);
        ++forwarded_;
    };
    while (!stop_) {
        std::uint32_t from_address = 0;
        std::uint16_t from_port = 0;
        // Waits less while datagrams are waiting, so that their deadlines are noticed soon.
        const long size = in.receive(buffer.data(), buffer.size(), holding.empty() ? 20 : 1, &from_address, &from_port);
        bool sent_one = false;
        if (size >= 0 && from_address == loopback && from_port == source_port) {
            // Only large datagrams are counted: with hold_every 3, the 3rd, 6th and 9th are held
            // up. This comes before the held_ test, so it applies during a hold too.
            if (path_.hold_every > 0 && size >= large && ++large_seen % path_.hold_every == 0) {
                // With the largest count, passing datagrams never release it; only the deadline
                // does.
                holding.push_back({std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size),
                                   std::numeric_limits<int>::max(), std::chrono::steady_clock::now() + path_.max_hold,
                                   true});
                ++held_up_;
            } else if (held_) {
                // A count of 0 makes it due in the first look through after the hold ends, and the
                // front-to-back walk keeps arrival order.
                holding.push_back({std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size), 0,
                                   std::chrono::steady_clock::time_point::max()});
                ++held_back_[&in == &facing_a_ ? 0 : 1];
            } else if (percent(random) < path_.drop_percent) {
                // The draw is 0 to 99, so a drop_percent of 5 loses draws 0 to 4. Reordering is
                // drawn only for what survives.
                ++dropped_;
            } else if (percent(random) < path_.reorder_percent) {
                holding.push_back({std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size), later(random),
                                   std::chrono::steady_clock::now() + path_.max_hold});
                ++reordered_;
            } else {
                send(buffer.data(), std::size_t(size));
                sent_one = true;
                for (held& h : holding)
                    if (h.held_up && !h.overtaken) {
                        h.overtaken = true;
                        ++overtaken_;
                    }
            }
        }
        // During a hold nothing waiting goes out, even past its deadline.
        if (held_)
            continue;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = holding.begin(); it != holding.end();) {
            // Only a datagram sent directly in this pass counts as a later one. With later_left 2,
            // the datagram leaves right after the second such send.
            if (sent_one)
                --it->later_left;
            if (it->later_left <= 0 || now >= it->deadline) {
                send(it->bytes.data(), it->bytes.size());
                it = holding.erase(it);
            } else {
                ++it;
            }
        }
    }
}

} // namespace test_support
