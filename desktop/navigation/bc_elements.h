// The kinds of breadcrumb elements: each shows an icon and a caption, or a caption taken from
// its data, and goes to its page through the bridge when activated.
#pragma once

#include "desktop/navigation/bc_element.h"

#include <QString>

class TextWidget;

class BCAlbumsElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCAlbumsElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCArtistsElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCArtistsElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCIdentifyElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCIdentifyElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCIdentifyHistoryElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCIdentifyHistoryElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCLibraryElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCLibraryElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCPlaylistsElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCPlaylistsElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCSearchElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCSearchElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCShuffleElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCShuffleElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCSimilarToElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCSimilarToElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

class BCSongsElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCSongsElement(QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

// The songs of one named record (an album, an artist or a playlist); the caption is its name.
class BCNamedSongsElement : public BCElement
{
    Q_OBJECT

public:
    int getId() const { return id; }
    const QString& getName() const { return name; }

protected:
    BCNamedSongsElement(int id, const QString& name, QWidget* parent);

    int id;
    QString name;
    TextWidget* caption;
};

// The songs of one album; the caption is the album's name.
class BCAlbumSongsElement : public BCNamedSongsElement
{
    Q_OBJECT

public:
    BCAlbumSongsElement(int id, const QString& name, QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

// The songs of one artist; the caption is the artist's name.
class BCArtistSongsElement : public BCNamedSongsElement
{
    Q_OBJECT

public:
    BCArtistSongsElement(int id, const QString& name, QWidget* parent = nullptr);
    BCElement* clone() const override;

public slots:
    void action() override;
};

// The songs of one playlist; the caption follows the playlist's name.
class BCPlaylistSongsElement : public BCNamedSongsElement
{
    Q_OBJECT

public:
    BCPlaylistSongsElement(int id, const QString& name, QWidget* parent = nullptr);
    BCElement* clone() const override;
    TextWidget* getCaption() const { return caption; }

public slots:
    // The playlist was renamed.
    void setName(QString name);
    void action() override;
};

// The details of one recognised song (-1: nothing was recognised).
class BCDetailsElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCDetailsElement(int id, QWidget* parent = nullptr);
    BCElement* clone() const override;
    int getId() const { return id; }

public slots:
    void action() override;

private:
    int id;
};

// The player page, at the end of the trail that led to it.
class BCNowPlayingElement : public BCElement
{
    Q_OBJECT

public:
    explicit BCNowPlayingElement(const QString& text, QWidget* parent = nullptr);
    BCElement* clone() const override;
    bool isNowPlaying() const override { return true; }
    const QString& getText() const { return text; }

public slots:
    void action() override;

private:
    QString text;
};
