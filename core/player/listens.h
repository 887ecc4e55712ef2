#pragma once

#include "core/library/command.h"

#include <string>

namespace core2 {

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
    }

    void execute() override;

    std::string song; // the song's server id
    int seconds;      // the playing position
    std::string kind_name;
    std::string action;
    std::string mode_name;
    int time_zone_offset; // minutes
};

// Sends the stored listens to the service.
class upload_listens_command : public sequential_command
{
public:
    explicit upload_listens_command(int database_id) : sequential_command(database_id, 0) {}

    void execute() override;
};

} // namespace core2
