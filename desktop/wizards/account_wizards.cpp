/*
 * Builds the sign-in, create-account and change-password wizards from pages filed under fixed ids,
 * and gives them one look. Each constructor adds its pages first and then runs the shared button
 * setup. No start id is set, so QWizard opens on the lowest id added, and from there each page's
 * nextId() picks the next.
 */
#include "desktop/wizards/account_wizards.h"

#include "desktop/look/styles.h"
#include "desktop/look/wizard_button.h"
#include "desktop/look/wizard_watermark.h"
#include "desktop/wizards/account_pages.h"

void AccountWizardButtons::install(QWizard& wizard, const QString& title)
{
    // Linux would pick another wizard style by default.
    wizard.setWizardStyle(QWizard::ModernStyle);
    wizard.setOption(QWizard::HaveHelpButton, false);
    wizard.setWindowTitle(title);
    next = new TavrolindeWizardButton(&wizard);
    back = new TavrolindeWizardButton(&wizard);
    cancel = new TavrolindeWizardButton(&wizard);
    custom = new TavrolindeWizardButton(&wizard);
    finish = new TavrolindeWizardButton(&wizard);
    // setButton() deletes the button it replaces and forgets any custom text set for that role, so
    // button texts have to be set after this.
    wizard.setButton(QWizard::NextButton, next);
    wizard.setButton(QWizard::BackButton, back);
    wizard.setButton(QWizard::CancelButton, cancel);
    wizard.setButton(QWizard::CustomButton1, custom);
    wizard.setButton(QWizard::FinishButton, finish);
    wizard.setOption(QWizard::NoBackButtonOnStartPage, true);
    wizard.setStyleSheet(look::wizard_style);
    // The pages' watermark sets the column; this fills it down to the button bar.
    wizard.setSideWidget(new WizardWatermark);
}

AccountWizard::AccountWizard(QWidget* parent) : QWizard(parent)
{
}

void AccountWizard::accept()
{
    QDialog::accept();
}

// QWizard's own version would call the page's initializePage(); with this one that call is not
// made.
void AccountWizard::initializePage(int)
{
}

SignInWizard::SignInWizard(QWidget* parent) : AccountWizard(parent)
{
    setPage(SignInPageId, new SignInPage);
    setPage(ForgotYourPasswordPageId, new ForgotYourPasswordPage);
    setPage(ConclusionPageId, new ConclusionPage);
    m_buttons.install(*this, tr("Sign In Wizard"));
}

CreateAccountWizard::CreateAccountWizard(QWidget* parent) : AccountWizard(parent)
{
    setPage(CreateAccountPageId, new CreateAccountPage);
    setPage(ConclusionPageId, new ConclusionPage);
    m_buttons.install(*this, tr("Create Account Wizard"));
}

ChangePasswordWizard::ChangePasswordWizard(QWidget* parent) : AccountWizard(parent)
{
    setPage(ChangePasswordPageId, new ChangePasswordPage);
    // Filed under the id the other wizards use for their closing page, so a page leading to
    // ConclusionPageId ends on this one here.
    setPage(ConclusionPageId, new ChangePasswordConclusionPage);
    m_buttons.install(*this, tr("Sign In Wizard"));
}
