/*
 * Keeps one set of compiled statements per database id, each set behind its own recursive mutex.
 * prepare fills a set on the calling thread's connection, and the getters hand out raw pointers
 * into it. The finalize calls empty a set, after which its getters return null until prepare runs
 * again.
 */
#include "core/db/prepared_statements.h"

#include "core/db/dbo_manager.h"

namespace core2 {

namespace {
// The position is the slot number the header's getters pass to get: slot 5 is the artist lookup.
// Reordering these texts means renumbering the getters.
const char* const texts[prepared_statements::slot_count] = {
    "SELECT * FROM songs WHERE song_filename=?",
    "UPDATE songs SET song_server_id=?, song_upload_id=? WHERE song_server_id=?",
    "SELECT * FROM songs WHERE song_id=?",
    "SELECT * FROM songs WHERE song_server_id=?",
    "UPDATE songs SET song_server_id=?, song_upload_id=? WHERE song_id=?",
    "SELECT artist_id FROM artists WHERE artist_name=?",
    "SELECT album_id FROM albums WHERE album_name=? AND album_artist_name=?",
    "SELECT artwork_id FROM artworks WHERE artwork_filename=?",
};
} // namespace

prepared_statements& prepared_statements::instance()
{
    static prepared_statements holder;
    return holder;
}

prepared_statements::prepared_statements()
{
    for (int id = 0; id < dbo_manager::id_count; ++id)
        sets_.push_back(std::make_unique<statement_set>());
}

prepared_statements::~prepared_statements() = default;

std::unique_lock<std::recursive_mutex> prepared_statements::lock(int id)
{
    // Recursive, because the holder's getter calls lock the same mutex again. An id outside 0 to 9
    // makes at() throw.
    return std::unique_lock<std::recursive_mutex>(sets_.at(static_cast<std::size_t>(id))->mutex);
}

void prepared_statements::prepare(int id)
{
    dbo_manager& manager = dbo_manager::instance();
    statement_set& set = *sets_.at(static_cast<std::size_t>(id));
    // The connection is taken before the set's lock (opening one may finalize sets). A set is
    // built only on a connection of the id's current generation: when the id was released
    // in between, or this thread still works on the old file, it is not built on that one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::uint64_t generation = 0;
        orm::sqlite_connection& connection = manager.dbo(id, &generation)->connection();
        std::lock_guard lock(set.mutex);
        for (auto& st : set.statements)
            st.reset();
        set.connection = nullptr;
        // Compared under the set's lock: a release raises the generation before it finalizes, so
        // it is either noticed here or its finalize waits and clears this set. With a connection
        // from generation 4 and the id now at 5, the set stays empty and the next attempt asks for
        // a connection again; after three misses it is left empty.
        if (manager.generation(id) != generation)
            continue;
        for (int slot = 0; slot < slot_count; ++slot)
            set.statements[static_cast<std::size_t>(slot)] =
                std::make_unique<orm::statement>(connection, texts[slot]);
        set.connection = &connection;
        return;
    }
}

// The lock taken here ends on return, so the pointer stays valid only while the caller holds
// lock(id).
orm::statement* prepared_statements::get(int id, int slot)
{
    statement_set& set = *sets_.at(static_cast<std::size_t>(id));
    std::lock_guard lock(set.mutex);
    return set.statements[static_cast<std::size_t>(slot)].get();
}

void prepared_statements::finalize(int id)
{
    statement_set& set = *sets_.at(static_cast<std::size_t>(id));
    std::lock_guard lock(set.mutex);
    for (auto& st : set.statements)
        st.reset();
    set.connection = nullptr;
}

void prepared_statements::finalize_on(const orm::sqlite_connection* connection)
{
    // Every set is checked, since ids not in use share a thread's fallback connection.
    for (auto& set : sets_) {
        std::lock_guard lock(set->mutex);
        if (set->connection == connection) {
            for (auto& st : set->statements)
                st.reset();
            set->connection = nullptr;
        }
    }
}

} // namespace core2
