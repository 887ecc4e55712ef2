/*
 * Forwards each request to one of the engine's process-wide singletons. The class keeps no state
 * of its own, so a subclass can replace any call without regard to the others. Results don't come
 * back as return values: the session and account calls carry a callback, and the account callbacks
 * are moved on to the account manager.
 */
#include "desktop/bridge/core_services.h"

#include "core/library/core.h"
#include "core/service/account_manager.h"
#include "core/service/core_session.h"
#include "media/recorder/audio_recorder.h"

void CoreServices::startSession(const std::function<void(int)>& callback, bool requireTrusted)
{
    core_session::instance().start(callback, requireTrusted);
}

void CoreServices::stopSession()
{
    core_session::instance().stop();
}

void CoreServices::openLibrary()
{
    // The returned reference is dropped, since the call itself is what brings the facade into
    // being.
    core2::core::instance();
}

void CoreServices::selectRecorder(int type)
{
    core2::recorder_manager::instance().select_recorder(type);
}

void CoreServices::signIn(const std::string& account, const std::string& password, AccountCallback callback)
{
    core2::account_manager::instance().sign_in(account, password, std::move(callback));
}

void CoreServices::createAccount(const std::string& account, const std::string& password, const std::string& email,
                                 AccountCallback callback)
{
    core2::account_manager::instance().create_account(account, password, email, std::move(callback));
}

void CoreServices::changePassword(const std::string& account, const std::string& oldPassword,
                                  const std::string& newPassword, AccountCallback callback)
{
    // The account is passed on as given, even when empty, as QCppCore::changePassword sends it.
    core2::account_manager::instance().change_password(account, oldPassword, newPassword, std::move(callback));
}

void CoreServices::resetPassword(const std::string& account, AccountCallback callback)
{
    core2::account_manager::instance().reset_password(account, std::move(callback));
}
