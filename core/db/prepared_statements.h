// The lookups that imports and uploads run once per song, prepared once per database id.
// Importer threads and the command worker share a set: every user holds the set's lock
// from binding to reset.
#pragma once

#include "database/orm/sqlite.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace core2 {

class prepared_statements
{
public:
    static constexpr int slot_count = 8;

    static prepared_statements& instance();
    ~prepared_statements();

    // (Re)builds the set of `id` on the calling thread's connection to it.
    void prepare(int id);
    // Holds the set of `id` for one use: bind, step, read, reset.
    std::unique_lock<std::recursive_mutex> lock(int id);

    // The statements of a set; null while the set is not prepared. Users take the
    // not-found path for a null statement.
    orm::statement* song_by_file_name(int id) { return get(id, 0); }             // 1 file name
    orm::statement* update_server_id_by_server_id(int id) { return get(id, 1); } // new, upload, old id
    orm::statement* song_by_id(int id) { return get(id, 2); }                    // 1 song id
    orm::statement* update_server_id_by_song_id(int id) { return get(id, 4); }   // server, upload, song id
    orm::statement* artist_id_by_name(int id) { return get(id, 5); }             // 1 artist name
    orm::statement* album_id_by_name(int id) { return get(id, 6); }              // 1 album, 2 album artist
    orm::statement* artwork_id_by_file_name(int id) { return get(id, 7); }       // 1 artwork file name

    // Finalizes the set of `id`, so that its connection can close.
    void finalize(int id);
    // Finalizes every set prepared on `connection` (before the connection closes).
    void finalize_on(const orm::sqlite_connection* connection);

    prepared_statements(const prepared_statements&) = delete;
    prepared_statements& operator=(const prepared_statements&) = delete;

private:
    prepared_statements();
    orm::statement* get(int id, int slot);

    struct statement_set
    {
        std::recursive_mutex mutex;
        std::array<std::unique_ptr<orm::statement>, slot_count> statements;
        const orm::sqlite_connection* connection = nullptr;
    };
    std::vector<std::unique_ptr<statement_set>> sets_;
};

} // namespace core2
