// The first-run wizard: greets a new user once and offers to sign in, to create an account
// or to skip the account. Creating it records that it has been shown.
#pragma once

#include "desktop/initial_wizard.h"
#include "desktop/wizards/account_pages.h"
#include "desktop/wizards/account_wizards.h"

class InitialWizard : public QWizard
{
    Q_OBJECT

public:
    explicit InitialWizard(QWidget* parent = nullptr);

    void accept() override;
    void initializePage(int id) override;

protected:
    // Draws the default artwork at the left edge, vertically centred.
    void paintEvent(QPaintEvent* event) override;

private:
    AccountWizardButtons m_buttons;
};

class Welcome : public WizardTextPage
{
    Q_OBJECT

public:
    explicit Welcome(QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    int nextId() const override;

signals:
    void nextStep();

protected slots:
    void onPressCreateAccount();

private:
    int m_nextId;
};
