// The account operations of the service for the interface: sign in, create an account,
// change or reset the password, account features and online peers. Each sends one request
// and reports through its signal to the callbacks connected for it; passwords travel only
// as hashes under the sign-in seed.
#pragma once

#include "core/service/json_rpc.h"
#include "core/service/peer_messages.h"

#include <boost/signals2.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace core2 {

class account_manager
{
public:
    // (status, text): 0 and the account, 1 and the service's message, -1 and "".
    using register_signal = boost::signals2::signal<void(int, const std::string&)>;
    // (status, added, removed, text): 0; -1 and the message; -2.
    using set_features_signal = boost::signals2::signal<void(int, int, int, const std::string&)>;
    // (status, features, text): 0; -1 and the message; -2.
    using get_features_signal =
        boost::signals2::signal<void(int, const std::vector<std::string>&, const std::string&)>;
    // (status, text): 0 and the account; -1 and the message; -2.
    using change_password_signal = register_signal;
    // (status, text, p2p session id, relay address, relay port, peers): 0; -1; -2.
    using online_peers_signal = boost::signals2::signal<void(int, const std::string&, const std::string&, int, int,
                                                             const std::vector<peer_json_t>&)>;

    static account_manager& instance();

    account_manager(const account_manager&) = delete;
    account_manager& operator=(const account_manager&) = delete;

    void sign_in(const std::string& account, const std::string& password,
                 const register_signal::slot_type& callback);
    void create_account(const std::string& account, const std::string& password, const std::string& email,
                        const register_signal::slot_type& callback);
    // An empty account means the signed-in one; an empty old password asks for a reset.
    void change_password(const std::string& account, const std::string& old_password,
                         const std::string& new_password, const change_password_signal::slot_type& callback);
    void reset_password(const std::string& account, const change_password_signal::slot_type& callback)
    {
        change_password(account, "", "", callback);
    }
    void add_feature(const std::string& account, int feature, const set_features_signal::slot_type& callback);
    void remove_feature(const std::string& account, int feature, const set_features_signal::slot_type& callback);
    void get_features(const get_features_signal::slot_type& callback);
    void get_online_peers(const online_peers_signal::slot_type& callback);

    void on_account_register(json_response* response, json_error* error, bool& delete_response);
    void on_set_features(json_response* response, json_error* error, bool& delete_response);
    void on_get_features(json_response* response, json_error* error, bool& delete_response);
    void on_change_password(json_response* response, json_error* error, bool& delete_response);
    void on_online_peers(json_response* response, json_error* error, bool& delete_response);

    register_signal register_result;
    set_features_signal set_features_result;
    get_features_signal get_features_result;
    change_password_signal change_password_result;
    online_peers_signal online_peers_result;

private:
    account_manager();
    // Connects a caller's callback to the signal its answer is given on.
    template <class Signal> void connect_answer(Signal& signal, const typename Signal::slot_type& callback)
    {
        std::lock_guard guard(answer_lock_);
        signal.connect(callback);
    }
    // Gives an answer to the callbacks waiting for it and lets them go. They are taken out of
    // the signal under answer_lock_ and called outside it: a callback connected while they are
    // called, from another thread or from one of them (a caller asking again), waits in the
    // signal for the next answer.
    template <class Signal, class... Args> void give_answer(Signal& signal, const Args&... args)
    {
        Signal waiting;
        {
            std::lock_guard guard(answer_lock_);
            waiting.swap(signal);
        }
        waiting(args...);
    }
    std::mutex answer_lock_;
    void set_features(const std::string& account, int feature, bool add,
                      const set_features_signal::slot_type& callback);
};

// The hash a password travels as.
int password_hash(const std::string& password);

} // namespace core2
