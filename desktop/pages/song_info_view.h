// The song information panel: the cover and the title, artist and album lines of a song. The
// player page and the details page show it.
#pragma once

#include <QFrame>
#include <QFutureWatcher>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <atomic>
#include <memory>

class QEnterEvent;
class QThreadPool;

// A cover as decoded: the picture, scaled, and the size of the file's own picture.
struct DecodedCover
{
    QImage image;
    QSize source;
};

// The cover: a square picture as large as the smaller side of the widget. A cover file is
// decoded on a worker thread, already scaled to the size shown, and the picture is kept at
// that size: a repaint draws it without scaling.
class ArtworkWidget : public QFrame
{
public:
    explicit ArtworkWidget(QWidget* parent = nullptr);
    ~ArtworkWidget() override;
    // Shows a picture already loaded; a cover file still being decoded is forgotten. Only
    // stores; the caller updates.
    void setPixmap(const QPixmap& pixmap);
    // Shows the cover in the file: `fallback` until it is decoded, and for good when the file
    // gives no picture (or the path is empty). The same file again keeps what is shown.
    void setCover(const QString& path, const QPixmap& fallback);
    // The picture shown: a decoded cover is at most as large as the side it was decoded for.
    const QPixmap& pixmap() const { return pixmap_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    virtual void setSizeHint(int width, int height);

    // The worker thread that decodes covers.
    static QThreadPool& decoders();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The side in device pixels a cover is decoded for.
    int pixelSide() const;
    void decode();

    QPixmap pixmap_;
    // pixmap_ at the size it is painted, made once per picture and size.
    QPixmap shown_;
    QString path_;
    QPixmap fallback_;
    // The side the last decode was asked for, and the size of the file's picture (invalid
    // until known).
    int decoded_side_ = 0;
    QSize source_size_;
    // The decode under way: deleting its watcher drops its result. The counter lets a decode
    // that a newer one has overtaken skip its work.
    QPointer<QFutureWatcher<DecodedCover>> pending_;
    std::shared_ptr<std::atomic<quint64>> latest_;
    int hint_width_ = 100;
    int hint_height_ = 100;
};

// One line of the panel: an icon and an elided text, with a hover background while the mouse
// is over it, if it is clickable.
class SongInfoButton : public QPushButton
{
    Q_OBJECT
public:
    SongInfoButton(const QIcon& icon, bool clickable, QWidget* parent = nullptr);
    SongInfoButton(const QString& text, const QString& hoverText, const QIcon& icon, bool clickable,
                   QWidget* parent = nullptr);
    // The line's text (also kept as the button's own text).
    void setText(const QString& text);
    QString text() const { return text_; }
    void setHoverText(const QString& hoverText);
    void setClickable(bool clickable) { clickable_ = clickable; }
    bool isClickable() const { return clickable_; }
    bool isHovered() const { return hovered_; }
    QSize sizeHint() const override;
    virtual void setSizeHint(int width, int height);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QString hover_text_;
    QIcon icon_;
    bool hovered_ = false;
    bool pressed_ = false;
    bool clickable_ = false;
    QPixmap hover_;
    QPixmap hover_start_;
    QPixmap hover_end_;
    int hint_width_ = 200;
    int hint_height_ = 27;
};

class SongInfoView : public QFrame
{
    Q_OBJECT
public:
    explicit SongInfoView(QWidget* parent = nullptr);
    // Title, artist, album and the cover's file; empty texts read "<unknown>", a cover that
    // does not load shows the default picture, as does a cover until it is decoded.
    void setSongInfo(const QString& title, const QString& artist, const QString& album, const QString& artworkPath);
    // Whether the artist and album lines are clickable.
    void setClickable(bool clickable);
    QSize sizeHint() const override;
    virtual void setSizeHint(int width, int height);

    ArtworkWidget* artwork() const { return artwork_; }
    SongInfoButton* songButton() const { return song_; }
    SongInfoButton* artistButton() const { return artist_; }
    SongInfoButton* albumButton() const { return album_; }

public slots:
    void onAlbumClicked();
    void onArtistClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    ArtworkWidget* artwork_;
    SongInfoButton* song_;
    SongInfoButton* artist_;
    SongInfoButton* album_;
    int hint_width_ = 0;
    int hint_height_ = 0;
};
