/*
 * Builds two fixed menus from tables of captions, resource pictures and mood flags, and turns a
 * double-click on a row into that row's signal. A row is tied to its signal by its position alone:
 * the order of a table and the cases in the matching onClicked must change together. Both views
 * get their rows through fill, which hands them a finished model.
 */
#include "desktop/navigation/menu_views.h"

#include "core/player/mood_manager.h"
#include "desktop/navigation/menu_item.h"

#include <QPixmap>

namespace {

struct entry
{
    const char* text;
    const char* picture;
    const char* selectedPicture;
    int moodFlag;
};

// Gives the view a new model holding these entries, releasing any model it had.
void fill(ListView& view, std::initializer_list<entry> entries)
{
    auto* model = new MenuModel;
    for (const entry& e : entries)
        model->append(new MenuItem(QString::fromLatin1(e.text), QPixmap(QString::fromLatin1(e.picture)),
                                   QPixmap(QString::fromLatin1(e.selectedPicture)), e.moodFlag));
    // The view releases a model it had and keeps this one for its life.
    view.changeModel(model);
}

} // namespace

LibraryMenuView::LibraryMenuView(int rowWidth, int rowHeight, QWidget* parent) : ListView(rowWidth, rowHeight, parent)
{
    fill(*this, {
                    {"Songs", ":/LM_songs.png", ":/LM_songs_down.png", 0},
                    {"Artists", ":/LM_artists.png", ":/LM_artists_down.png", 0},
                    {"Albums", ":/LM_albums.png", ":/LM_albums_down.png", 0},
                    {"Playlists", ":/LM_playlists.png", ":/LM_playlists_down.png", 0},
                });
    // onClicked is virtual, so a derived menu's override receives the double-clicks through this
    // same connection.
    connect(this, &QAbstractItemView::doubleClicked, this, &LibraryMenuView::onClicked);
}

void LibraryMenuView::onClicked(QModelIndex index)
{
    if (!index.isValid())
        return;
    switch (index.row()) {
    case 0: emit songsClicked(); break;
    case 1: emit artistsClicked(); break;
    case 2: emit albumsClicked(); break;
    case 3: emit playlistsClicked(); break;
    default: break;
    }
}

ShuffleMenuView::ShuffleMenuView(int rowWidth, int rowHeight, QWidget* parent) : ListView(rowWidth, rowHeight, parent)
{
    // The last value marks the rows that fade while there are no moods: rows 0 and 1, the same two
    // that onClicked guards.
    fill(*this, {
                    {"Tavrolinde Shuffle", ":/LM_tavrolinde_shuffle.png", ":/LM_tavrolinde_shuffle_down.png", 1},
                    {"Play Songs Similar To...", ":/LM_similar_to.png", ":/LM_similar_to_down.png", 1},
                    {"Random", ":/LM_random.png", ":/LM_random_down.png", 0},
                });
    connect(this, &QAbstractItemView::doubleClicked, this, &ShuffleMenuView::onClicked);
}

void ShuffleMenuView::onClicked(QModelIndex index)
{
    if (!index.isValid())
        return;
    switch (index.row()) {
    case 0:
        // The faded look is only paint and stops no click, so the mood manager is asked again
        // here; its moods may also have changed since the row was last painted.
        if (!core2::mood_manager::instance().is_empty())
            emit tavrolindeShuffleClicked();
        break;
    case 1:
        if (!core2::mood_manager::instance().is_empty())
            emit similarToClicked();
        break;
    case 2: emit randomClicked(); break;
    default: break;
    }
}
