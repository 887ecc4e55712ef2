// What the bridge asks of the engine: the session, the library facade, the recorder and the
// account commands. The program uses the real engine; tests hand the bridge a double whose
// callbacks come from threads of their own, as the service's replies do.
#pragma once

#include <functional>
#include <string>

class CoreServices
{
public:
    // (code, text), called once on a thread of the engine's.
    using AccountCallback = std::function<void(int, const std::string&)>;

    virtual ~CoreServices() = default;

    virtual void startSession(const std::function<void(int)>& callback, bool requireTrusted);
    virtual void stopSession();
    // Makes sure the library command facade exists.
    virtual void openLibrary();
    virtual void selectRecorder(int type);

    virtual void signIn(const std::string& account, const std::string& password, AccountCallback callback);
    virtual void createAccount(const std::string& account, const std::string& password, const std::string& email,
                               AccountCallback callback);
    // An empty account means the signed-in one.
    virtual void changePassword(const std::string& account, const std::string& oldPassword,
                                const std::string& newPassword, AccountCallback callback);
    virtual void resetPassword(const std::string& account, AccountCallback callback);
};
