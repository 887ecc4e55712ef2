// The modal wizards of the account: sign in (with the forgotten-password step), create an
// account, change the password. The application menu runs each with exec().
#pragma once

#include <QWizard>

class TavrolindeWizardButton;

// The wizard look and buttons every account wizard and the first-run wizard share.
class AccountWizardButtons
{
public:
    // Sets the style, title, the five buttons and the options on `wizard`, whose pages are
    // already added.
    void install(QWizard& wizard, const QString& title);

    TavrolindeWizardButton* next = nullptr;
    TavrolindeWizardButton* back = nullptr;
    TavrolindeWizardButton* cancel = nullptr;
    TavrolindeWizardButton* custom = nullptr;
    TavrolindeWizardButton* finish = nullptr;
};

// What the account wizards share: their buttons, Finish accepting at once, and pages that need
// no preparation.
class AccountWizard : public QWizard
{
    Q_OBJECT

public:
    void accept() override;
    void initializePage(int id) override;

protected:
    explicit AccountWizard(QWidget* parent);

    AccountWizardButtons m_buttons;
};

class SignInWizard : public AccountWizard
{
    Q_OBJECT

public:
    explicit SignInWizard(QWidget* parent = nullptr);
};

class CreateAccountWizard : public AccountWizard
{
    Q_OBJECT

public:
    explicit CreateAccountWizard(QWidget* parent = nullptr);
};

class ChangePasswordWizard : public AccountWizard
{
    Q_OBJECT

public:
    explicit ChangePasswordWizard(QWidget* parent = nullptr);
};
