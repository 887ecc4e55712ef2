// The process's peer-to-peer engine and what its resources mean: a resource id names a
// library diff ("d*spN"), a request to sync back ("rd") or a song file ("s*si<id>*h<hash>").
// The engine's callbacks serve diffs and song files from the library, save what arrives
// under the p2p folder and turn a finished transfer into a merge or an added song.
#pragma once

#include "p2p/p2p_service.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct p2p_service;

namespace core2 {

struct service_links;

// What a sync command asks of the engine: one resource per peer, at most four of each.
class p2p_request
{
public:
    explicit p2p_request(std::string kind) : kind(std::move(kind)) {}
    virtual ~p2p_request() = default;

    // Appends a resource and the peer that serves it; false when either list is full or the
    // id does not fit.
    bool add(const std::string& resource_id, const p2p_peer_entry& peer);

    std::string session_id;
    std::vector<p2p_resource_entry> resources;
    std::vector<p2p_peer_entry> peers;
    std::string kind;
};

class sync_request : public p2p_request
{
public:
    sync_request() : p2p_request("d") {}
};

class get_song_request : public p2p_request
{
public:
    get_song_request() : p2p_request("s") {}
};

// The state of one served or received transfer, kept in the engine's user-data slot.
class p2p_request_data
{
public:
    enum state_t { fresh = 0, receiving_db = 2, sending_db = 4, song = 5 };

    p2p_request_data();
    virtual ~p2p_request_data();

    std::filesystem::path file_path;
    // The file, open from the first chunk served or stored until the transfer ends.
    std::fstream stream;
    int state = fresh;
    std::string user_id;
    // A chunk could not be stored: the transfer has failed.
    bool save_failed = false;
    // Made by the saver: the file is a received one, not a served one.
    bool receiving = false;
};

// A resource id split at ";" into tokens and each token at "*" into parts.
using p2p_resource_tokens = std::vector<std::vector<std::string>>;
p2p_resource_tokens split_resource_id(const std::string& id);

class p2p_manager
{
public:
    static p2p_manager& instance();
    // The manager while it exists (made and not yet destroyed), else null: what only winds
    // it down asks this, and makes none.
    static p2p_manager* existing();
    ~p2p_manager();

    p2p_manager(const p2p_manager&) = delete;
    p2p_manager& operator=(const p2p_manager&) = delete;

    // Makes the engine, not yet started. A clock replaces the engine's monotonic one (tests).
    void init(const std::string& server_name, std::uint16_t server_port, std::uint16_t local_port,
              std::function<std::uint64_t()> clock = {});
    void start();
    void shutdown();
    void post_request(const p2p_request& request);

    bool has_engine() const;
    bool is_running() const;
    // The engine's UDP port, 0 without an engine.
    std::uint16_t local_port() const;

    // The engine's callbacks, on its service thread. What they meet that throws is logged and
    // taken as a failure of the transfer: a feeder or saver refuses, and nothing reaches the
    // engine.
    static bool resource_transfer_feeder_cb(const std::uint8_t* resource_id, std::uint8_t id_length,
                                            const char* requester_id, std::uint8_t* buffer, std::uint32_t offset,
                                            std::uint32_t length, std::uint32_t* produced, void** user_data);
    static bool resource_transfer_saver_cb(const std::uint8_t* resource_id, std::uint8_t id_length,
                                           const char* sender_id, const std::uint8_t* data, std::uint32_t offset,
                                           std::uint32_t length, void** user_data);
    static void resource_transfer_status_cb(const std::uint8_t* resource_id, std::uint8_t id_length,
                                            const char* peer_id, int status, void** user_data);
    static void resource_transfer_finish_cb(const std::uint8_t* resource_id, std::uint8_t id_length,
                                            const char* requester_id, void** user_data);

    // The p2p folder (the setting "p2p_path").
    static std::filesystem::path folder();
    // A new file for the diff served in one session: "db.send.", the requester's id and a
    // serial number.
    static std::filesystem::path served_diff_path(const std::string& requester_id);

private:
    p2p_manager();
    void shutdown_locked();

    // The callbacks' work.
    static bool feed(const std::uint8_t* resource_id, std::uint8_t id_length, const char* requester_id,
                     std::uint8_t* buffer, std::uint32_t offset, std::uint32_t length, std::uint32_t* produced,
                     void** user_data);
    static bool save(const std::uint8_t* resource_id, std::uint8_t id_length, const char* sender_id,
                     const std::uint8_t* data, std::uint32_t offset, std::uint32_t length, void** user_data);
    static void report_status(const std::uint8_t* resource_id, std::uint8_t id_length, const char* peer_id,
                              int status, void** user_data);
    static void end_serving(const std::uint8_t* resource_id, std::uint8_t id_length, const char* requester_id,
                            void** user_data);

    mutable std::mutex lock_;
    p2p_service* engine_ = nullptr;
};

// Makes the session start the manager at sign-in and shut it down with the session.
void link_p2p_manager(service_links& links);

} // namespace core2
