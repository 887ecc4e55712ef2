/*
 * Hands out references to file-local constants, so a row without data can refer to a record
 * without building or owning one. The references hold until static objects are destroyed at the
 * program's end.
 */
#include "desktop/lists/empty_records.h"

namespace {
const core2::album_metadata empty_album{};
const core2::artist_metadata empty_artist{};
const core2::playlist_metadata empty_playlist{};
const core2::song_metadata empty_song{};
const core2::recognized_song_metadata empty_recognized_song{};
} // namespace

const core2::album_metadata& emptyAlbumRecord()
{
    return empty_album;
}

const core2::artist_metadata& emptyArtistRecord()
{
    return empty_artist;
}

const core2::playlist_metadata& emptyPlaylistRecord()
{
    return empty_playlist;
}

const core2::song_metadata& emptySongRecord()
{
    return empty_song;
}

const core2::recognized_song_metadata& emptyRecognizedSongRecord()
{
    return empty_recognized_song;
}
