/*
 * Gives each kind of breadcrumb element its content, its page and its way of being copied. A
 * constructor fills the row through addContent(), action() makes the matching call on the QCppCore
 * singleton, and clone() builds a parentless element from the same constructor arguments. The
 * trails rely on both: BCWidget::copyFrom() saves and rebuilds a trail from clones, and
 * BreadCrumbView calls action() on a trail's last element to bring up its page. Whatever a kind
 * needs to reach its page must therefore be held in its fields and passed on by clone().
 */
#include "desktop/navigation/bc_elements.h"

#include "desktop/bridge/qcppcore.h"
#include "desktop/look/picture_widget.h"
#include "desktop/look/text_widget.h"

#include <QPixmap>

namespace {

// The icon, then the caption.
void addIconAndCaption(BCElement* element, const char* icon, const QString& caption)
{
    // QPixmap gives a null pixmap, not an error, for a path that matches no resource, so a
    // misspelt icon name is not caught here.
    element->addContent(new PictureWidget(QPixmap(QString::fromLatin1(icon)), element));
    element->addContent(new TextWidget(caption, element));
}

// A caption made from a name (of an album, artist or playlist): a long one is cut with an
// ellipsis when the trail runs out of room, instead of pushing the trail past the bar.
TextWidget* nameCaption(const QString& name, QWidget* parent)
{
    auto* caption = new TextWidget(name, parent);
    // In a Qt layout an explicit minimum above zero takes the place of the widget's minimum size
    // hint, so the layout may squeeze the caption below the width of its text. A value of 0 would
    // count as unset and leave the hint in force.
    caption->setMinimumWidth(1);
    return caption;
}

} // namespace

// The kinds from here to BCSongsElement hold no data: icon and caption are fixed, so clone() has
// nothing to pass on and action() needs no argument.
BCAlbumsElement::BCAlbumsElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_albums.png", QStringLiteral("Albums"));
}

BCElement* BCAlbumsElement::clone() const
{
    // The clone belongs to the caller until a row's appendElement() takes it over.
    return new BCAlbumsElement;
}

void BCAlbumsElement::action()
{
    QCppCore::instance().onShowAlbums();
}

BCArtistsElement::BCArtistsElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_artists.png", QStringLiteral("Artists"));
}

BCElement* BCArtistsElement::clone() const
{
    return new BCArtistsElement;
}

void BCArtistsElement::action()
{
    QCppCore::instance().onShowArtists();
}

BCIdentifyElement::BCIdentifyElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_identify.png", QStringLiteral("Identify"));
}

BCElement* BCIdentifyElement::clone() const
{
    return new BCIdentifyElement;
}

void BCIdentifyElement::action()
{
    QCppCore::instance().onShowIdentify();
}

BCIdentifyHistoryElement::BCIdentifyHistoryElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_identify_history.png", QStringLiteral("History"));
}

BCElement* BCIdentifyHistoryElement::clone() const
{
    return new BCIdentifyHistoryElement;
}

void BCIdentifyHistoryElement::action()
{
    QCppCore::instance().onShowIdentifyHistory();
}

BCLibraryElement::BCLibraryElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_library.png", QStringLiteral("Library"));
}

BCElement* BCLibraryElement::clone() const
{
    return new BCLibraryElement;
}

void BCLibraryElement::action()
{
    QCppCore::instance().onShowLibrary();
}

BCPlaylistsElement::BCPlaylistsElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_playlists.png", QStringLiteral("Playlists"));
}

BCElement* BCPlaylistsElement::clone() const
{
    return new BCPlaylistsElement;
}

void BCPlaylistsElement::action()
{
    QCppCore::instance().onShowPlaylists();
}

BCSearchElement::BCSearchElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_search.png", QStringLiteral("Search"));
}

BCElement* BCSearchElement::clone() const
{
    return new BCSearchElement;
}

void BCSearchElement::action()
{
    QCppCore::instance().onShowSearch();
}

BCShuffleElement::BCShuffleElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_shuffle.png", QStringLiteral("Shuffle"));
}

BCElement* BCShuffleElement::clone() const
{
    return new BCShuffleElement;
}

void BCShuffleElement::action()
{
    QCppCore::instance().onShowShuffle();
}

BCSimilarToElement::BCSimilarToElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_similar_to.png", QStringLiteral("Similar To..."));
}

BCElement* BCSimilarToElement::clone() const
{
    return new BCSimilarToElement;
}

void BCSimilarToElement::action()
{
    QCppCore::instance().onShowSimilarTo();
}

BCSongsElement::BCSongsElement(QWidget* parent) : BCElement(parent)
{
    addIconAndCaption(this, ":/BC_songs.png", QStringLiteral("Songs"));
}

BCElement* BCSongsElement::clone() const
{
    return new BCSongsElement;
}

void BCSongsElement::action()
{
    QCppCore::instance().onShowSongs();
}

// The caption is created as a child of this element and kept in a field, so that a kind whose name
// can change is able to reach it later. Within the initialisers and the body, `name` is the
// parameter, which hides the field.
BCNamedSongsElement::BCNamedSongsElement(int id, const QString& name, QWidget* parent)
    : BCElement(parent), id(id), name(name), caption(nameCaption(name, this))
{
    addContent(caption);
}

BCAlbumSongsElement::BCAlbumSongsElement(int id, const QString& name, QWidget* parent)
    : BCNamedSongsElement(id, name, parent)
{
}

BCElement* BCAlbumSongsElement::clone() const
{
    return new BCAlbumSongsElement(id, name);
}

void BCAlbumSongsElement::action()
{
    QCppCore::instance().onShowAlbumSongs(id, name);
}

BCArtistSongsElement::BCArtistSongsElement(int id, const QString& name, QWidget* parent)
    : BCNamedSongsElement(id, name, parent)
{
}

BCElement* BCArtistSongsElement::clone() const
{
    return new BCArtistSongsElement(id, name);
}

void BCArtistSongsElement::action()
{
    QCppCore::instance().onShowArtistSongs(id, name);
}

BCPlaylistSongsElement::BCPlaylistSongsElement(int id, const QString& name, QWidget* parent)
    : BCNamedSongsElement(id, name, parent)
{
}

BCElement* BCPlaylistSongsElement::clone() const
{
    // Uses the present name, so a copy made after setName() carries the new one.
    return new BCPlaylistSongsElement(id, name);
}

void BCPlaylistSongsElement::setName(QString newName)
{
    // The field and the caption must change together: action() and clone() read the field, while
    // the user sees the caption. If "Mix" became "Party" in the caption alone, the next copy of
    // the trail would show "Mix" again.
    name = newName;
    caption->setText(name);
}

void BCPlaylistSongsElement::action()
{
    QCppCore::instance().onShowPlaylistSongs(id, name);
}

BCDetailsElement::BCDetailsElement(int id, QWidget* parent) : BCElement(parent), id(id)
{
    // Made without nameCaption(), as the text is fixed and short; it does not get the minimum
    // width of 1.
    addContent(new TextWidget(QStringLiteral("Details"), this));
}

BCElement* BCDetailsElement::clone() const
{
    return new BCDetailsElement(id);
}

void BCDetailsElement::action()
{
    // The id is passed on as it is, so the -1 of an unrecognised song reaches the bridge too.
    QCppCore::instance().onShowDetails(id);
}

BCNowPlayingElement::BCNowPlayingElement(const QString& text, QWidget* parent) : BCElement(parent), text(text)
{
    addContent(new TextWidget(text, this));
}

BCElement* BCNowPlayingElement::clone() const
{
    return new BCNowPlayingElement(text);
}

void BCNowPlayingElement::action()
{
    // The player page takes no data; the text serves only the caption, getText() and clone().
    QCppCore::instance().onShowPlayer();
}
