/*
 * Runs the window's bottom bar: transport buttons that drive the player, and two sets of playlist
 * buttons, where showing one hides the other. The choice between play and pause follows both the
 * bar's own slots and the player's news, which arrives through queued signals so that widgets
 * change on their own thread. Creating a playlist is a chain: ask for a name, have the core create
 * it, read the record back by its id, append a breadcrumb for it and announce the change, which
 * the bar passes on.
 */
#include "desktop/pages/bottom_view.h"

#include "core/library/core.h"
#include "core/player/music_player.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/look/picture_widget.h"
#include "desktop/look/styles.h"
#include "desktop/navigation/bc_elements.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QSizeGrip>
#include <QVBoxLayout>

namespace {

core2::music_player& player()
{
    return core2::music_player::instance();
}

// The tag of the new-playlist request; the creation's answer for any other is not this bar's.
constexpr int create_tag = 0;

} // namespace

// ---- BVButton ----

BVButton::BVButton(const QPixmap& normal, const QPixmap& pressed, QWidget* parent)
    : BVButton(normal, pressed, QString(), parent)
{
    // The label exists even without a caption, so caption() can be used on either kind of button;
    // while hidden it takes no room in the layout.
    caption_->hide();
}

BVButton::BVButton(const QPixmap& normal, const QPixmap& pressed, const QString& caption, QWidget* parent)
    : Button(parent), normal_(normal), pressed_(pressed), picture_(new PictureWidget(normal, this)),
      caption_(new QLabel(caption, this))
{
    caption_->setStyleSheet(look::bottom_button_label_sheet);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 5, 0, 5);
    layout->setSpacing(4);
    layout->addWidget(picture_);
    layout->addWidget(caption_);
    connect(this, &Button::mousePress, this, &BVButton::onMousePress);
    connect(this, &Button::mouseRelease, this, &BVButton::onMouseRelease);
}

void BVButton::onMousePress()
{
    picture_->setPicture(pressed_);
    picture_->update();
}

void BVButton::onMouseRelease()
{
    picture_->setPicture(normal_);
    picture_->update();
}

// ---- PlaylistsBottomWidget ----

PlaylistsBottomWidget::PlaylistsBottomWidget(QWidget* parent)
    : QFrame(parent),
      new_playlist_(new BVButton(QPixmap(QStringLiteral(":/BM_playlists_create.png")),
                                 QPixmap(QStringLiteral(":/BM_playlists_create_down.png")),
                                 QStringLiteral("New Playlist"), this))
{
    // The records travel as a signal argument, and a queued delivery between threads can copy only
    // types known to Qt's meta-type system.
    qRegisterMetaType<PlaylistRecords>("PlaylistRecords");
    setObjectName(QStringLiteral("PlaylistsBottomWidget"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new_playlist_, 0, Qt::AlignRight);
    connect(new_playlist_, &Button::clicked, this, &PlaylistsBottomWidget::onNewPlaylist);
    // These connections keep the default type: a signal emitted from another thread is queued to
    // this widget's thread, where the slots may open dialogs and create widgets.
    connect(this, &PlaylistsBottomWidget::errorReceived, this, &PlaylistsBottomWidget::onErrorReceived);
    connect(this, &PlaylistsBottomWidget::playlistCreated, this, &PlaylistsBottomWidget::onPlaylistCreated);
    connect(this, &PlaylistsBottomWidget::playlistInfoReceived, this,
            &PlaylistsBottomWidget::onPlaylistInfoReceived);
}

PlaylistsBottomWidget::~PlaylistsBottomWidget()
{
    // Destroying reach_ alone would not be enough: the wrapped functions share its state and would
    // still hold a pointer to this widget.
    reach_.clear();
}

void PlaylistsBottomWidget::onNewPlaylist()
{
    bool accepted = false;
    // The name goes without the spaces around it: one of spaces alone is no name.
    const QString name = QInputDialog::getText(this, tr("New playlist"), tr("New playlist name:"), QLineEdit::Normal,
                                               tr("Untitled"), &accepted)
                             .trimmed();
    if (!accepted || name.isEmpty())
        return;
    // The name goes to the core as UTF-8, and onPlaylistInfoReceived decodes the stored name as
    // UTF-8 again, so the two must stay in step.
    core2::core::instance().create_playlist(
        name.toUtf8().toStdString(), create_tag, reach_.wrap([](PlaylistsBottomWidget& widget, int result, int tag) {
            // A result of 1 or more is the new playlist's id, which onPlaylistCreated uses to read
            // the record; 0 and below count as failure.
            if (result < 1)
                emit widget.errorReceived();
            else if (tag == create_tag)
                emit widget.playlistCreated(result);
        }));
}

void PlaylistsBottomWidget::onErrorReceived()
{
    QMessageBox::warning(this, QStringLiteral("Playlist create failed"),
                         QStringLiteral("Playlist with this name already exists."), QMessageBox::Ok,
                         QMessageBox::NoButton);
}

void PlaylistsBottomWidget::onPlaylistCreated(int id)
{
    // A sequential read with its own result holder: no list page's read can drop it, and the
    // record comes back with the signal rather than through a list shared with the worker.
    core2::core::instance().get_playlist_by_id(
        static_cast<std::int64_t>(id),
        reach_.wrap([](PlaylistsBottomWidget& widget, int status, PlaylistRecords records) {
            if (status >= 0)
                emit widget.playlistInfoReceived(std::move(records));
        }));
}

void PlaylistsBottomWidget::onPlaylistInfoReceived(PlaylistRecords records)
{
    results_ = std::move(records);
    // A read can succeed and still bring no record; then no breadcrumb is added and no change is
    // announced.
    if (results_.empty())
        return;
    const core2::playlist_metadata& first = results_.front();
    auto* element = new BCPlaylistSongsElement(static_cast<int>(first.id), QString::fromUtf8(first.name.c_str()), this);
    QCppCore::instance().onAppendBreadCrumbElement(BreadCrumb::LibraryRow, element);
    // The reference first points into results_, so the list may be emptied only after the element
    // has been built from it.
    results_.clear();
    emit playlistChanged();
}

// ---- PlaylistSongsBottomWidget ----

PlaylistSongsBottomWidget::PlaylistSongsBottomWidget(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("PlaylistSongsBottomWidget"));
    struct entry
    {
        const char* caption;
        const char* normal;
        const char* pressed;
        void (QCppCore::*slot)();
    };
    // The position of a row decides both the button's place on the bar and its index in buttons(),
    // so moving a row changes both. The slot is a member pointer, which lets the loop below
    // connect every button in the same way.
    static const entry entries[] = {
        {"Copy Playlist", ":/BM_playlist_copy.png", ":/BM_playlist_copy_down.png", &QCppCore::onPlaylistCopy},
        {"Delete Playlist", ":/BM_playlist_delete_playlist.png", ":/BM_playlist_delete_playlist_down.png",
         &QCppCore::onPlaylistDelete},
        {"Rename Playlist", ":/BM_playlist_rename.png", ":/BM_playlist_rename_down.png",
         &QCppCore::onPlaylistRename},
        {"Delete Songs", ":/BM_playlist_delete_song.png", ":/BM_playlist_delete_song_down.png",
         &QCppCore::onPlaylistDeleteSongs},
        {"Add Songs", ":/BM_playlist_add_songs.png", ":/BM_playlist_add_songs_down.png",
         &QCppCore::onPlaylistAddSongs},
    };
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    for (const entry& e : entries) {
        auto* button = new BVButton(QPixmap(QString::fromLatin1(e.normal)), QPixmap(QString::fromLatin1(e.pressed)),
                                    QString::fromLatin1(e.caption), this);
        layout->addWidget(button, 0, Qt::AlignRight);
        connect(button, &Button::clicked, &QCppCore::instance(), e.slot);
        buttons_.push_back(button);
    }
}

// ---- BottomView ----

BottomView::BottomView(QWidget* parent)
    : QFrame(parent),
      prev_(new BVButton(QPixmap(QStringLiteral(":/CTRL_prev.png")), QPixmap(QStringLiteral(":/CTRL_prev_down.png")),
                         this)),
      play_(new BVButton(QPixmap(QStringLiteral(":/CTRL_play.png")), QPixmap(QStringLiteral(":/CTRL_play_down.png")),
                         this)),
      pause_(new BVButton(QPixmap(QStringLiteral(":/CTRL_pause.png")),
                          QPixmap(QStringLiteral(":/CTRL_pause_down.png")), this)),
      next_(new BVButton(QPixmap(QStringLiteral(":/CTRL_next.png")), QPixmap(QStringLiteral(":/CTRL_next_down.png")),
                         this)),
      playlists_(new PlaylistsBottomWidget(this)), playlist_(new PlaylistSongsBottomWidget(this))
{
    setObjectName(QStringLiteral("BottomView"));
    // The bar starts in the stopped state, with play shown and pause hidden, and with neither
    // playlist set visible until one of the setVisible slots asks for it.
    pause_->hide();
    playlists_->hide();
    playlist_->hide();

    auto* holder = new QWidget(this);
    holder->setStyleSheet(QStringLiteral("background: transparent"));
    auto* transport = new QHBoxLayout(holder);
    transport->setContentsMargins(0, 0, 0, 0);
    transport->setSpacing(10);
    for (BVButton* button : {prev_, play_, pause_, next_})
        transport->addWidget(button, 0, Qt::AlignLeft);
    // The stretch takes up the spare width, so the buttons stay together at the left; when play
    // and pause change places, the next button keeps its position if both pictures are equally
    // wide.
    transport->addStretch();

    auto* grip = new QSizeGrip(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(holder);
    layout->addWidget(playlists_);
    layout->addWidget(playlist_);
    layout->addWidget(grip, 0, Qt::AlignRight | Qt::AlignBottom);

    connect(prev_, &Button::clicked, this, &BottomView::onPrev);
    connect(play_, &Button::clicked, this, &BottomView::onPlay);
    connect(pause_, &Button::clicked, this, &BottomView::onPause);
    connect(next_, &Button::clicked, this, &BottomView::onNext);

    // The player calls these on the thread that played or paused; they only hand the news on.
    paused_ = player().connect_paused(reach_.wrap([](BottomView& bar) { emit bar.pauseEvent(); }));
    playing_ = player().connect_playing(reach_.wrap([](BottomView& bar) { emit bar.playEvent(); }));

    // Queued on purpose, even within one thread: a play started by onPlay can report back before
    // play() returns, while the reach's lock is held. The button change then waits until the event
    // loop runs again.
    connect(this, &BottomView::pauseEvent, this, &BottomView::onPauseEvent, Qt::QueuedConnection);
    connect(this, &BottomView::playEvent, this, &BottomView::onPlayEvent, Qt::QueuedConnection);
    connect(playlists_, &PlaylistsBottomWidget::playlistChanged, this, &BottomView::onPlaylistAdded,
            Qt::QueuedConnection);
}

BottomView::~BottomView()
{
    // The scoped connections disconnect only when the members are destroyed, after this body.
    // Until then the player can still call, and must find no target.
    reach_.clear();
}

void BottomView::showPlaying(bool playing)
{
    // In both branches the old button is hidden before the new one is shown, so the two never
    // stand side by side.
    if (playing) {
        play_->hide();
        pause_->show();
    } else {
        pause_->hide();
        play_->show();
    }
}

void BottomView::onPrev()
{
    player().back();
}

void BottomView::onPlay()
{
    // With no source there is nothing to play, and the click leaves the buttons as they are.
    if (!player().has_source())
        return;
    player().play();
    // A song that does not open leaves the player stopped: the play button stays.
    showPlaying(player().is_playing());
}

void BottomView::onPause()
{
    player().pause();
    showPlaying(false);
}

void BottomView::onNext()
{
    player().skip();
}

// Asks the player for its state instead of assuming that a new track plays: if the player is not
// playing after the change, the play button is shown.
void BottomView::onTrackChanged()
{
    showPlaying(player().is_playing());
}

void BottomView::onPauseEvent()
{
    showPlaying(false);
}

void BottomView::onPlayEvent()
{
    showPlaying(true);
}

// Hiding this set leaves the other alone. So after the playlists set and then the songs set have
// been shown, a late call with false here does not disturb the songs set.
void BottomView::setVisiblePlaylistsMenu(bool visible)
{
    if (visible)
        playlist_->hide();
    playlists_->setVisible(visible);
}

void BottomView::setVisiblePlaylistSongsMenu(bool visible)
{
    if (visible)
        playlists_->hide();
    playlist_->setVisible(visible);
}

void BottomView::onPlaylistAdded()
{
    emit playlistChanged();
}
