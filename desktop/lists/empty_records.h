// One shared, default-constructed record of each kind, for the placeholder rows of rows not
// loaded yet; they paint as "<unknown>".
#pragma once

#include "core/library/metadata.h"

const core2::album_metadata& emptyAlbumRecord();
const core2::artist_metadata& emptyArtistRecord();
const core2::playlist_metadata& emptyPlaylistRecord();
const core2::song_metadata& emptySongRecord();
const core2::recognized_song_metadata& emptyRecognizedSongRecord();
