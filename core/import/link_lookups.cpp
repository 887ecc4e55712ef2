/*
 * Prepares the lookups of a song's linked rows once on a connection and runs them by binding texts
 * from index 1 up.
 */
#include "core/import/link_lookups.h"

namespace core2 {

link_lookups::link_lookups(orm::dbo& db)
    : artist(db.connection(), "SELECT artist_id FROM artists WHERE artist_name=?"),
      album(db.connection(), "SELECT album_id FROM albums WHERE album_name=? AND album_artist_name=?"),
      artwork(db.connection(), "SELECT artwork_id FROM artworks WHERE artwork_filename=?")
{
}

std::int64_t look_up_key(orm::statement& st, std::initializer_list<const std::string*> texts)
{
    int index = 1;
    for (const std::string* text : texts)
        st.bind_string(index++, *text);
    std::int64_t key = st.step() == 100 ? st.column_int64(0) : 0;
    // Resetting after the key is read readies the statement for the next lookup.
    st.reset();
    return key;
}

} // namespace core2
