/*
 * Runs the library reads behind the search rows, one at a time for each fetcher. A finished read
 * raises dataReceived, whose slot takes the records in, starts the ids that waited and then
 * announces the update. The subclasses only choose the library call.
 */
#include "desktop/lists/fetchers.h"

#include "core/library/core.h"

RecordsFetch::RecordsFetch(QObject* parent) : QObject(parent)
{
    // Queued, so the slot runs from the event loop and not inside the emit.
    connect(this, &RecordsFetch::dataReceived, this, &RecordsFetch::onDataReceived, Qt::QueuedConnection);
}

void RecordsFetch::onDataReceived(int status)
{
    // A failed query brings no records; its hits keep their placeholders.
    takeResults(status);
    // Must come before startWaiting(), which sets it to false again when it starts a read; the
    // other order would let two reads overlap.
    idle_ = true;
    startWaiting();
    // Also emitted after a failed or dropped read; isIdle() may be false again by now.
    emit updateFinished();
}

SongsFetch::SongsFetch(QObject* parent) : RecordsFetchOf(parent) {}

void SongsFetch::post(const ids& wanted, const records_callback& callback, std::vector<core2::song_metadata>& results)
{
    // Sequential: a fetch is never discarded by another list's read.
    core2::core::instance().get_songs_by_id(wanted, callback, results, false);
}

AlbumsFetch::AlbumsFetch(QObject* parent) : RecordsFetchOf(parent) {}

void AlbumsFetch::post(const ids& wanted, const records_callback& callback,
                       std::vector<core2::album_metadata>& results)
{
    core2::core::instance().get_albums_by_ids(wanted, callback, results);
}

ArtistsFetch::ArtistsFetch(QObject* parent) : RecordsFetchOf(parent) {}

void ArtistsFetch::post(const ids& wanted, const records_callback& callback,
                        std::vector<core2::artist_metadata>& results)
{
    core2::core::instance().get_artists_by_ids(wanted, callback, results);
}

PlaylistsFetch::PlaylistsFetch(QObject* parent) : RecordsFetchOf(parent) {}

void PlaylistsFetch::post(const ids& wanted, const records_callback& callback,
                          std::vector<core2::playlist_metadata>& results)
{
    core2::core::instance().get_playlists_by_ids(wanted, callback, results);
}
