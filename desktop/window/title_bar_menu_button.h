// The application menu of the title bar: About, the update check, the account wizards,
// "Import Music", the playback submenu and Quit.
#pragma once

#include "desktop/object_reach.h"

#include <QPushButton>

class QAction;
class QMenu;

class TitleBarMenuButton : public QPushButton
{
    Q_OBJECT

public:
    explicit TitleBarMenuButton(QWidget* parent);
    ~TitleBarMenuButton() override;

    QMenu* mainMenu() const { return m_mainMenu; }
    QMenu* playbackMenu() const { return m_playbackMenu; }

signals:
    void previous();
    void playPause();
    void next();
    void volumeUp();
    void volumeDown();
    void quit();
    void importerChunkFinished();
    void importerFinished();

public slots:
    void onImportAction();
    void onAbout();
    void disableSignIn();

protected slots:
    void onPrevClicked();
    void onPlayPauseClicked();
    void onNextClicked();
    void onVolumeUp();
    void onVolumeDown();
    void onQuit();
    void onForceCrash();
    void onForceUpdate();
    void onInitialWizard();
    void onSignInWizard();
    void onCreateAccountWizard();
    void onChangePasswordWizard();

private:
    QMenu* m_mainMenu;
    QMenu* m_playbackMenu;
    QAction* m_about;
    QAction* m_checkForUpdates;
    QAction* m_signIn;
    QAction* m_changePassword;
    QAction* m_createAccount;
    QAction* m_import;
    QAction* m_quit;
    QAction* m_playPause;
    QAction* m_skip;
    QAction* m_back;
    QAction* m_volumeUp;
    QAction* m_volumeDown;
    // The importer's callbacks reach the button only through this.
    object_reach<TitleBarMenuButton> m_reach{this};
};
