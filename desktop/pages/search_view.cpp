#include "desktop/pages/search_view.h"

#include "desktop/lists/list_view.h"
#include "desktop/lists/search_model.h"
#include "desktop/look/styles.h"

#include <QLineEdit>
#include <QVBoxLayout>

SearchTop::SearchTop(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("SearchTop"));
    setStyleSheet(look::search_top_sheet);
    edit_ = new QLineEdit(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(edit_);
    connect(edit_, &QLineEdit::textChanged, this, &SearchTop::onTextChanged);
}

void SearchTop::onTextChanged(QString text)
{
    emit textChanged(text);
}

SearchView::SearchView(int rowWidth, int rowHeight, QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("SearchView"));
    top_ = new SearchTop(this);
    list_ = new ListView(rowWidth, rowHeight, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(top_);
    layout->addWidget(list_);
    connect(list_, &ListView::rowDoubleClicked, this, &SearchView::onItemClicked);
    connect(top_, &SearchTop::textChanged, this, &SearchView::onTextChanged);
}

void SearchView::ensureModel()
{
    if (model_ != nullptr)
        return;
    model_ = new SearchModel();
    list_->changeModel(model_);
}

void SearchView::onTextChanged(QString text)
{
    if (model_ != nullptr)
        model_->search(text);
}

void SearchView::searchAgain()
{
    if (model_ != nullptr)
        model_->searchAgain();
}

void SearchView::onLibraryChanged()
{
    if (model_ != nullptr && isVisible())
        model_->reload();
}

void SearchView::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    // The library may have changed while the page was away (a playlist's songs edited on its
    // own page): the rows keep the records they show until they are read again.
    if (model_ != nullptr)
        model_->reload();
    // Typing goes to the search at once, wherever the keyboard was before.
    top_->lineEdit()->setFocus(Qt::OtherFocusReason);
}

void SearchView::onItemClicked(ClickedRow row)
{
    emit doubleClicked(row);
}

void SearchView::update(QModelIndex index)
{
    list_->update(index);
}
