// The tests' modal-dialog closer: it answers the dialogs a test opens, in order, and records
// what they said.
#include "support/desktop/modal_closer.h"
#include "support/desktop/qt_print.h"

#include <QInputDialog>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace {

// The answers are queued first, because each dialog call blocks until its dialog is closed and the
// test could not act in between. Three dialogs then open against two queued answers, and the
// closer's record is read once all have returned.
TEST(ModalCloser, AnswersDialogsInOrderAndRecordsThem)
{
    desktop_test::modal_closer closer;
    // The button is named by its full text, shortcut mark included.
    closer.then_press(QStringLiteral("&No")).then_enter(QStringLiteral("Road songs"));

    EXPECT_EQ(QMessageBox::question(nullptr, QStringLiteral("Delete playlist"),
                                    QStringLiteral("Do you want to delete current playlist?")),
              QMessageBox::No);
    // Starts false, so a true value can only come from the dialog being accepted.
    bool ok = false;
    const QString name = QInputDialog::getText(nullptr, QStringLiteral("New playlist"), QStringLiteral("New playlist name:"),
                                               QLineEdit::Normal, QStringLiteral("Untitled"), &ok);
    EXPECT_TRUE(ok);
    // The entered text has replaced the preset "Untitled", not been added to it.
    EXPECT_EQ(name, QStringLiteral("Road songs"));
    // With no step left, a dialog is rejected rather than left hanging.
    QMessageBox::warning(nullptr, QStringLiteral("Playlist create failed"),
                         QStringLiteral("Playlist with this name already exists."));

    // ASSERT stops here on a wrong count, so the indexing below stays in range.
    ASSERT_EQ(closer.seen().size(), 3u);
    EXPECT_EQ(closer.seen()[0].class_name, QStringLiteral("QMessageBox"));
    EXPECT_EQ(closer.seen()[0].title, QStringLiteral("Delete playlist"));
    EXPECT_EQ(closer.seen()[0].text, QStringLiteral("Do you want to delete current playlist?"));
    EXPECT_EQ(closer.seen()[1].class_name, QStringLiteral("QInputDialog"));
    EXPECT_EQ(closer.seen()[1].text, QStringLiteral("New playlist name:"));
    EXPECT_EQ(closer.seen()[2].title, QStringLiteral("Playlist create failed"));
    EXPECT_EQ(closer.pending(), 0u);
}

} // namespace
