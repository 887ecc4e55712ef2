#include "desktop/pages/song_info_view.h"

#include "desktop/look/styles.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const char* const default_cover = ":/NP_CD.png";
const QString unknown = QStringLiteral("<unknown>");

QString or_unknown(const QString& text)
{
    return text.isEmpty() ? unknown : text;
}

} // namespace

// ---- ArtworkWidget ----

ArtworkWidget::ArtworkWidget(QWidget* parent) : QFrame(parent) {}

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

void ArtworkWidget::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    if (pixmap_.isNull())
        return;
    const int side = std::min(width(), height());
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    // Centred at its own size: stretched over a widget that is not square, a cover would lose
    // its proportions.
    const QPixmap scaled = pixmap_.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QRect target(QPoint(0, 0), scaled.size());
    target.moveCenter(rect().center());
    painter.drawPixmap(target, scaled);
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
    const QString elided = QFontMetrics(font).elidedText(shown, Qt::ElideRight, text_area.width());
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
    QPixmap cover(artworkPath);
    if (cover.isNull())
        cover = QPixmap(QString::fromLatin1(default_cover));
    artwork_->setPixmap(cover);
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
