// The pages of the account wizards: sign in, create an account, reset a forgotten password,
// change the password, and the two closing pages. The pages hand what the user entered to
// the interface bridge and react to its result signals; while a request is out they wait in
// a modal progress dialog.
#pragma once

#include <QWizardPage>

class LabeledLineEdit;
class PictureWidget;
class QCheckBox;
class QLabel;
class QProgressDialog;
class QPushButton;

// The page ids, the same in every wizard.
enum WizardPageId
{
    WelcomePageId = 3,
    SignInPageId = 4,
    CreateAccountPageId = 5,
    ForgotYourPasswordPageId = 6,
    ChangePasswordPageId = 7,
    ConclusionPageId = 8,
};

class SignInPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit SignInPage(QWidget* parent = nullptr);
    ~SignInPage() override;

    void setVisible(bool visible) override;
    bool validatePage() override;
    int nextId() const override;
    void showError(const QString& text);

signals:
    void nextStep();
    void loggingFinished();
    void loggingFinishedSuccessful();

public slots:
    void onForgotPasswordClicked();
    void onSignInSuccess();
    void onAccountError(int code);

private:
    int m_nextId = ConclusionPageId;
    QLabel* m_title;
    QLabel* m_error;
    LabeledLineEdit* m_name;
    LabeledLineEdit* m_password;
    QPushButton* m_forgot;
    QProgressDialog* m_progress;
    bool m_passThrough = false;
};

class CreateAccountPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit CreateAccountPage(QWidget* parent = nullptr);
    ~CreateAccountPage() override;

    void setVisible(bool visible) override;
    bool validatePage() override;
    int nextId() const override;
    void showError(const QString& text);

signals:
    void loggingFinished();
    void loggingFinishedSuccessful();

public slots:
    void viewTermsOfService();
    void onCreateAccoutSuccess();
    void onAccountError(int code);

private:
    int m_nextId = ConclusionPageId;
    QLabel* m_title;
    QLabel* m_error;
    LabeledLineEdit* m_name;
    LabeledLineEdit* m_password;
    LabeledLineEdit* m_confirmPassword;
    LabeledLineEdit* m_email;
    QCheckBox* m_scanFolder;
    QCheckBox* m_useMediaKeys;
    QCheckBox* m_acceptTerms;
    QPushButton* m_terms;
    QProgressDialog* m_progress;
    bool m_passThrough = false;
};

class ChangePasswordPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit ChangePasswordPage(QWidget* parent = nullptr);
    ~ChangePasswordPage() override;

    void setVisible(bool visible) override;
    bool validatePage() override;
    int nextId() const override;
    void showError(const QString& text);

signals:
    void nextStep();
    void loggingFinished();

public slots:
    void onForgotPasswordClicked();
    void onChangePasswordSuccess();
    void onAccountError(int code);

private:
    int m_nextId = ConclusionPageId;
    QLabel* m_title;
    QLabel* m_error;
    QLabel* m_userName;
    LabeledLineEdit* m_oldPassword;
    LabeledLineEdit* m_newPassword;
    LabeledLineEdit* m_confirmPassword;
    QProgressDialog* m_progress;
    bool m_passThrough = false;
};

class ForgotYourPasswordPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit ForgotYourPasswordPage(QWidget* parent = nullptr);
    ~ForgotYourPasswordPage() override;

    void setVisible(bool visible) override;
    bool validatePage() override;
    int nextId() const override;
    void showError(const QString& text);

signals:
    void loggingFinished();
    void back();

public slots:
    void onPasswordResetSuccess();
    void onAccountError(int code);

private:
    QLabel* m_title;
    QLabel* m_text;
    QLabel* m_error;
    LabeledLineEdit* m_accountName;
    QProgressDialog* m_progress;
    bool m_passThrough = false;
};

class ConclusionPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit ConclusionPage(QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    int nextId() const override;

private:
    QLabel* m_text;
    QLabel* m_title;
    PictureWidget* m_picture;
};

class ChangePasswordConclusionPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit ChangePasswordConclusionPage(QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    int nextId() const override;

private:
    QLabel* m_text;
    QLabel* m_title;
};
