// Test networks behind NAT routers (tests/support/netns_nat.sh): two homes, each behind
// its own masquerading router, and a "wan" between them, all in network namespaces made
// for one test and removed after it. Code joins a namespace by running on a netns_thread:
// sockets it opens and threads it starts stay in that namespace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

// Addresses of the test network, network order.
std::uint32_t netns_wan_address();               // 172.31.0.1, the relay's host on the wan
std::uint32_t netns_router_address(char router); // 'a' 172.31.0.2, 'b' 172.31.0.3
std::uint32_t netns_home_address(char home);     // 'a' 10.1.0.2, 'b' 10.2.0.2, 'c' 10.1.0.3
inline constexpr const char* netns_wan_host = "172.31.0.1";

class netns_network
{
public:
    // Empty when namespaces and nftables can be used here, else why not.
    static std::string unavailable_reason();

    // Makes the network under a name of this process (stale networks of ended test runs
    // are removed first); ok() tells whether it worked.
    netns_network();
    ~netns_network();
    netns_network(const netns_network&) = delete;
    netns_network& operator=(const netns_network&) = delete;

    bool ok() const { return ok_; }
    // The namespace of a host: "wan", "ra", "rb", "ha", "hb" or "hc" (ha's neighbour).
    std::string name(const std::string& host) const { return tag_ + "-" + host; }
    // Inbound policy of router 'a' or 'b': "open", "established" or "drop-all".
    bool guard(char router, const std::string& mode) const;
    // How many datagrams the guard of router 'a' or 'b' has dropped so far.
    long dropped(char router) const;
    // How many seconds router 'a' or 'b' keeps an idle UDP mapping (30 unless changed).
    bool set_idle_timeout(char router, int seconds) const;
    // The flows router 'a' or 'b' tracks, one conntrack line each ("src=... sport=...").
    std::string flows(char router) const;

private:
    std::string tag_;
    bool ok_ = false;
};

// A thread living in a named network namespace that runs what it is given.
class netns_thread
{
public:
    // Throws when the namespace cannot be joined.
    explicit netns_thread(const std::string& namespace_name);
    ~netns_thread();
    netns_thread(const netns_thread&) = delete;
    netns_thread& operator=(const netns_thread&) = delete;

    // Runs the function on the thread and waits for it; its exception is thrown here.
    void run(const std::function<void()>& function);

private:
    void loop();

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace test_support
