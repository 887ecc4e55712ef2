/*
 * Shows the record of one recognised song, or a "Not recognized" label when the id is negative.
 * showSong stores the wanted id and refresh asks the core for the record; the answer comes back
 * through a queued signal and is used only if that song is still wanted. A discarded read is
 * repeated after a short pause, and news of artwork also leads to a new read. shown_id_ is the
 * song wanted and filled_id_ the one whose data the info view holds.
 */
#include "desktop/pages/details_view.h"

#include "core/library/core.h"
#include "core/service/sink.h"
#include "desktop/look/styles.h"
#include "desktop/pages/song_info_view.h"

#include <QLabel>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {
// The pause before a discarded read is asked again.
constexpr int read_retry_ms = 100;
} // namespace

DetailsView::DetailsView(QWidget* parent) : QFrame(parent), retry_(new QTimer(this))
{
    qRegisterMetaType<RecognizedSongs>();
    setObjectName(QStringLiteral("DetailsView"));
    setStyleSheet(look::details_view_sheet);
    info_ = new SongInfoView(this);
    info_->setMinimumWidth(100);
    info_->setClickable(false);
    label_ = new QLabel(QStringLiteral("Not recognized"), this);
    label_->setStyleSheet(look::not_recognized_label_sheet);
    label_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The info view's fixed size follows the page's size, never the other way round: the
    // page (and the window around it) must stay free to shrink again.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->addWidget(info_, 0, Qt::AlignCenter);
    layout->addWidget(label_, 0, Qt::AlignCenter);

    retry_->setSingleShot(true);
    retry_->setInterval(read_retry_ms);
    connect(retry_, &QTimer::timeout, this, &DetailsView::refresh);
    connect(this, &DetailsView::dataReceived, this, &DetailsView::onDataReceived, Qt::QueuedConnection);
    connect(this, &DetailsView::recognizedArtworkDownloaded, this, &DetailsView::onArtworkDownloaded,
            Qt::QueuedConnection);
    artworks_ = core2::core::sink::instance().connect_identify_artworks(
        reach_.wrap([](DetailsView& view, int status, int tag, const core2::artwork_result_list& list) {
            view.onIdentifyArtworks(status, tag, list);
        }));
}

DetailsView::~DetailsView()
{
    // Disconnecting stops further artwork calls; clearing the reach also covers one already
    // running and the answers of reads still under way.
    artworks_.disconnect();
    reach_.clear();
}

void DetailsView::showSong(int id)
{
    shown_id_ = id;
    refresh();
}

void DetailsView::refresh()
{
    // A retry still waiting is dropped, since the read below takes its place.
    retry_->stop();
    if (shown_id_ < 0) {
        info_->hide();
        label_->show();
        return;
    }
    label_->hide();
    // Another song's record stays hidden until the shown one's comes.
    info_->setVisible(filled_id_ == shown_id_);
    const int asked = shown_id_;
    // Each read fills a vector of its own, and the callback shares its ownership, so the vector
    // outlives this method and even the page. A later read cannot overwrite an earlier one's
    // result.
    auto results = std::make_shared<std::vector<core2::recognized_song_metadata>>();
    core2::core::instance().get_recognized_song_by_id(
        static_cast<std::int64_t>(asked),
        reach_.wrap([results, asked](DetailsView& view, int status, std::vector<core2::recognized_song_metadata>&) {
            view.onRecognizedSongData(status, asked, results);
        }),
        *results);
}

void DetailsView::onRecognizedSongData(int status, int asked, const RecognizedSongs& results)
{
    emit dataReceived(status, asked, results);
}

void DetailsView::onIdentifyArtworks(int status, int tag, const core2::artwork_result_list&)
{
    emit recognizedArtworkDownloaded(status, tag);
}

void DetailsView::onDataReceived(int status, int asked, RecognizedSongs results)
{
    // An answer for a song shown before: the read for the current one was posted after it.
    if (asked != shown_id_ || shown_id_ < 0)
        return;
    if (status == 1) {
        // A newer read of the library discarded this one; the song is still to be shown.
        retry_->start();
        return;
    }
    if (status != 0) {
        std::printf("ERROR: details page: the record of recognised song %d could not be read (status %d)\n", asked,
                    status);
        return;
    }
    // Without a matching record the info view stays as refresh left it: visible only if it already
    // held this song.
    if (!results || results->empty() || results->front().id != static_cast<std::int64_t>(asked))
        return;
    const auto& song = results->front();
    auto text = [](const std::string& value) {
        return value.empty() ? QStringLiteral("<unknown>") : QString::fromStdString(value);
    };
    info_->setSongInfo(text(song.title), text(song.artist_name), text(song.album_name),
                       QString::fromStdString(song.artwork_file_name));
    // From now on a refresh for the same song, as after an artwork download, keeps the present
    // data in view while the record is read again.
    filled_id_ = asked;
    info_->show();
}

void DetailsView::onArtworkDownloaded(int, int)
{
    refresh();
}

void DetailsView::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    const int width = event->size().width();
    const int height = event->size().height();
    const int smaller = std::min(width, height);
    // The factors make about 0.675 of the smaller edge, cut to a whole number: a page of 800 by
    // 600 gives 405, so the view becomes 405 wide and 600 high. At a smaller edge of 148 the
    // result is 99, and the fixed 100 by 100 applies.
    const int side = static_cast<int>(static_cast<float>(smaller) * 0.614f * 1.1f);
    if (side < 100)
        info_->setFixedSize(100, 100);
    else
        info_->setFixedSize(side, height);
}
