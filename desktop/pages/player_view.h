// The now-playing page: the song information panel over a strip with the position slider and
// the elapsed / total time. It follows the music player's song changes.
#pragma once

#include "desktop/object_reach.h"

#include <QFrame>
#include <QLabel>
#include <QSlider>
#include <QString>

#include <boost/signals2/connection.hpp>

#include <cstdint>

class SongInfoView;

// The position slider. A press and a drag only move the knob; the player seeks once, at the
// release, to where the knob was let go (within the song), and the knob and the time label
// show the position the player took.
class Slider : public QSlider
{
    Q_OBJECT
public:
    explicit Slider(QWidget* parent = nullptr);
    // The position the release will seek to, in milliseconds.
    int seekPosition() const { return seek_position_; }
    bool isPressed() const { return pressed_; }

signals:
    void sliderUpdated();

public slots:
    // Shows the player's position and the song's length; not while the slider is held.
    void updatePosition();
    void blockSeek(bool blocked);

protected slots:
    void onValueChanged(int value);

protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    int valueAt(double x) const;

    int timer_id_ = 0;
    int seek_position_ = 0;
    bool pressed_ = false;
    bool seek_blocked_ = false;
};

// "<elapsed> / <total>" of the playing song.
class TimerWidget : public QLabel
{
    Q_OBJECT
public:
    explicit TimerWidget(QWidget* parent = nullptr);

    // "mm:ss", or "h:mm:ss" from an hour on.
    static QString formatTime(std::uint64_t seconds);

public slots:
    void updateTimer();
};

class ControlView : public QFrame
{
    Q_OBJECT
public:
    explicit ControlView(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    Slider* slider() const { return slider_; }
    TimerWidget* timer() const { return timer_; }

public slots:
    void updateInfo();

private:
    Slider* slider_;
    TimerWidget* timer_;
};

class PlayerView : public QFrame
{
    Q_OBJECT
public:
    explicit PlayerView(QWidget* parent = nullptr);
    ~PlayerView() override;
    void setVisible(bool visible) override;
    QSize minimumSizeHint() const override;

    SongInfoView* songInfo() const { return song_info_; }
    ControlView* controls() const { return controls_; }

signals:
    void visibleStatusChanged(bool visible);
    void trackChanged();
    void sourceExhausted();
    // The player stopped playing: paused, or at the end of its queue.
    void playerPaused();
    void artworkDownloaded(uint id, QString path);

protected slots:
    void onTrackChanged();
    void onSourceExhausted();
    void onPlayerPaused();
    void onArtworkDownloaded(uint id, QString path);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    SongInfoView* song_info_;
    ControlView* controls_;
    boost::signals2::scoped_connection song_changed_;
    boost::signals2::scoped_connection source_exhausted_;
    boost::signals2::scoped_connection paused_;
    // The player's and the library's threads reach this view only through this.
    object_reach<PlayerView> reach_{this};
};
