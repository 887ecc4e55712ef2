/*
 * Fills the title bar's application menu and turns its actions into work. Playback and quit
 * actions only leave as signals, for others to act on; the account actions run a wizard to its
 * end, and an import hands the chosen folders to import_folders, whose progress comes back on
 * another thread. The sign-in state reaches the menu by two roads that both end in disableSignIn:
 * the stored flag read at construction, and the bridge's success signals later on.
 */
#include "desktop/window/title_bar_menu_button.h"

#include "core/db/settings_store.h"
#include "core/net/service_settings.h"
#include "desktop/bridge/qcppcore.h"
#include "desktop/initial_import.h"
#include "desktop/look/styles.h"
#include "desktop/look/utilities.h"
#include "desktop/update_checker.h"
#include "desktop/wizards/account_wizards.h"
#include "desktop/wizards/initial_wizard.h"

#include <QAction>
#include <QDebug>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

const char* const folder_filter =
    "All files and folders (*.*);;Music (*.mp3 *.mp4 *.wma *.wav *.ogg *.aac *.ac3 *.amr *.ape *.flac *.m4a "
    "*.m4b *.mpc *.shn *.tak *.tta *.wv)";

} // namespace

TitleBarMenuButton::TitleBarMenuButton(QWidget* parent) : QPushButton(parent)
{
    setObjectName("titleBarMenuButton");
    setStyleSheet(look::title_bar_menu_button_sheet);

    m_mainMenu = new QMenu(this);
    m_playbackMenu = new QMenu(tr("Playback"), m_mainMenu);

    // Makes one action owned by the button and ties it to a slot; an empty key sequence leaves it
    // without a shortcut. The slot type fits only members of this class that take no arguments, so
    // the checked flag of triggered() is dropped.
    auto action = [this](const QString& text, const QKeySequence& shortcut, void (TitleBarMenuButton::*slot)()) {
        auto* made = new QAction(text, this);
        if (!shortcut.isEmpty())
            made->setShortcut(shortcut);
        connect(made, &QAction::triggered, this, slot);
        return made;
    };
    m_about = action(tr("About Tavrolinde..."), {}, &TitleBarMenuButton::onAbout);
    m_checkForUpdates = action(tr("Check for updates"), {}, &TitleBarMenuButton::onForceUpdate);
    m_signIn = action(tr("Sign In"), {}, &TitleBarMenuButton::onSignInWizard);
    m_createAccount = action(tr("Create Account"), {}, &TitleBarMenuButton::onCreateAccountWizard);
    m_changePassword = action(tr("Change Pasword"), {}, &TitleBarMenuButton::onChangePasswordWizard);
    m_import = action(tr("Import Music"), QKeySequence(Qt::CTRL | Qt::Key_O), &TitleBarMenuButton::onImportAction);
    m_quit = action(tr("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), &TitleBarMenuButton::onQuit);
    m_playPause = action(tr("Play / Pause"), QKeySequence(Qt::Key_Space), &TitleBarMenuButton::onPlayPauseClicked);
    m_skip = action(tr("Skip"), QKeySequence(Qt::CTRL | Qt::Key_Right), &TitleBarMenuButton::onNextClicked);
    m_back = action(tr("Back"), QKeySequence(Qt::CTRL | Qt::Key_Left), &TitleBarMenuButton::onPrevClicked);
    m_volumeUp = action(tr("Volume Up"), QKeySequence(Qt::CTRL | Qt::Key_Up), &TitleBarMenuButton::onVolumeUp);
    m_volumeDown = action(tr("Volume Down"), QKeySequence(Qt::CTRL | Qt::Key_Down), &TitleBarMenuButton::onVolumeDown);

    m_mainMenu->addAction(m_about);
    m_mainMenu->addAction(m_checkForUpdates);
    m_mainMenu->addSeparator();
    m_mainMenu->addAction(m_signIn);
    m_mainMenu->addAction(m_createAccount);
    m_mainMenu->addAction(m_changePassword);
    m_mainMenu->addSeparator();
    m_mainMenu->addAction(m_import);
    m_mainMenu->addMenu(m_playbackMenu);
    m_mainMenu->addSeparator();
    m_mainMenu->addAction(m_quit);
    m_playbackMenu->addAction(m_playPause);
    m_playbackMenu->addAction(m_skip);
    m_playbackMenu->addAction(m_back);
    m_playbackMenu->addAction(m_volumeUp);
    m_playbackMenu->addAction(m_volumeDown);
    setMenu(m_mainMenu);

    QCppCore& bridge = QCppCore::instance();
    // The two importer signals are emitted on the import's thread; with Qt's default connection
    // type the bridge's slots then run queued, in the thread the bridge lives in.
    connect(this, &TitleBarMenuButton::importerChunkFinished, &bridge, &QCppCore::onImporterUpdated);
    connect(this, &TitleBarMenuButton::importerFinished, &bridge, &QCppCore::onImporterFinished);
    connect(&bridge, &QCppCore::successfulSignIn, this, &TitleBarMenuButton::disableSignIn);
    connect(&bridge, &QCppCore::successfulCreateAccount, this, &TitleBarMenuButton::disableSignIn);

    // The account may have been signed in during an earlier run, before there was a button to hear
    // the signal, so the stored flag is read too. The actions must exist by now, as disableSignIn
    // changes two of them.
    if (core2::settings_store::instance().get("is_logged_account") == "true")
        disableSignIn();
}

TitleBarMenuButton::~TitleBarMenuButton()
{
    // Cuts off the callbacks of an import that is still running before the button's members and
    // base class are torn down.
    m_reach.clear();
}

void TitleBarMenuButton::onPrevClicked()
{
    emit previous();
}

void TitleBarMenuButton::onPlayPauseClicked()
{
    emit playPause();
}

void TitleBarMenuButton::onNextClicked()
{
    emit next();
}

void TitleBarMenuButton::onVolumeUp()
{
    emit volumeUp();
}

void TitleBarMenuButton::onVolumeDown()
{
    emit volumeDown();
}

void TitleBarMenuButton::onQuit()
{
    emit quit();
}

void TitleBarMenuButton::onForceCrash()
{
    qDebug() << "crasher_function called...";
}

void TitleBarMenuButton::onForceUpdate()
{
    check_for_updates();
}

// This wizard and those below live on the stack, without a parent, and run modally: the slot
// returns once the wizard is closed. The result of exec() is not looked at, since a successful
// sign-in or a new account reaches the menu through the bridge's signals.
void TitleBarMenuButton::onInitialWizard()
{
    InitialWizard wizard(nullptr);
    wizard.exec();
}

void TitleBarMenuButton::onSignInWizard()
{
    SignInWizard wizard(nullptr);
    wizard.exec();
}

void TitleBarMenuButton::onCreateAccountWizard()
{
    CreateAccountWizard wizard(nullptr);
    wizard.exec();
}

void TitleBarMenuButton::onChangePasswordWizard()
{
    ChangePasswordWizard wizard(nullptr);
    wizard.exec();
}

void TitleBarMenuButton::onImportAction()
{
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setNameFilter(tr(folder_filter));
    dialog.setViewMode(QFileDialog::List);
    if (dialog.exec() != QDialog::Accepted)
        return;

    std::vector<std::filesystem::path> roots;
    const std::vector<std::filesystem::path> excluded;
    InitialImport& scan_folders = QCppCore::instance().initialImport();
    for (const QString& folder : dialog.selectedFiles()) {
        const std::string utf8 = folder.toStdString();
        // toStdString() gives UTF-8 and u8path reads it as such on every platform; a path made
        // straight from the bytes would take them in the local code page on Windows. The bridge's
        // InitialImport gets the same folder in the same pass, so the two lists match.
        roots.emplace_back(std::filesystem::u8path(utf8));
        scan_folders.addScanDirectory(utf8);
    }
    // The callbacks run on the import's thread: they only print and emit, and reach the
    // button only while it exists.
    import_folders(
        roots, excluded,
        m_reach.wrap([](TitleBarMenuButton& self, int e) {
            std::printf("TitleBarMenuButton::onImportActionChunkReady() e = %d\n", e);
            std::fflush(stdout);
            emit self.importerChunkFinished();
        }),
        m_reach.wrap([](TitleBarMenuButton& self, int imported, int total) {
            std::printf("TitleBarMenuButton::onImportActionFinish() imported = %d, total = %d\n", imported, total);
            std::fflush(stdout);
            emit self.importerFinished();
        }));
}

void TitleBarMenuButton::onAbout()
{
    const QString site = QString::fromStdString(core2::web_site_url());
    // The two-argument arg() fills %1 and %2 in one pass, so a "%2" inside the first value would
    // stay as it is.
    const QString text = tr("Version %1\n"
                            "Web site: %2\n"
                            "Tavrolinde thanks the open-source projects it builds on.\n"
                            "TagLib: https://taglib.org\n"
                            "FFmpeg: https://ffmpeg.org")
                             .arg(QString::fromLatin1(running_version()), site);
    QMessageBox box(QMessageBox::Information, tr("Tavrolinde Player"), text, QMessageBox::Ok, this,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The account name comes from the settings, so it must be stored there before the success signal
// arrives. A repeated call gives the same result, because the label is built from the setting and
// not from the old label. A name like R&B goes in as "R&&B" and the menu shows R&B.
void TitleBarMenuButton::disableSignIn()
{
    const QString account = QString::fromStdString(core2::settings_store::instance().get("account"));
    m_createAccount->setVisible(false);
    m_signIn->setEnabled(false);
    // An '&' in the name is shown, not taken as a shortcut mark.
    m_signIn->setText(QStringLiteral("Signed In as ") + QString(account).replace('&', QStringLiteral("&&")));
}
