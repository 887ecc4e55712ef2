/*
 * Keeps one trail per category and makes the page follow the trail. In BreadCrumbView, `current`
 * is the shown row and `owner` the row that last received a "Now Playing" element, 0 before that.
 * When such an element arrives, the trail before it is copied to row 2, and setVisibleType() later
 * rebuilds the owner's row from that copy. Appending to a row, showing one or removing from one
 * ends with action() on its last element. Inside a trail, BCWidget keeps its list and its layout
 * in the same order and leaves only the final element marked as last, without an arrow.
 */
#include "desktop/navigation/breadcrumb_view.h"

#include "desktop/navigation/bc_elements.h"

#include <QHBoxLayout>

#include <utility>

// ---- BCWidget ----

BCWidget::BCWidget(QWidget* parent) : QFrame(parent), layout(new QHBoxLayout)
{
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The stretch stays behind the elements and takes the spare width, which keeps them packed to
    // the left.
    layout->addStretch();
    setLayout(layout);
}

void BCWidget::appendElement(BCElement* element)
{
    if (element == nullptr)
        return;
    // The former last element becomes an inner one: it gets its arrow and starts to react to
    // clicks.
    if (!elements.isEmpty()) {
        elements.last()->showSeparator();
        elements.last()->setLast(false);
    }
    // The list size is also the layout index of the stretch. With two elements at 0 and 1 the
    // stretch is at 2, so the new element goes in at 2 and pushes it to 3. This must run before
    // the list grows.
    layout->insertWidget(static_cast<int>(elements.size()), element, 0, Qt::AlignLeft);
    elements.append(element);
    element->setLast(true);
    connect(element, &BCElement::clicked, this, &BCWidget::onClicked);
}

void BCWidget::deleteLast()
{
    // The list must not be empty, which every caller checks first. Marking the new last element is
    // left to the caller, so that a loop can delete several before doing it once.
    BCElement* element = elements.takeLast();
    layout->removeWidget(element);
    delete element;
}

void BCWidget::clear()
{
    while (!elements.isEmpty()) {
        BCElement* element = elements.takeFirst();
        layout->removeWidget(element);
        delete element;
    }
}

void BCWidget::removeLastElement()
{
    if (!elements.isEmpty()) {
        deleteLast();
        if (!elements.isEmpty()) {
            elements.last()->setLast(true);
            elements.last()->hideSeparator();
        }
    }
    if (parentWidget() != nullptr)
        parentWidget()->repaint();
}

void BCWidget::cutFrom(qsizetype index)
{
    // An index outside the list changes nothing, while 0 empties the trail. With four elements,
    // cutFrom(2) keeps those at 0 and 1.
    if (index < 0 || index >= elements.size())
        return;
    while (elements.size() > index)
        deleteLast();
    if (!elements.isEmpty()) {
        elements.last()->setLast(true);
        elements.last()->hideSeparator();
    }
}

BCElement* BCWidget::lastElement() const
{
    return elements.isEmpty() ? nullptr : elements.last();
}

// Adds behind what the row already holds, so a caller that wants a replacement clears the row
// first. No action() is called, so copying opens no page.
void BCWidget::copyFrom(const BCWidget& other)
{
    // A copy of the list: appending to a row never changes another row, but a row may be
    // asked to copy itself.
    const QList<BCElement*> source = other.elements;
    for (const BCElement* element : source)
        appendElement(element->clone());
}

void BCWidget::onClicked(BCElement* element)
{
    // Deletes from the end and stops at the clicked element, which must survive because it is the
    // one emitting the signal. A click on the first of three deletes the third, then the second.
    // An element that is not in this trail would empty it, hence the check below.
    while (!elements.isEmpty() && elements.last() != element)
        deleteLast();
    if (elements.isEmpty())
        return;
    element->hideSeparator();
    element->setLast(true);
}

BCElement* BCWidget::before(BCElement* element) const
{
    const qsizetype i = elements.indexOf(element);
    // Covers both the first element (0) and one that is not in the list (-1).
    return i > 0 ? elements.at(i - 1) : nullptr;
}

BCElement* BCWidget::after(BCElement* element) const
{
    const qsizetype i = elements.indexOf(element);
    // The test for i >= 0 is needed: for an unknown element i is -1, and i + 1 would pick the
    // first element of the trail.
    return i >= 0 && i + 1 < elements.size() ? elements.at(i + 1) : nullptr;
}

// An arrow belongs to the element on its left but borders two elements, so both neighbours are
// told. To the previous element this one is its "next", and the other way round.
void BCWidget::onElementEntered(BCElement* element)
{
    if (BCElement* previous = before(element))
        previous->onNextEntered();
    if (BCElement* next = after(element))
        next->onPreviousEntered();
}

void BCWidget::onElementLeft(BCElement* element)
{
    if (BCElement* previous = before(element))
        previous->onNextLeft();
    if (BCElement* next = after(element))
        next->onPreviousLeft();
}

void BCWidget::onElementPressed(BCElement* element)
{
    if (BCElement* previous = before(element))
        previous->onNextPressed();
    if (BCElement* next = after(element))
        next->onPreviousPressed();
}

void BCWidget::onElementReleased(BCElement* element)
{
    if (BCElement* previous = before(element))
        previous->onNextReleased();
    if (BCElement* next = after(element))
        next->onPreviousReleased();
}

// ---- BreadCrumbView ----

BreadCrumbView::BreadCrumbView(QWidget* parent) : QFrame(parent), layout(new QHBoxLayout)
{
    for (int type = 0; type <= 7; ++type) {
        auto* trail = new BCWidget(this);
        // Only row 0 starts visible, in line with the initial value of `current`.
        if (type != 0)
            trail->hide();
        rows.insert(static_cast<BreadCrumb::BCType>(type), trail);
    }
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The holding row (2) is never placed.
    for (int type : {0, 1, 3, 4, 5, 6, 7})
        layout->addWidget(row(type), 0);
    setLayout(layout);
}

bool BreadCrumbView::isTypeEmpty(BreadCrumb::BCType type) const
{
    const BCWidget* trail = row(type);
    return trail == nullptr || trail->isEmpty();
}

BCElement* BreadCrumbView::lastElement() const
{
    const BCWidget* trail = row(current);
    return trail == nullptr ? nullptr : trail->lastElement();
}

void BreadCrumbView::clearType(BreadCrumb::BCType type)
{
    if (BCWidget* trail = row(type))
        trail->clear();
}

void BreadCrumbView::appendElement(BreadCrumb::BCType type, BCElement* element)
{
    if (element == nullptr)
        return;
    // The holding row takes no elements, and a type without a row shows nothing: the
    // element is not kept.
    if (type == BreadCrumb::NowPlayingRow || row(type) == nullptr) {
        element->deleteLater();
        return;
    }
    // Asking for row 0 still switches to it, though the element is then released further down.
    if (type != current) {
        row(current)->hide();
        current = type;
        row(current)->show();
    }
    if (element->isNowPlaying()) {
        // The old "Now Playing" goes before the trail is saved, and the new one is appended after,
        // so row 2 gets the trail without it. With owner 4 and a new one for row 3 holding
        // [Search], row 4 loses its "Now Playing", row 2 becomes [Search] and row 3 ends as
        // [Search, Now Playing].
        if (owner != 0) {
            BCWidget* former = row(owner);
            if (former->lastElement() != nullptr && former->lastElement()->isNowPlaying())
                former->removeLastElement();
        }
        owner = current;
        row(BreadCrumb::NowPlayingRow)->clear();
        row(BreadCrumb::NowPlayingRow)->copyFrom(*row(current));
    }
    if (current == 0) {
        element->deleteLater();
        return;
    }
    BCWidget* trail = row(current);
    trail->appendElement(element);
    trail->lastElement()->action();
}

void BreadCrumbView::restoreOwnerRow()
{
    // Copies rather than moves, so the saved trail can be used again. Anything opened in the
    // owner's row since the save is dropped.
    BCWidget* trail = row(owner);
    trail->clear();
    trail->copyFrom(*row(BreadCrumb::NowPlayingRow));
}

void BreadCrumbView::setVisibleType(BreadCrumb::BCType type)
{
    if (type == current || row(type) == nullptr)
        return;
    // Row 2 stands for "the player": `current` becomes the owner, not 2. The element is appended
    // through BCWidget, which neither saves the trail again nor opens the page a second time.
    if (type == BreadCrumb::NowPlayingRow) {
        restoreOwnerRow();
        row(owner)->appendElement(new BCNowPlayingElement(QStringLiteral("Now Playing")));
        row(current)->hide();
        current = owner;
    } else {
        // Opening the owner's category itself gives the saved trail without "Now Playing". With
        // [Library, Songs] saved for row 4, type 4 shows just that and type 2 shows it with "Now
        // Playing" added.
        if (type == owner)
            restoreOwnerRow();
        row(current)->hide();
        current = type;
    }
    BCWidget* trail = row(current);
    trail->show();
    // An empty row has no page to go to.
    if (BCElement* last = trail->lastElement())
        last->action();
}

void BreadCrumbView::removeLastElement(BreadCrumb::BCType type)
{
    BCWidget* trail = row(type);
    if (current == 0 || trail == nullptr)
        return;
    // The id has to be read before the removal, which deletes the element. Any other kind of
    // element leaves it at -1, and no other trail is cut.
    const auto* playlist = qobject_cast<const BCPlaylistSongsElement*>(trail->lastElement());
    const int playlistId = playlist != nullptr ? playlist->getId() : -1;
    trail->removeLastElement();
    // A deleted playlist must not come back from another trail, nor from the saved one when
    // the player's trail is rebuilt.
    if (playlistId >= 0)
        cutPlaylist(playlistId, trail);
    if (BCElement* last = trail->lastElement())
        last->action();
}

void BreadCrumbView::removePlaylist(int playlistId)
{
    BCWidget* shown = row(current);
    const auto* last = shown == nullptr ? nullptr : qobject_cast<const BCPlaylistSongsElement*>(shown->lastElement());
    // Unless the shown trail ends in this playlist, its page stays and only the other rows are
    // cut. Otherwise removeLastElement() does both the cut and the change of page.
    if (current == 0 || last == nullptr || last->getId() != playlistId) {
        cutPlaylist(playlistId, shown);
        return;
    }
    removeLastElement(static_cast<BreadCrumb::BCType>(current));
}

void BreadCrumbView::renamePlaylist(int playlistId, const QString& name)
{
    // Goes through every element, as a playlist may occur in several trails. std::as_const keeps
    // the loop from detaching the map.
    for (BCWidget* trail : std::as_const(rows))
        for (BCElement* element : trail->elementList())
            if (auto* playlist = qobject_cast<BCPlaylistSongsElement*>(element); playlist && playlist->getId() == playlistId)
                playlist->setName(name);
}

void BreadCrumbView::cutPlaylist(int playlistId, const BCWidget* kept)
{
    for (BCWidget* trail : std::as_const(rows)) {
        if (trail == kept)
            continue;
        const QList<BCElement*>& elements = trail->elementList();
        for (qsizetype i = 0; i < elements.size(); ++i) {
            const auto* element = qobject_cast<const BCPlaylistSongsElement*>(elements.at(i));
            if (element != nullptr && element->getId() == playlistId) {
                // Cutting at the first match also removes any later one. The loop must stop here,
                // because `elements` refers to the list that was just shortened.
                trail->cutFrom(i);
                break;
            }
        }
    }
}
