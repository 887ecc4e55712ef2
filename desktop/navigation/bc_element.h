// One element of a breadcrumb trail: a frame to which each kind adds its icon and caption,
// followed by an arrow (the separator) whose look follows the mouse. Every element but the
// last of its trail shows the arrow and reacts to clicks.
#pragma once

#include <QFrame>

class BCWidget;
class PictureWidget;
class QHBoxLayout;

class BCElement : public QFrame
{
    Q_OBJECT

public:
    explicit BCElement(QWidget* parent = nullptr);

    // A new element of the same kind with the same data and no parent.
    virtual BCElement* clone() const = 0;
    // True only for the "Now Playing" element.
    virtual bool isNowPlaying() const { return false; }

    // For the element kinds: adds a child (transparent, left-aligned) to the row.
    void addContent(QWidget* widget);
    // Chooses the separator picture and the element's own sheet from its state.
    void updateSeparator();
    void showSeparator();
    void hideSeparator();
    void setLast(bool last);
    bool isLast() const { return last; }

    // The arrow after the element (for the trail and its tests).
    PictureWidget* separatorWidget() const { return separator; }

    // How the element answers what happens to its neighbour after it ("next") or before
    // it ("previous").
    void onNextEntered();
    void onNextPressed();
    void onNextLeft();
    void onNextReleased();
    void onPreviousEntered();
    void onPreviousPressed();
    void onPreviousLeft();
    void onPreviousReleased();

signals:
    void clicked(BCElement* element);

public slots:
    // Goes to the element's page.
    virtual void action() = 0;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The trail that holds the element, if any.
    BCWidget* row() const;
    void setSeparatorPicture(const char* path);

    QHBoxLayout* layout;
    PictureWidget* separator;
    bool pressed = false;
    bool hovered = false;
    bool last = true;
};
