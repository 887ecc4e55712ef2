// The pages of the account wizards: sign in, create an account, reset a forgotten password,
// change the password, and the two closing pages. The pages hand what the user entered to
// the interface bridge and react to the result of the request they sent; while it is out they
// wait in a modal progress dialog.
#pragma once

#include <QStringList>
#include <QWizardPage>

#include <functional>
#include <initializer_list>

class LabeledLineEdit;
class PictureWidget;
class QCheckBox;
class QCppCore;
class QLabel;
class QProgressDialog;
class QPushButton;
class QVBoxLayout;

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

// What the four form pages share: a title, an error line shown on a failed request, and the
// progress dialog the page waits in while its request is out.
//
// A page answers only to the request it sent itself: answers to other requests neither close
// its wait nor change it. The user may close the wait while the request stays out; its answer,
// once it comes, is shown only while the page still stands as it was sent (shown, its fields
// holding the values sent), so that it is never taken for the outcome of other values.
//
// The error line keeps its room while hidden, as tall as the longest of the page's errors
// needs at its width: an error shows whole, and nothing on the page moves when it appears.
class AccountFormPage : public QWizardPage
{
    Q_OBJECT

public:
    ~AccountFormPage() override;

    void showError(const QString& text);

protected:
    // `errors`: every text the page's error line may show.
    AccountFormPage(const QString& title, const QStringList& errors, QWidget* parent);

    // Lays the widgets out one under another (the title first) and hides the error line.
    QVBoxLayout* setFormLayout(std::initializer_list<QWidget*> widgets);
    // Sends a request through `send` and waits for its answer. When the bridge refuses it (an
    // earlier request is still out) `busy` tells the user and nothing is awaited: the page can
    // be used again at once.
    void sendRequest(const std::function<bool()>& send, const std::function<void()>& busy);
    // Connects the bridge's results: the answer to this page's own request closes the wait,
    // then reaches `onSuccess` or `onError` when the page still stands as it was sent.
    void connectResults(void (QCppCore::*succeeded)(), const std::function<void()>& onSuccess,
                        const std::function<void(int)>& onError);
    // The values the page sends, as they stand now.
    virtual QStringList requestValues() const = 0;
    // Runs the wizard's next() or back() with validation passing at once.
    void passThrough(void (QWizard::*step)());
    void resizeEvent(QResizeEvent* event) override;

    QLabel* m_title;
    QLabel* m_error;
    QProgressDialog* m_progress;
    bool m_passThrough = false;

private:
    // Gives the error line the height the longest of the errors needs at its width.
    void keepErrorRoom();
    // True when the result being told answers this page's request and the page still stands as
    // it was sent; the page's wait closes on its own answer either way.
    bool takeAnswer();

    // The bridge's number of the request this page waits for, 0 when none.
    quint64 m_request = 0;
    QStringList m_sentValues;

    QStringList m_errors;
    // Styled as the error line, never shown: measures the errors.
    QLabel* m_errorMeasure;
};

class SignInPage : public AccountFormPage
{
    Q_OBJECT

public:
    explicit SignInPage(QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    bool validatePage() override;
    int nextId() const override;

signals:
    void nextStep();
    void loggingFinished();
    void loggingFinishedSuccessful();

public slots:
    void onForgotPasswordClicked();
    void onSignInSuccess();
    void onAccountError(int code);

protected:
    QStringList requestValues() const override;

private:
    int m_nextId = ConclusionPageId;
    LabeledLineEdit* m_name;
    LabeledLineEdit* m_password;
    QPushButton* m_forgot;
};

class CreateAccountPage : public AccountFormPage
{
    Q_OBJECT

public:
    explicit CreateAccountPage(QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    bool validatePage() override;
    int nextId() const override;

signals:
    void loggingFinished();
    void loggingFinishedSuccessful();

public slots:
    void viewTermsOfService();
    void onCreateAccoutSuccess();
    void onAccountError(int code);

protected:
    QStringList requestValues() const override;

private:
    int m_nextId = ConclusionPageId;
    LabeledLineEdit* m_name;
    LabeledLineEdit* m_password;
    LabeledLineEdit* m_confirmPassword;
    LabeledLineEdit* m_email;
    QCheckBox* m_scanFolder;
    QCheckBox* m_useMediaKeys;
    QCheckBox* m_acceptTerms;
    QPushButton* m_terms;
};

class ChangePasswordPage : public AccountFormPage
{
    Q_OBJECT

public:
    explicit ChangePasswordPage(QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    bool validatePage() override;
    int nextId() const override;

signals:
    void nextStep();
    void loggingFinished();

public slots:
    void onForgotPasswordClicked();
    void onChangePasswordSuccess();
    void onAccountError(int code);

protected:
    QStringList requestValues() const override;

private:
    int m_nextId = ConclusionPageId;
    QLabel* m_userName;
    LabeledLineEdit* m_oldPassword;
    LabeledLineEdit* m_newPassword;
    LabeledLineEdit* m_confirmPassword;
};

class ForgotYourPasswordPage : public AccountFormPage
{
    Q_OBJECT

public:
    explicit ForgotYourPasswordPage(QWidget* parent = nullptr);

    void setVisible(bool visible) override;
    bool validatePage() override;
    int nextId() const override;

signals:
    void loggingFinished();
    void back();

public slots:
    void onPasswordResetSuccess();
    void onAccountError(int code);

protected:
    QStringList requestValues() const override;

private:
    QLabel* m_text;
    LabeledLineEdit* m_accountName;
};

// A page with a title over a text, and optionally a picture between them.
class WizardTextPage : public QWizardPage
{
    Q_OBJECT

protected:
    WizardTextPage(const QString& title, const QString& text, QWidget* parent, const QString& picture = QString());

    QLabel* m_text;
    QLabel* m_title;
    PictureWidget* m_picture = nullptr;
};

// The closing pages: the Finish button reads Continue and there is no way back or out.
class ClosingPage : public WizardTextPage
{
    Q_OBJECT

public:
    void setVisible(bool visible) override;
    int nextId() const override;

protected:
    using WizardTextPage::WizardTextPage;
};

class ConclusionPage : public ClosingPage
{
    Q_OBJECT

public:
    explicit ConclusionPage(QWidget* parent = nullptr);
};

class ChangePasswordConclusionPage : public ClosingPage
{
    Q_OBJECT

public:
    explicit ChangePasswordConclusionPage(QWidget* parent = nullptr);
};
