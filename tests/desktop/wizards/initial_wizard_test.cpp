/*
 * Checks the first-run wizard: when it is offered, what its welcome page shows, how its buttons
 * move between pages, and which page reacts to a refused sign-in. The fixture puts a bridge double
 * in place of the real services and resets the stored "started" flag, so each test begins from the
 * same state. Wizards are driven through their real buttons and page ids, with the event loop
 * turned by hand wherever layout or visibility must settle before a check. Widgets are found by
 * label, text or colour through the helpers in wizard_driving.h.
 */
#include "core/db/settings_store.h"
#include "desktop/wizards/account_pages.h"
#include "desktop/wizards/initial_wizard.h"
#include "support/bridge_services_double.h"
#include "support/desktop/modal_closer.h"
#include "support/desktop/screens.h"
#include "wizard_driving.h"

#include <QApplication>
#include <QAbstractButton>
#include <QDir>
#include <QProgressDialog>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Pending events are handled first so that the shot shows the settled layout. Size is part of the
// name: a 600 by 400 widget with "welcome-page" and "first-run" gives
// "ui7-welcome-page-600x400-first-run".
void screen(QWidget& widget, const QString& name, const QString& state)
{
    QCoreApplication::processEvents();
    desktop_test::save_screen(&widget, QString("ui7-%1-%2x%3-%4").arg(name).arg(widget.width()).arg(widget.height()).arg(state));
}

class FirstRunWizard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record = test_support::use_bridge_double();
        // Showing a wizard changes this stored flag, so without the reset one test's outcome would
        // depend on which ran before it.
        core2::settings_store::instance().set("initial-wizard-has-been-started", "");
    }
    void TearDown() override
    {
        // The wizards are locals of the test bodies and are already destroyed here. The event turn
        // that follows handles whatever the answer may queue before the next test starts.
        record->answer(7, "");
        QCoreApplication::processEvents();
    }

    void show(InitialWizard& wizard)
    {
        wizard.resize(wizard.sizeHint());
        wizard.show();
        QCoreApplication::processEvents();
    }

    std::shared_ptr<test_support::bridge_record> record;
};

} // namespace

TEST_F(FirstRunWizard, ShownUntilMadeOnceEvenWhenClosedAtOnce)
{
    auto& settings = core2::settings_store::instance();
    // The match is exact: "True" and "1" do not count as started, only the lowercase "true"
    // checked below does.
    for (const char* value : {"True", "1", ""}) {
        settings.set("initial-wizard-has-been-started", value);
        EXPECT_TRUE(should_show_initial_wizard()) << value;
    }
    {
        InitialWizard wizard;
        // The timer must be set before exec(), which blocks; it fires on the first turn of the
        // dialog's own loop.
        QTimer::singleShot(0, &wizard, &QWidget::close);
        wizard.exec();
    }
    EXPECT_EQ(settings.get("initial-wizard-has-been-started"), "true");
    EXPECT_FALSE(should_show_initial_wizard());
}

TEST_F(FirstRunWizard, WelcomeOffersTheThreeWays)
{
    InitialWizard wizard;
    show(wizard);
    EXPECT_EQ(wizard.windowTitle(), "Import Wizard");
    ASSERT_EQ(wizard.currentId(), WelcomePageId);
    EXPECT_EQ(wizard.buttonText(QWizard::CustomButton1), "&Create New Account");
    EXPECT_EQ(wizard.buttonText(QWizard::NextButton), "Sign &In");
    EXPECT_EQ(wizard.buttonText(QWizard::CancelButton), "S&kip Account");
    EXPECT_TRUE(wizard.button(QWizard::CustomButton1)->isVisible());
    EXPECT_TRUE(wizard.button(QWizard::CancelButton)->isVisible());
    EXPECT_FALSE(wizard.button(QWizard::BackButton)->isVisible());
    QWizardPage* welcome = wizard.currentPage();
    EXPECT_NE(label_with(welcome, "Welcome to Tavrolinde Player"), nullptr);
    EXPECT_NE(label_with(welcome, "Tavrolinde player will search for music automatically for you. After that the "
                                  "found music would be available in Tavrolinde player and you will be able to play "
                                  "it.You can choose how deep scan to be executed. "),
              nullptr);
    EXPECT_EQ(welcome->palette().color(QPalette::Window), QColor(0, 255, 0, 153));
    // With automatic filling off, Qt does not paint the palette's window colour behind the page,
    // so the green checked above is set but not filled in.
    EXPECT_FALSE(welcome->autoFillBackground());
    screen(wizard, "welcome-page", "first-run");
    EXPECT_EQ(side_picture_gap(wizard), -1);

    // The custom button goes to the create-account page.
    wizard.button(QWizard::CustomButton1)->click();
    EXPECT_EQ(wizard.currentId(), CreateAccountPageId);
    QCoreApplication::processEvents();
    // Measured again because changing the page can change the wizard's height, and the picture has
    // to reach the button bar at the new height too.
    EXPECT_EQ(side_picture_gap(wizard), -1) << wizard.height();
    screen(wizard, "welcome-create-account-page", "from-welcome");
    EXPECT_FALSE(wizard.button(QWizard::CustomButton1)->isVisible());
    wizard.back();
    ASSERT_EQ(wizard.currentId(), WelcomePageId);

    // Sign In goes to the sign-in page; Back from there shows Welcome with its Cancel again.
    wizard.button(QWizard::NextButton)->click();
    ASSERT_EQ(wizard.currentId(), SignInPageId);
    EXPECT_FALSE(wizard.button(QWizard::CancelButton)->isVisible());
    EXPECT_EQ(wizard.buttonText(QWizard::BackButton), "<< Back");
    wizard.button(QWizard::BackButton)->click();
    ASSERT_EQ(wizard.currentId(), WelcomePageId);
    EXPECT_TRUE(wizard.button(QWizard::CancelButton)->isVisible());
    EXPECT_EQ(wizard.buttonText(QWizard::CancelButton), "S&kip Account");

    // Skip Account rejects.
    wizard.button(QWizard::CancelButton)->click();
    EXPECT_EQ(wizard.result(), QDialog::Rejected);
}

// An answer reaches only the page that asked: a refused sign-in is no refused registration.
TEST_F(FirstRunWizard, AFailedSignInLeavesTheCreateAccountPageAlone)
{
    InitialWizard wizard;
    show(wizard);
    wizard.next();
    ASSERT_EQ(wizard.currentId(), SignInPageId);
    QWizardPage* page = wizard.currentPage();
    field(page, "Username")->setValue("alice");
    field(page, "Password")->setValue("pw");
    desktop_test::modal_closer closer;
    // The reply is set up before next(), because the request is made inside that call. The error
    // text is checked right after it returns, with no further event turn.
    closer.then([this](QWidget*) { record->answer(1, ""); });
    wizard.next();
    EXPECT_EQ(error_label(page)->text(),
              "Wrong account or password. Check your upper/lower cases and the language set used.");
    QWizardPage* create = wizard.page(CreateAccountPageId);
    EXPECT_EQ(error_label(create)->text(), "you have not to see this :P");
    // isHidden() is used because isVisible() would be false for any label on a page that is not
    // current, and so would prove nothing.
    EXPECT_TRUE(error_label(create)->isHidden());
}
