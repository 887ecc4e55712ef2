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

class SignInWizard : public QWizard
{
    Q_OBJECT

public:
    explicit SignInWizard(QWidget* parent = nullptr);

    void accept() override;
    void initializePage(int id) override;

private:
    AccountWizardButtons m_buttons;
};

class CreateAccountWizard : public QWizard
{
    Q_OBJECT

public:
    explicit CreateAccountWizard(QWidget* parent = nullptr);

    void accept() override;
    void initializePage(int id) override;

private:
    AccountWizardButtons m_buttons;
};

class ChangePasswordWizard : public QWizard
{
    Q_OBJECT

public:
    explicit ChangePasswordWizard(QWidget* parent = nullptr);

    void accept() override;
    void initializePage(int id) override;

private:
    AccountWizardButtons m_buttons;
};
