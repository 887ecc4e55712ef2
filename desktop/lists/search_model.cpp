// The index's reader names a member "slots", which Qt defines as a keyword: it comes first.
#include "search/fuzzy_index_searcher.h"

#include "desktop/lists/search_model.h"

#include "core/db/settings_store.h"
#include "desktop/lists/fetchers.h"
#include "desktop/lists/library_items.h"
#include "desktop/lists/song_items.h"

namespace {

// The kinds of hit, in the top byte of each key.
constexpr std::uint32_t song_hit = 1, album_hit = 2, artist_hit = 4, playlist_hit = 8;
// Every kind; the overlap measure that lets a short text find longer names.
constexpr std::uint8_t all_kinds = 0xFF;
constexpr double threshold = 0.7;
constexpr int relaxed_overlap = 5;

std::string index_base_name()
{
    auto& settings = core2::settings_store::instance();
    std::string name = settings.get("fuzzy_search_directory");
    const std::string file = settings.get("fuzzy_search_filename");
    if (!file.empty())
        name += "/" + file;
    return name;
}

} // namespace

SearchModel::SearchModel(QObject* parent)
    : SongsModel(parent), searcher_(std::make_unique<core2::fuzzy_index_searcher>(index_base_name(), " \t\r\n")),
      songs_(new SongsFetch(this)), artists_(new ArtistsFetch(this)), albums_(new AlbumsFetch(this)),
      playlists_(new PlaylistsFetch(this))
{
    for (RecordsFetch* fetcher : std::initializer_list<RecordsFetch*>{songs_, artists_, albums_, playlists_})
        connect(fetcher, &RecordsFetch::updateFinished, this, &SearchModel::onDataUpdated, Qt::QueuedConnection);
}

SearchModel::~SearchModel() = default;

int SearchModel::rowCount(const QModelIndex& parent) const
{
    if (!text_.isEmpty())
        return static_cast<int>(hits_.size());
    return SongsModel::rowCount(parent);
}

void SearchModel::reload()
{
    if (text_.isEmpty())
        SongsModel::reload();
}

void SearchModel::search(const QString& text)
{
    beginResetModel();
    text_ = text;
    hits_.clear();
    const int found = searcher_->search(text.toUtf8().toStdString(), hits_, all_kinds, threshold, relaxed_overlap);
    if (found < 0) {
        // The index is missing or damaged: the view shows no hits rather than the last ones.
        hits_.clear();
        endResetModel();
        return;
    }
    RecordsFetchOf<core2::song_metadata>::ids songs, albums, artists, playlists;
    for (std::uint32_t hit : hits_) {
        const std::int64_t id = hit & 0xFFFFFF;
        switch (hit >> 24) {
        case song_hit: songs.push_back(id); break;
        case album_hit: albums.push_back(id); break;
        case artist_hit: artists.push_back(id); break;
        case playlist_hit: playlists.push_back(id); break;
        default: break;
        }
    }
    if (!songs.empty())
        songs_->fetch(songs);
    if (!artists.empty())
        artists_->fetch(artists);
    if (!albums.empty())
        albums_->fetch(albums);
    if (!playlists.empty())
        playlists_->fetch(playlists);
    endResetModel();
}

Item* SearchModel::item(const QModelIndex& index)
{
    const int row = index.row();
    if (text_.isEmpty() || row < 0 || row >= static_cast<int>(hits_.size()))
        return SongsModel::item(index);
    const std::uint32_t hit = hits_[static_cast<std::size_t>(row)];
    const int id = static_cast<int>(hit & 0xFFFFFF);
    bool found = false;
    switch (hit >> 24) {
    case song_hit: return new SongItem(songs_->get(id, found));
    case album_hit: return new AlbumItem(albums_->get(id, found));
    case artist_hit: return new ArtistItem(artists_->get(id, found));
    case playlist_hit: return new PlaylistItem(playlists_->get(id, found));
    default: return SongsModel::item(index);
    }
}

void SearchModel::onDataUpdated()
{
    beginResetModel();
    endResetModel();
}
