// The bar along the bottom of the window: previous, play or pause, and next on the left; on
// the right the buttons of the playlists list ("New Playlist") or of an open playlist.
#pragma once

#include "core/library/metadata.h"
#include "desktop/look/button.h"
#include "desktop/object_reach.h"

#include <QFrame>
#include <QPixmap>
#include <QString>

#include <boost/signals2/connection.hpp>

#include <vector>

class PictureWidget;
class QLabel;

// A pictured button of the bar, with an optional caption below the picture; the picture
// shows its pressed form while the mouse button is held on it.
class BVButton : public Button
{
    Q_OBJECT
public:
    BVButton(const QPixmap& normal, const QPixmap& pressed, QWidget* parent = nullptr);
    BVButton(const QPixmap& normal, const QPixmap& pressed, const QString& caption, QWidget* parent = nullptr);
    QLabel* caption() const { return caption_; }
    PictureWidget* picture() const { return picture_; }

public slots:
    void onMousePress();
    void onMouseRelease();

private:
    QPixmap normal_;
    QPixmap pressed_;
    PictureWidget* picture_;
    QLabel* caption_;
};

using PlaylistRecords = std::vector<core2::playlist_metadata>;

// The buttons shown while the playlists list is visible: "New Playlist".
class PlaylistsBottomWidget : public QFrame
{
    Q_OBJECT
public:
    explicit PlaylistsBottomWidget(QWidget* parent = nullptr);
    ~PlaylistsBottomWidget() override;
    BVButton* newPlaylistButton() const { return new_playlist_; }

signals:
    void playlistCreated(int id);
    // The new playlist's record, read for this one request.
    void playlistInfoReceived(PlaylistRecords records);
    void errorReceived();
    void playlistChanged();

public slots:
    void onNewPlaylist();
    void onPlaylistCreated(int id);
    void onPlaylistInfoReceived(PlaylistRecords records);
    void onErrorReceived();

private:
    PlaylistRecords results_;
    BVButton* new_playlist_;
    // The library's worker reaches this widget only through this.
    object_reach<PlaylistsBottomWidget> reach_{this};
};

// The buttons shown while a playlist's songs are visible; each asks the bridge, which passes
// the request on to the playlist page.
class PlaylistSongsBottomWidget : public QFrame
{
    Q_OBJECT
public:
    explicit PlaylistSongsBottomWidget(QWidget* parent = nullptr);
    // In the order shown: copy, delete playlist, rename, delete songs, add songs.
    const std::vector<BVButton*>& buttons() const { return buttons_; }

private:
    std::vector<BVButton*> buttons_;
};

class BottomView : public QFrame
{
    Q_OBJECT
public:
    explicit BottomView(QWidget* parent = nullptr);
    ~BottomView() override;

    BVButton* prevButton() const { return prev_; }
    BVButton* playButton() const { return play_; }
    BVButton* pauseButton() const { return pause_; }
    BVButton* nextButton() const { return next_; }
    PlaylistsBottomWidget* playlistsSet() const { return playlists_; }
    PlaylistSongsBottomWidget* playlistSet() const { return playlist_; }

signals:
    void playlistChanged();
    void pauseEvent();
    void playEvent();

public slots:
    void onPrev();
    void onPlay();
    void onPause();
    void onNext();
    void onTrackChanged();
    void setVisiblePlaylistsMenu(bool visible);
    void setVisiblePlaylistSongsMenu(bool visible);

protected slots:
    void onPlaylistAdded();
    void onPauseEvent();
    void onPlayEvent();

private:
    void showPlaying(bool playing);

    BVButton* prev_;
    BVButton* play_;
    BVButton* pause_;
    BVButton* next_;
    PlaylistsBottomWidget* playlists_;
    PlaylistSongsBottomWidget* playlist_;
    boost::signals2::scoped_connection paused_;
    boost::signals2::scoped_connection playing_;
    // The player's threads reach the bar only through this.
    object_reach<BottomView> reach_{this};
};
