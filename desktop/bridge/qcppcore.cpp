/*
 * Starts the engine's services, the library watcher and the cover loader, and turns what they
 * report from other threads into signals in this object's thread. An account command claims the
 * single pending slot, goes to the services with a wrapped callback, and comes back through a
 * queued signal to a slot that maps the code to a result and frees the slot. Covers are looked up
 * in the pixmap cache, and a miss is passed to the loader. Teardown runs once, from the
 * application's post routine or the destructor, whichever comes first.
 */
#include "desktop/bridge/qcppcore.h"

#include "core/db/settings_store.h"
#include "core/library/library_watcher.h"
#include "desktop/bridge/artwork_cache.h"
#include "desktop/bridge/core_services.h"
#include "desktop/initial_import.h"

#include <QCoreApplication>
#include <QPixmapCache>

#include <cstdio>

namespace {

std::unique_ptr<CoreServices>& chosen_services()
{
    static std::unique_ptr<CoreServices> services;
    return services;
}

// Set by the constructor and nulled by the destructor, so the post routine can tell whether there
// is still an object to stop.
QCppCore* live_instance = nullptr;

// How long stop() waits for the cover loader to leave its loop (a picture it is reading is
// given up at its next read).
constexpr unsigned long loader_stop_ms = 10000;

} // namespace

QCppCore& QCppCore::instance()
{
    // Built at the first call, which needs the GUI application to exist already because the
    // constructor makes a pixmap.
    static QCppCore core;
    return core;
}

void QCppCore::useServices(std::unique_ptr<CoreServices> services)
{
    chosen_services() = std::move(services);
}

// Moving the chosen services out leaves the holder empty; when nothing was handed in, the real
// engine is made instead.
QCppCore::QCppCore()
    : services_(chosen_services() ? std::move(chosen_services()) : std::make_unique<CoreServices>()),
      importer_(std::make_unique<InitialImport>())
{
    live_instance = this;
    // The session's callback holds the address of a member, so the session is stopped before the
    // members are destroyed.
    services_->startSession([relay = &session_relay_](int value) { relay->onFinished(value); }, true);
    services_->openLibrary();
    // Every change of the library reaches the widgets from here, whoever made it. The watcher's
    // thread is joined in stop(), before this object goes.
    watcher_ = std::make_unique<core2::library_watcher>(
        core2::settings_store::instance().get_cached("db_file_name"),
        [this] { QMetaObject::invokeMethod(this, &QCppCore::libraryChanged, Qt::QueuedConnection); });
    services_->selectRecorder(1);

    connect(importer_.get(), &InitialImport::updated, this, &QCppCore::onImporterUpdated, Qt::QueuedConnection);
    connect(importer_.get(), &InitialImport::finished, this, &QCppCore::onImporterFinished, Qt::QueuedConnection);
    // The account callbacks emit these signals on the account manager's thread. Queuing them makes
    // the slots run in this object's thread, so account_state_ needs no lock.
    connect(this, &QCppCore::signInSignal, this, &QCppCore::onSignIn, Qt::QueuedConnection);
    connect(this, &QCppCore::createAccountSignal, this, &QCppCore::onCreateAccount, Qt::QueuedConnection);
    connect(this, &QCppCore::forgottenPasswordSignal, this, &QCppCore::onForgottenPassword, Qt::QueuedConnection);
    connect(this, &QCppCore::changePasswordSignal, this, &QCppCore::onChangePassword, Qt::QueuedConnection);

    // Made without a parent: stop() alone decides whether it is deleted.
    loader_ = new ArtworkCache(50, 50);
    loader_->start(QThread::InheritPriority);
    default_artwork_ =
        QPixmap(":/default_artwork.png").scaled(50, 50, Qt::KeepAspectRatio, Qt::FastTransformation);
    // The loader emits from its own thread, so these automatic connections are queued. Each
    // convertImage is posted before the updateView of its batch, so the pictures are in the cache
    // when the views repaint.
    connect(loader_, &ArtworkCache::updateView, this, &QCppCore::onUpdateView);
    connect(loader_, &ArtworkCache::convertImage, this, &QCppCore::onConvertImage);

    // This object outlives the application object; its pictures and its loader must not.
    qAddPostRoutine(&QCppCore::releaseAtApplicationEnd);
}

QCppCore::~QCppCore()
{
    // Cleared before the teardown starts, because account replies come on another thread and reach
    // this object through the wrapped callbacks.
    reach_.clear();
    stop();
    live_instance = nullptr;
}

void QCppCore::releaseAtApplicationEnd()
{
    if (live_instance != nullptr)
        live_instance->stop();
}

void QCppCore::stop()
{
    if (stopped_)
        return;
    // Set before the work, so the destructor's call does nothing when the post routine has already
    // stopped everything.
    stopped_ = true;
    // The watcher goes first, as its callback posts to this object from its own thread.
    if (watcher_ != nullptr)
        watcher_->stop();
    services_->stopSession();
    if (loader_ != nullptr) {
        loader_->stop();
        // Deleting a thread that still runs aborts the process: wait for it, and should it
        // not come back in time, leave it be rather than delete it.
        if (loader_->wait(loader_stop_ms))
            delete loader_;
        else
            std::fprintf(stderr, "QCppCore::stop: the artwork loader did not stop; left running\n");
        // From here on artwork() makes no requests and returns default_artwork_, which is emptied
        // next.
        loader_ = nullptr;
    }
    default_artwork_ = QPixmap();
    if (QCoreApplication::instance() != nullptr)
        QPixmapCache::clear();
}

InitialImport& QCppCore::initialImport()
{
    return *importer_;
}

// A refused command changes neither the state nor the number. From idle, the first accepted one
// moves the state from 8 to 5 and the number from 0 to 1.
bool QCppCore::beginAccountCommand()
{
    if (account_state_ != AccountIdle)
        return false;
    account_state_ = AccountPending;
    ++account_request_;
    return true;
}

// True means only that the command was sent; the outcome comes later as successfulSignIn or
// unsuccessfulAccountCommand.
bool QCppCore::signIn(const QString& account, const QString& password)
{
    if (!beginAccountCommand())
        return false;
    services_->signIn(account.toStdString(), password.toStdString(),
                      reach_.wrap([](QCppCore& core, int code, const std::string& text) {
                          core.signInCallback(code, text);
                      }));
    return true;
}

bool QCppCore::createAccount(const QString& account, const QString& password, const QString& email)
{
    if (!beginAccountCommand())
        return false;
    services_->createAccount(account.toStdString(), password.toStdString(), email.toStdString(),
                             reach_.wrap([](QCppCore& core, int code, const std::string& text) {
                                 core.createAccountCallback(code, text);
                             }));
    return true;
}

bool QCppCore::forgottenPassword(const QString& account)
{
    if (!beginAccountCommand())
        return false;
    services_->resetPassword(account.toStdString(), reach_.wrap([](QCppCore& core, int code, const std::string& text) {
                                 core.forgottenPasswordCallback(code, text);
                             }));
    return true;
}

bool QCppCore::changePassword(const QString& oldPassword, const QString& newPassword)
{
    if (!beginAccountCommand())
        return false;
    services_->changePassword("", oldPassword.toStdString(), newPassword.toStdString(),
                              reach_.wrap([](QCppCore& core, int code, const std::string& text) {
                                  core.changePasswordCallback(code, text);
                              }));
    return true;
}

void QCppCore::signInCallback(int code, const std::string& text)
{
    // The text is converted into a QString here, so the queued signal carries its own copy and
    // doesn't depend on the callback's argument.
    emit signInSignal(code, QString::fromStdString(text));
}

void QCppCore::createAccountCallback(int code, const std::string& text)
{
    emit createAccountSignal(code, QString::fromStdString(text));
}

void QCppCore::forgottenPasswordCallback(int code, const std::string& text)
{
    emit forgottenPasswordSignal(code, QString::fromStdString(text));
}

void QCppCore::changePasswordCallback(int code, const std::string& text)
{
    emit changePasswordSignal(code, QString::fromStdString(text));
}

// The state turns idle only after the signal's direct slots have returned. A command issued from
// such a slot is therefore refused, and accountRequest() still gives the number of the request
// being answered. During a success signal the state is still pending; during a failure signal it
// is the failure value.
void QCppCore::finishAccountCommand(int failure, void (QCppCore::*success)())
{
    if (failure == 0) {
        emit(this->*success)();
    } else {
        account_state_ = failure;
        emit unsuccessfulAccountCommand(failure);
    }
    account_state_ = AccountIdle;
}

void QCppCore::onSignIn(int code, QString text)
{
    std::printf("onSignIn! e = %d, account = %s\n", code, text.toUtf8().constData());
    // Code 0 is success, 1 gives AccountRefused (6), and any other, such as -1, gives
    // AccountFailed (7).
    finishAccountCommand(code == 0 ? 0 : code == 1 ? AccountRefused : AccountFailed, &QCppCore::successfulSignIn);
}

void QCppCore::onCreateAccount(int code, QString text)
{
    std::printf("onCreateAccount! e = %d, account = %s\n", code, text.toUtf8().constData());
    finishAccountCommand(code == 0 ? 0 : code == 1 ? AccountRefused : AccountFailed,
                         &QCppCore::successfulCreateAccount);
}

void QCppCore::onForgottenPassword(int code, QString text)
{
    std::printf("onForgottenPassword! e = %d, account = %s\n", code, text.toUtf8().constData());
    // The text can mark a refusal too: code 3 with "Account not found" gives 6, while code 3 with
    // another text gives 7.
    const bool refused = code == 1 || text == QLatin1String("Account not found");
    finishAccountCommand(code == 0 ? 0 : refused ? AccountRefused : AccountFailed,
                         &QCppCore::successfulResetPassword);
}

void QCppCore::onChangePassword(int code, QString text)
{
    std::printf("onChangePassword! e = %d, account = %s\n", code, text.toUtf8().constData());
    // The refusal code here is -1, not 1 as for the other commands: -1 gives 6 and 1 gives 7.
    finishAccountCommand(code == 0 ? 0 : code == -1 ? AccountRefused : AccountFailed,
                         &QCppCore::successfulChangePassword);
}

QPixmap QCppCore::artwork(const QString& path)
{
    if (path.isEmpty() || loader_ == nullptr)
        return default_artwork_;
    const QPixmap cached = ArtworkCache::find(path);
    if (!cached.isNull())
        return cached;
    // Returns without waiting for the file; the cover is found by a later call, once
    // onConvertImage has stored it.
    loader_->request(path);
    return default_artwork_;
}

void QCppCore::onConvertImage(QString path, QImage image)
{
    // The loader hands over a QImage because a QPixmap belongs to the GUI thread, where this slot
    // makes it.
    ArtworkCache::insert(path, QPixmap::fromImage(image));
}
