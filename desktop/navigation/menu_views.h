// The library menu and the shuffle menu: fixed lists of large entries; a double-click on an
// entry emits its signal. The shuffle entries that need the mood map do nothing while it is
// empty.
#pragma once

#include "desktop/lists/list_view.h"

#include <QModelIndex>

class LibraryMenuView : public ListView
{
    Q_OBJECT

public:
    LibraryMenuView(int rowWidth, int rowHeight, QWidget* parent = nullptr);

signals:
    void songsClicked();
    void artistsClicked();
    void albumsClicked();
    void playlistsClicked();

public slots:
    virtual void onClicked(QModelIndex index);
};

class ShuffleMenuView : public ListView
{
    Q_OBJECT

public:
    ShuffleMenuView(int rowWidth, int rowHeight, QWidget* parent = nullptr);

signals:
    void tavrolindeShuffleClicked();
    void similarToClicked();
    void randomClicked();

public slots:
    void onClicked(QModelIndex index);
};
