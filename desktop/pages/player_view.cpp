/*
 * Draws the playback position and turns mouse input into seeks, and keeps the song panel in step
 * with the player. The slider is the source of refreshes: its timer, a release or a call from the
 * view reads the player's position and length, and its signal then makes the label reread them.
 * Player and library callbacks may arrive on other threads, so they only emit signals, whose
 * queued slots do the widget work on the view's own thread. A song without artwork sets off a
 * request, and a matching answer fills the panel a second time.
 */
#include "desktop/pages/player_view.h"

#include "core/library/core.h"
#include "core/player/music_player.h"
#include "desktop/look/styles.h"
#include "desktop/look/text.h"
#include "desktop/pages/song_info_view.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSpacerItem>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

core2::music_player& player()
{
    return core2::music_player::instance();
}

} // namespace

// ---- Slider ----

Slider::Slider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    timer_id_ = startTimer(500);
    connect(this, &QSlider::valueChanged, this, &Slider::onValueChanged);
}

// Scales x linearly over the full width: with a maximum of 200000 and a width of 400, x = 100
// gives 50000. The result is not bounded, so x = 440 gives 220000 and a negative x a negative
// value.
int Slider::valueAt(double x) const
{
    // A slider with no width yet would otherwise divide by zero.
    if (width() <= 0)
        return 0;
    return static_cast<int>(static_cast<double>(maximum()) * x / width());
}

void Slider::mousePressEvent(QMouseEvent* event)
{
    pressed_ = true;
    QSlider::mousePressEvent(event);
    // Taken after the base handler, which may move the knob itself and so overwrite seek_position_
    // through valueChanged.
    seek_position_ = valueAt(event->position().x());
    setValue(seek_position_);
}

void Slider::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed_)
        return;
    seek_position_ = valueAt(event->position().x());
    // setValue bounds the value to the range, and a change comes back through onValueChanged,
    // replacing seek_position_ with the bounded value. Once the knob rests at an end no change is
    // signalled, so a further move past it leaves the raw value for the release to clamp.
    setValue(seek_position_);
}

void Slider::mouseReleaseEvent(QMouseEvent* event)
{
    // A release also lifts a block set through blockSeek, or the update below would return early.
    seek_blocked_ = false;
    const bool sought = pressed_;
    if (pressed_) {
        pressed_ = false;
        // A drag past either end asks for the end itself, never a time outside the song.
        const int target = std::clamp(seek_position_, std::min(0, maximum()), std::max(0, maximum()));
        player().seek(static_cast<std::int64_t>(target));
    }
    // Must come before updatePosition, which does nothing while the base class still counts the
    // slider as down.
    QSlider::mouseReleaseEvent(event);
    // The knob and the time show where the player went at once, also while it is paused and
    // the timer stands still.
    if (sought)
        updatePosition();
}

void Slider::onValueChanged(int value)
{
    seek_position_ = value;
}

void Slider::blockSeek(bool blocked)
{
    seek_blocked_ = blocked;
}

void Slider::updatePosition()
{
    if (isSliderDown() || seek_blocked_)
        return;
    // Silences valueChanged, so that following the player does not overwrite seek_position_.
    blockSignals(true);
    const std::int64_t position = player().position();
    const std::int64_t duration = player().current_song().duration;
    // The slider holds milliseconds in an int: the low 32 bits.
    setRange(0, static_cast<int>(static_cast<std::uint32_t>(duration)));
    // Set after the range, because a value beyond the previous song's maximum would be cut to it.
    setValue(static_cast<int>(static_cast<std::uint32_t>(position)));
    blockSignals(false);
    // Emitted only once signals are unblocked; otherwise the time label would never hear of it.
    emit sliderUpdated();
    repaint();
}

void Slider::timerEvent(QTimerEvent* event)
{
    // The base class runs timers of its own, such as the repeat while the groove is held.
    if (event->timerId() != timer_id_) {
        QSlider::timerEvent(event);
        return;
    }
    if (player().is_playing() && !pressed_ && !seek_blocked_ && isVisible())
        updatePosition();
}

// ---- TimerWidget ----

TimerWidget::TimerWidget(QWidget* parent) : QLabel(parent) {}

QString TimerWidget::formatTime(std::uint64_t seconds)
{
    // The cap keeps a value above INT64_MAX from turning negative in the signed conversion.
    return durationText(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, INT64_MAX)));
}

void TimerWidget::updateTimer()
{
    const std::uint64_t elapsed = static_cast<std::uint64_t>(player().position()) / 1000u;
    // Whole seconds, rounded down: 61999 ms counts as 61.
    const std::int64_t total = player().current_song().duration / 1000;
    // A damaged record's negative duration shows as 00:00 rather than as a huge number.
    setText(formatTime(elapsed) + QStringLiteral(" / ") + durationText(total));
    update();
}

// ---- ControlView ----

ControlView::ControlView(QWidget* parent) : QFrame(parent), slider_(new Slider(this)), timer_(new TimerWidget(this))
{
    setObjectName(QStringLiteral("ControlView"));
    slider_->setStyleSheet(look::position_slider_sheet);
    timer_->setStyleSheet(look::timer_widget_sheet);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addItem(new QSpacerItem(30, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    layout->addWidget(slider_);
    layout->addItem(new QSpacerItem(20, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    layout->addWidget(timer_, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addItem(new QSpacerItem(20, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    connect(slider_, &Slider::sliderUpdated, timer_, &TimerWidget::updateTimer);
}

QSize ControlView::sizeHint() const
{
    // Asks for the parent's full width, since the view's layout aligns this strip instead of
    // stretching it and so goes by the hint.
    if (parentWidget() != nullptr)
        return {parentWidget()->width(), height()};
    return QFrame::sizeHint();
}

void ControlView::updateInfo()
{
    slider_->updatePosition();
}

// ---- PlayerView ----

PlayerView::PlayerView(QWidget* parent)
    : QFrame(parent), song_info_(new SongInfoView(this)), controls_(new ControlView(this))
{
    setObjectName(QStringLiteral("PlayerView"));
    setStyleSheet(look::player_view_sheet);
    setMinimumSize(200, 200);
    song_info_->setMinimumWidth(100);
    // The same 23 pixels are subtracted from the panel's height in resizeEvent; change both
    // together.
    controls_->setFixedHeight(23);
    controls_->setStyleSheet(look::control_view_sheet);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(song_info_, 0, Qt::AlignCenter);
    layout->addWidget(controls_, 0, Qt::AlignHCenter | Qt::AlignBottom);

    // The player calls these on whichever thread moved it; they only hand the news on.
    song_changed_ = player().connect_song_changed(reach_.wrap([](PlayerView& view) { emit view.trackChanged(); }));
    source_exhausted_ =
        player().connect_source_exhausted(reach_.wrap([](PlayerView& view) { emit view.sourceExhausted(); }));
    paused_ = player().connect_paused(reach_.wrap([](PlayerView& view) { emit view.playerPaused(); }));

    connect(this, &PlayerView::trackChanged, this, &PlayerView::onTrackChanged, Qt::QueuedConnection);
    connect(this, &PlayerView::sourceExhausted, this, &PlayerView::onSourceExhausted, Qt::QueuedConnection);
    connect(this, &PlayerView::playerPaused, this, &PlayerView::onPlayerPaused, Qt::QueuedConnection);
    connect(this, &PlayerView::artworkDownloaded, this, &PlayerView::onArtworkDownloaded, Qt::QueuedConnection);
}

PlayerView::~PlayerView()
{
    // Done first, while the members and child widgets that the wrapped callbacks lead to still
    // exist.
    reach_.clear();
}

void PlayerView::setVisible(bool visible)
{
    QFrame::setVisible(visible);
    emit visibleStatusChanged(visible);
}

QSize PlayerView::minimumSizeHint() const
{
    return {200, 200};
}

void PlayerView::onTrackChanged()
{
    // One copy serves the whole method, so title, artwork and id belong to the same song even if
    // the player moves on.
    const core2::song_metadata song = player().current_song();
    const QString title = QString::fromUtf8(song.title.c_str());
    const QString artist = QString::fromUtf8(song.artist_name.c_str());
    const QString album = QString::fromUtf8(song.album_name.c_str());
    const QString artwork = QString::fromUtf8(song.artwork_file_name.c_str());
    // Runs again from onArtworkDownloaded once a file name is stored; the name is then no longer
    // empty, so no second request follows.
    if (artwork.isEmpty()) {
        core2::core::instance().get_now_playing_artwork(
            song.id, reach_.wrap([](PlayerView& view, int, long long id, const std::string& path) {
                emit view.artworkDownloaded(static_cast<uint>(id), QString::fromUtf8(path.c_str()));
            }));
    }
    song_info_->setSongInfo(title, artist, album, artwork);
    controls_->updateInfo();
}

void PlayerView::onSourceExhausted()
{
    // The player stops at the end of its queue; its paused signal follows once it has.
    controls_->updateInfo();
}

void PlayerView::onPlayerPaused()
{
    // The slider's timer stands still while nothing plays: show where the player stopped.
    controls_->updateInfo();
}

void PlayerView::onArtworkDownloaded(uint id, QString path)
{
    const core2::song_metadata song = player().current_song();
    // An answer for a song already left is dropped, and so is an empty path, which would only
    // start the request again.
    if (song.id != static_cast<std::int64_t>(id) || path.isEmpty())
        return;
    // The setter checks the id again under the player's lock: the song may have changed
    // since it was read above.
    if (player().set_current_artwork_file_name(song.id, path.toUtf8().toStdString()))
        onTrackChanged();
}

void PlayerView::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // The strip's size hint depends on this width, so the layout has to ask for it again.
    controls_->updateGeometry();
    const int w = width();
    const int h = height();
    // About 0.675 of the shorter side: an 800 by 600 view gives 405, and the panel becomes 405 by
    // 577. A shorter side of 148 or less gives under 100 and falls back to the fixed square.
    const int side = static_cast<int>(std::min(w, h) * static_cast<double>(0.614f) * static_cast<double>(1.1f));
    if (side < 100)
        song_info_->setFixedSize(100, 100);
    else
        song_info_->setFixedSize(side, h - 23);
}
