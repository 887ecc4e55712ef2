// The search page: a search field above the list of hits. Every change of the text goes at
// once to the search model, which searches on a thread of its own and fills the list with
// songs, artists, albums and playlists when the hits come; a double-clicked hit is passed on
// to the main window. The text is searched again when the library's names or their index
// change; on any other change of the library, and whenever the page comes back on screen, the
// records of the hits shown are read again. The field has the keyboard whenever the page is
// shown.
#pragma once

#include "desktop/lists/list_view.h"

#include <QFrame>
#include <QModelIndex>
#include <QString>

class QLineEdit;
class SearchModel;

// The strip with the search field.
class SearchTop : public QFrame
{
    Q_OBJECT

public:
    explicit SearchTop(QWidget* parent = nullptr);
    QLineEdit* lineEdit() const { return edit_; }

signals:
    void textChanged(QString text);

public slots:
    void onTextChanged(QString text);

private:
    QLineEdit* edit_;
};

class SearchView : public QFrame
{
    Q_OBJECT

public:
    SearchView(int rowWidth, int rowHeight, QWidget* parent = nullptr);

    // Makes the model on the page's first showing; later calls keep it, with its hits and the
    // typed text.
    void ensureModel();

    SearchTop* searchTop() const { return top_; }
    ListView* listView() const { return list_; }
    SearchModel* model() const { return model_; }

signals:
    // A hit was double-clicked: what its row showed, taken within the click.
    void doubleClicked(ClickedRow row);

public slots:
    void onTextChanged(QString text);
    void onItemClicked(ClickedRow row);
    void update(QModelIndex index);
    // The library's names or their index changed: the hits shown may name what is gone.
    void searchAgain();
    // The library changed: while the page is shown, the records of its rows are read again
    // as they are painted (on its next showing otherwise).
    void onLibraryChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    SearchTop* top_;
    ListView* list_;
    // Owned by the list.
    SearchModel* model_ = nullptr;
};
