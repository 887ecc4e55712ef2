/*
 * Runs one real engine for a test and records what its callbacks report. The feeder serves bytes
 * from served_, the saver collects them in received_, and the status and finish callbacks append
 * to lists. They share lock_ with the test's methods, which return copies, and the status and
 * finish callbacks wake the waiting methods through changed_. A label travels through the engine
 * as a heap string in user_data, freed by the callback that takes it.
 */
#include "support/p2p_test_engine.h"
#include "support/relay_stand_in.h"

#include "platform/udp_socket.h"

#include <cstring>
#include <random>
#include <stdexcept>

namespace test_support {

namespace {

std::string text_of(const std::uint8_t* id, std::uint8_t length)
{
    return std::string(reinterpret_cast<const char*>(id), length);
}

// Takes over the string: it is freed and the pointer cleared, so a second call on the same pointer
// gives an empty label instead of freeing it twice.
std::string take_label(void** user_data)
{
    if (!*user_data)
        return {};
    auto* label = static_cast<std::string*>(*user_data);
    std::string text = *label;
    delete label;
    *user_data = nullptr;
    return text;
}

} // namespace

// The standard fixes the sequence of mt19937, so the same size and seed give the same bytes in
// each engine and each run.
std::string p2p_test_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = char(random());
    return bytes;
}

// The port is given in host order and stored in network order, the same for the public and the
// private side.
p2p_peer_entry p2p_loopback_peer(const std::string& id, std::uint16_t port)
{
    p2p_peer_entry entry;
    entry.public_address = core2::ipv4_loopback();
    entry.public_port = p2p_port_to_network(port);
    entry.private_port = entry.public_port;
    std::memcpy(entry.hole_punch_id, p2p_test_id(id).data(), p2p_id_size);
    return entry;
}

p2p_test_engine::p2p_test_engine(const std::string& name, std::uint16_t relay_port,
                                 std::function<std::uint64_t()> clock, const std::string& relay_host)
    : id_(p2p_test_id(name))
{
    // Returns false only for a resource that is not served. At or past the end it succeeds with 0
    // bytes; for 1000 bytes, offset 960 and 100 asked, it produces 40.
    auto feeder = [this](const std::uint8_t* res, std::uint8_t length, const char*, std::uint8_t* buffer,
                         std::uint32_t offset, std::uint32_t asked, std::uint32_t* produced, void**) {
        std::lock_guard<std::mutex> lock(lock_);
        ++feeder_calls_;
        auto it = served_.find(text_of(res, length));
        if (it == served_.end())
            return false;
        *produced = 0;
        if (offset < it->second.size()) {
            *produced = std::uint32_t(std::min<std::size_t>(asked, it->second.size() - offset));
            std::memcpy(buffer, it->second.data() + offset, *produced);
        }
        return true;
    };
    auto finish = [this](const std::uint8_t* res, std::uint8_t length, const char* requester, void** user_data) {
        std::lock_guard<std::mutex> lock(lock_);
        finished_.push_back({text_of(res, length), requester, take_label(user_data)});
        changed_.notify_all();
    };
    service_ = p2p_service_create(relay_host.c_str(), relay_port, 0, 64, 0, 0, feeder, finish, id_.c_str());
    if (!service_)
        throw std::runtime_error("cannot create the engine");
    // Set before the start, so that the engine does not begin on another clock.
    if (clock)
        p2p_service_set_clock(service_, std::move(clock));
    p2p_service_start(service_);
}

p2p_test_engine::~p2p_test_engine()
{
    destroy();
}

// May be called by a test and again by the destructor, as the cleared pointer makes the second
// call do nothing. The callbacks use this object's lock and maps, so the service has to be gone
// before those members are.
void p2p_test_engine::destroy()
{
    if (!service_)
        return;
    p2p_service_stop(service_);
    p2p_service_destroy(service_);
    service_ = nullptr;
}

// Replaces what was served under that name; the lock allows this while the feeder is running.
void p2p_test_engine::serve(const std::string& resource, std::string bytes)
{
    std::lock_guard<std::mutex> lock(lock_);
    served_[resource] = std::move(bytes);
}

bool p2p_test_engine::request(const std::string& session_id, const std::vector<std::string>& resources,
                              const std::vector<p2p_peer_entry>& peers, const std::string& label)
{
    p2p_session_request request;
    std::memcpy(request.session_id, session_id.data(), std::min(session_id.size(), p2p_id_size));
    request.resource_count = int(resources.size());
    // Only as many entries as the array holds are copied, while resource_count keeps the number
    // asked for. The peers below are treated the same way.
    for (std::size_t i = 0; i < resources.size() && i < p2p_max_resources; ++i) {
        std::memcpy(request.resources[i].id, resources[i].data(), std::min(resources[i].size(), p2p_max_resource_id));
        request.resources[i].length = std::uint8_t(std::min(resources[i].size(), p2p_max_resource_id));
        // Each resource needs a string of its own, because each result frees the one it is given.
        if (!label.empty())
            request.resources[i].user_data = new std::string(label);
    }
    request.peer_count = int(peers.size());
    for (std::size_t i = 0; i < peers.size() && i < p2p_max_peers; ++i)
        request.peers[i] = peers[i];
    request.saver = [this](const std::uint8_t* res, std::uint8_t length, const char*, const std::uint8_t* data,
                           std::uint32_t offset, std::uint32_t size, void**) {
        std::lock_guard<std::mutex> lock(lock_);
        if (fail_saves_)
            return false;
        const std::string resource = text_of(res, length);
        // try_emplace keeps the time already there, so later chunks do not move it.
        first_data_.try_emplace(resource, std::chrono::steady_clock::now());
        // The string only grows, so chunks may come in any order. A first chunk of 50 bytes at
        // offset 100 makes it 150 long, with zeros in front until the earlier bytes arrive.
        std::string& bytes = received_[resource];
        // An empty chunk past the end (the end seen on several connections) adds nothing,
        // as with a file.
        if (size > 0 && bytes.size() < std::size_t(offset) + size)
            bytes.resize(std::size_t(offset) + size);
        std::memcpy(bytes.data() + offset, data, size);
        return true;
    };
    request.status = [this](const std::uint8_t* res, std::uint8_t length, const char* peer, int status,
                            void** user_data) {
        std::lock_guard<std::mutex> lock(lock_);
        results_.push_back({text_of(res, length), peer, status, take_label(user_data)});
        changed_.notify_all();
    };
    // Once posted, the labels belong to the status callback. If the session is refused they are
    // freed here; deleting the null pointer of an entry without a label does nothing.
    const bool posted = p2p_service_new_session(service_, request);
    if (!posted)
        for (auto& entry : request.resources)
            delete static_cast<std::string*>(entry.user_data);
    return posted;
}

// Gives the earliest result for the resource, or nothing when the time runs out. Results stay in
// the list, so one that came before the call is found at once and a repeated call finds the same
// one.
std::optional<p2p_result> p2p_test_engine::wait_result(const std::string& resource, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<p2p_result> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& result : results_)
            if (result.resource == resource) {
                found = result;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<p2p_result> p2p_test_engine::results() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return results_;
}

std::vector<p2p_finished> p2p_test_engine::finished() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return finished_;
}

// The count covers everything finished since the engine was made, not since this call.
bool p2p_test_engine::wait_finished(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return finished_.size() >= count; });
}

// An empty string means either that nothing was saved or that only empty chunks were.
std::string p2p_test_engine::received(const std::string& resource) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = received_.find(resource);
    return it == received_.end() ? std::string() : it->second;
}

// Stays empty while saves are refused through fail_saves_, as the saver returns before noting the
// time.
std::optional<std::chrono::steady_clock::time_point> p2p_test_engine::first_data(const std::string& resource) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = first_data_.find(resource);
    if (it == first_data_.end())
        return std::nullopt;
    return it->second;
}

// Includes calls for resources that are not served.
std::size_t p2p_test_engine::feeder_calls() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return feeder_calls_;
}

} // namespace test_support
