// The one process-wide object through which the widgets and the engine meet. It brings the
// engine's results (account replies, import progress, loaded covers, changes of the library)
// into the GUI thread as signals, runs the account commands one at a time, relays navigation,
// breadcrumb and playlist requests between widgets, and answers cover lookups from the pixmap
// cache.
#pragma once

#include "desktop/bridge/callback_object.h"
#include "desktop/navigation/breadcrumb_view.h"
#include "desktop/object_reach.h"

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QString>

#include <memory>
#include <string>

class ArtworkCache;
class CoreServices;
class InitialImport;

namespace core2 {
class library_watcher;
}

class QCppCore : public QObject
{
    Q_OBJECT

public:
    // Account command states; the failure values travel in unsuccessfulAccountCommand(int).
    enum AccountState { AccountPending = 5, AccountRefused = 6, AccountFailed = 7, AccountIdle = 8 };

    // The single instance, made at the first call (in the GUI thread).
    static QCppCore& instance();
    // The engine the instance will use; only before the first instance() call (tests hand in
    // a double). Without it the real engine is used.
    static void useServices(std::unique_ptr<CoreServices> services);

    ~QCppCore() override;

    bool signIn(const QString& account, const QString& password);
    bool createAccount(const QString& account, const QString& password, const QString& email);
    bool forgottenPassword(const QString& account);
    bool changePassword(const QString& oldPassword, const QString& newPassword);

    // The cached cover of that file, or the default picture while it loads.
    QPixmap artwork(const QString& path);
    const QPixmap& defaultArtwork() const { return default_artwork_; }
    // Stops the library's watch, the session and the cover loader, and lets go of the pictures;
    // once.
    void stop();
    InitialImport& initialImport();
    int accountState() const { return account_state_; }
    // The number of the account request sent last (0 before the first). Requests go one at a
    // time, and a request's result signal is emitted while its number is still the last: a
    // page that kept the number of its own request knows its answer by it.
    quint64 accountRequest() const { return account_request_; }
    // The cover loader; null once stopped.
    ArtworkCache* artworkLoader() const { return loader_; }

    // The account manager's callbacks; they run on its thread and only emit.
    void signInCallback(int code, const std::string& text);
    void createAccountCallback(int code, const std::string& text);
    void forgottenPasswordCallback(int code, const std::string& text);
    void changePasswordCallback(int code, const std::string& text);

signals:
    void signInSignal(int code, QString text);
    void createAccountSignal(int code, QString text);
    void forgottenPasswordSignal(int code, QString text);
    void changePasswordSignal(int code, QString text);

    void importerUpdated();
    void importerFinished();
    void updateView();
    // The library changed, through whichever connection and with or without a notice of its
    // own: at most once per half second while changes go on, and once soon after the last.
    void libraryChanged();

    void showSearch();
    void showLibrary();
    void showShuffle();
    void showIdentify();
    void showPlayer();
    void showSimilarTo();
    void showSongs();
    void showArtists();
    void showArtistSongs(int id, QString name);
    void showAlbums();
    void showAlbumSongs(int id, QString name);
    void showPlaylists();
    void showPlaylistSongs(int id, QString name);
    void showDetails(int id);
    void showIdentifyHistory();

    void appendBreadCrumbElement(BreadCrumb::BCType type, BCElement* element);
    void deleteBreadCrumbLastElement(BreadCrumb::BCType type);
    void renameBreadCrumbLastElement(QString name);

    void playlistCopy();
    void playlistDelete();
    void playlistRename();
    void playlistDeleteSongs();
    void playlistAddSongs();

    void unsuccessfulAccountCommand(int state);

    void successfulSignIn();
    void successfulCreateAccount();
    void successfulChangePassword();
    void successfulResetPassword();

protected slots:
    void onSignIn(int code, QString text);
    void onCreateAccount(int code, QString text);
    void onForgottenPassword(int code, QString text);
    void onChangePassword(int code, QString text);

public slots:
    void onShowSearch() { emit showSearch(); }
    void onShowLibrary() { emit showLibrary(); }
    void onShowShuffle() { emit showShuffle(); }
    void onShowIdentify() { emit showIdentify(); }
    void onShowPlayer() { emit showPlayer(); }
    void onShowSimilarTo() { emit showSimilarTo(); }
    void onShowSongs() { emit showSongs(); }
    void onShowArtists() { emit showArtists(); }
    void onShowArtistSongs(int id, QString name) { emit showArtistSongs(id, name); }
    void onShowAlbums() { emit showAlbums(); }
    void onShowAlbumSongs(int id, QString name) { emit showAlbumSongs(id, name); }
    void onShowPlaylists() { emit showPlaylists(); }
    void onShowPlaylistSongs(int id, QString name) { emit showPlaylistSongs(id, name); }
    void onShowDetails(int id) { emit showDetails(id); }
    void onShowIdentifyHistory() { emit showIdentifyHistory(); }

    void onAppendBreadCrumbElement(BreadCrumb::BCType type, BCElement* element)
    {
        emit appendBreadCrumbElement(type, element);
    }
    void onDeleteBreadCrumbLastElement(BreadCrumb::BCType type) { emit deleteBreadCrumbLastElement(type); }
    void onRenameBreadCrumbLastElement(QString name) { emit renameBreadCrumbLastElement(name); }

    void onPlaylistCopy() { emit playlistCopy(); }
    void onPlaylistDelete() { emit playlistDelete(); }
    void onPlaylistRename() { emit playlistRename(); }
    void onPlaylistDeleteSongs() { emit playlistDeleteSongs(); }
    void onPlaylistAddSongs() { emit playlistAddSongs(); }

protected slots:
    void onConvertImage(QString path, QImage image);

public slots:
    void onImporterUpdated() { emit importerUpdated(); }
    void onImporterFinished() { emit importerFinished(); }
    void onUpdateView() { emit updateView(); }

private:
    QCppCore();
    // Accepts a command when none is pending.
    bool beginAccountCommand();
    // The failure value (6 or 7) of a non-zero code, or the success signal; then idle.
    void finishAccountCommand(int failure, void (QCppCore::*success)());
    // Lets go of what must not outlive the application object.
    static void releaseAtApplicationEnd();

    std::unique_ptr<CoreServices> services_;
    CallbackObject session_relay_;
    std::unique_ptr<InitialImport> importer_;
    bool stopped_ = false;
    ArtworkCache* loader_ = nullptr;
    QPixmap default_artwork_;
    // Made with the library; stopped (joined) first.
    std::unique_ptr<core2::library_watcher> watcher_;
    int account_state_ = AccountIdle;
    quint64 account_request_ = 0;
    // The account manager's thread reaches this object only through this.
    object_reach<QCppCore> reach_{this};
};
