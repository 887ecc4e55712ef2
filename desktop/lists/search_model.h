// The model of the search view: the plain song list while the search text is empty, else the
// hits of the fuzzy name index in score order, songs, albums, artists and playlists mixed.
#pragma once

#include "desktop/lists/paged_models.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace core2 {
class fuzzy_index_searcher;
}
class SongsFetch;
class AlbumsFetch;
class ArtistsFetch;
class PlaylistsFetch;

class SearchModel : public SongsModel
{
    Q_OBJECT

public:
    // The index is named by the settings "fuzzy_search_directory" and "fuzzy_search_filename";
    // it is opened by the first search.
    explicit SearchModel(QObject* parent = nullptr);
    ~SearchModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    void reload() override;
    Item* item(const QModelIndex& index) override;
    // Searches the text and fetches the records of the hits.
    virtual void search(const QString& text);

    const std::vector<std::uint32_t>& hits() const { return hits_; }
    SongsFetch* songsFetch() const { return songs_; }
    AlbumsFetch* albumsFetch() const { return albums_; }
    ArtistsFetch* artistsFetch() const { return artists_; }
    PlaylistsFetch* playlistsFetch() const { return playlists_; }

public slots:
    void onDataUpdated();

private:
    QString text_;
    std::unique_ptr<core2::fuzzy_index_searcher> searcher_;
    std::vector<std::uint32_t> hits_;
    SongsFetch* songs_;
    ArtistsFetch* artists_;
    AlbumsFetch* albums_;
    PlaylistsFetch* playlists_;
};
