// Closes the modal dialogs a test opens (message boxes, input and file dialogs, progress
// dialogs, wizards), which would otherwise block the test in their own event loop.
//
// A timer looks for QApplication::activeModalWidget(). For each modal it finds, it records
// its class, title and text, then runs the next queued step on it (one step per tick, so a
// wizard can take several). With no step queued it rejects the dialog, so a test never
// hangs on an unexpected one.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

namespace desktop_test {

struct modal_seen
{
    QString class_name; // e.g. "QMessageBox"
    QString title;
    QString text;       // message box text, input or progress dialog label; else empty
};

class modal_closer : public QObject
{
public:
    using step = std::function<void(QWidget* modal)>;

    explicit modal_closer(int interval_ms = 20);
    ~modal_closer() override;

    // Queues a step for the next modal found.
    modal_closer& then(step action);
    // Ready-made steps.
    modal_closer& then_press(const QString& button_text); // a button by its text, "&" ignored
    modal_closer& then_accept();
    modal_closer& then_reject();
    // An input dialog: types the text, then presses OK.
    modal_closer& then_enter(const QString& text);

    const std::vector<modal_seen>& seen() const { return seen_; }
    // Steps not used yet.
    std::size_t pending() const { return steps_.size(); }

    // Presses the button of `modal` whose text (without "&") is `text`; false when absent.
    static bool press(QWidget* modal, const QString& text);
    // Types `path` into a file dialog's name field, as a user would, and accepts it; false when
    // `modal` is no file dialog. (QFileDialog::selectFile() leaves the field alone whenever the
    // shown dialog's field has the focus, so under load it would accept the folder shown.)
    static bool choose_file(QWidget* modal, const QString& path);

private:
    void tick();

    QTimer timer_;
    std::deque<step> steps_;
    std::vector<modal_seen> seen_;
    // Guarded: a modal made at the address of a deleted one is a new modal.
    QPointer<QWidget> last_recorded_;
};

} // namespace desktop_test
