/*
 * Holds the form pages of the account wizards and the text pages that close them. A form's
 * validatePage checks the input, hands the request to the bridge and answers false, while a
 * progress dialog waits in its own event loop. The bridge's signal then passes through takeAnswer,
 * which accepts only the reply to this page's own request, with the form unchanged. Success steps
 * the wizard through passThrough; failure goes to the error line. A form's constructor has to call
 * setFormLayout and connectResults for this to work.
 */
#include "desktop/wizards/account_pages.h"

#include "core/db/settings_store.h"
#include "core/net/service_settings.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/look/labeled_line_edit.h"
#include "desktop/look/picture_widget.h"
#include "desktop/look/styles.h"
#include "desktop/look/utilities.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWizard>

#include <algorithm>
#include <cstdio>

namespace {

// Kept untranslated: a page that uses it passes it to its own tr(), both for its error list and
// when showing it, so the two strings are equal.
const char* const communication_error = "Communication error. Please check later.";

// The busy indicator a page shows while its request is out. Parentless, so it is the page's
// to delete.
QProgressDialog* make_progress()
{
    // The null cancel text leaves the dialog without a cancel button, and the range 0 to 0 turns
    // its bar into a busy indicator with no percentage.
    auto* progress = new QProgressDialog(QStringLiteral("Communicating with Tavrolinde servers..."), QString(), 0, 0);
    // A progress dialog would show itself after a few seconds by its own timer; it is only
    // shown while the page waits for a reply.
    progress->reset();
    progress->hide();
    return progress;
}

LabeledLineEdit* make_field(const QString& label, QLineEdit::EchoMode echo)
{
    return new LabeledLineEdit(label, look::line_edit_style, look::line_edit_label_style, echo, nullptr);
}

QLabel* make_label(const QString& text, const QString& style, bool wrap = false)
{
    auto* label = new QLabel(text);
    // Account names and the service's words are shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    label->setWordWrap(wrap);
    return label;
}

QLabel* make_error_label()
{
    QLabel* label = make_label(QStringLiteral("you have not to see this :P"), look::error_style, true);
    // Hidden, it keeps its room: nothing moves when an error shows.
    QSizePolicy policy = label->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
    return label;
}

// The texts of the pages' error lines.
QString sign_in_refused()
{
    // The error texts are functions so that a page's constructor list and its later showError call
    // get the very same string; showError looks it up by comparing. Called at run time, tr() also
    // finds a translator installed at startup.
    return SignInPage::tr(
        "Wrong account or password. Check your upper/lower cases and the language set used.");
}

QString create_account_mismatch()
{
    return CreateAccountPage::tr(
        "The Password and Confirm Password fields mismatch. Please write the same password in both fields.");
}

QString create_account_refused()
{
    return CreateAccountPage::tr("There is such account already.");
}

QString change_password_mismatch()
{
    return ChangePasswordPage::tr("The New Password and Confirm New Password fields mismatch. Please write "
                                  "the same password in both fields.");
}

QString change_password_refused()
{
    return ChangePasswordPage::tr(
        "The current password you have provided for your account is wrong. Check your "
        "upper/lower cases and the language set used. If you cannot remember your "
        "password, you could reset it from the main menu.");
}

QString change_password_failed()
{
    return ChangePasswordPage::tr(
        "Communication error. Please check you have got an access to internet now. If "
        "internet access is available, may be we have problems right now, so you could "
        "check later.");
}

QString reset_no_name()
{
    return ForgotYourPasswordPage::tr("Please enter your account name.");
}

QString reset_busy()
{
    return ForgotYourPasswordPage::tr(
        "The last account request has not been finished. You have to wait it before making new request");
}

QString reset_refused()
{
    return ForgotYourPasswordPage::tr("There is no such account on the server");
}

// Told when the bridge refuses a request because an earlier one is still out; the page does
// not wait for that earlier request, which is not its own.
void warn_busy(QWidget* page)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Communication warning"),
                    QStringLiteral("The last communication request has not been sent to the server yet. Please "
                                   "wait it, before you sending a new request."),
                    QMessageBox::Ok, page, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.exec();
}

// What every account page turns off when it is hidden.
void hide_custom_buttons(QWizard* wizard)
{
    wizard->setOption(QWizard::HaveCustomButton1, false);
    wizard->setOption(QWizard::HaveCustomButton2, false);
}

} // namespace

// ---- AccountFormPage ----

AccountFormPage::AccountFormPage(const QString& title, const QStringList& errors, QWidget* parent)
    : QWizardPage(parent), m_errors(errors)
{
    setPixmap(QWizard::WatermarkPixmap, QPixmap(look::wizard_watermark));
    // Title and error line have no parent until the subclass's constructor calls setFormLayout.
    // That adds the title by itself, but the error line only if the subclass lists m_error among
    // its widgets.
    m_title = make_label(title, look::form_title_style);
    m_error = make_error_label();
    m_progress = make_progress();
    // Parentless and never shown, like the progress dialog: no child of the page.
    m_errorMeasure = make_label(QString(), look::error_style, true);
}

AccountFormPage::~AccountFormPage()
{
    delete m_errorMeasure;
    delete m_progress;
}

void AccountFormPage::showError(const QString& text)
{
    if (!m_errors.contains(text))
        m_errors.append(text);
    m_error->setText(text);
    // This comes before show(), so the wizard has grown by the time the text appears.
    keepErrorRoom();
    m_error->show();
}

void AccountFormPage::resizeEvent(QResizeEvent* event)
{
    QWizardPage::resizeEvent(event);
    // The page's layout has given the error line its width by now.
    keepErrorRoom();
}

void AccountFormPage::keepErrorRoom()
{
    // Without a width there is nothing to wrap the texts to; resizeEvent calls again once the
    // layout has given one.
    const int width = m_error->width();
    if (width <= 0)
        return;
    // The measuring label is never shown, and a style sheet's font takes effect only when a widget
    // is polished; without this the heights would be those of another font.
    m_errorMeasure->ensurePolished();
    int height = 0;
    // The room is that of the tallest text at the present width: texts of 16, 32 and 48 pixels
    // give a minimum of 48. A narrower page wraps them into more lines and so reserves more.
    for (const QString& text : m_errors) {
        m_errorMeasure->setText(text);
        height = std::max(height, m_errorMeasure->heightForWidth(width));
    }
    // This also ends a round trip: a new minimum can resize the page, whose resizeEvent comes back
    // here and finds the height already set.
    if (height == m_error->minimumHeight())
        return;
    m_error->setMinimumHeight(height);
    // The wizard takes its pages' minimum sizes only as it lays itself out anew, which it does
    // when the title of the page it shows is set: it grows now, before anything moves.
    if (QWizard* owner = wizard(); owner != nullptr && owner->currentPage() == this)
        setTitle(title());
}

QVBoxLayout* AccountFormPage::setFormLayout(std::initializer_list<QWidget*> widgets)
{
    auto* layout = new QVBoxLayout;
    layout->addWidget(m_title);
    for (QWidget* widget : widgets)
        layout->addWidget(widget);
    setLayout(layout);
    // An explicit hide() holds when the page later shows its children; it comes after setLayout
    // has made the label a child.
    m_error->hide();
    return layout;
}

void AccountFormPage::sendRequest(const std::function<bool()>& send, const std::function<void()>& busy)
{
    // send() tells whether the bridge took the request. A refusal stores no number and no values
    // and opens no wait, so the page does not take the earlier request's answer as its own.
    if (!send()) {
        busy();
        return;
    }
    // Number and values must be stored before exec(): the answer comes in while its event loop
    // runs, and takeAnswer compares it with both. The page's reaction runs inside that loop too,
    // before exec() returns.
    m_request = QCppCore::instance().accountRequest();
    m_sentValues = requestValues();
    m_progress->exec();
}

void AccountFormPage::connectResults(void (QCppCore::*succeeded)(), const std::function<void()>& onSuccess,
                                     const std::function<void(int)>& onError)
{
    // The failure signal is the same for all account commands, and several of these pages may
    // exist at once, so a page also hears answers to the others; takeAnswer sorts them out. With
    // the page as context object, the connections end with it.
    QCppCore& bridge = QCppCore::instance();
    connect(&bridge, succeeded, this, [this, onSuccess] {
        if (takeAnswer())
            onSuccess();
    });
    connect(&bridge, &QCppCore::unsuccessfulAccountCommand, this, [this, onError](int code) {
        if (takeAnswer())
            onError(code);
    });
}

bool AccountFormPage::takeAnswer()
{
    // Zero means that the page waits for nothing. A number other than the bridge's present one
    // means that the answer belongs to another request: a page waiting for 5 ignores what arrives
    // while the bridge is at 6.
    if (m_request == 0 || QCppCore::instance().accountRequest() != m_request)
        return false;
    m_request = 0;
    // The wait closes first, then the page reacts.
    if (m_progress->isVisible())
        m_progress->accept();
    QWizard* const owner = wizard();
    // The answer counts only for the form as it was sent: current page, visible, same values.
    // Otherwise just this page's reaction is dropped; other listeners of the bridge's signal still
    // get it.
    if (owner != nullptr && owner->currentPage() == this && isVisible() && requestValues() == m_sentValues)
        return true;
    std::printf("An account answer is not shown: its page was left or changed since it was sent\n");
    return false;
}

void AccountFormPage::passThrough(void (QWizard::*step)())
{
    QWizard* const owner = wizard();
    if (!owner)
        return;
    QPointer<QWizardPage> alive(this);
    // With the flag set, validatePage returns true at once, so next() moves on without sending the
    // request a second time. It covers this one step only: left set, it would let a later Next on
    // this page through with no request.
    m_passThrough = true;
    (owner->*step)();
    if (alive)
        m_passThrough = false;
}

// ---- SignInPage ----

SignInPage::SignInPage(QWidget* parent)
    : AccountFormPage(tr("Sign In"), {sign_in_refused(), tr(communication_error)}, parent)
{
    m_name = make_field(tr("Username"), QLineEdit::Normal);
    m_password = make_field(tr("Password"), QLineEdit::Password);
    m_forgot = new QPushButton(tr("Forgot your password?"));
    m_forgot->setStyleSheet(look::forgot_button_style);
    // A link, not a button: without this the platform style paints its transparent
    // background as a black bevel.
    m_forgot->setFlat(true);

    // The '*' makes a field mandatory: the wizard keeps Next disabled until the value differs from
    // the initial one.
    registerField("sign-in.name*", m_name);
    registerField("sign-in.password*", m_password);

    setFormLayout({m_name, m_password, m_error, m_forgot});

    connect(m_forgot, &QPushButton::pressed, this, &SignInPage::onForgotPasswordClicked);
    connectResults(&QCppCore::successfulSignIn, [this] { onSignInSuccess(); },
                   [this](int code) { onAccountError(code); });
}

void SignInPage::setVisible(bool visible)
{
    QWizardPage::setVisible(visible);
    QWizard* const owner = wizard();
    if (!owner)
        return;
    if (visible) {
        owner->setButtonText(QWizard::NextButton, tr("Sign &In"));
        owner->setButtonText(QWizard::BackButton, tr("<< Back"));
        owner->setOption(QWizard::NoCancelButton, true);
        owner->setOption(QWizard::NoBackButtonOnStartPage, true);
        // Direct, so that next() runs inside the emit, while m_nextId still names the
        // forgotten-password page. Unique, because a second connection from a repeated show would
        // step the wizard twice for one press.
        connect(this, &SignInPage::nextStep, owner, &QWizard::next,
                Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    } else {
        hide_custom_buttons(owner);
        disconnect(this, &SignInPage::nextStep, owner, &QWizard::next);
    }
}

bool SignInPage::validatePage()
{
    // Two steps pass without a request: the repeated one after a successful answer, and the way to
    // the forgotten-password page, which needs no name or password.
    if (m_passThrough || m_nextId != ConclusionPageId)
        return true;
    sendRequest([this] { return QCppCore::instance().signIn(m_name->value(), m_password->value()); },
                [this] { warn_busy(this); });
    // False holds the outer next() back, since the move is made inside the wait: the button's
    // next() calls validatePage, the answer arrives during sendRequest, and passThrough calls
    // next() again, which turns the page. True here would then turn one page more.
    return false;
}

QStringList SignInPage::requestValues() const
{
    return {m_name->value(), m_password->value()};
}

int SignInPage::nextId() const
{
    return m_nextId;
}

void SignInPage::onForgotPasswordClicked()
{
    // m_nextId names the reset page for this one step: next() asks nextId() during the emit.
    // Afterwards the way leads to the conclusion again, so a later Next sends the sign-in.
    m_nextId = ForgotYourPasswordPageId;
    emit nextStep();
    m_nextId = ConclusionPageId;
}

void SignInPage::onSignInSuccess()
{
    passThrough(&QWizard::next);
}

void SignInPage::onAccountError(int code)
{
    // Code 6 is shown as a refusal, worded for the request it answers: wrong name or password
    // here, a taken name in CreateAccountPage, a wrong current password in ChangePasswordPage, an
    // unknown account in ForgotYourPasswordPage. Other codes show as a communication error.
    showError(code == 6 ? sign_in_refused() : tr(communication_error));
}

// ---- CreateAccountPage ----

CreateAccountPage::CreateAccountPage(QWidget* parent)
    : AccountFormPage(tr("Create New Account"),
                      {create_account_mismatch(), create_account_refused(), tr(communication_error)}, parent)
{
    m_name = make_field(tr("Username"), QLineEdit::Normal);
    m_email = make_field(tr("Email"), QLineEdit::Normal);
    m_email->setValidator(new EMailValidator(this));
    m_password = make_field(tr("Password"), QLineEdit::Password);
    m_confirmPassword = make_field(tr("Confirm Password"), QLineEdit::Password);
    m_scanFolder = new QCheckBox(tr("Scan a music folder"));
    m_scanFolder->setStyleSheet(look::check_box_style);
    m_useMediaKeys = new QCheckBox(tr("Use media keys"));
    m_useMediaKeys->setStyleSheet(look::check_box_style);
    m_acceptTerms = new QCheckBox(tr("I accept the "));
    m_acceptTerms->setStyleSheet(look::accept_check_box_style);
    m_terms = new QPushButton(tr("Terms of Service"));
    m_terms->setStyleSheet(look::terms_button_style);
    m_terms->setFlat(true);

    registerField("create-account.name*", m_name);
    registerField("create-account.email*", m_email);
    registerField("create-account.password*", m_password);
    registerField("create-account.confirmPassword*", m_confirmPassword);
    // Without a '*' this box and the next may stay unticked. m_acceptTerms has one, so Next waits
    // until it is ticked.
    registerField("create-account.m_scanFolder", m_scanFolder);
    registerField("create-account.m_useMediaKeys", m_useMediaKeys);
    registerField("create-account.m_acceptTerms*", m_acceptTerms);

    QVBoxLayout* layout =
        setFormLayout({m_name, m_email, m_password, m_confirmPassword, m_error, m_scanFolder, m_useMediaKeys});
    // setFormLayout takes widgets only, so the row with the check box and the link is added to the
    // finished layout as a layout of its own; the stretch takes the spare width and keeps the two
    // together.
    auto* terms = new QHBoxLayout;
    terms->setSpacing(0);
    terms->setContentsMargins(0, 0, 0, 0);
    terms->addWidget(m_acceptTerms);
    terms->addWidget(m_terms);
    terms->addStretch();
    layout->addLayout(terms);
    m_useMediaKeys->hide();

    connect(m_terms, &QPushButton::pressed, this, &CreateAccountPage::viewTermsOfService);
    connectResults(&QCppCore::successfulCreateAccount, [this] { onCreateAccoutSuccess(); },
                   [this](int code) { onAccountError(code); });
}

void CreateAccountPage::setVisible(bool visible)
{
    QWizardPage::setVisible(visible);
    if (!wizard())
        return;
    if (visible) {
        wizard()->setButtonText(QWizard::CustomButton1, tr("&Create New Account"));
        wizard()->setOption(QWizard::HaveCustomButton1, false);
        wizard()->setButtonText(QWizard::NextButton, tr("Sign &In"));
        wizard()->setButtonText(QWizard::BackButton, tr("<< Back"));
        wizard()->setOption(QWizard::NoCancelButton, true);
    } else {
        hide_custom_buttons(wizard());
    }
}

bool CreateAccountPage::validatePage()
{
    if (m_passThrough)
        return true;
    // Compared here because the bridge gets the password only once; a slip in typing would
    // otherwise become the account's password.
    if (m_password->value() != m_confirmPassword->value()) {
        showError(create_account_mismatch());
        return false;
    }
    sendRequest(
        [this] { return QCppCore::instance().createAccount(m_name->value(), m_password->value(), m_email->value()); },
        [this] { warn_busy(this); });
    return false;
}

QStringList CreateAccountPage::requestValues() const
{
    // The confirm field is included though it is never sent: a change to it also makes the answer
    // stale. The check boxes are left out, so ticking one does not drop the answer.
    return {m_name->value(), m_password->value(), m_confirmPassword->value(), m_email->value()};
}

int CreateAccountPage::nextId() const
{
    return m_nextId;
}

void CreateAccountPage::viewTermsOfService()
{
    const QString address = QString::fromStdString(core2::web_site_url()) + QStringLiteral("/page/terms-of-service");
    if (QDesktopServices::openUrl(QUrl(address)))
        return;
    QMessageBox box(QMessageBox::Information, tr("Terms of service"),
                    tr("You could check our terms of service on our page: \n") + address, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void CreateAccountPage::onCreateAccoutSuccess()
{
    passThrough(&QWizard::next);
}

void CreateAccountPage::onAccountError(int code)
{
    showError(code == 6 ? create_account_refused() : tr(communication_error));
}

// ---- ChangePasswordPage ----

ChangePasswordPage::ChangePasswordPage(QWidget* parent)
    : AccountFormPage(tr("Change Password"),
                      {change_password_mismatch(), change_password_refused(), change_password_failed()},
                      parent)
{
    auto& settings = core2::settings_store::instance();
    // The stored name counts only together with the signed-in flag; without it the line ends after
    // the label. Both are read once, when the page is made.
    const QString account = settings.get("is_logged_account") == "true"
                                ? QString::fromStdString(settings.get("account"))
                                : QString();
    m_userName = make_label(tr("User name: ") + account, look::form_text_style);
    m_oldPassword = make_field(tr("Old Password"), QLineEdit::Password);
    m_newPassword = make_field(tr("New Password"), QLineEdit::Password);
    m_confirmPassword = make_field(tr("Confirm New Password"), QLineEdit::Password);

    registerField("change-password.old-password*", m_oldPassword);
    registerField("change-password.new-password*", m_newPassword);
    registerField("change-password.confirm-password*", m_confirmPassword);

    setFormLayout({m_userName, m_oldPassword, m_newPassword, m_confirmPassword, m_error});

    connectResults(&QCppCore::successfulChangePassword, [this] { onChangePasswordSuccess(); },
                   [this](int code) { onAccountError(code); });
}

void ChangePasswordPage::setVisible(bool visible)
{
    QWizardPage::setVisible(visible);
    if (!wizard())
        return;
    if (visible) {
        wizard()->setButtonText(QWizard::NextButton, tr("Submit"));
        wizard()->setButtonText(QWizard::CancelButton, tr("Cancel"));
        wizard()->setOption(QWizard::NoBackButtonOnStartPage, true);
    } else {
        hide_custom_buttons(wizard());
    }
}

bool ChangePasswordPage::validatePage()
{
    if (m_passThrough || m_nextId != ConclusionPageId)
        return true;
    if (m_newPassword->value() != m_confirmPassword->value()) {
        showError(change_password_mismatch());
        return false;
    }
    sendRequest([this] { return QCppCore::instance().changePassword(m_oldPassword->value(), m_newPassword->value()); },
                [this] { warn_busy(this); });
    return false;
}

QStringList ChangePasswordPage::requestValues() const
{
    return {m_oldPassword->value(), m_newPassword->value(), m_confirmPassword->value()};
}

int ChangePasswordPage::nextId() const
{
    return m_nextId;
}

void ChangePasswordPage::onForgotPasswordClicked()
{
    m_nextId = ForgotYourPasswordPageId;
    emit nextStep();
    m_nextId = ConclusionPageId;
}

void ChangePasswordPage::onChangePasswordSuccess()
{
    passThrough(&QWizard::next);
}

void ChangePasswordPage::onAccountError(int code)
{
    showError(code == 6 ? change_password_refused() : change_password_failed());
}

// ---- ForgotYourPasswordPage ----

ForgotYourPasswordPage::ForgotYourPasswordPage(QWidget* parent)
    : AccountFormPage(tr("Forgot your password?"),
                      {reset_no_name(), reset_busy(), reset_refused(), tr(communication_error)}, parent)
{
    m_text = make_label(tr("Please enter an account name whose password you want to reset."), look::wizard_text_style,
                        true);
    m_accountName = make_field(tr("Account name"), QLineEdit::Normal);
    setFormLayout({m_text, m_error, m_accountName});

    m_accountName->setStyleSheet(look::line_edit_style);
    auto& settings = core2::settings_store::instance();
    const std::string account = settings.get("account");
    if (settings.get("is_logged_account") == "true" && !account.empty())
        m_accountName->setValue(QString::fromStdString(account));

    connectResults(&QCppCore::successfulResetPassword, [this] { onPasswordResetSuccess(); },
                   [this](int code) { onAccountError(code); });
}

void ForgotYourPasswordPage::setVisible(bool visible)
{
    QWizardPage::setVisible(visible);
    QWizard* const owner = wizard();
    if (!owner)
        return;
    if (visible) {
        owner->setButtonText(QWizard::NextButton, tr("Submit"));
        owner->setButtonText(QWizard::BackButton, tr("<< Back"));
        owner->setOption(QWizard::NoCancelButton, true);
        owner->setOption(QWizard::NoBackButtonOnStartPage, true);
        connect(this, &ForgotYourPasswordPage::back, owner, &QWizard::back,
                Qt::ConnectionType(Qt::AutoConnection | Qt::UniqueConnection));
    } else {
        hide_custom_buttons(owner);
        disconnect(this, &ForgotYourPasswordPage::back, owner, &QWizard::back);
    }
}

bool ForgotYourPasswordPage::validatePage()
{
    if (m_passThrough)
        return true;
    // This page registers no mandatory field, so an empty name does not disable Next and has to be
    // caught here.
    if (m_accountName->value().isEmpty()) {
        showError(reset_no_name());
        return false;
    }
    sendRequest([this] { return QCppCore::instance().forgottenPassword(m_accountName->value()); },
                [this] { showError(reset_busy()); });
    return false;
}

QStringList ForgotYourPasswordPage::requestValues() const
{
    return {m_accountName->value()};
}

int ForgotYourPasswordPage::nextId() const
{
    // A valid id keeps this from being a final page, so the wizard shows Next, labelled Submit,
    // and not Finish. After a successful reset the move itself is made with back(), in
    // onPasswordResetSuccess.
    return SignInPageId;
}

void ForgotYourPasswordPage::onPasswordResetSuccess()
{
    // The message box runs an event loop of its own, so whether the page still exists is asked
    // again before the step back.
    QPointer<ForgotYourPasswordPage> alive(this);
    QMessageBox box(QMessageBox::Information, tr("Password reset"),
                    tr("The first stage of your password reset proceeded successfully. Please check your email for "
                       "additional instructions."),
                    QMessageBox::Ok, this);
    box.exec();
    if (alive)
        passThrough(&QWizard::back);
}

void ForgotYourPasswordPage::onAccountError(int code)
{
    showError(code == 6 ? reset_refused() : tr(communication_error));
}

// ---- WizardTextPage ----

WizardTextPage::WizardTextPage(const QString& title, const QString& text, QWidget* parent, const QString& picture)
    : QWizardPage(parent)
{
    setPixmap(QWizard::WatermarkPixmap, QPixmap(look::wizard_watermark));
    m_title = make_label(title, look::wizard_title_style);
    // With an empty picture name no widget is made, and the layout below skips it by testing
    // m_picture, which therefore has to start out null.
    if (!picture.isEmpty())
        m_picture = new PictureWidget(QPixmap(picture), this);
    m_text = make_label(text, look::wizard_text_style, true);
    auto* layout = new QVBoxLayout;
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_title);
    if (m_picture)
        layout->addWidget(m_picture);
    layout->addWidget(m_text);
    setLayout(layout);
}

// ---- ClosingPage ----

void ClosingPage::setVisible(bool visible)
{
    QWizardPage::setVisible(visible);
    if (!wizard())
        return;
    wizard()->setOption(QWizard::HaveCustomButton1, false);
    if (visible) {
        wizard()->setButtonText(QWizard::FinishButton, tr("&Continue"));
        wizard()->setOption(QWizard::NoCancelButton, true);
        wizard()->setOption(QWizard::NoBackButtonOnLastPage, true);
    }
}

int ClosingPage::nextId() const
{
    // -1 marks a final page, which gets the Finish button, labelled Continue. QWizardPage's own
    // nextId() would lead on to the next higher page id, if the wizard has one.
    return -1;
}

// ---- ConclusionPage ----

ConclusionPage::ConclusionPage(QWidget* parent)
    : ClosingPage(tr("Sync More Devices"),
                  tr("Success!\nLogin with other computers or mobile phones to seamlessly sync your music library "
                     "over the internet."),
                  parent, QStringLiteral(":/wizard-sync-picture.png"))
{
}

// ---- ChangePasswordConclusionPage ----

ChangePasswordConclusionPage::ChangePasswordConclusionPage(QWidget* parent)
    : ClosingPage(tr("Change Password successed"),
                  tr("Your password is changed now. You are still logged in your account, so there is no need to "
                     "sign in again."),
                  parent)
{
}
