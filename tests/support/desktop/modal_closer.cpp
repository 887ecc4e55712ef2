/*
 * Drives modal dialogs from a timer, which keeps firing inside a dialog's own event loop while the
 * test is blocked in exec(). The then functions wrap their arguments in closures and append them
 * to one queue; tick takes them from the front in the same order. Queuing then_press("Next") and
 * then_accept() on a wizard therefore presses on one tick and accepts on a later one.
 */
#include "support/desktop/modal_closer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>

namespace desktop_test {

namespace {

// Accepts or rejects a dialog; any other modal widget is closed.
void finish(QWidget* modal, bool accept)
{
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (dialog == nullptr)
        modal->close();
    else if (accept)
        dialog->accept();
    else
        dialog->reject();
}

} // namespace

modal_closer::modal_closer(int interval_ms)
{
    timer_.setInterval(interval_ms);
    connect(&timer_, &QTimer::timeout, this, &modal_closer::tick);
    timer_.start();
}

modal_closer::~modal_closer() = default;

modal_closer& modal_closer::then(step action)
{
    steps_.push_back(std::move(action));
    return *this;
}

modal_closer& modal_closer::then_press(const QString& button_text)
{
    // The result of press is dropped: a step whose button is missing is still used up, and the
    // dialog meets the next step or the rejection.
    return then([button_text](QWidget* modal) { press(modal, button_text); });
}

modal_closer& modal_closer::then_accept()
{
    return then([](QWidget* modal) { finish(modal, true); });
}

modal_closer& modal_closer::then_reject()
{
    return then([](QWidget* modal) { finish(modal, false); });
}

modal_closer& modal_closer::then_enter(const QString& text)
{
    // On a modal that is no input dialog this does nothing, yet the step is spent.
    return then([text](QWidget* modal) {
        if (auto* input = qobject_cast<QInputDialog*>(modal)) {
            input->setTextValue(text);
            input->accept();
        }
    });
}

bool modal_closer::choose_file(QWidget* modal, const QString& path)
{
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    // This is the object name Qt gives the field in its own dialog; a native dialog has no such
    // child.
    auto* name = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
    if (name == nullptr)
        return false;
    dialog->setDirectory(QFileInfo(path).absolutePath());
    name->setText(path);
    // QFileDialog::accept() is protected, but public in QDialog; the virtual call still runs the
    // file dialog's version.
    static_cast<QDialog*>(dialog)->accept();
    return true;
}

bool modal_closer::press(QWidget* modal, const QString& text)
{
    for (QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
        if (button->isVisible() && button->text().remove(QLatin1Char('&')) == QString(text).remove(QLatin1Char('&'))) {
            button->click();
            return true;
        }
    }
    return false;
}

void modal_closer::tick()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
        // Forgetting the modal lets the same dialog object be recorded again when it is shown a
        // second time.
        last_recorded_ = nullptr;
        return;
    }
    if (modal != last_recorded_) {
        modal_seen record;
        record.class_name = QString::fromLatin1(modal->metaObject()->className());
        record.title = modal->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            record.text = box->text();
        else if (auto* input = qobject_cast<QInputDialog*>(modal))
            record.text = input->labelText();
        else if (auto* progress = qobject_cast<QProgressDialog*>(modal))
            record.text = progress->labelText();
        seen_.push_back(record);
        last_recorded_ = modal;
    }
    if (steps_.empty()) {
        finish(modal, false);
        return;
    }
    // Taken off the queue before it runs, so pending() no longer counts it and the action may
    // queue further steps.
    step action = std::move(steps_.front());
    steps_.pop_front();
    action(modal);
}

} // namespace desktop_test
