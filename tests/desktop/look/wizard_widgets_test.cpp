// The wizard button and the field that shows its own label.
#include "desktop/look/labeled_line_edit.h"
#include "desktop/look/styles.h"
#include "support/desktop/qt_print.h"
#include "desktop/look/wizard_button.h"
#include "support/desktop/screens.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

TEST(TavrolindeWizardButton, CarriesTheWizardButtonLookInEveryState)
{
    const struct
    {
        const char* state;
        std::function<void(TavrolindeWizardButton&)> set;
    } states[] = {
        {"normal", [](TavrolindeWizardButton&) {}},
        {"hover", [](TavrolindeWizardButton& b) {
             b.show();
             QTest::mouseMove(&b, QPoint(80, 12));
             QTest::qWait(20);
         }},
        {"pressed", [](TavrolindeWizardButton& b) { b.setDown(true); }},
        {"disabled", [](TavrolindeWizardButton& b) { b.setEnabled(false); }},
    };
    QImage normal;
    for (const auto& s : states) {
        SCOPED_TRACE(s.state);
        TavrolindeWizardButton button;
        EXPECT_EQ(button.styleSheet(), look::wizard_button_sheet);
        button.setText(QStringLiteral("Submit"));
        button.resize(160, 24);
        s.set(button);
        const QImage picture = button.grab().toImage();
        if (normal.isNull())
            normal = picture;
        else
            EXPECT_NE(picture, normal); // each state has its own look
        EXPECT_TRUE(desktop_test::save_screen(&button, QStringLiteral("ui1-wizardbutton-160x24-%1").arg(QLatin1String(s.state))));
    }
}

// A field labelled "Username", or "Password" in password mode, with the wizard pages' styles.
// The user moves into the field, as before typing: focus-in puts the cursor in front of the
// label.
std::unique_ptr<LabeledLineEdit> field(bool password = false)
{
    auto edit = std::make_unique<LabeledLineEdit>(password ? QStringLiteral("Password") : QStringLiteral("Username"),
                                                  look::line_edit_style, look::line_edit_label_style,
                                                  password ? QLineEdit::Password : QLineEdit::Normal);
    edit->resize(400, 30);
    edit->show();
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(edit.get(), &in);
    return edit;
}

void paste(LabeledLineEdit& edit, const QString& text)
{
    QApplication::clipboard()->setText(text);
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
}

bool shows_label(const LabeledLineEdit& edit)
{
    return edit.value().isEmpty() && edit.text() == edit.label() && edit.styleSheet() == look::line_edit_label_style &&
           edit.echoMode() == QLineEdit::Normal;
}

TEST(LabeledLineEdit, LabelAndValueFollowWhatTheUserTypes)
{
    // Typing in front of the label; deleting it again.
    auto edit = field();
    EXPECT_TRUE(shows_label(*edit));
    EXPECT_EQ(edit->cursorPosition(), 0);
    QTest::keyClicks(edit.get(), QStringLiteral("ab"));
    EXPECT_EQ(edit->value(), QStringLiteral("ab"));
    EXPECT_EQ(edit->text(), QStringLiteral("ab"));
    EXPECT_EQ(edit->styleSheet(), look::line_edit_style);
    QTest::keyClick(edit.get(), Qt::Key_Backspace);
    EXPECT_EQ(edit->value(), QStringLiteral("a"));
    QTest::keyClick(edit.get(), Qt::Key_Backspace);
    EXPECT_TRUE(shows_label(*edit));
    EXPECT_EQ(edit->cursorPosition(), 0);

    // Delete on the empty field takes a letter of the label: the label comes back whole.
    QTest::keyClick(edit.get(), Qt::Key_Delete);
    EXPECT_TRUE(shows_label(*edit));

    // Pasting in front of the label.
    paste(*edit, QStringLiteral("xy"));
    EXPECT_EQ(edit->value(), QStringLiteral("xy"));
    EXPECT_EQ(edit->text(), QStringLiteral("xy"));

    // An empty value set by the program shows an empty field in the value style.
    edit->setValue(QString());
    EXPECT_EQ(edit->text(), QString());
    EXPECT_EQ(edit->styleSheet(), look::line_edit_style);

    // Clicking into the middle of a shown label puts the cursor in front of it.
    auto other = field();
    other->setCursorPosition(0);
    QTest::mouseClick(other.get(), Qt::LeftButton, {}, QPoint(200, 15));
    EXPECT_EQ(other->cursorPosition(), 0);
}

// The label cannot be selected with the keys or the mouse (the cursor is held in front of
// it), so a paste after Ctrl+A lands in front of the label. A text can still replace the
// whole label in one edit, as an input method does when it commits over a range.
void replace_label(LabeledLineEdit& edit, const QString& text)
{
    QInputMethodEvent commit;
    commit.setCommitString(text, -edit.cursorPosition(), edit.text().size());
    QApplication::sendEvent(&edit, &commit);
}

TEST(LabeledLineEdit, ATextThatReplacesTheLabelIsTheValueWhole)
{
    const struct
    {
        const char* text;
        bool select_all_and_paste; // else the input method replaces the label
        const char* value;         // empty: the label is back
    } cases[] = {
        {"secretpassword1", true, "secretpassword1"}, // Ctrl+A keeps no selection: in front
        {"abc", true, "abc"},
        {"secretpassword1", false, "secretpassword1"}, // longer, replacing the label: all of it
        {"abcdefghPassword", false, "abcdefgh"},       // longer, ending with the label: before it
        {"abc", false, ""},                            // shorter than the label
        {"Passwor", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << (c.select_all_and_paste ? " pasted after Ctrl+A" : " replacing"));
        auto edit = field(true);
        ASSERT_TRUE(shows_label(*edit));
        if (c.select_all_and_paste) {
            QApplication::clipboard()->setText(QString::fromLatin1(c.text));
            QTest::keyClick(edit.get(), Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(edit.get(), Qt::Key_V, Qt::ControlModifier);
        } else {
            replace_label(*edit, QString::fromLatin1(c.text));
        }
        EXPECT_EQ(edit->value(), QString::fromLatin1(c.value));
        if (*c.value) {
            EXPECT_EQ(edit->text(), QString::fromLatin1(c.value));
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            EXPECT_EQ(edit->styleSheet(), look::line_edit_style);
        } else {
            EXPECT_TRUE(shows_label(*edit));
        }
    }
}

TEST(LabeledLineEdit, FocusShowsTheLabelOrTheValue)
{
    auto edit = field(true);
    QFocusEvent first_in(QEvent::FocusIn);
    QApplication::sendEvent(edit.get(), &first_in);
    EXPECT_TRUE(shows_label(*edit));
    EXPECT_EQ(edit->cursorPosition(), 0);
    edit->setValue(QStringLiteral("hunter2"));
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(edit.get(), &out);
    EXPECT_EQ(edit->text(), QStringLiteral("hunter2"));
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    edit->setValue(QString());
    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(edit.get(), &in);
    EXPECT_TRUE(shows_label(*edit));
    EXPECT_EQ(edit->cursorPosition(), 0);
}

TEST(LabeledLineEdit, Screens)
{
    auto label = field();
    EXPECT_TRUE(desktop_test::save_screen(label.get(), QStringLiteral("ui1-labeledlineedit-400x30-label")));
    auto value = field();
    QTest::keyClicks(value.get(), QStringLiteral("ab"));
    EXPECT_TRUE(desktop_test::save_screen(value.get(), QStringLiteral("ui1-labeledlineedit-400x30-value")));
    auto password = field(true);
    QTest::keyClicks(password.get(), QStringLiteral("secret"));
    EXPECT_EQ(password->value(), QStringLiteral("secret"));
    EXPECT_NE(password->displayText(), QStringLiteral("secret")); // masked
    EXPECT_EQ(password->displayText().size(), 6);
    EXPECT_TRUE(desktop_test::save_screen(password.get(), QStringLiteral("ui1-labeledlineedit-400x30-password")));
}

} // namespace
