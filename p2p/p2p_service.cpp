#include "p2p/p2p_service.h"

#include "platform/crash_handler.h"
#include "platform/udp_socket.h"

#include <enet/enet.h>
#include <enet/time.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The engine's records, private to it (named so that the fuzz target can compile this file in).
namespace p2p_engine {

using hp_id = std::array<std::uint8_t, p2p_id_size>;

constexpr std::uint64_t ping_interval_ms = 25000;
constexpr std::uint64_t punch_interval_ms = 3000;
// How long an accepted connection may stay without a valid ENET_CONNECTED.
constexpr std::uint64_t hello_wait_ms = 5000;
constexpr std::uint32_t idle_wait_ms = 5000;
constexpr std::uint64_t clock_wrap_ms = 86400000;
// How long a transfer that has asked for its resource may go without receiving any of it
// before it fails. ENet gives up a connection whose packets stay unacknowledged for 30 s, so
// a chunk that was sent arrives well within this; a transfer that waits longer has a peer
// that keeps its connection up and no longer answers. Every chunk received starts it anew.
constexpr std::uint64_t transfer_silence_ms = 60000;
// DATA a connection may hold queued or unacknowledged before further requests on it wait: a
// requester keeps one chunk in flight per connection, so only a peer that asks without
// taking what it was sent ever reaches this.
constexpr std::size_t max_queued_data = 16;
// Requests that may wait on one connection for room; one more and the connection is cut.
constexpr std::size_t max_waiting_requests = 64;
// The addresses a session takes connections from: five for each of its peers and a few
// more that their punches came from.
constexpr std::size_t max_expected_sources = 5 * p2p_max_peers + 8;

hp_id to_id(const void* bytes)
{
    hp_id id;
    std::memcpy(id.data(), bytes, p2p_id_size);
    return id;
}

// The id as text for callbacks: its bytes and a terminating zero.
struct id_text
{
    explicit id_text(const hp_id& id)
    {
        std::memcpy(text, id.data(), p2p_id_size);
        text[p2p_id_size] = '\0';
    }
    char text[p2p_id_size + 1];
};

struct id_print
{
    explicit id_print(const hp_id& id) { p2p_printable_id(id.data(), text); }
    explicit id_print(const std::uint8_t* id) { p2p_printable_id(id, text); }
    char text[p2p_id_size + 1];
};

// A resource id for a log line: a peer's bytes that are not printable show as '?'.
struct resource_print
{
    resource_print(const std::uint8_t* id, std::uint8_t length) { p2p_printable_bytes(id, length, text); }
    char text[p2p_max_resource_id + 1];
};

std::uint64_t steady_now_ms()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

struct session;

struct punch_peer
{
    hp_id id{};
    std::uint32_t public_address = 0;
    std::uint16_t public_port = 0; // network order
    std::uint32_t private_addresses[4] = {};
    std::uint16_t private_port = 0; // network order
    int attempts = 0;
    std::uint64_t timer = 0;
};

struct chunk_request
{
    std::uint32_t offset;
    std::uint32_t length;
    std::uint64_t sent_us = 0; // when it was last asked for
};

struct transfer
{
    std::uint8_t resource[p2p_max_resource_id] = {};
    std::uint8_t resource_length = 0;
    void* user_data = nullptr;
    p2p_status_cb status;
    p2p_saver_cb saver;
    std::uint64_t next_offset = 0;
    std::uint32_t request_length = p2p_chunk_size; // 0 once the end was seen
    std::list<chunk_request> outstanding;
    std::uint64_t start_ms = 0;
    // Set when the first chunk is asked for; then when anything of the resource last arrived.
    bool asking = false;
    std::uint64_t heard_ms = 0;
    std::vector<hp_id> servers;

    bool served_by(const hp_id& id) const { return std::find(servers.begin(), servers.end(), id) != servers.end(); }
};

struct served_resource
{
    std::uint8_t resource[p2p_max_resource_id] = {};
    std::uint8_t resource_length = 0;
    hp_id requester{};
    void* user_data = nullptr;
};

struct slot
{
    ENetPeer* first = nullptr;
    ENetPeer* second = nullptr;
};

struct session
{
    hp_id id{};
    bool pong = false;
    // The peers this session was made for: only they may join it.
    std::vector<hp_id> members;
    std::array<slot, p2p_max_slots> slots{};
    int slot_count = 0;
    std::list<std::unique_ptr<punch_peer>> peers;
    std::list<std::unique_ptr<transfer>> transfers;
    std::unique_ptr<served_resource> served;
    int attempts_under_way = 0; // connections opened, not yet made
    // Where the peers of this session may open connections from: the addresses the request
    // or the relay named for them, and those their hole punches came from (a peer's router
    // may send its traffic to us from another port than the one the relay saw).
    std::vector<ENetAddress> expected;

    void expect(std::uint32_t address, std::uint16_t port)
    {
        if (address == 0 || expected.size() >= max_expected_sources || expects(address, port))
            return;
        ENetAddress source{};
        source.host = address;
        source.port = port;
        expected.push_back(source);
    }
    bool expects(std::uint32_t address, std::uint16_t port) const
    {
        return std::any_of(expected.begin(), expected.end(),
                           [&](const ENetAddress& a) { return a.host == address && a.port == port; });
    }

    bool is_member(const hp_id& who) const { return std::find(members.begin(), members.end(), who) != members.end(); }
    transfer* transfer_for(const hp_id& server)
    {
        for (auto& t : transfers)
            if (t->served_by(server))
                return t.get();
        return nullptr;
    }
    punch_peer* peer_with(const hp_id& who)
    {
        for (auto& p : peers)
            if (p->id == who)
                return p.get();
        return nullptr;
    }
};

// The shortest round trip seen lately on a connection, in microseconds. A sample stretched
// by a resend or by a busy thread is never taken for the path's own, and a path that got
// slower is followed within two windows of samples.
class round_trip_floor
{
public:
    static constexpr std::uint32_t none = UINT32_MAX;

    void add(std::uint64_t us)
    {
        current_ = std::min<std::uint64_t>(current_, std::min<std::uint64_t>(us, none - 1));
        if (++count_ == window) {
            previous_ = current_;
            current_ = none;
            count_ = 0;
        }
    }
    std::uint32_t value() const { return std::min(current_, previous_); }

private:
    static constexpr int window = 64;
    std::uint32_t current_ = none;
    std::uint32_t previous_ = none;
    int count_ = 0;
};

// The longest ENet may wait before it first sends a reliable packet again on a connection.
// ENet waits its smoothed round trip plus four deviations: it starts from half a second
// before the first acknowledgement, its integer smoothing keeps it at tens of milliseconds on
// a fast path, and it grows fast with every late acknowledgement of a packet that was held up
// on the way. With one chunk in flight each lost or held-up datagram costs that wait in full.
// Once the connection's round trip floor is known: twice the floor in ENet's whole
// milliseconds, and one more, since ENet's clock may tick just after a packet went out. On a
// path of a few tens of microseconds (the same computer, a fast network) the next tick is
// enough: a copy sent before the answer came costs one datagram, and that happens for a few
// chunks in a hundred at most. Before the floor is known, a tenth of a second, which is more
// than most paths take (a slower one gets a copy of its first packets, which ENet drops as
// duplicates). A packet lost again still backs off by doubling from there.
std::uint32_t resend_ceiling_ms(std::uint32_t floor_us)
{
    constexpr std::uint32_t unknown = 100;
    if (floor_us == round_trip_floor::none)
        return unknown;
    if (2 * std::uint64_t(floor_us) <= 100)
        return 1;
    return std::uint32_t((2 * std::uint64_t(floor_us) + 999) / 1000 + 1);
}

// Kept in ENetPeer::data while a connection belongs to a session.
struct connection_tag
{
    session* owner;
    hp_id remote;
    // A connection this side opened after a punch, until ENet reports it made: the peer it
    // was punching, so that punching can go on if the attempt fails.
    std::unique_ptr<punch_peer> attempt;
    round_trip_floor round_trip{};
    // When this side opened the connection, until ENet reports it made; then when the last
    // DATA went out on it: the next request answers it.
    std::uint64_t sent_us = 0;
    // Requests of the peer (offset, length) that wait for room on the connection, in order.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> waiting{};
    // Cut off for asking without bound: nothing more is served on it.
    bool flooding = false;
};

std::uint64_t steady_now_us()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}

// Brings the first resend of every reliable packet in flight on the peer forward to
// `ceiling_ms` after it was sent, keeping ENet's own rule for when the connection is given up
// (its limit stays the same multiple of the first wait).
void cap_first_resends(ENetPeer* peer, std::uint32_t ceiling_ms)
{
    if (enet_list_empty(&peer->sentReliableCommands))
        return;
    bool first = true;
    enet_uint32 next = 0;
    for (ENetListIterator it = enet_list_begin(&peer->sentReliableCommands);
         it != enet_list_end(&peer->sentReliableCommands); it = enet_list_next(it)) {
        auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
        if (command->sendAttempts == 1 && command->roundTripTimeout > ceiling_ms) {
            command->roundTripTimeout = ceiling_ms;
            command->roundTripTimeoutLimit = peer->timeoutLimit * ceiling_ms;
        }
        const enet_uint32 due = command->sentTime + command->roundTripTimeout;
        if (first || ENET_TIME_LESS(due, next))
            next = due;
        first = false;
    }
    peer->nextTimeout = next;
}

connection_tag* tag_of(ENetPeer* peer)
{
    return peer ? static_cast<connection_tag*>(peer->data) : nullptr;
}

// The packets ENet holds for the peer, queued or sent and not yet acknowledged, counted up to
// `limit`.
std::size_t held_packets(ENetPeer* peer, std::size_t limit)
{
    std::size_t count = 0;
    for (ENetList* list : {&peer->outgoingCommands, &peer->sentReliableCommands})
        for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list) && count < limit;
             it = enet_list_next(it))
            if (reinterpret_cast<ENetOutgoingCommand*>(it)->packet)
                ++count;
    return count;
}

struct timer
{
    std::uint64_t id;
    std::uint64_t expiry;
    std::function<std::uint64_t()> callback; // next delay in ms, 0 ends the timer
};

// Wakes the service loop every millisecond while a resend may fall due within a few. A wait
// with a timeout that short arms a timer of its own each time, which costs more than the rest
// of a chunk's work on some machines (virtual ones above all), and there are several waits per
// chunk; the tick is armed once and runs until nothing is due soon.
class resend_tick
{
public:
    static constexpr std::uint32_t window_ms = 5;

    resend_tick() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
    ~resend_tick()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    resend_tick(const resend_tick&) = delete;
    resend_tick& operator=(const resend_tick&) = delete;

    int fd() const { return fd_; }
    bool running() const { return running_; }
    // False when there is no tick to be had: the wait then keeps its own timeout.
    bool start()
    {
        if (!running_ && fd_ >= 0) {
            itimerspec every{{0, 1000000}, {0, 1000000}};
            running_ = ::timerfd_settime(fd_, 0, &every, nullptr) == 0;
        }
        return running_;
    }
    void stop()
    {
        itimerspec off{};
        ::timerfd_settime(fd_, 0, &off, nullptr);
        running_ = false;
    }
    // Takes the expiries that made the descriptor readable.
    bool consume()
    {
        std::uint64_t expiries = 0;
        return ::read(fd_, &expiries, sizeof(expiries)) == ssize_t(sizeof(expiries));
    }

private:
    int fd_;
    bool running_ = false;
};

enum class registration { new_slot, second_place, refused };
enum class end_reason { failed, shutdown };

// True for an ENet datagram from a host that has no connection with us: its header names no
// connection record, and only such a datagram can make ENet take one (it carries CONNECT).
bool is_unconnected_enet_datagram(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return false;
    const unsigned peer_id = ((unsigned(data[0]) << 8) | data[1])
                             & ~unsigned(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    return peer_id == ENET_PROTOCOL_MAXIMUM_PEER_ID;
}

} // namespace p2p_engine

using namespace p2p_engine;

struct p2p_service
{
    ENetHost* host = nullptr;
    ENetAddress bind_address{};
    std::uint16_t local_port = 0;
    ENetAddress relay{};
    std::function<std::uint64_t()> now_ms = steady_now_ms;

    std::atomic<bool> running{false};
    bool stop_requested = false; // service thread only
    std::mutex state_lock;
    std::condition_variable stopped;
    std::thread thread;

    std::list<std::unique_ptr<session>> sessions;
    std::list<timer> timers;
    std::uint64_t next_timer_id = 1;
    std::uint64_t ping_timer = 0;
    std::uint64_t silence_timer = 0;
    // Some connection may have requests waiting for room (service thread only).
    bool requests_waiting = false;

    std::mutex pending_lock;
    std::deque<std::unique_ptr<session>> pending;
    // Sends the wake-up datagrams; the service thread takes notifications only from its port.
    core2::udp_socket wake;

    hp_id own_id{};
    p2p_feeder_cb feeder;
    p2p_finish_cb finish;

    // --- timers
    std::uint64_t add_timer(std::uint64_t delay_ms, std::function<std::uint64_t()> callback);
    void insert_timer(timer t);
    void cancel_timer(std::uint64_t id);
    void run_due_timers();
    std::uint32_t timer_wait_ms();
    std::uint32_t resend_wait_ms();
    void wait_for_traffic(resend_tick& tick);

    // --- service loop
    void run();
    void dispatch(ENetEvent& event);
    void on_raw_datagram(const std::uint8_t* data, std::size_t size, const ENetAddress& from);
    void on_packet(ENetPeer* peer, std::uint8_t channel, const std::uint8_t* data, std::size_t size);
    void on_connect(ENetPeer* peer);
    void on_disconnect(ENetPeer* peer);

    // --- protocol steps
    std::uint64_t send_ping();
    void on_pong(const p2p_pong& pong);
    void on_hole_punch(const p2p_session_hello& hello, const ENetAddress& from);
    void on_enet_connected(ENetPeer* peer, const p2p_session_hello& hello);
    void on_resource_request(ENetPeer* peer, const p2p_resource_request& request);
    void serve_chunk(ENetPeer* peer, std::uint32_t offset, std::uint32_t length);
    void serve_waiting_requests();
    std::uint64_t fail_silent_transfers();
    void on_data(ENetPeer* peer, const p2p_data& data);
    std::uint64_t punch(session* s, punch_peer* p);
    void adopt_pending();
    void add_session(std::unique_ptr<session> s);
    registration register_connection(session* s, ENetPeer* peer, const hp_id& remote);
    void send_requests(session* s, ENetPeer* peer, const hp_id& remote);
    void resend_outstanding(session* s, transfer* t);
    void send_request(ENetPeer* peer, session* s, transfer& t, chunk_request& chunk);
    void send_raw(const ENetAddress& to, const std::uint8_t* data, std::size_t size);
    void send_packet(ENetPeer* peer, std::uint8_t channel, const std::uint8_t* data, std::size_t size);
    void finish_transfer(session* s, transfer* t, const hp_id& peer, int status);
    void fail_further_transfers(session* s, const hp_id& remote, const char* who);
    bool is_dead(const session* s) const
    {
        return s->peers.empty() && s->slot_count == 0 && s->attempts_under_way == 0;
    }
    void start_punching(session* s, std::unique_ptr<punch_peer> p, std::uint64_t delay_ms);
    void remove_peer(session* s, punch_peer* p);
    void drop_connection(ENetPeer* peer);
    void destroy_session(session* s, end_reason reason);
    session* find_session(const hp_id& id);
    void notify(int kind);
    void cap_resends();
    bool expects_connection_from(const ENetAddress& from) const;
};

namespace p2p_engine {

// The engine whose service thread this is: ENet's intercept callback gets only the host.
thread_local p2p_service* serving_engine = nullptr;

// Hands the engine's own datagrams to the service loop as a receive event without a peer;
// their bytes stay in the host's receive buffer until the next service call. A connection
// is let in only from where a session expects one of its peers: anyone else who reaches the
// port could otherwise take every connection record, again and again, and the computers of
// the account could connect no more.
int ENET_CALLBACK intercept_engine_datagram(ENetHost* host, ENetEvent* event)
{
    if (!p2p_is_engine_datagram(host->receivedData, host->receivedDataLength)) {
        if (serving_engine && is_unconnected_enet_datagram(host->receivedData, host->receivedDataLength)
            && !serving_engine->expects_connection_from(host->receivedAddress)) {
            p2p_log(p2p_log_debug, "Connection from 0x%x:0x%x, where no session has a peer, dropped",
                    ENET_NET_TO_HOST_32(host->receivedAddress.host), host->receivedAddress.port);
            return 1; // the event stays empty: ENet goes on with the next datagram
        }
        return 0;
    }
    if (!event)
        return 1;
    event->type = ENET_EVENT_TYPE_RECEIVE;
    event->peer = nullptr;
    event->packet = nullptr;
    event->channelID = 0;
    event->data = 0;
    return 1;
}

std::unique_ptr<session> make_session(const p2p_session_request& request, bool pong)
{
    auto s = std::make_unique<session>();
    s->id = to_id(request.session_id);
    s->pong = pong;
    static const char empty_id[] = "empty";
    const bool empty = request.resource_count > 0 && request.resources[0].length == sizeof(empty_id) - 1
                       && std::memcmp(request.resources[0].id, empty_id, sizeof(empty_id) - 1) == 0;
    for (int i = 0; i < request.peer_count; ++i)
        s->members.push_back(to_id(request.peers[i].hole_punch_id));
    if (!pong && !empty) {
        for (int i = 0; i < request.resource_count; ++i) {
            auto t = std::make_unique<transfer>();
            const p2p_resource_entry& entry = request.resources[i];
            std::memcpy(t->resource, entry.id, entry.length);
            t->resource_length = entry.length;
            t->user_data = entry.user_data;
            t->status = request.status;
            t->saver = request.saver;
            if (request.resource_count == 1)
                t->servers = s->members;
            else if (i < request.peer_count)
                t->servers.push_back(s->members[std::size_t(i)]);
            s->transfers.push_back(std::move(t));
        }
    }
    id_print sid(s->id);
    p2p_log(p2p_log_status, "Created new p2p session (id: %s): pong: %d, resources: %d, peers to be contacted: %ld",
            sid.text, pong ? 1 : 0, int(s->transfers.size()), long(request.peer_count));
    for (int i = 0; i < request.peer_count; ++i) {
        const p2p_peer_entry& entry = request.peers[i];
        auto p = std::make_unique<punch_peer>();
        p->id = to_id(entry.hole_punch_id);
        p->public_address = entry.public_address;
        p->public_port = entry.public_port;
        std::memcpy(p->private_addresses, entry.private_addresses, sizeof(p->private_addresses));
        p->private_port = entry.private_port;
        for (std::uint32_t address : p->private_addresses)
            s->expect(address, p2p_port_to_host(p->private_port));
        s->expect(p->public_address, p2p_port_to_host(p->public_port));
        id_print pid(p->id);
        p2p_log(p2p_log_status, "\tpeer %d. hole-punch identifier: %s", i, pid.text);
        s->peers.push_back(std::move(p));
    }
    return s;
}

std::uint32_t host_order(std::uint32_t network_order_address)
{
    const auto* b = reinterpret_cast<const std::uint8_t*>(&network_order_address);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// One "\taddressN: 0x..." line per address slot, for the PING and PONG traces.
void address_lines(const std::uint32_t (&addresses)[4], char* out, std::size_t size)
{
    std::size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < 4 && used < size; ++i)
        used += std::size_t(std::snprintf(out + used, size - used, "\taddress%d: 0x%x\n", i + 1, host_order(addresses[i])));
}

} // namespace p2p_engine

// ---------------------------------------------------------------- timers

std::uint64_t p2p_service::add_timer(std::uint64_t delay_ms, std::function<std::uint64_t()> callback)
{
    timer t{next_timer_id++, now_ms() + delay_ms, std::move(callback)};
    const std::uint64_t id = t.id;
    insert_timer(std::move(t));
    return id;
}

void p2p_service::insert_timer(timer t)
{
    // Before the first later one: equal expiries run in the order they were added.
    auto it = std::find_if(timers.begin(), timers.end(), [&](const timer& other) { return other.expiry > t.expiry; });
    timers.insert(it, std::move(t));
}

void p2p_service::cancel_timer(std::uint64_t id)
{
    timers.remove_if([id](const timer& t) { return t.id == id; });
}

void p2p_service::run_due_timers()
{
    const std::uint64_t now = now_ms();
    while (!timers.empty() && timers.front().expiry <= now) {
        // Off the list while it runs, so that it may cancel any timer, itself included.
        timer t = std::move(timers.front());
        timers.pop_front();
        const std::uint64_t again = t.callback();
        if (again != 0) {
            // Counted from when it was run, not from when the callback returned: a thread
            // that is held up between the two does not stretch the interval.
            t.expiry = now + again;
            insert_timer(std::move(t));
        }
    }
}

// ---------------------------------------------------------------- service loop

std::uint32_t p2p_service::timer_wait_ms()
{
    if (timers.empty())
        return idle_wait_ms;
    const std::uint64_t now = now_ms();
    const std::uint64_t expiry = timers.front().expiry;
    return expiry <= now ? 0 : std::uint32_t(std::min<std::uint64_t>(expiry - now, idle_wait_ms));
}

std::uint32_t p2p_service::resend_wait_ms()
{
    // ENet resends lost reliable packets only while it is serviced: the loop must wake when
    // the earliest unacknowledged one is due, or a lost chunk would cost the whole idle wait.
    std::uint32_t wait = UINT32_MAX;
    const enet_uint32 enet_now = enet_time_get();
    for (ENetPeer* peer = host->peers; peer < host->peers + host->peerCount && wait > 1; ++peer) {
        if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE
            || enet_list_empty(&peer->sentReliableCommands))
            continue;
        const enet_uint32 due = ENET_TIME_LESS(enet_now, peer->nextTimeout) ? peer->nextTimeout - enet_now : 0;
        // At least a millisecond: ENet's clock counts no finer, and a peer it has not yet
        // serviced must not make the loop spin.
        wait = std::min<std::uint32_t>(wait, std::max<enet_uint32>(due, 1));
    }
    return wait;
}

void p2p_service::wait_for_traffic(resend_tick& tick)
{
    const std::uint32_t timers_due = timer_wait_ms();
    const std::uint32_t resend_due = resend_wait_ms();
    if (timers_due == 0)
        return;
    std::uint32_t wait = std::min(timers_due, resend_due);
    // A resend that falls due within a few milliseconds is left to the tick rather than to
    // the wait's own timeout, which would cost a timer of its own on every wait.
    if (resend_due <= resend_tick::window_ms && tick.start())
        wait = timers_due;
    pollfd waiting[2] = {{host->socket, POLLIN, 0}, {tick.fd(), POLLIN, 0}};
    const int ready = ::poll(waiting, tick.running() ? 2 : 1, int(wait));
    if (ready > 0 && tick.running() && (waiting[1].revents & POLLIN) != 0 && tick.consume()
        && resend_due > resend_tick::window_ms)
        tick.stop(); // nothing is due soon any more
}

void p2p_service::cap_resends()
{
    for (ENetPeer* peer = host->peers; peer < host->peers + host->peerCount; ++peer) {
        if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE)
            continue;
        const connection_tag* tag = tag_of(peer);
        cap_first_resends(peer, resend_ceiling_ms(tag ? tag->round_trip.value() : round_trip_floor::none));
    }
}

bool p2p_service::expects_connection_from(const ENetAddress& from) const
{
    return std::any_of(sessions.begin(), sessions.end(),
                       [&](const auto& s) { return s->expects(from.host, from.port); });
}

void p2p_service::run()
{
    serving_engine = this;
    resend_tick tick;
    // What an event or a timer throws ends neither the loop nor the program: it is logged,
    // and the event or the timer is given up.
    const auto guarded = [](const char* failed, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            p2p_log(p2p_log_warning, "%s: %s", failed, e.what());
        } catch (...) {
            p2p_log(p2p_log_warning, "%s", failed);
        }
    };
    while (!stop_requested) {
        ENetEvent event{};
        // Requests that waited are served as acknowledgements make room for them.
        guarded("a waiting request could not be served", [&] { serve_waiting_requests(); });
        // What the last event queued goes out now, so that the wait below knows it is in flight.
        enet_host_flush(host);
        cap_resends();
        // Events ENet has already taken in are handed out without waiting; otherwise the
        // loop waits for a datagram (a datagram already there ends the wait at once).
        if (enet_list_empty(&host->dispatchQueue))
            wait_for_traffic(tick);
        const int result = enet_host_service(host, &event, 0);
        guarded("an event could not be handled", [&] {
            if (result < 0)
                p2p_log(p2p_log_warning, "enet_host_service() returned error?!");
            else if (result > 0)
                dispatch(event);
        });
        // Due timers run after every event too, so that a busy transfer does not starve
        // the PING and the hole punching of other sessions.
        guarded("a timer failed and is dropped", [&] {
            if (!stop_requested)
                run_due_timers();
        });
    }
    serving_engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_lock);
        running = false;
    }
    stopped.notify_all();
}

void p2p_service::dispatch(ENetEvent& event)
{
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
        on_connect(event.peer);
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        p2p_log(p2p_log_status, "ENet: DISCONNECT (0x%x:0x%x)\n", host_order(event.peer->address.host),
                event.peer->address.port);
        on_disconnect(event.peer);
        break;
    case ENET_EVENT_TYPE_RECEIVE:
        if (!event.peer) {
            on_raw_datagram(host->receivedData, host->receivedDataLength, host->receivedAddress);
        } else {
            // Released however the handling ends.
            std::unique_ptr<ENetPacket, void (*)(ENetPacket*)> packet(event.packet, enet_packet_destroy);
            p2p_log(p2p_log_debug, "ENet: RECEIVE packet of length %u on channel %u",
                    unsigned(packet->dataLength), unsigned(event.channelID));
            on_packet(event.peer, event.channelID, packet->data, packet->dataLength);
        }
        break;
    default:
        break;
    }
}

void p2p_service::on_raw_datagram(const std::uint8_t* data, std::size_t size, const ENetAddress& from)
{
    const int kind = p2p_kind_of(data, size);
    switch (kind) {
    case p2p_kind_hole_punch: {
        p2p_session_hello hello;
        if (!p2p_parse_hole_punch(data, size, hello)) {
            p2p_log(p2p_log_warning, "Malformed HOLE PUNCH of %zu bytes from 0x%x:0x%x dropped", size,
                    host_order(from.host), from.port);
            return;
        }
        on_hole_punch(hello, from);
        return;
    }
    case p2p_kind_pong: {
        if (from.host != relay.host || from.port != relay.port) {
            p2p_log(p2p_log_warning, "PONG from 0x%x:0x%x, which is not the relay, dropped", host_order(from.host),
                    from.port);
            return;
        }
        p2p_pong pong;
        if (!p2p_parse_pong(data, size, pong)) {
            p2p_log(p2p_log_warning, "Malformed PONG of %zu bytes dropped", size);
            return;
        }
        on_pong(pong);
        return;
    }
    case p2p_kind_stop:
    case p2p_kind_request: {
        // Only from our own wake-up socket.
        if (from.host != core2::ipv4_loopback() || from.port != wake.local_port())
            return;
        int notification = 0;
        if (!p2p_parse_notification(data, size, notification))
            return;
        if (notification == p2p_kind_stop) {
            p2p_log(p2p_log_debug, "Stopping...");
            stop_requested = true;
        } else {
            adopt_pending();
        }
        return;
    }
    default:
        p2p_log(p2p_log_warning, "Unknown non-ENet command received!?");
        return;
    }
}

void p2p_service::on_packet(ENetPeer* peer, std::uint8_t channel, const std::uint8_t* data, std::size_t size)
{
    if (channel != 0) {
        p2p_data chunk;
        if (!p2p_parse_data(data, size, chunk)) {
            p2p_log(p2p_log_warning, "Malformed DATA packet of %zu bytes dropped", size);
            return;
        }
        on_data(peer, chunk);
        return;
    }
    if (size < p2p_header_size)
        return;
    switch (p2p_kind_of(data, size)) {
    case p2p_kind_enet_connected: {
        p2p_session_hello hello;
        if (!p2p_parse_enet_connected(data, size, hello)) {
            p2p_log(p2p_log_warning, "Malformed ENET_CONNECTED of %zu bytes dropped", size);
            return;
        }
        on_enet_connected(peer, hello);
        return;
    }
    case p2p_kind_resource_request: {
        p2p_resource_request request;
        if (!p2p_parse_resource_request(data, size, request)) {
            p2p_log(p2p_log_warning, "Malformed RESOURCE_PACKET_REQUEST of %zu bytes dropped", size);
            return;
        }
        on_resource_request(peer, request);
        return;
    }
    default:
        p2p_log(p2p_log_warning, "Unknown ENet's channel 0 command received!?");
        return;
    }
}

// ---------------------------------------------------------------- rendezvous

std::uint64_t p2p_service::send_ping()
{
    p2p_ping ping;
    const int count = core2::local_ipv4_addresses(ping.addresses, 4);
    if (count < 0)
        p2p_log(p2p_log_warning, "Error %s when getting local host name", std::strerror(errno));
    ping.private_port = p2p_port_to_network(local_port);
    std::memcpy(ping.user, own_id.data(), p2p_id_size);
    std::uint8_t bytes[p2p_ping_size];
    const std::size_t size = p2p_build_ping(ping, bytes);
    send_raw(relay, bytes, size);
    if (p2p_get_log_level() >= p2p_log_debug) {
        id_print user(own_id);
        char lines[160];
        address_lines(ping.addresses, lines, sizeof(lines));
        p2p_log(p2p_log_debug, "%s0x%x:0x%x[PING]:\n\tuser: %s\n\tprivate port: 0x%x\n%s", "--->",
                host_order(relay.host), relay.port, user.text, local_port, lines);
    }
    return ping_interval_ms;
}

void p2p_service::on_pong(const p2p_pong& pong)
{
    if (p2p_get_log_level() >= p2p_log_debug) {
        id_print sid(pong.session), uid(pong.user);
        char lines[160];
        address_lines(pong.private_addresses, lines, sizeof(lines));
        p2p_log(p2p_log_debug,
                "%s[PONG]:\n\tpublic_port = 0x%x, private_port = 0x%x\n\tp2p session: %s\n\tuser id: %s\n\t"
                "public_address: 0x%x\n%s",
                "<---", p2p_port_to_host(pong.public_port), p2p_port_to_host(pong.private_port), sid.text, uid.text,
                host_order(pong.public_address), lines);
    }
    if (find_session(to_id(pong.session)))
        return;
    p2p_session_request request;
    std::memcpy(request.session_id, pong.session, p2p_id_size);
    request.peer_count = 1;
    p2p_peer_entry& peer = request.peers[0];
    peer.public_address = pong.public_address;
    peer.public_port = pong.public_port;
    std::memcpy(peer.private_addresses, pong.private_addresses, sizeof(peer.private_addresses));
    peer.private_port = pong.private_port;
    std::memcpy(peer.hole_punch_id, pong.user, p2p_id_size);
    add_session(make_session(request, true));
}

void p2p_service::adopt_pending()
{
    std::unique_ptr<session> s;
    {
        std::lock_guard<std::mutex> lock(pending_lock);
        if (pending.empty())
            return;
        s = std::move(pending.front());
        pending.pop_front();
    }
    if (session* old = find_session(s->id)) {
        id_print sid(s->id);
        p2p_log(p2p_log_warning,
                "Detected already existing (pong) p2p session %s - probably obsoleted user id. Removing.", sid.text);
        destroy_session(old, end_reason::failed);
    }
    session* added = s.get();
    add_session(std::move(s));
    // Nobody to punch: nothing can ever serve it, so its transfers fail now.
    if (is_dead(added))
        destroy_session(added, end_reason::failed);
}

void p2p_service::add_session(std::unique_ptr<session> s)
{
    session* added = s.get();
    std::list<std::unique_ptr<punch_peer>> peers = std::move(added->peers);
    added->peers.clear();
    sessions.push_back(std::move(s));
    for (auto& p : peers)
        start_punching(added, std::move(p), 0);
}

std::uint64_t p2p_service::punch(session* s, punch_peer* p)
{
    if (++p->attempts > p2p_punch_attempts) {
        const hp_id who = p->id;
        transfer* t = s->transfer_for(who);
        p->timer = 0; // running: nothing to cancel
        remove_peer(s, p);
        const bool dead = is_dead(s);
        if (t && (dead || t->servers.size() == 1))
            finish_transfer(s, t, who, p2p_status_failed);
        if (dead)
            destroy_session(s, end_reason::failed);
        return 0;
    }
    p2p_session_hello hello;
    std::memcpy(hello.session, s->id.data(), p2p_id_size);
    std::memcpy(hello.sender, own_id.data(), p2p_id_size);
    std::uint8_t bytes[p2p_hole_punch_size];
    const std::size_t size = p2p_build_hole_punch(hello, bytes);
    id_print sid(s->id), own(own_id);
    auto send_to = [&](std::uint32_t address, std::uint16_t port_network) {
        ENetAddress to{};
        to.host = address;
        to.port = p2p_port_to_host(port_network);
        send_raw(to, bytes, size);
        p2p_log(p2p_log_debug, "%s0x%x:0x%x(%s)[HOLE PUNCH]p2p session %s, hole-punch session %s", "--->",
                host_order(to.host), to.port, sid.text, sid.text, own.text);
    };
    for (std::uint32_t address : p->private_addresses)
        if (address != 0)
            send_to(address, p->private_port);
    send_to(p->public_address, p->public_port);
    return punch_interval_ms;
}

void p2p_service::on_hole_punch(const p2p_session_hello& hello, const ENetAddress& from)
{
    id_print sid(hello.session), who(hello.sender);
    p2p_log(p2p_log_debug, "%s0x%x:0x%x(%s)[HOLE PUNCH]p2p session %s, hole-punch session %s", "<---",
            host_order(from.host), from.port, who.text, sid.text, who.text);
    session* s = find_session(to_id(hello.session));
    if (!s)
        return;
    if (s->is_member(to_id(hello.sender)))
        s->expect(from.host, from.port);
    punch_peer* p = s->peer_with(to_id(hello.sender));
    if (!p)
        return;
    const hp_id remote = p->id;
    if (p->timer)
        cancel_timer(p->timer);
    p->timer = 0;
    std::unique_ptr<punch_peer> punched;
    for (auto it = s->peers.begin(); it != s->peers.end(); ++it)
        if (it->get() == p) {
            punched = std::move(*it);
            s->peers.erase(it);
            break;
        }
    ENetPeer* peer = enet_host_connect(host, &from, 2, 0);
    if (!peer) {
        p2p_log(p2p_log_warning, "No available peers for initiating an ENet connection to 0x%x:0x%x",
                host_order(from.host), from.port);
        if (is_dead(s)) {
            if (transfer* t = s->transfer_for(remote))
                finish_transfer(s, t, remote, p2p_status_failed);
            destroy_session(s, end_reason::failed);
        }
        return;
    }
    p2p_log(p2p_log_status, "Initiating connection to 0x%x:0x%x", host_order(from.host), from.port);
    peer->data = new connection_tag{s, remote, std::move(punched), {}, steady_now_us()};
    ++s->attempts_under_way;
}

void p2p_service::start_punching(session* s, std::unique_ptr<punch_peer> p, std::uint64_t delay_ms)
{
    punch_peer* peer = p.get();
    s->peers.push_back(std::move(p));
    peer->timer = add_timer(delay_ms, [this, s, peer] { return punch(s, peer); });
}

// ---------------------------------------------------------------- connections

void p2p_service::on_connect(ENetPeer* peer)
{
    connection_tag* tag = tag_of(peer);
    if (!tag) {
        // The accepting side waits for ENET_CONNECTED, for a few seconds only: anyone who
        // reaches the port could otherwise hold every connection record by staying idle, and
        // the computers of the account could connect no more.
        const enet_uint32 connect_id = peer->connectID;
        add_timer(hello_wait_ms, [peer, connect_id] {
            if (peer->state == ENET_PEER_STATE_CONNECTED && peer->connectID == connect_id && !tag_of(peer)) {
                p2p_log(p2p_log_warning, "No ENET_CONNECTED from 0x%x:0x%x in time: disconnecting",
                        host_order(peer->address.host), peer->address.port);
                enet_peer_disconnect_now(peer, 0);
            }
            return std::uint64_t(0);
        });
        return;
    }
    p2p_log(p2p_log_status, "ENet: CONNECT");
    session* s = tag->owner;
    const hp_id remote = tag->remote;
    if (tag->attempt) {
        tag->attempt.reset();
        --s->attempts_under_way;
    }
    // The handshake was a round trip.
    if (tag->sent_us != 0)
        tag->round_trip.add(steady_now_us() - tag->sent_us);
    tag->sent_us = 0;
    const registration added = register_connection(s, peer, remote);
    if (added == registration::refused) {
        drop_connection(peer);
        return;
    }
    p2p_session_hello hello;
    std::memcpy(hello.session, s->id.data(), p2p_id_size);
    std::memcpy(hello.sender, own_id.data(), p2p_id_size);
    std::uint8_t bytes[p2p_enet_connected_size];
    send_packet(peer, 0, bytes, p2p_build_enet_connected(hello, bytes));
    id_print rid(remote), sid(s->id);
    p2p_log(p2p_log_debug, "%s(%s)[ENET_CONNECTED]p2p session %s", "--->", rid.text, sid.text);
    if (added == registration::new_slot)
        send_requests(s, peer, remote);
}

void p2p_service::on_enet_connected(ENetPeer* peer, const p2p_session_hello& hello)
{
    id_print who(hello.sender), sid(hello.session);
    p2p_log(p2p_log_debug, "%s(%s)[ENET_CONNECTED]p2p session %s", "<---", who.text, sid.text);
    if (tag_of(peer)) {
        p2p_log(p2p_log_warning, "ENET_CONNECTED on a connection that already belongs to a session ignored");
        return;
    }
    session* s = find_session(to_id(hello.session));
    const hp_id remote = to_id(hello.sender);
    if (!s || !s->is_member(remote)) {
        if (s)
            p2p_log(p2p_log_warning, "ENET_CONNECTED from %s, who is not a peer of session %s: disconnecting",
                    who.text, sid.text);
        enet_peer_disconnect(peer, 0);
        return;
    }
    peer->data = new connection_tag{s, remote, nullptr};
    if (punch_peer* p = s->peer_with(remote))
        remove_peer(s, p);
    const registration added = register_connection(s, peer, remote);
    if (added == registration::refused) {
        drop_connection(peer);
        return;
    }
    if (added == registration::new_slot)
        send_requests(s, peer, remote);
}

registration p2p_service::register_connection(session* s, ENetPeer* peer, const hp_id& remote)
{
    id_print sid(s->id), rid(remote);
    p2p_log(p2p_log_status, "Registering connection:\n\tp2p session %s\n\thole-punch session %s (peer 0x%x:0x%x)",
            sid.text, rid.text, host_order(peer->address.host), peer->address.port);
    for (int i = 0; i < s->slot_count; ++i) {
        slot& existing = s->slots[std::size_t(i)];
        if (tag_of(existing.first)->remote == remote) {
            if (existing.second) {
                p2p_log(p2p_log_warning, "A third connection with 0x%x:0x%x refused", host_order(peer->address.host),
                        peer->address.port);
                return registration::refused;
            }
            existing.second = peer;
            p2p_log(p2p_log_status, "We already have connection with 0x%x:0x%x", host_order(peer->address.host),
                    peer->address.port);
            return registration::second_place;
        }
    }
    if (s->slot_count == p2p_max_slots) {
        p2p_log(p2p_log_warning, "Session %s has no free connection slot for 0x%x:0x%x: refused", sid.text,
                host_order(peer->address.host), peer->address.port);
        return registration::refused;
    }
    s->slots[std::size_t(s->slot_count++)] = slot{peer, nullptr};
    return registration::new_slot;
}

void p2p_service::drop_connection(ENetPeer* peer)
{
    connection_tag* tag = tag_of(peer);
    if (tag && tag->attempt)
        --tag->owner->attempts_under_way;
    delete tag;
    peer->data = nullptr;
    enet_peer_disconnect(peer, 0);
}

void p2p_service::on_disconnect(ENetPeer* peer)
{
    connection_tag* tag = tag_of(peer);
    if (!tag)
        return;
    session* s = tag->owner;
    const hp_id remote = tag->remote;
    std::unique_ptr<punch_peer> attempt = std::move(tag->attempt);
    delete tag;
    peer->data = nullptr;
    id_print sid(s->id);
    p2p_log(p2p_log_status, "Processing disconnect for session id: %s", sid.text);
    if (attempt) {
        // The attempt failed before ENet made the connection (ENet also takes a stale
        // disconnect of an earlier connection between the same two ports for it): punch on,
        // unless the other side's connection got through meanwhile.
        --s->attempts_under_way;
        bool connected = false;
        for (int i = 0; i < s->slot_count; ++i)
            connected = connected || tag_of(s->slots[std::size_t(i)].first)->remote == remote;
        if (!connected && !s->peer_with(remote)) {
            p2p_log(p2p_log_status, "Connection attempt failed; punching again");
            start_punching(s, std::move(attempt), 0);
        }
        return;
    }

    bool removed = true; // also when it never got a slot (a connection attempt that failed)
    ENetPeer* survivor = nullptr;
    for (int i = 0; i < s->slot_count; ++i) {
        slot& held = s->slots[std::size_t(i)];
        if (held.second == peer) {
            held.second = nullptr;
            removed = false;
            break;
        }
        if (held.first == peer) {
            if (held.second) {
                held.first = held.second;
                held.second = nullptr;
                survivor = held.first;
                removed = false;
            } else {
                for (int j = i + 1; j < s->slot_count; ++j)
                    s->slots[std::size_t(j - 1)] = s->slots[std::size_t(j)];
                s->slots[std::size_t(--s->slot_count)] = slot{};
            }
            break;
        }
    }
    if (survivor) {
        send_requests(s, survivor, remote);
        return;
    }
    if (!removed)
        return;
    const bool dead = is_dead(s);
    if (transfer* t = s->transfer_for(remote)) {
        if (dead || t->servers.size() == 1)
            finish_transfer(s, t, remote, p2p_status_failed);
        else
            resend_outstanding(s, t);
    }
    if (dead)
        destroy_session(s, end_reason::failed);
}

// ---------------------------------------------------------------- transfers

void p2p_service::send_request(ENetPeer* peer, session* s, transfer& t, chunk_request& chunk)
{
    chunk.sent_us = steady_now_us();
    if (!t.asking) {
        t.asking = true;
        t.heard_ms = now_ms();
    }
    p2p_resource_request request;
    request.offset = chunk.offset;
    request.length = chunk.length;
    std::memcpy(request.id, t.resource, t.resource_length);
    request.id_length = t.resource_length;
    std::uint8_t bytes[p2p_resource_request_max];
    send_packet(peer, 0, bytes, p2p_build_resource_request(request, bytes));
    if (p2p_get_log_level() >= p2p_log_debug) {
        id_print rid(tag_of(peer)->remote), sid(s->id);
        resource_print resource(t.resource, t.resource_length);
        p2p_log(p2p_log_debug, "%s(%s)[RESOURCE_PACKET_REQUEST]p2p session: %s, resource id: %s, off: %u, len: %u",
                "--->", rid.text, sid.text, resource.text, chunk.offset, chunk.length);
    }
}

void p2p_service::send_requests(session* s, ENetPeer* peer, const hp_id& remote)
{
    transfer* t = s->transfer_for(remote);
    if (!t)
        return;
    if (t->request_length != 0) {
        if (t->next_offset > UINT32_MAX) {
            // Offsets are 32 bits on the wire: a larger resource cannot be fetched.
            p2p_log(p2p_log_warning, "Resource larger than 4 GiB: transfer failed");
            finish_transfer(s, t, remote, p2p_status_failed);
            return;
        }
        const chunk_request chunk{std::uint32_t(t->next_offset), t->request_length};
        if (chunk.offset == 0)
            t->start_ms = now_ms();
        t->request_length = p2p_chunk_size;
        t->next_offset += p2p_chunk_size;
        t->outstanding.push_back(chunk);
        send_request(peer, s, *t, t->outstanding.back());
        return;
    }
    resend_outstanding(s, t);
}

void p2p_service::resend_outstanding(session* s, transfer* t)
{
    if (t->request_length != 0)
        return;
    auto next = t->outstanding.begin();
    for (int i = 0; i < s->slot_count && next != t->outstanding.end(); ++i) {
        ENetPeer* first = s->slots[std::size_t(i)].first;
        if (t->served_by(tag_of(first)->remote)) {
            send_request(first, s, *t, *next);
            ++next;
        }
    }
}

void p2p_service::on_resource_request(ENetPeer* peer, const p2p_resource_request& request)
{
    connection_tag* tag = tag_of(peer);
    if (!tag) {
        p2p_log(p2p_log_warning, "RESOURCE_PACKET_REQUEST on a connection outside any session dropped");
        return;
    }
    if (tag->flooding)
        return; // cut off, and on its way out
    session* s = tag->owner;
    // This request answers the DATA sent last on the connection, if there was one.
    if (tag->sent_us != 0)
        tag->round_trip.add(steady_now_us() - tag->sent_us);
    id_print rid(tag->remote), sid(s->id);
    if (p2p_get_log_level() >= p2p_log_debug) {
        resource_print resource(request.id, request.id_length);
        p2p_log(p2p_log_debug, "%s(%s)[RESOURCE_PACKET_REQUEST]p2p session: %s, resource id: %s, off: %u, len: %u",
                "<---", rid.text, sid.text, resource.text, request.offset, request.length);
    }
    if (!s->served) {
        s->served = std::make_unique<served_resource>();
        std::memcpy(s->served->resource, request.id, request.id_length);
        s->served->resource_length = request.id_length;
        s->served->requester = tag->remote;
    } else if (s->served->requester != tag->remote || s->served->resource_length != request.id_length
               || std::memcmp(s->served->resource, request.id, request.id_length) != 0) {
        // A session serves the one resource its requester asked for first, and only to it.
        p2p_log(p2p_log_warning, "Request of %s for another resource than session %s serves refused", rid.text,
                sid.text);
        return;
    }
    const std::uint32_t length = std::min<std::uint32_t>(request.length, p2p_chunk_size);
    // What a connection holds for its peer is bounded: a request beyond it waits for the
    // peer to take what it was sent, and a peer that goes on asking regardless is cut off.
    if (!tag->waiting.empty() || held_packets(peer, max_queued_data) >= max_queued_data) {
        if (tag->waiting.size() >= max_waiting_requests) {
            p2p_log(p2p_log_warning, "%s asks for more than it takes in session %s: disconnecting", rid.text,
                    sid.text);
            tag->flooding = true;
            tag->waiting.clear();
            // Drops what ENet still holds for the peer; the disconnect event ends its slot.
            enet_peer_disconnect(peer, 0);
            return;
        }
        tag->waiting.emplace_back(request.offset, length);
        requests_waiting = true;
        return;
    }
    serve_chunk(peer, request.offset, length);
}

// Answers a request of the connection's peer for its session's served resource with a DATA
// packet; a feeder refusal ends the session.
void p2p_service::serve_chunk(ENetPeer* peer, std::uint32_t offset, std::uint32_t length)
{
    connection_tag* tag = tag_of(peer);
    session* s = tag->owner;
    std::uint8_t packet[p2p_data_max];
    std::uint32_t produced = 0;
    const id_text requester(tag->remote);
    const served_resource& served = *s->served;
    const bool fed = feeder && feeder(served.resource, served.resource_length, requester.text,
                                      packet + p2p_data_header_size, offset, length, &produced,
                                      &s->served->user_data);
    if (!fed) {
        destroy_session(s, end_reason::failed);
        return;
    }
    produced = std::min(produced, length);
    p2p_build_data_header(offset, produced, packet);
    send_packet(peer, 1, packet, p2p_data_header_size + produced);
    tag->sent_us = steady_now_us();
    if (p2p_get_log_level() >= p2p_log_debug) {
        id_print rid(tag->remote), sid(s->id);
        p2p_log(p2p_log_debug, "%s(%s)[DATA] p2p session: %s, off = %u, len = %u", "--->", rid.text, sid.text,
                offset, produced);
    }
}

void p2p_service::serve_waiting_requests()
{
    if (!requests_waiting)
        return;
    requests_waiting = false;
    for (ENetPeer* peer = host->peers; peer < host->peers + host->peerCount; ++peer) {
        connection_tag* tag = tag_of(peer);
        while (tag && !tag->waiting.empty() && held_packets(peer, max_queued_data) < max_queued_data) {
            const auto [offset, length] = tag->waiting.front();
            tag->waiting.pop_front();
            serve_chunk(peer, offset, length);
            tag = tag_of(peer); // a refusal ends the session and its connections
        }
        if (tag && !tag->waiting.empty())
            requests_waiting = true;
    }
}

void p2p_service::on_data(ENetPeer* peer, const p2p_data& data)
{
    connection_tag* tag = tag_of(peer);
    if (!tag) {
        p2p_log(p2p_log_warning, "DATA on a connection outside any session dropped");
        return;
    }
    session* s = tag->owner;
    const hp_id remote = tag->remote;
    transfer* t = s->transfer_for(remote);
    id_print rid(remote), sid(s->id);
    p2p_log(p2p_log_debug, "%s(%s)[DATA] p2p session: %s, off = %u, len = %u", "<---", rid.text, sid.text,
            data.offset, data.length);
    if (!t)
        return;
    bool matched = false;
    for (auto it = t->outstanding.begin(); it != t->outstanding.end();) {
        if (it->offset != data.offset) {
            ++it;
            continue;
        }
        if (data.length > it->length) {
            p2p_log(p2p_log_warning, "DATA longer than asked dropped");
            return;
        }
        if (data.length != it->length)
            t->request_length = 0;
        tag->round_trip.add(steady_now_us() - it->sent_us);
        const id_text sender(remote);
        if (t->saver
            && !t->saver(t->resource, t->resource_length, sender.text, data.bytes, data.offset, data.length,
                         &t->user_data)) {
            finish_transfer(s, t, remote, p2p_status_failed);
            fail_further_transfers(s, remote, rid.text);
            if (s->transfers.empty())
                destroy_session(s, end_reason::failed);
            return;
        }
        it = t->outstanding.erase(it);
        matched = true;
    }
    if (!matched)
        return; // an answer already taken, or one never asked for
    t->heard_ms = now_ms();
    if (t->request_length == 0 && t->outstanding.empty()) {
        const std::uint64_t end = now_ms();
        std::uint64_t took = end - t->start_ms;
        if (took >= clock_wrap_ms)
            took = t->start_ms - end;
        p2p_log(p2p_log_debug, "\n\t<<< TRANSFER (%s) took %u ms. >>>\n", sid.text, unsigned(took));
        finish_transfer(s, t, remote, p2p_status_completed);
        fail_further_transfers(s, remote, rid.text);
        if (s->transfers.empty())
            destroy_session(s, end_reason::failed);
        return;
    }
    send_requests(s, peer, remote);
}

void p2p_service::fail_further_transfers(session* s, const hp_id& remote, const char* who)
{
    // A computer listed twice in one request was given a second resource, which the other
    // side's session never serves (it serves the first one asked for): fail it now rather
    // than leave it waiting for good.
    while (transfer* more = s->transfer_for(remote)) {
        p2p_log(p2p_log_warning, "%s serves one resource per session: another one asked of it failed", who);
        finish_transfer(s, more, remote, p2p_status_failed);
    }
}

std::uint64_t p2p_service::fail_silent_transfers()
{
    const std::uint64_t now = now_ms();
    std::uint64_t next = transfer_silence_ms;
    std::vector<std::pair<session*, transfer*>> silent;
    for (auto& s : sessions)
        for (auto& t : s->transfers) {
            if (!t->asking)
                continue; // still being punched for or connected to: bounded by the punching
            const std::uint64_t quiet = now > t->heard_ms ? now - t->heard_ms : 0;
            if (quiet >= transfer_silence_ms)
                silent.emplace_back(s.get(), t.get());
            else
                next = std::min(next, transfer_silence_ms - quiet);
        }
    for (const auto& entry : silent) {
        session* s = entry.first;
        transfer* t = entry.second;
        // Failing one may have ended its session, and with it the others of that session.
        const bool listed =
            std::any_of(sessions.begin(), sessions.end(), [s](const auto& held) { return held.get() == s; })
            && std::any_of(s->transfers.begin(), s->transfers.end(), [t](const auto& held) { return held.get() == t; });
        if (!listed)
            continue;
        // The peer named is the one its connection goes to, if it still has one.
        hp_id server = t->servers.empty() ? hp_id{} : t->servers.front();
        for (int i = 0; i < s->slot_count; ++i)
            if (t->served_by(tag_of(s->slots[std::size_t(i)].first)->remote)) {
                server = tag_of(s->slots[std::size_t(i)].first)->remote;
                break;
            }
        id_print rid(server), sid(s->id);
        p2p_log(p2p_log_warning, "Nothing received from %s in session %s for %u s: transfer failed", rid.text,
                sid.text, unsigned(transfer_silence_ms / 1000));
        finish_transfer(s, t, server, p2p_status_failed);
        if (s->transfers.empty())
            destroy_session(s, end_reason::failed);
    }
    return std::max<std::uint64_t>(next, 1);
}

void p2p_service::finish_transfer(session* s, transfer* t, const hp_id& peer, int status)
{
    auto it = std::find_if(s->transfers.begin(), s->transfers.end(), [t](const auto& held) { return held.get() == t; });
    if (it == s->transfers.end())
        return;
    std::unique_ptr<transfer> owned = std::move(*it);
    s->transfers.erase(it);
    if (owned->status) {
        const id_text who(peer);
        owned->status(owned->resource, owned->resource_length, who.text, status, &owned->user_data);
    }
}

// ---------------------------------------------------------------- sessions

session* p2p_service::find_session(const hp_id& id)
{
    for (auto& s : sessions)
        if (s->id == id)
            return s.get();
    return nullptr;
}

void p2p_service::remove_peer(session* s, punch_peer* p)
{
    if (p->timer)
        cancel_timer(p->timer);
    s->peers.remove_if([p](const auto& held) { return held.get() == p; });
}

void p2p_service::destroy_session(session* s, end_reason reason)
{
    auto it = std::find_if(sessions.begin(), sessions.end(), [s](const auto& held) { return held.get() == s; });
    if (it == sessions.end())
        return;
    std::unique_ptr<session> owned = std::move(*it);
    sessions.erase(it);
    id_print sid(owned->id);
    p2p_log(p2p_log_status, "Destroying session %s", sid.text);
    for (auto& p : owned->peers)
        if (p->timer)
            cancel_timer(p->timer);
    owned->peers.clear();
    // Every connection of the session, registered or still being made.
    for (ENetPeer* peer = host->peers; peer < host->peers + host->peerCount; ++peer) {
        connection_tag* tag = tag_of(peer);
        if (tag && tag->owner == s)
            drop_connection(peer);
    }
    owned->slot_count = 0;
    while (!owned->transfers.empty()) {
        std::unique_ptr<transfer> t = std::move(owned->transfers.front());
        owned->transfers.pop_front();
        const id_text server(t->servers.empty() ? hp_id{} : t->servers.front());
        if (reason == end_reason::failed) {
            if (t->status)
                t->status(t->resource, t->resource_length, server.text, p2p_status_failed, &t->user_data);
        } else if (t->user_data && finish) {
            finish(t->resource, t->resource_length, server.text, &t->user_data);
        }
    }
    if (owned->served && finish) {
        const id_text requester(owned->served->requester);
        finish(owned->served->resource, owned->served->resource_length, requester.text, &owned->served->user_data);
    }
}

// ---------------------------------------------------------------- sending

void p2p_service::send_raw(const ENetAddress& to, const std::uint8_t* data, std::size_t size)
{
    ENetBuffer buffer;
    buffer.data = const_cast<std::uint8_t*>(data);
    buffer.dataLength = size;
    enet_socket_send(host->socket, &to, &buffer, 1);
}

void p2p_service::send_packet(ENetPeer* peer, std::uint8_t channel, const std::uint8_t* data, std::size_t size)
{
    ENetPacket* packet = enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE);
    if (packet && enet_peer_send(peer, channel, packet) != 0)
        enet_packet_destroy(packet);
}

void p2p_service::notify(int kind)
{
    std::uint8_t bytes[p2p_notification_size];
    const std::size_t size = p2p_build_notification(kind, bytes);
    std::lock_guard<std::mutex> lock(pending_lock);
    wake.send_to(core2::ipv4_loopback(), local_port, bytes, size);
}

// ---------------------------------------------------------------- interface

p2p_service* p2p_service_create(const char* server_name, std::uint16_t server_port, std::uint16_t local_port,
                                std::size_t max_peers, std::uint32_t incoming_bandwidth,
                                std::uint32_t outgoing_bandwidth, p2p_feeder_cb feeder, p2p_finish_cb finish,
                                const char* own_id)
{
    if (!own_id) {
        p2p_log(p2p_log_warning, "No id to identify our hole-punch sessions");
        return nullptr;
    }
    if (enet_initialize() != 0) {
        p2p_log(p2p_log_warning, "An error occurred while initializing ENet.");
        return nullptr;
    }
    auto service = std::make_unique<p2p_service>();
    service->bind_address.host = ENET_HOST_ANY;
    service->bind_address.port = local_port;
    service->host = enet_host_create(&service->bind_address, max_peers, 2, incoming_bandwidth, outgoing_bandwidth);
    if (!service->host) {
        p2p_log(p2p_log_warning, "Failed creating enet host:%s", std::strerror(errno));
        enet_deinitialize();
        return nullptr;
    }
    service->host->intercept = intercept_engine_datagram;
    service->local_port = service->host->address.port;
    std::uint32_t relay_address = 0;
    if (!core2::resolve_ipv4(server_name, relay_address)) {
        p2p_log(p2p_log_warning, "Failed resolving the specified server address %s", server_name ? server_name : "");
        enet_host_destroy(service->host);
        enet_deinitialize();
        return nullptr;
    }
    service->relay.host = relay_address;
    service->relay.port = server_port;
    if (!service->wake.open(core2::ipv4_loopback(), 0)) {
        p2p_log(p2p_log_warning, "Failed opening the wake-up socket:%s", std::strerror(errno));
        enet_host_destroy(service->host);
        enet_deinitialize();
        return nullptr;
    }
    p2p_service* engine = service.get();
    service->ping_timer = service->add_timer(0, [engine] { return engine->send_ping(); });
    service->silence_timer =
        service->add_timer(transfer_silence_ms, [engine] { return engine->fail_silent_transfers(); });
    service->own_id = to_id(own_id);
    service->feeder = std::move(feeder);
    service->finish = std::move(finish);
    id_print own(service->own_id);
    p2p_log(p2p_log_debug, "Our hole-punch sessions will be identified with id: %s", own.text);
    return service.release();
}

void p2p_service_start(p2p_service* service)
{
    if (!service || service->running)
        return;
    if (service->thread.joinable())
        service->thread.join();
    service->stop_requested = false;
    service->running = true;
    service->thread = std::thread([service] {
        prepare_thread_for_crash_dumps();
        service->run();
    });
}

bool p2p_service_is_running(const p2p_service* service)
{
    return service && service->running;
}

bool p2p_service_new_session(p2p_service* service, const p2p_session_request& request)
{
    if (!service || request.resource_count < 0 || request.resource_count > p2p_max_resources
        || request.peer_count < 0 || request.peer_count > p2p_max_peers)
        return false;
    for (int i = 0; i < request.resource_count; ++i)
        if (request.resources[i].length == 0)
            return false;
    auto s = make_session(request, false);
    {
        std::lock_guard<std::mutex> lock(service->pending_lock);
        service->pending.push_back(std::move(s));
    }
    service->notify(p2p_kind_request);
    return true;
}

void p2p_service_stop(p2p_service* service)
{
    if (!service)
        return;
    if (std::this_thread::get_id() == service->thread.get_id()) {
        // From a callback: the loop ends after it returns; nobody can wait for that here.
        service->stop_requested = true;
        return;
    }
    if (service->running) {
        service->notify(p2p_kind_stop);
        std::unique_lock<std::mutex> lock(service->state_lock);
        // A lost wake-up is sent again.
        while (!service->stopped.wait_for(lock, std::chrono::seconds(1), [service] { return !service->running; })) {
            lock.unlock();
            service->notify(p2p_kind_stop);
            lock.lock();
        }
    }
    if (service->thread.joinable())
        service->thread.join();
}

void p2p_service_destroy(p2p_service* service)
{
    if (!service)
        return;
    p2p_service_stop(service);
    while (!service->sessions.empty())
        service->destroy_session(service->sessions.front().get(), end_reason::shutdown);
    {
        // Sessions posted but never adopted.
        std::lock_guard<std::mutex> lock(service->pending_lock);
        for (auto& s : service->pending)
            for (auto& t : s->transfers)
                if (t->user_data && service->finish) {
                    const id_text server(t->servers.empty() ? hp_id{} : t->servers.front());
                    service->finish(t->resource, t->resource_length, server.text, &t->user_data);
                }
        service->pending.clear();
    }
    service->cancel_timer(service->ping_timer);
    service->cancel_timer(service->silence_timer);
    for (ENetPeer* peer = service->host->peers; peer < service->host->peers + service->host->peerCount; ++peer) {
        delete tag_of(peer);
        peer->data = nullptr;
    }
    enet_host_flush(service->host);
    enet_host_destroy(service->host);
    enet_deinitialize();
    delete service;
}

std::uint16_t p2p_service_local_port(const p2p_service* service)
{
    return service ? service->local_port : 0;
}

void p2p_service_set_clock(p2p_service* service, std::function<std::uint64_t()> now_ms)
{
    if (service && !service->running && now_ms) {
        service->now_ms = std::move(now_ms);
        // Timers armed on the old clock (the PING) are due at once on the new one too.
        for (timer& t : service->timers)
            t.expiry = service->now_ms();
    }
}

int p2p_get_local_addresses(std::uint32_t* addresses, int capacity)
{
    const int count = core2::local_ipv4_addresses(addresses, capacity);
    return count < 0 ? 0 : count;
}
