// A transport engine on loopback for tests: serves resources held in memory, keeps what it
// receives in memory, and records every status and finish callback. User data given with a
// request must be a `new std::string` label; the status or finish callback that gets it
// records and deletes it.
#pragma once

#include "p2p/p2p_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct p2p_result
{
    std::string resource;
    std::string peer;
    int status = -1;
    std::string label; // the user data's label, if there was one
};

struct p2p_finished
{
    std::string resource;
    std::string requester;
    std::string label;
};

class p2p_test_engine
{
public:
    // Created and started; own id p2p_test_id(name). A clock replaces the monotonic one.
    p2p_test_engine(const std::string& name, std::uint16_t relay_port, std::function<std::uint64_t()> clock = {},
                    const std::string& relay_host = "127.0.0.1");
    ~p2p_test_engine();
    p2p_test_engine(const p2p_test_engine&) = delete;
    p2p_test_engine& operator=(const p2p_test_engine&) = delete;

    p2p_service* service() const { return service_; }
    const std::string& id() const { return id_; }
    std::uint16_t port() const { return p2p_service_local_port(service_); }

    void serve(const std::string& resource, std::string bytes);
    // From now on the saver reports every chunk as not stored.
    void fail_saves() { fail_saves_ = true; }

    bool request(const std::string& session_id, const std::vector<std::string>& resources,
                 const std::vector<p2p_peer_entry>& peers, const std::string& label = {});

    std::optional<p2p_result> wait_result(const std::string& resource, std::chrono::milliseconds timeout);
    std::vector<p2p_result> results() const;
    std::vector<p2p_finished> finished() const;
    bool wait_finished(std::size_t count, std::chrono::milliseconds timeout);
    std::string received(const std::string& resource) const;
    // When the first bytes of the resource arrived, if they did.
    std::optional<std::chrono::steady_clock::time_point> first_data(const std::string& resource) const;
    std::size_t feeder_calls() const;

    // Stops and destroys the engine now (the destructor does it otherwise).
    void destroy();

private:
    std::string id_;
    p2p_service* service_ = nullptr;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, std::string> served_;
    std::map<std::string, std::string> received_;
    std::map<std::string, std::chrono::steady_clock::time_point> first_data_;
    std::vector<p2p_result> results_;
    std::vector<p2p_finished> finished_;
    std::size_t feeder_calls_ = 0;
    bool fail_saves_ = false;
};

// `size` pseudo-random bytes, the same for the same seed.
std::string p2p_test_bytes(std::size_t size, unsigned seed);

// An entry for a peer at 127.0.0.1:port (host order) with no private addresses.
p2p_peer_entry p2p_loopback_peer(const std::string& id, std::uint16_t port);

} // namespace test_support
