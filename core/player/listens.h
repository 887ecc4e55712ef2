#pragma once

#include "core/library/command.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace core2 {

class json_response;
class json_error;

// Stores one user action on the player as a listen of the library (table song_listens).
class add_listen_command : public sequential_command
{
public:
    add_listen_command(std::string song, int seconds, std::string kind_name, std::string action,
                       std::string mode_name, int time_zone_offset, int database_id)
        : sequential_command(database_id, 0), song(std::move(song)), seconds(seconds),
          kind_name(std::move(kind_name)), action(std::move(action)), mode_name(std::move(mode_name)),
          time_zone_offset(time_zone_offset)
    {
        user_edit = true;
    }

    void execute() override;

    std::string song; // the song's server id
    int seconds;      // the playing position
    std::string kind_name;
    std::string action;
    std::string mode_name;
    int time_zone_offset; // minutes
};

// Sends the stored listens to the service, 100 to a request. The rows stay in the table until
// the service answered their request; rows whose request is still under way are not sent again.
class upload_listens_command : public sequential_command
{
public:
    explicit upload_listens_command(int database_id) : sequential_command(database_id, 0) {}

    void execute() override;
};

// The listens sent to the service and not answered yet, by listen_id.
class listen_uploads
{
public:
    using batch = std::shared_ptr<const std::vector<std::int64_t>>;

    static listen_uploads& instance();

    void begin(const batch& ids);
    bool in_flight(std::int64_t id) const;
    // The service's answer to a batch: a response deletes its rows (a command on the library
    // worker, which then releases them); an error or no answer releases them at once, so the
    // next upload sends them again.
    void answered(const batch& ids, json_response* response, json_error* error);
    void release(const std::vector<std::int64_t>& ids);

private:
    mutable std::mutex mutex_;
    std::set<std::int64_t> in_flight_;
};

// Deletes the listens the service acknowledged, then lets them go from the batches in flight.
class delete_listens_command : public sequential_command
{
public:
    // Run at stop too: rows the service has counted must not be sent again at the next start.
    explicit delete_listens_command(listen_uploads::batch ids) : sequential_command(0, 0), ids_(std::move(ids))
    {
        user_edit = true;
    }

    void execute() override;

private:
    listen_uploads::batch ids_;
};

} // namespace core2
