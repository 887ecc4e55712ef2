// The songs that the mood map knows, for picking a song to play similar ones. The list is
// taken when the model is made; a library change does not alter it.
#pragma once

#include "core/library/metadata.h"
#include "desktop/lists/list_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class SimilarToModel : public ListModel
{
    Q_OBJECT

public:
    // Takes the mood map's songs and asks the library for them at once.
    explicit SimilarToModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Asks again only when the last request was discarded.
    void reload() override;
    // Loads the whole list; the row is not looked at.
    void requestPage(int firstRow) override;
    Item* item(const QModelIndex& index) override;

    bool isLoaded() const { return loaded_; }

signals:
    void dataReceived(int status, int request);

protected slots:
    void onDataReceived(int status, int request);

protected:
    using songs_callback = std::function<void(int, std::vector<core2::song_metadata>&)>;
    // The callback of the request for the songs of the ids held: where the request reports, it
    // passes the status on to this model in the interface thread, while the model exists.
    songs_callback dataCallback(int request);

private:
    bool loaded_ = false;
    bool discarded_ = false;
    int count_ = 0;
    std::shared_ptr<std::vector<std::int64_t>> ids_;
    std::shared_ptr<std::vector<core2::song_metadata>> songs_;
    int request_ = 0;
};
