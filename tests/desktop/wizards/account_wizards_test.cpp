/*
 * Drives the sign-in, create-account and change-password wizards through their real fields and
 * buttons, with a double standing in for the service. A test fills the current page, queues with
 * the modal closer what is to happen to the next dialog, and then presses Next, because that call
 * returns after the dialog has been dealt with. It then checks the page shown, the error label and
 * the commands in the record. The record, the settings store and the core singleton are shared, so
 * the fixture resets them around each test, and a request left out blocks the next one until it is
 * answered.
 */
#include "core/db/settings_store.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/wizards/account_pages.h"
#include "desktop/wizards/account_wizards.h"
#include "support/bridge_services_double.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/qt_print.h"
#include "support/desktop/screens.h"
#include "support/desktop/wait_until.h"
#include "support/temp_dir.h"
#include "wizard_driving.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using desktop_test::wait_until;

// Saves the widget as ui7-<name>-<W>x<H>-<state>.png when screens are asked for.
void screen(QWidget& widget, const QString& name, const QString& state)
{
    // Pending layout and paint events run first, so the picture, and the width and height put in
    // its name, are those of the settled widget.
    QCoreApplication::processEvents();
    desktop_test::save_screen(&widget, QString("ui7-%1-%2x%3-%4").arg(name).arg(widget.width()).arg(widget.height()).arg(state));
}

// A shown wizard at its own size hint.
template <typename Wizard>
void show(Wizard& wizard)
{
    // The size is set before showing, and the events are run afterwards, so callers can read
    // visibility and button states as soon as this returns.
    wizard.resize(wizard.sizeHint());
    wizard.show();
    QCoreApplication::processEvents();
}

// The service's answer to the request a page is waiting for, once its progress dialog is up.
void answer_when_waiting(desktop_test::modal_closer& closer, test_support::bridge_record& record, int code,
                         const std::string& text)
{
    // The step runs later, inside the caller's Next, when this function has already returned. Code
    // and text are therefore copied, while the record is held by reference and must outlive the
    // step; the fixture keeps it alive.
    closer.then([&record, code, text](QWidget* modal) {
        // Tells a wait apart from a message box. EXPECT does not stop the step, so the answer is
        // given even when the wrong dialog came up, and the request does not stay out.
        EXPECT_TRUE(qobject_cast<QProgressDialog*>(modal));
        record.answer(code, text);
    });
}

// Where everything a user may click on the wizard stands, and the page's title, in the
// wizard's coordinates.
std::map<QWidget*, QRect> clickable_places(QWizard& wizard, QWidget* title)
{
    // Keyed by widget address, so two maps taken from the same wizard can be compared widget by
    // widget. Addresses mean nothing across two wizards.
    std::map<QWidget*, QRect> places;
    // isVisible() is false when a parent is hidden, so the widgets of pages not on show are left
    // out. Mapping to the wizard means that a widget which keeps its place inside a moved parent
    // still counts as moved.
    const auto note = [&](QWidget* widget) {
        if (widget->isVisible())
            places[widget] = QRect(widget->mapTo(&wizard, QPoint(0, 0)), widget->size());
    };
    for (QLineEdit* edit : wizard.findChildren<QLineEdit*>())
        note(edit);
    // Check boxes and the wizard's own Next, Back and Cancel are abstract buttons too, so this one
    // search covers them.
    for (QAbstractButton* button : wizard.findChildren<QAbstractButton*>())
        note(button);
    note(title);
    return places;
}

// True when the label is on screen whole: every line of its text fits its height, and nothing
// covers or cuts it.
bool shown_whole(QLabel* label)
{
    // Two different ways of being cut are caught. A label 40 high whose text wraps to 54 at its
    // width fails the height test; one tall enough but partly outside its parent has a visible
    // region smaller than its rectangle and fails the last.
    return label->isVisible() && label->height() >= label->heightForWidth(label->width()) &&
           label->visibleRegion() == QRegion(label->rect());
}

// Where the desktop services send a web address in the tests.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Stays an empty QUrl until the slot has been called, so a request that opened nothing fails
    // the comparison with the expected address.
    QUrl seen;

public slots:
    // Called by name through the meta-object after setUrlHandler, so it must remain a slot taking
    // one QUrl, and the class needs Q_OBJECT. That macro in a source file is also why the moc
    // output is included at the end.
    void open(const QUrl& url) { seen = url; }
};

// Gives each test an empty record, a signed-out user and a closer for modal dialogs. Members are
// destroyed in reverse order, so steps still queued in the closer go before the record they refer
// to.
class AccountWizards : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record = test_support::use_bridge_double();
        {
            // The commands and the pending request are guarded by the record's mutex; the block
            // ends the lock before the settings are touched.
            std::lock_guard lock(record->mutex);
            record->commands.clear();
            record->pending = nullptr;
        }
        // The store is one instance for the whole process. Without this reset, the account "alice"
        // set by one test would still be signed in for the next, and would fill the
        // forgotten-password page there.
        auto& settings = core2::settings_store::instance();
        settings.set("is_logged_account", "false");
        settings.set("account", "");
    }
    void TearDown() override
    {
        // No request is left out for the next test.
        record->answer(7, "");
        // The test's own wizards are already destroyed here, as they were locals of its body.
        // Running the events lets what the answer queued be handled before the next test starts.
        QCoreApplication::processEvents();
    }

    std::shared_ptr<test_support::bridge_record> record;
    // Dialogs no step expects are closed.
    desktop_test::modal_closer closer;
};

} // namespace

// The whole successful path: incomplete page, request, conclusion page, accepted dialog. Next must
// be disabled while the fields are unfilled and enabled once both have a value.
TEST_F(AccountWizards, SignInSucceedsAndContinueAccepts)
{
    SignInWizard wizard;
    show(wizard);
    EXPECT_EQ(wizard.windowTitle(), "Sign In Wizard");
    EXPECT_EQ(wizard.wizardStyle(), QWizard::ModernStyle);
    EXPECT_EQ(wizard.currentId(), SignInPageId);
    EXPECT_EQ(wizard.buttonText(QWizard::NextButton), "Sign &In");
    EXPECT_FALSE(wizard.button(QWizard::CancelButton)->isVisible());
    EXPECT_FALSE(wizard.button(QWizard::BackButton)->isVisible());
    screen(wizard, "sign-in-page", "fresh");

    QWizardPage* page = wizard.currentPage();
    EXPECT_FALSE(wizard.button(QWizard::NextButton)->isEnabled());
    field(page, "Username")->setValue("alice");
    field(page, "Password")->setValue("S3cret!x");
    ASSERT_TRUE(wizard.button(QWizard::NextButton)->isEnabled());

    // Queued before the click, since the click does not return until the progress dialog has
    // ended.
    answer_when_waiting(closer, *record, 0, "alice");
    // Both streams are captured around the click, from sending the request to showing the outcome,
    // so a log line with the password at any point between would be found in the joined text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    wizard.button(QWizard::NextButton)->click();
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // The password is sent, and never written anywhere.
    EXPECT_EQ(record->commands_sent(), std::vector<std::string>{"signIn alice S3cret!x"});
    EXPECT_EQ(out.find("S3cret!x"), std::string::npos) << out;

    EXPECT_EQ(wizard.currentId(), ConclusionPageId);
    EXPECT_EQ(wizard.buttonText(QWizard::FinishButton), "&Continue");
    EXPECT_TRUE(wizard.button(QWizard::FinishButton)->isVisible());
    EXPECT_FALSE(wizard.button(QWizard::BackButton)->isVisible());
    EXPECT_NE(label_with(wizard.currentPage(), "Sync More Devices"), nullptr);
    screen(wizard, "conclusion-page", "signed-in");
    wizard.button(QWizard::FinishButton)->click();
    // Continue is the Finish button under another text, so pressing it has to end the dialog as
    // accepted, which is how a caller of exec() learns of the success.
    EXPECT_EQ(wizard.result(), QDialog::Accepted);
}

// Runs each pair of wizard and answer code through a real request and checks that the page stays,
// with its own wording for that code. The service's text is "refused" in every case and is in none
// of the expected messages, so the wording must come from the page.
TEST_F(AccountWizards, ARefusedOrFailedRequestShowsThePagesText)
{
    const auto fill_sign_in = [](QWizardPage* page) {
        field(page, "Username")->setValue("alice");
        field(page, "Password")->setValue("pw");
    };
    const auto fill_create_account = [](QWizardPage* page) {
        field(page, "Username")->setValue("alice");
        field(page, "Email")->setValue("a@b");
        field(page, "Password")->setValue("pw");
        field(page, "Confirm Password")->setValue("pw");
        // The terms box is the last check box on the page; the earlier ones are options. A new
        // check box added after it would make this tick the wrong one and leave Next disabled.
        page->findChildren<QCheckBox*>().last()->setChecked(true);
    };
    const auto fill_change_password = [](QWizardPage* page) {
        field(page, "Old Password")->setValue("old");
        field(page, "New Password")->setValue("new");
        field(page, "Confirm New Password")->setValue("new");
    };
    struct
    {
        std::function<QWizard*()> make;
        std::function<void(QWizardPage*)> fill;
        // The same number can mean different things on different pages: 1 is a wrong password when
        // signing in but a name already taken when creating an account. A wrong current password
        // is -1 on the change page.
        int code;
        QString text;
    } cases[] = {
        {[] { return new SignInWizard; }, fill_sign_in, 1,
         "Wrong account or password. Check your upper/lower cases and the language set used."},
        {[] { return new SignInWizard; }, fill_sign_in, 5, "Communication error. Please check later."},
        {[] { return new CreateAccountWizard; }, fill_create_account, 1, "There is such account already."},
        {[] { return new CreateAccountWizard; }, fill_create_account, 5, "Communication error. Please check later."},
        {[] { return new ChangePasswordWizard; }, fill_change_password, -1,
         "The current password you have provided for your account is wrong. Check your upper/lower cases and the "
         "language set used. If you cannot remember your password, you could reset it from the main menu."},
        {[] { return new ChangePasswordWizard; }, fill_change_password, 5,
         "Communication error. Please check you have got an access to internet now. If internet access is "
         "available, may be we have problems right now, so you could check later."},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.text.toStdString());
        // A new wizard for each case, so the error label starts hidden and an error from the
        // previous case cannot satisfy the checks.
        std::unique_ptr<QWizard> wizard(one.make());
        show(*wizard);
        QWizardPage* page = wizard->currentPage();
        const int start = wizard->currentId();
        EXPECT_FALSE(error_label(page)->isVisible());
        // The label starts with a filler text. Checking it first proves that the message read
        // after the request was put there by that request.
        EXPECT_EQ(error_label(page)->text(), "you have not to see this :P");
        one.fill(page);
        answer_when_waiting(closer, *record, one.code, "refused");
        wizard->next();
        EXPECT_EQ(wizard->currentId(), start);
        EXPECT_TRUE(error_label(page)->isVisible());
        EXPECT_EQ(error_label(page)->text(), one.text);
        // Two pages use code 1, so the start page is compared as well; one picture is saved, that
        // of the wrong password.
        if (one.code == 1 && start == SignInPageId)
            screen(*wizard, "sign-in-page", "wrong-password");
    }
}

// The passwords differ in case alone, "Secret" against "secret", so the comparison has to be
// case-sensitive. No dialog step is queued because the page must stop before any request is made.
TEST_F(AccountWizards, DifferingPasswordsAreAMismatchAndNothingIsSent)
{
    {
        CreateAccountWizard wizard;
        show(wizard);
        QWizardPage* page = wizard.currentPage();
        field(page, "Username")->setValue("alice");
        field(page, "Email")->setValue("a@b");
        field(page, "Password")->setValue("Secret");
        field(page, "Confirm Password")->setValue("secret");
        page->findChildren<QCheckBox*>().last()->setChecked(true);
        wizard.next();
        EXPECT_EQ(error_label(page)->text(), "The Password and Confirm Password fields mismatch. Please write the "
                                             "same password in both fields.");
        EXPECT_TRUE(error_label(page)->isVisible());
    }
    {
        ChangePasswordWizard wizard;
        show(wizard);
        QWizardPage* page = wizard.currentPage();
        field(page, "Old Password")->setValue("old");
        field(page, "New Password")->setValue("New");
        field(page, "Confirm New Password")->setValue("new");
        wizard.next();
        EXPECT_EQ(error_label(page)->text(), "The New Password and Confirm New Password fields mismatch. Please "
                                             "write the same password in both fields.");
    }
    // Checked once for both wizards, as the record gathers the commands of the whole test.
    EXPECT_TRUE(record->commands_sent().empty());
}

// Each page is measured before its first error and again after each one. Room for the longest
// message has to be there from the start: a label that grew on showing would push fields or
// buttons away from under the user's pointer.
TEST_F(AccountWizards, AnErrorShowsWholeAndMovesNothingTheUserMayClick)
{
    using Step = std::function<void(QWizard&, QWizardPage*)>;
    const Step next = [](QWizard& wizard, QWizardPage*) { wizard.next(); };
    // Calls the page's error slot by name with a code, which shows the message without a request
    // or a progress dialog. A failing ASSERT in a step leaves that step, not the test.
    const auto refused = [](int code) {
        return Step([code](QWizard&, QWizardPage* page) {
            ASSERT_TRUE(QMetaObject::invokeMethod(page, "onAccountError", Q_ARG(int, code)));
        });
    };
    // The two passwords have the same length and differ in the last character, 5 against X, so the
    // page is complete enough for Next and then fails on the mismatch.
    const Step fill_create_account = [](QWizard&, QWizardPage* page) {
        field(page, "Username")->setValue("alice");
        field(page, "Email")->setValue("alice@example.org");
        field(page, "Password")->setValue("abc12345");
        field(page, "Confirm Password")->setValue("abc1234X");
        page->findChildren<QCheckBox*>().last()->setChecked(true);
    };
    const Step fill_sign_in = [](QWizard&, QWizardPage* page) {
        field(page, "Username")->setValue("alice");
        field(page, "Password")->setValue("pw");
    };
    const Step fill_change_password = [](QWizard&, QWizardPage* page) {
        field(page, "Old Password")->setValue("old");
        field(page, "New Password")->setValue("New");
        field(page, "Confirm New Password")->setValue("new");
    };
    // Moves the wizard on to another page, so the page passed in is the old one afterwards and the
    // field is looked up on the new current page. The name is emptied to make the first Next an
    // error.
    const Step to_forgotten_password = [](QWizard& wizard, QWizardPage* page) {
        for (auto* button : page->findChildren<QPushButton*>())
            if (button->text() == "Forgot your password?")
                emit button->pressed();
        ASSERT_EQ(wizard.currentId(), ForgotYourPasswordPageId);
        field(wizard.currentPage(), "Account name")->setValue("");
    };
    // Refused at once while another request is out (answered as the test ends).
    const Step busy = [](QWizard& wizard, QWizardPage* page) {
        field(page, "Account name")->setValue("alice");
        // Occupies the core directly, with no wizard and so no dialog. This step has to be the
        // last one of the last case, because its request stays out until TearDown and would get in
        // the way of any later one.
        ASSERT_TRUE(QCppCore::instance().signIn("bob", "pw"));
        wizard.next();
    };
    // Each page's errors in turn, its longest message among them: what Next finds wrong on the
    // page, and the service's answers.
    struct
    {
        const char* name;
        std::function<QWizard*()> make;
        Step prepare;
        const char* title;
        // Applied one after another to the same page without clearing the message between them, so
        // a short text following a long one is checked too.
        std::vector<Step> errors;
    } cases[] = {
        {"create-account-page",
         [] { return new CreateAccountWizard; },
         fill_create_account,
         "Create New Account",
         {next, refused(6), refused(7)}},
        {"sign-in-page", [] { return new SignInWizard; }, fill_sign_in, "Sign In", {refused(7), refused(6)}},
        {"change-password-page",
         [] { return new ChangePasswordWizard; },
         fill_change_password,
         "Change Password",
         {next, refused(6), refused(7)}},
        {"forgot-password-page",
         [] { return new SignInWizard; },
         to_forgotten_password,
         "Forgot your password?",
         {next, refused(6), refused(7), busy}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        std::unique_ptr<QWizard> wizard(one.make());
        // As the menu's exec() shows it: at the size its layout asks for.
        wizard->show();
        // Waits up to 60 seconds for the window to be on screen; before that, sizes and visible
        // regions may not be the final ones.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard.get(), 60000));
        one.prepare(*wizard, wizard->currentPage());
        // Read after the preparation, which for the forgotten-password case has changed the page.
        QWizardPage* page = wizard->currentPage();
        QLabel* title = label_with(page, one.title);
        ASSERT_NE(title, nullptr);
        QCoreApplication::processEvents();
        const std::map<QWidget*, QRect> before = clickable_places(*wizard, title);
        // Hidden widgets are not in the map, so this makes sure that the title really is among the
        // places compared below.
        ASSERT_TRUE(before.count(title));
        screen(*wizard, one.name, "before-error");

        for (std::size_t i = 0; i < one.errors.size(); ++i) {
            SCOPED_TRACE(i);
            one.errors[i](*wizard, page);
            QCoreApplication::processEvents();
            QLabel* error = error_label(page);
            EXPECT_TRUE(shown_whole(error)) << error->text().toStdString() << ": " << error->height()
                                            << " for " << error->heightForWidth(error->width());
            EXPECT_TRUE(shown_whole(title));
            const std::map<QWidget*, QRect> after = clickable_places(*wizard, title);
            // The same number of widgets, together with each earlier one found again, means that
            // none has appeared or gone.
            EXPECT_EQ(after.size(), before.size());
            // Compared with the places before the first error, not the previous one, so small
            // shifts cannot add up unnoticed. A widget that has vanished yields an empty rectangle
            // and fails, with its class and name in the message.
            for (const auto& [widget, place] : before)
                EXPECT_EQ(after.count(widget) ? after.at(widget) : QRect(), place)
                    << widget->metaObject()->className() << " " << widget->objectName().toStdString();
            screen(*wizard, one.name, QString("error-%1").arg(i));
        }
        EXPECT_EQ(wizard->currentPage(), page);
    }
}

// Measures the gap at the shown height and again 150 pixels taller, and expects the same value
// both times. A picture of fixed height could fit one of the two but not both.
TEST_F(AccountWizards, TheSidePictureRunsDownToTheButtonBarAtAnyHeight)
{
    const std::vector<std::function<QWizard*()>> makers = {
        [] { return new CreateAccountWizard; },
        [] { return new ChangePasswordWizard; },
        [] { return new SignInWizard; },
    };
    for (const auto& make : makers) {
        std::unique_ptr<QWizard> wizard(make());
        SCOPED_TRACE(wizard->metaObject()->className());
        wizard->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard.get(), 60000));
        QCoreApplication::processEvents();
        EXPECT_EQ(side_picture_gap(*wizard), -1) << wizard->height();
        wizard->resize(wizard->width(), wizard->height() + 150);
        QCoreApplication::processEvents();
        EXPECT_EQ(side_picture_gap(*wizard), -1) << wizard->height();
    }
}

// The pasted text has 37 characters, while the labels have 8 and 16. A field limited to the length
// of its label would cut it, so both the field's value and the command sent are compared with the
// whole text.
TEST_F(AccountWizards, ALongPasswordPastedIntoBothFieldsIsRegisteredWhole)
{
    CreateAccountWizard wizard;
    show(wizard);
    QWizardPage* page = wizard.currentPage();
    field(page, "Username")->setValue("alice");
    field(page, "Email")->setValue("a@b");
    page->findChildren<QCheckBox*>().last()->setChecked(true);
    const QString pasted = "a-much-longer-password-than-its-label";
    QApplication::clipboard()->setText(pasted);
    for (const char* label : {"Password", "Confirm Password"}) {
        LabeledLineEdit* edit = field(page, label);
        edit->setFocus();
        // Selecting everything makes the paste replace what the field holds instead of being
        // inserted into it.
        edit->selectAll();
        // Pasting goes through the line edit's own input handling, as it does for a user, which
        // setting the value from code need not do.
        edit->paste();
        EXPECT_EQ(edit->value(), pasted) << label;
    }
    answer_when_waiting(closer, *record, 0, "alice");
    wizard.next();
    EXPECT_EQ(wizard.currentId(), ConclusionPageId);
    // The command has the password before the address, although the address is filled in first
    // here.
    EXPECT_EQ(record->commands_sent(), std::vector<std::string>{"createAccount alice " + pasted.toStdString() + " a@b"});
}

// Changes one condition at a time from a page that is otherwise complete, so each check of Next
// points at a single cause. Going back to "a@b" must enable it again: the state is worked out anew
// on each change, in both directions.
TEST_F(AccountWizards, CreateAccountIsCompleteOnlyWithAnAddressTheTermsAndRealValues)
{
    CreateAccountWizard wizard;
    show(wizard);
    EXPECT_EQ(wizard.windowTitle(), "Create Account Wizard");
    EXPECT_EQ(wizard.buttonText(QWizard::NextButton), "Sign &In");
    QWizardPage* page = wizard.currentPage();
    QAbstractButton* next = wizard.button(QWizard::NextButton);
    screen(wizard, "create-account-page", "incomplete");
    // Fixes the order of the check boxes on which the other tests rely when they tick the last
    // one.
    auto* accept = page->findChildren<QCheckBox*>().last();
    EXPECT_EQ(accept->text(), "I accept the ");
    const QList<QCheckBox*> boxes = page->findChildren<QCheckBox*>();
    EXPECT_EQ(boxes[0]->text(), "Scan a music folder");
    EXPECT_EQ(boxes[1]->text(), "Use media keys");
    // The second box exists but is hidden, so it still counts in the order and in the number of
    // boxes found.
    EXPECT_FALSE(boxes[1]->isVisible());

    field(page, "Username")->setValue("alice");
    field(page, "Email")->setValue("a@b");
    field(page, "Password")->setValue("pw");
    field(page, "Confirm Password")->setValue("pw");
    EXPECT_FALSE(next->isEnabled()); // terms not accepted
    accept->setChecked(true);
    EXPECT_TRUE(next->isEnabled());
    screen(wizard, "create-account-page", "complete");

    field(page, "Email")->setValue("abc");
    EXPECT_FALSE(next->isEnabled()); // no "@"
    field(page, "Email")->setValue("a@b");
    EXPECT_TRUE(next->isEnabled());
    // A value typed exactly as the field's own label counts as empty.
    field(page, "Username")->setText("Username");
    EXPECT_FALSE(next->isEnabled());
}

// A wait the user closes (Escape) leaves its request out. Asked again meanwhile, the page says
// the service is busy and waits for nothing; the first request's answer is not the second's.
TEST_F(AccountWizards, ChangePasswordAskedAgainAfterItsWaitWasClosedShowsNoOutcomeOfTheFirst)
{
    core2::settings_store::instance().set("is_logged_account", "true");
    core2::settings_store::instance().set("account", "alice");
    ChangePasswordWizard wizard;
    show(wizard);
    QWizardPage* page = wizard.currentPage();
    // Fills the page and presses Next; it returns once the dialogs queued for it are over, though
    // the request itself may still be out.
    const auto submit = [&](const QString& password) {
        field(page, "Old Password")->setValue("old");
        field(page, "New Password")->setValue(password);
        field(page, "Confirm New Password")->setValue(password);
        wizard.next();
    };
    // Escape ends the wait without an answer, so "N1" remains pending in the core when the first
    // submit returns.
    closer.then([&](QWidget* wait) {
        screen(*wait, "progress-dialog", "busy");
        QTest::keyClick(wait, Qt::Key_Escape);
    });
    submit("N1");
    closer.then([&](QWidget* box) {
        screen(*box, "communication-warning", "box");
        desktop_test::modal_closer::press(box, "OK");
    });
    submit("N2");
    // An ASSERT, as the lines below index the first two dialogs.
    ASSERT_GE(closer.seen().size(), 2u);
    EXPECT_EQ(closer.seen()[0].text, "Communicating with Tavrolinde servers...");
    EXPECT_EQ(closer.seen()[1].title, "Communication warning");
    EXPECT_EQ(closer.seen()[1].text, "The last communication request has not been sent to the server yet. Please "
                                     "wait it, before you sending a new request.");
    // The warning only: no wait for a request the page did not send.
    EXPECT_EQ(closer.seen().size(), 2u);

    // N1 is changed; the page, showing N2, says nothing of it.
    record->answer(0, "alice");
    // The answer is handled some time after answer() returns, so the test waits for the core to be
    // idle before looking at the page.
    ASSERT_TRUE(wait_until([] { return QCppCore::instance().accountState() == QCppCore::AccountIdle; }));
    // Gives the page a chance to react. Without it, the two checks that nothing changed could pass
    // merely because the signal had not arrived yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(wizard.currentId(), ChangePasswordPageId);
    EXPECT_FALSE(error_label(page)->isVisible());
    // A single command: the refused "N2" was dropped, not kept for sending later.
    EXPECT_EQ(record->commands_sent(), std::vector<std::string>{"changePassword  old N1"});

    // The page is free again: N2 is sent, and its own answer ends the wizard.
    answer_when_waiting(closer, *record, 0, "alice");
    submit("N2");
    EXPECT_EQ(wizard.currentId(), ConclusionPageId);
    EXPECT_EQ(record->commands_sent().back(), "changePassword  old N2");
}

// A sign-in still out, its wait and its wizard closed: a new account asked meanwhile is not
// sent, and whatever the sign-in's answer, it is not the create page's.
TEST_F(AccountWizards, CreateAccountAskedWhileASignInIsOutIsToldBusyAndTakesNoOtherAnswer)
{
    // Both outcomes are tried, as each would show differently if taken for the page's own: 0 would
    // move it to the conclusion, 1 would show an error.
    for (const int code : {0, 1}) {
        SCOPED_TRACE(code);
        {
            // The block destroys the sign-in wizard while its request is still out, so no page
            // that asked for it is left.
            SignInWizard signIn;
            show(signIn);
            field(signIn.currentPage(), "Username")->setValue("first");
            field(signIn.currentPage(), "Password")->setValue("pw");
            closer.then([](QWidget* wait) { QTest::keyClick(wait, Qt::Key_Escape); });
            signIn.next();
        }
        // Makes sure the request did go out; otherwise the core would be free and the busy warning
        // below would not be due.
        ASSERT_EQ(record->commands_sent().back(), "signIn first pw");
        CreateAccountWizard wizard;
        show(wizard);
        QWizardPage* page = wizard.currentPage();
        field(page, "Username")->setValue("bob");
        field(page, "Email")->setValue("b@c");
        field(page, "Password")->setValue("pw");
        field(page, "Confirm Password")->setValue("pw");
        page->findChildren<QCheckBox*>().last()->setChecked(true);
        // The closer keeps its list across both runs, so the new dialogs are counted from here.
        // The first run adds three (wait, warning, wait) and the second run's first wait makes
        // four, so its warning is at index 4.
        const std::size_t seen = closer.seen().size();
        closer.then_press("OK");
        wizard.next();
        ASSERT_GT(closer.seen().size(), seen);
        EXPECT_EQ(closer.seen()[seen].title, "Communication warning");
        // One more dialog and no further: after the warning the page must not open a wait for a
        // request that was not sent.
        EXPECT_EQ(closer.seen().size(), seen + 1);

        record->answer(code, "first");
        ASSERT_TRUE(wait_until([] { return QCppCore::instance().accountState() == QCppCore::AccountIdle; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(wizard.currentId(), CreateAccountPageId);
        EXPECT_FALSE(error_label(page)->isVisible()) << error_label(page)->text().toStdString();

        // Now that the core is idle the same page can send, which shows that the refusal left it
        // usable.
        answer_when_waiting(closer, *record, 0, "bob");
        wizard.next();
        EXPECT_EQ(wizard.currentId(), ConclusionPageId);
        EXPECT_EQ(record->commands_sent().back(), "createAccount bob pw b@c");
    }
}

// After the user closed the wait of "first", its answer still reaches the page while the page
// stands as it was sent, and never once the user changed it or asked for another account.
TEST_F(AccountWizards, ASignInsAnswerReachesThePageOnlyWhileItStandsAsSent)
{
    struct
    {
        const char* then;
        std::function<void(SignInWizard&)> act;
        // Whether the late answer to "first" is expected to carry the wizard to the conclusion
        // page.
        bool shown;
    } cases[] = {
        {"the user waits", [](SignInWizard&) {}, true},
        {"the user types another name",
         [](SignInWizard& wizard) { field(wizard.currentPage(), "Username")->setValue("second"); }, false},
        {"the user signs in as another",
         [this](SignInWizard& wizard) {
             field(wizard.currentPage(), "Username")->setValue("second");
             const std::size_t seen = closer.seen().size();
             closer.then_press("OK");
             wizard.next();
             // Guards the indexing below; on failure it leaves this step, and the case goes on.
             ASSERT_GT(closer.seen().size(), seen);
             EXPECT_EQ(closer.seen()[seen].title, "Communication warning");
             EXPECT_EQ(closer.seen().size(), seen + 1);
         },
         false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.then);
        SignInWizard wizard;
        show(wizard);
        QWizardPage* page = wizard.currentPage();
        field(page, "Username")->setValue("first");
        field(page, "Password")->setValue("pw");
        closer.then([](QWidget* wait) { QTest::keyClick(wait, Qt::Key_Escape); });
        wizard.next();
        ASSERT_EQ(wizard.currentId(), SignInPageId);
        one.act(wizard);

        record->answer(0, "first");
        ASSERT_TRUE(wait_until([] { return QCppCore::instance().accountState() == QCppCore::AccountIdle; }));
        QCoreApplication::processEvents();
        // Still the first command in all three cases, since the attempt for "second" was refused
        // by the busy core.
        EXPECT_EQ(record->commands_sent().back(), "signIn first pw");
        EXPECT_EQ(wizard.currentId(), one.shown ? ConclusionPageId : SignInPageId);
        // This wizard is already on its conclusion page, so there is no sign-in page left to ask
        // again from.
        if (one.shown)
            continue;
        // The page is free: "second" is sent, and its own answer is shown.
        field(page, "Username")->setValue("second");
        answer_when_waiting(closer, *record, 0, "second");
        wizard.next();
        // The password was filled once at the start and not touched since, so the command for
        // "second" carries the same one.
        EXPECT_EQ(record->commands_sent().back(), "signIn second pw");
        EXPECT_EQ(wizard.currentId(), ConclusionPageId);
    }
}

// Takes a single page through its outcomes in turn: empty name, busy core, unknown account, failed
// communication, success. The refusals must leave it usable for the next attempt.
TEST_F(AccountWizards, ForgottenPassword)
{
    core2::settings_store::instance().set("is_logged_account", "true");
    core2::settings_store::instance().set("account", "alice");
    SignInWizard wizard;
    show(wizard);
    // "Forgot your password?" moves on without a request.
    for (auto* button : wizard.currentPage()->findChildren<QPushButton*>())
        if (button->text() == "Forgot your password?")
            emit button->pressed();
    ASSERT_EQ(wizard.currentId(), ForgotYourPasswordPageId);
    EXPECT_EQ(wizard.buttonText(QWizard::NextButton), "Submit");
    EXPECT_EQ(wizard.buttonText(QWizard::BackButton), "<< Back");
    QWizardPage* page = wizard.currentPage();
    LabeledLineEdit* name = field(page, "Account name");
    EXPECT_EQ(name->value(), "alice"); // pre-filled for the signed-in user
    screen(wizard, "forgot-password-page", "prefilled");

    // Empty: nothing is sent.
    name->setValue("");
    wizard.next();
    EXPECT_EQ(error_label(page)->text(), "Please enter your account name.");
    EXPECT_TRUE(record->commands_sent().empty());

    // Refused while another request is out: no progress dialog.
    name->setValue("alice");
    // Sent straight through the core, so no wait opens for it and the list of dialogs stays empty
    // until the page's own request.
    ASSERT_TRUE(QCppCore::instance().signIn("bob", "pw"));
    wizard.next();
    EXPECT_EQ(error_label(page)->text(),
              "The last account request has not been finished. You have to wait it before making new request");
    // Ends the sign-in and frees the core; the requests below would otherwise be refused as well.
    record->answer(7, "");
    QCoreApplication::processEvents();
    EXPECT_TRUE(closer.seen().empty());

    // Unknown account, or no answer from the service.
    answer_when_waiting(closer, *record, 5, "Account not found");
    wizard.next();
    EXPECT_EQ(error_label(page)->text(), "There is no such account on the server");
    answer_when_waiting(closer, *record, 5, "timeout");
    wizard.next();
    EXPECT_EQ(error_label(page)->text(), "Communication error. Please check later.");

    // Success: the information box, then back on the sign-in page.
    answer_when_waiting(closer, *record, 0, "");
    // The queue is used in order: the step above handles the progress dialog, this one the
    // information box that follows it. Both must be queued before Next.
    closer.then_press("OK");
    wizard.next();
    ASSERT_FALSE(closer.seen().empty());
    EXPECT_EQ(closer.seen().back().title, "Password reset");
    EXPECT_EQ(closer.seen().back().text, "The first stage of your password reset proceeded successfully. Please check your email for "
                    "additional instructions.");
    EXPECT_EQ(wizard.currentId(), SignInPageId);
    EXPECT_EQ(record->commands_sent().back(), "resetPassword alice");
}

// The settings are written before the wizard is built, so that the page can name the account. The
// answer's text is empty here, so success has to be read from the code alone.
TEST_F(AccountWizards, ChangePasswordNamesTheAccountAndEndsOnItsConclusion)
{
    core2::settings_store::instance().set("is_logged_account", "true");
    core2::settings_store::instance().set("account", "alice");
    ChangePasswordWizard wizard;
    show(wizard);
    EXPECT_EQ(wizard.windowTitle(), "Sign In Wizard");
    EXPECT_EQ(wizard.buttonText(QWizard::NextButton), "Submit");
    EXPECT_EQ(wizard.buttonText(QWizard::CancelButton), "Cancel");
    QWizardPage* page = wizard.currentPage();
    EXPECT_NE(label_with(page, "User name: alice"), nullptr);
    screen(wizard, "change-password-page", "alice");
    field(page, "Old Password")->setValue("old");
    field(page, "New Password")->setValue("new");
    field(page, "Confirm New Password")->setValue("new");
    answer_when_waiting(closer, *record, 0, "");
    wizard.next();
    EXPECT_EQ(wizard.currentId(), ConclusionPageId);
    EXPECT_NE(label_with(wizard.currentPage(), "Change Password successed"), nullptr);
    EXPECT_EQ(wizard.buttonText(QWizard::FinishButton), "&Continue");
    screen(wizard, "change-password-conclusion-page", "done");
    EXPECT_EQ(record->commands_sent().back(), "changePassword  old new");

    // Not signed in: the page names nobody.
    core2::settings_store::instance().set("is_logged_account", "false");
    // The account is still "alice" in the settings and only the flag has changed, so the flag
    // decides. The wizard is not shown and therefore has no current page, which is why the page is
    // fetched by its id.
    ChangePasswordWizard anonymous;
    EXPECT_NE(label_with(anonymous.page(ChangePasswordPageId), "User name: "), nullptr);
}

TEST_F(AccountWizards, TermsOfServiceOpenTheSitesPageOrTellItsAddress)
{
    UrlCatcher catcher;
    // The handler is registered for the whole process, so it takes any https address opened until
    // it is unset.
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    CreateAccountWizard wizard;
    show(wizard);
    QPushButton* terms = nullptr;
    for (auto* button : wizard.currentPage()->findChildren<QPushButton*>())
        if (button->text() == "Terms of Service")
            terms = button;
    ASSERT_NE(terms, nullptr);
    emit terms->pressed();
    EXPECT_EQ(catcher.seen.toString(), "https://www.tavrolinde.invalid/page/terms-of-service");
    // Must come before the second half, where the catcher would otherwise take the address and no
    // dialog would appear; it also must not stay registered once the local catcher is gone.
    QDesktopServices::unsetUrlHandler("https");

    // Nothing can open it here (no browser on the path): the address is shown instead.
    const QByteArray path = qgetenv("PATH");
    const tavrolinde_test::temp_dir empty;
    // The path now leads to an empty directory, so no program that opens links can be found there.
    // The two browser variables are cleared because they could name one as well.
    qputenv("PATH", empty.path().string().c_str());
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");
    emit terms->pressed();
    // Restored before the assertions, so that a failing one cannot leave the later tests with an
    // empty path.
    qputenv("PATH", path);
    // Exactly one dialog in the whole test: the first press, which the handler took, must not have
    // shown any.
    ASSERT_EQ(closer.seen().size(), 1u);
    EXPECT_EQ(closer.seen()[0].title, "Terms of service");
    EXPECT_EQ(closer.seen()[0].text, "You could check our terms of service on our page: \nhttps://www.tavrolinde.invalid/page/terms-of-service");
}

#include "account_wizards_test.moc"

