/*
 * Runs the first-run wizard and its greeting page, from which Next leads to signing in and the
 * custom button to creating an account. Both ways go through QWizard::next(), which asks the
 * page's nextId(); the custom button only changes that answer for the length of one call. The
 * greeting has the lowest id, so the wizard opens on it.
 */
#include "desktop/wizards/initial_wizard.h"

#include "desktop/look/styles.h"
#include "desktop/wizards/account_pages.h"

#include <QPainter>
#include <QPixmap>

InitialWizard::InitialWizard(QWidget* parent) : QWizard(parent)
{
    // Recorded before any page is shown, so leaving the wizard early makes no difference to it.
    mark_initial_wizard_started();
    setPage(WelcomePageId, new Welcome);
    setPage(SignInPageId, new SignInPage);
    setPage(CreateAccountPageId, new CreateAccountPage);
    setPage(ForgotYourPasswordPageId, new ForgotYourPasswordPage);
    setPage(ConclusionPageId, new ConclusionPage);
    m_buttons.install(*this, tr("Import Wizard"));
}

void InitialWizard::accept()
{
    QDialog::accept();
}

void InitialWizard::initializePage(int)
{
    // The pages need no preparation; the artwork is drawn by paintEvent.
    update();
}

void InitialWizard::paintEvent(QPaintEvent* event)
{
    QWizard::paintEvent(event);
    const QPixmap artwork(QStringLiteral(":/default_artwork.png"));
    if (artwork.isNull())
        return;
    QPainter painter(this);
    // A window 400 high puts a 300 high picture at y = 50; a picture 100 taller than the window
    // starts at -50 and loses 50 at both ends.
    painter.drawPixmap(0, (height() - artwork.height()) / 2, artwork);
}

Welcome::Welcome(QWidget* parent)
    : WizardTextPage(tr("Welcome to Tavrolinde Player"),
                     tr("Tavrolinde player will search for music automatically for you. After that the found music "
                        "would be available in Tavrolinde player and you will be able to play it.You can choose how "
                        "deep scan to be executed. "),
                     parent),
      m_nextId(SignInPageId)
{
    QPalette green = palette();
    green.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(0, 255, 0, 153)));
    setPalette(green);
    setAutoFillBackground(false);
}

void Welcome::setVisible(bool visible)
{
    QWizardPage::setVisible(visible);
    QWizard* wizard = this->wizard();
    if (!wizard)
        return;
    if (visible) {
        wizard->setButtonText(QWizard::CustomButton1, tr("&Create New Account"));
        wizard->setOption(QWizard::HaveCustomButton1, true);
        wizard->setButtonText(QWizard::NextButton, tr("Sign &In"));
        wizard->setButtonText(QWizard::CancelButton, tr("S&kip Account"));
        wizard->setOption(QWizard::NoCancelButton, false);
        wizard->setOption(QWizard::NoBackButtonOnStartPage, true);
        // Direct, so that next() runs inside the emit, while m_nextId still holds the choice made.
        // Unique, so that showing the page twice in a row does not make one press advance two
        // pages.
        connect(this, &Welcome::nextStep, wizard, &QWizard::next,
                Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
        connect(wizard, &QWizard::customButtonClicked, this, &Welcome::onPressCreateAccount, Qt::UniqueConnection);
    } else {
        wizard->setOption(QWizard::HaveCustomButton1, false);
        disconnect(this, &Welcome::nextStep, wizard, &QWizard::next);
        // The custom button belongs to the whole wizard: left connected, a press on another page
        // would still land here.
        disconnect(wizard, &QWizard::customButtonClicked, this, &Welcome::onPressCreateAccount);
    }
}

int Welcome::nextId() const
{
    return m_nextId;
}

void Welcome::onPressCreateAccount()
{
    m_nextId = CreateAccountPageId;
    emit nextStep();
    // By now next() has returned. Putting the default back makes Next lead to signing in again if
    // the user comes back to this page.
    m_nextId = SignInPageId;
}
