#include "desktop/pages/song_info_view.h"

#include "desktop/bridge/cover_reader.h"
#include "desktop/look/styles.h"
#include "desktop/look/text.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPromise>
#include <QSpacerItem>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const char* const default_cover = ":/NP_CD.png";
const QString unknown = QStringLiteral("<unknown>");

QString or_unknown(const QString& text)
{
    return text.isEmpty() ? unknown : text;
}

} // namespace

// ---- ArtworkWidget ----

ArtworkWidget::ArtworkWidget(QWidget* parent)
    : QFrame(parent), latest_(std::make_shared<std::atomic<quint64>>(0))
{
}

ArtworkWidget::~ArtworkWidget()
{
    // A decode under way for this widget gives up at its next read: the pool the program
    // waits for as it ends is not held by a cover no one will see.
    ++*latest_;
}

QThreadPool& ArtworkWidget::decoders()
{
    // One thread: covers are decoded one at a time, and one the user has moved past is
    // skipped, or given up at its next read. Made with the application, which waits for it as
    // it ends: by then the widgets are gone, and so is any decode of theirs.
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool(QCoreApplication::instance());
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

void ArtworkWidget::setPixmap(const QPixmap& pixmap)
{
    ++*latest_;
    delete pending_.data();
    path_.clear();
    fallback_ = QPixmap();
    decoded_side_ = 0;
    source_size_ = QSize();
    pixmap_ = pixmap;
    shown_ = QPixmap();
}

void ArtworkWidget::setCover(const QString& path, const QPixmap& fallback)
{
    if (!path.isEmpty() && path == path_)
        return;
    setPixmap(fallback);
    if (path.isEmpty())
        return;
    path_ = path;
    fallback_ = fallback;
    decode();
}

int ArtworkWidget::pixelSide() const
{
    // Hidden, the widget may not be at its size yet: the hint tells what it will be.
    const int side = isVisible() ? std::min(width(), height()) : std::min(hint_width_, hint_height_);
    return std::max(static_cast<int>(std::ceil(side * devicePixelRatioF())), 1);
}

void ArtworkWidget::decode()
{
    const int side = pixelSide();
    decoded_side_ = side;
    const quint64 request = ++*latest_;
    delete pending_.data();

    auto promise = std::make_shared<QPromise<DecodedCover>>();
    auto* watcher = new QFutureWatcher<DecodedCover>(this);
    pending_ = watcher;
    // The watcher belongs to this widget: should the widget go first, the result is dropped
    // with it, and the worker touches nothing of the widget's.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, request] {
        watcher->deleteLater();
        if (watcher != pending_ || request != *latest_ || watcher->future().resultCount() == 0)
            return;
        const DecodedCover cover = watcher->future().result();
        pending_ = nullptr;
        if (cover.image.isNull()) {
            std::printf("ERROR: the cover %s cannot be read\n", qPrintable(path_));
            std::fflush(stdout);
            return; // the fallback stays
        }
        source_size_ = cover.source;
        pixmap_ = QPixmap::fromImage(cover.image);
        shown_ = QPixmap();
        update();
    });
    watcher->setFuture(promise->future());
    decoders().start([promise, latest = latest_, request, path = path_, side] {
        promise->start();
        // Overtaken by a newer cover or size, or its widget gone, while it waited or as it is
        // read: not worth decoding further.
        const auto wanted = [&latest, request] { return *latest == request; };
        if (wanted()) {
            const cover_reader::Cover read = cover_reader::read(path, QSize(side, side), wanted);
            promise->addResult(DecodedCover{read.image, read.source});
        }
        promise->finish();
    });
}

QSize ArtworkWidget::sizeHint() const
{
    const int side = std::min(hint_width_, hint_height_);
    return {side, side};
}

QSize ArtworkWidget::minimumSizeHint() const
{
    return {100, 100};
}

void ArtworkWidget::setSizeHint(int width, int height)
{
    if (parentWidget() != nullptr)
        width = parentWidget()->width();
    hint_width_ = std::max(width, 100);
    hint_height_ = std::max(height, 100);
    updateGeometry();
}

void ArtworkWidget::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // Grown past the side the cover was decoded for, while the file has more to give: it is
    // decoded again at the new size. Meanwhile, and when shrinking, the picture is scaled.
    if (path_.isEmpty())
        return;
    const int side = pixelSide();
    const bool more_in_file =
        !source_size_.isValid() || source_size_.width() > decoded_side_ || source_size_.height() > decoded_side_;
    if (side > decoded_side_ && more_in_file)
        decode();
}

void ArtworkWidget::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    if (pixmap_.isNull())
        return;
    const qreal ratio = devicePixelRatioF();
    const int side = std::min(width(), height());
    const int pixels = static_cast<int>(std::ceil(side * ratio));
    // Centred at its own size: stretched over a widget that is not square, a cover would lose
    // its proportions. Scaled once for each size; the repaints draw the kept picture.
    const QSize wanted = pixmap_.size().scaled(pixels, pixels, Qt::KeepAspectRatio);
    if (shown_.isNull() || shown_.size() != wanted) {
        shown_ = pixmap_.size() == wanted
                     ? pixmap_
                     : pixmap_.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        shown_.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    QRect target(QPoint(0, 0), (QSizeF(shown_.size()) / ratio).toSize());
    target.moveCenter(rect().center());
    painter.drawPixmap(target.topLeft(), shown_);
}

// ---- SongInfoButton ----

SongInfoButton::SongInfoButton(const QIcon& icon, bool clickable, QWidget* parent)
    : SongInfoButton(QString(), QString(), icon, clickable, parent)
{
}

SongInfoButton::SongInfoButton(const QString& text, const QString& hoverText, const QIcon& icon, bool clickable,
                               QWidget* parent)
    : QPushButton(parent), text_(text), hover_text_(hoverText), icon_(icon), clickable_(clickable),
      hover_(QStringLiteral(":/song-info-button-hover.png")),
      hover_start_(QStringLiteral(":/song-info-button-hover-start.png")),
      hover_end_(QStringLiteral(":/song-info-button-hover-end.png"))
{
    QPushButton::setText(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
    setStyleSheet(look::song_info_button_sheet);
}

void SongInfoButton::setText(const QString& text)
{
    text_ = text;
    QPushButton::setText(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
    update();
}

void SongInfoButton::setHoverText(const QString& hoverText)
{
    hover_text_ = hoverText;
    update();
}

QSize SongInfoButton::sizeHint() const
{
    return {hint_width_, hint_height_};
}

void SongInfoButton::setSizeHint(int width, int height)
{
    if (parentWidget() != nullptr)
        width = parentWidget()->width();
    hint_width_ = width;
    hint_height_ = height;
    updateGeometry();
}

void SongInfoButton::mousePressEvent(QMouseEvent* event)
{
    // The plain widget's handling: the push button's own would emit its clicked(bool).
    QWidget::mousePressEvent(event);
    if (rect().contains(event->position().toPoint()))
        pressed_ = true;
}

void SongInfoButton::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    if (pressed_ && rect().contains(event->position().toPoint()))
        emit clicked();
    pressed_ = false;
}

void SongInfoButton::enterEvent(QEnterEvent* event)
{
    QPushButton::enterEvent(event);
    hovered_ = true;
    pressed_ = false;
    update();
}

void SongInfoButton::leaveEvent(QEvent* event)
{
    QPushButton::leaveEvent(event);
    hovered_ = false;
    pressed_ = false;
    update();
}

void SongInfoButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    QFont font = painter.font();
    font.setStyleStrategy(QFont::PreferAntialias);
    painter.setFont(font);

    const QRect area = rect();
    const int x1 = area.left(), y1 = area.top(), x2 = area.right(), y2 = area.bottom();
    const bool lit = hovered_ && clickable_;
    if (lit) {
        painter.drawPixmap(QRect(QPoint(x1, y1), QPoint(x1 + 4, y2)), hover_start_);
        painter.drawPixmap(QRect(QPoint(x1 + 5, y1), QPoint(x2 - 5, y2)), hover_);
        painter.drawPixmap(QRect(QPoint(x2 - 4, y1), QPoint(x2, y2)), hover_end_);
    }
    icon_.paint(&painter, QRect(9, y1, width(), height()), Qt::AlignLeft | Qt::AlignVCenter,
                lit ? QIcon::Normal : QIcon::Selected, QIcon::Off);
    if (lit)
        painter.setPen(QColor(255, 255, 255));
    else if (clickable_)
        painter.setPen(QColor(200, 200, 200));

    const QRect text_area(QPoint(x1 + 37, y1), QPoint(x2, y2));
    const QString shown = lit ? hover_text_ : text_;
    const QString elided = elidedText(shown, text_area.width(), font);
    painter.drawText(text_area, Qt::AlignTop | Qt::AlignVCenter, elided);
}

// ---- SongInfoView ----

SongInfoView::SongInfoView(QWidget* parent)
    : QFrame(parent), artwork_(new ArtworkWidget(this)),
      song_(new SongInfoButton(QIcon(QStringLiteral(":/NP_song.png")), false, this)),
      artist_(new SongInfoButton(QIcon(QStringLiteral(":/NP_artist.png")), false, this)),
      album_(new SongInfoButton(QIcon(QStringLiteral(":/NP_album.png")), false, this))
{
    artwork_->setPixmap(QPixmap(QString::fromLatin1(default_cover)));
    artwork_->setSizeHint(width(), width());
    song_->setStyleSheet(look::song_info_song_sheet);
    artist_->setStyleSheet(look::song_info_artist_album_sheet);
    album_->setStyleSheet(look::song_info_artist_album_sheet);
    for (SongInfoButton* button : {song_, artist_, album_})
        button->setSizeHint(width(), 27);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addItem(new QSpacerItem(0, 20, QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding));
    layout->addWidget(artwork_, 0, Qt::AlignCenter);
    layout->addItem(new QSpacerItem(0, 3, QSizePolicy::Fixed, QSizePolicy::Fixed));
    layout->addWidget(song_, 0, Qt::AlignLeft);
    layout->addWidget(artist_, 0, Qt::AlignLeft);
    layout->addWidget(album_, 0, Qt::AlignLeft);
    layout->addItem(new QSpacerItem(0, 20, QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding));

    connect(album_, &SongInfoButton::clicked, this, &SongInfoView::onAlbumClicked);
    connect(artist_, &SongInfoButton::clicked, this, &SongInfoView::onArtistClicked);
}

void SongInfoView::setSongInfo(const QString& title, const QString& artist, const QString& album,
                               const QString& artworkPath)
{
    song_->setText(or_unknown(title));
    artist_->setText(or_unknown(artist));
    album_->setText(or_unknown(album));
    artwork_->setCover(artworkPath, QPixmap(QString::fromLatin1(default_cover)));
    artwork_->update();
    update();
}

void SongInfoView::setClickable(bool clickable)
{
    artist_->setClickable(clickable);
    album_->setClickable(clickable);
}

QSize SongInfoView::sizeHint() const
{
    return {hint_width_, hint_height_};
}

void SongInfoView::setSizeHint(int width, int height)
{
    hint_width_ = width;
    hint_height_ = height;
    artwork_->setSizeHint(width, width);
    for (SongInfoButton* button : {song_, artist_, album_})
        button->setSizeHint(width, 27);
    updateGeometry();
}

void SongInfoView::onAlbumClicked() {}

void SongInfoView::onArtistClicked() {}

void SongInfoView::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    const int w = width();
    artwork_->setSizeHint(w, w);
    for (SongInfoButton* button : {song_, artist_, album_})
        button->setSizeHint(w, 27);
}
