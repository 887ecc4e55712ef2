// The breadcrumb bar: one trail of elements per category of the interface, of which one is
// shown. A trail that ended in "Now Playing" is kept in a hidden row, from which it is
// rebuilt whenever the player is shown again.
#pragma once

#include "desktop/navigation/bc_element.h"

#include <QFrame>
#include <QList>
#include <QMap>

class QHBoxLayout;

namespace BreadCrumb {

// 0: the initial row (appends and removals do nothing while it is current); 2: the holding
// row of the trail that led to "Now Playing", never shown; 3: search; 4: library; 5: shuffle;
// 6: identify; 1 and 7: plain rows. A fixed int, as the rows are looked up by any int.
enum BCType : int { InitialRow = 0, Row1 = 1, NowPlayingRow = 2, SearchRow = 3, LibraryRow = 4, ShuffleRow = 5, IdentifyRow = 6, Row7 = 7 };

} // namespace BreadCrumb

// One trail: its elements from left to right, then a stretch. It owns the elements.
class BCWidget : public QFrame
{
    Q_OBJECT

public:
    explicit BCWidget(QWidget* parent = nullptr);

    // Takes the element over as the new last one.
    void appendElement(BCElement* element);
    void clear();
    void removeLastElement();
    BCElement* lastElement() const;
    bool isEmpty() const { return elements.isEmpty(); }
    // Drops the element at `index` and every one after it.
    void cutFrom(qsizetype index);
    // Appends a copy of each element of the other trail, in order.
    void copyFrom(const BCWidget& other);
    const QList<BCElement*>& elementList() const { return elements; }

    // Tell the neighbours of the element what happened to it.
    void onElementEntered(BCElement* element);
    void onElementLeft(BCElement* element);
    void onElementPressed(BCElement* element);
    void onElementReleased(BCElement* element);

public slots:
    // Cuts the trail after the clicked element.
    virtual void onClicked(BCElement* element);

private:
    // Takes the last element out of the list and the layout and deletes it.
    void deleteLast();
    BCElement* before(BCElement* element) const;
    BCElement* after(BCElement* element) const;

    QHBoxLayout* layout;
    QList<BCElement*> elements;
};

class BreadCrumbView : public QFrame
{
    Q_OBJECT

public:
    explicit BreadCrumbView(QWidget* parent = nullptr);

    // True when the type has no row or its row has no element.
    bool isTypeEmpty(BreadCrumb::BCType type) const;
    // The last element of the shown row, or null.
    BCElement* lastElement() const;

    int currentType() const { return current; }
    int nowPlayingOwnerType() const { return owner; }
    // The row of a type, or null.
    BCWidget* row(int type) const { return rows.value(static_cast<BreadCrumb::BCType>(type), nullptr); }

public slots:
    void clearType(BreadCrumb::BCType type);
    // Shows the type's row, appends the element to it and goes to its page; takes the
    // element over (an element it does not add is released).
    void appendElement(BreadCrumb::BCType type, BCElement* element);
    // Shows another row and goes to its last element's page.
    void setVisibleType(BreadCrumb::BCType type);
    // Drops the last element of a row and goes to the new last one's page. The last element
    // goes when its page is gone: a playlist's songs go because the playlist was deleted, and
    // the playlist is then cut from every other trail too, the saved one included.
    void removeLastElement(BreadCrumb::BCType type);
    // The playlist was deleted: every trail that holds it is cut there, the saved one included,
    // and the shown trail, when the playlist is its last element (its page is the one shown),
    // goes to its new last element's page. A shown trail that goes on past the playlist keeps
    // it: its page shows something else, and the playlist's page, opened again from there,
    // leaves on finding the playlist gone.
    void removePlaylist(int playlistId);
    // The playlist was renamed: its elements in every trail, the saved one included, take the
    // name.
    void renamePlaylist(int playlistId, const QString& name);

private:
    // Refills the owner's row from the saved trail.
    void restoreOwnerRow();
    // Cuts every row but `kept` at the first element of the playlist's songs.
    void cutPlaylist(int playlistId, const BCWidget* kept);

    int current = 0;
    int owner = 0;
    QMap<BreadCrumb::BCType, BCWidget*> rows;
    QHBoxLayout* layout;
};
