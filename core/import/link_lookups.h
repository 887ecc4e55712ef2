// The lookups of the artist, album and artwork rows a song links to, by their names.
#pragma once

#include "database/orm/sqlite.h"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace core2 {

// The three lookups, prepared on one connection.
struct link_lookups
{
    explicit link_lookups(orm::dbo& db);
    orm::statement artist;  // 1 artist name
    orm::statement album;   // 1 album name, 2 album artist
    orm::statement artwork; // 1 artwork file name
};

// The key the statement finds with the texts bound in order; 0 when none.
std::int64_t look_up_key(orm::statement& st, std::initializer_list<const std::string*> texts);

} // namespace core2
