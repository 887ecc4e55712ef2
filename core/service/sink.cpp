/*
 * Turns the service's answers into library work: a handler logs the outcome, casts the reply to
 * the type it expects and, where rows must change, queues a command instead of touching them
 * itself. Sign-in is a chain: on_login stores the user id and challenge, answer_challenge sends
 * the hashed answer, and on_login_challenge settles the result; whichever step ends the chain
 * reports through emit_login_status. The login callback and the artwork callbacks are each guarded
 * by a mutex, taken out under it and called after it is released.
 */
#include "core/service/sink.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "core/db/settings_store.h"
#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/service/core_session.h"
#include "core/service/login_messages.h"
#include "core/service/server_tags.h"
#include "core/service/upload_commands.h"

#include <cstdio>

namespace core2 {

namespace {

// True for a response; logs the other outcomes.
bool log_outcome(const char* call, json_response* response, json_error* error)
{
    return log_reply_outcome(call, response, error) == 0;
}

} // namespace

core::sink::sink()
{
    // Built before the queues whose threads use them (see core_session).
    dbo_manager::instance();
    prepared_statements::instance();
}

core::sink& core::sink::instance()
{
    static sink the_sink;
    return the_sink;
}

// Captures only the member pointer and looks the sink up at each call, so a request carries no
// pointer to the object.
json_callback core::sink::bind(handler member)
{
    return [member](json_response* response, json_error* error, bool& delete_response) {
        (instance().*member)(response, error, delete_response);
    };
}

// ---- sign-in --------------------------------------------------------------------------------

void core::sink::connect_login_callback(const std::function<void(int)>& callback)
{
    // A second start before the first outcome replaces the stored callback, so the earlier one is
    // not called.
    std::lock_guard<std::mutex> lock(login_mutex_);
    login_callback_ = callback;
}

void core::sink::report_logged_in()
{
    // Like every other outcome: the start's callback hears it once.
    emit_login_status(0);
}

void core::sink::emit_login_status(int status)
{
    // Taken before anything hears the outcome, so that a status reported meanwhile (a later
    // sign-in's) never reaches this start's callback.
    std::function<void(int)> callback;
    {
        std::lock_guard<std::mutex> lock(login_mutex_);
        // The exchange leaves the slot empty: a further status without a new start reaches only
        // the listeners of login_status.
        callback = std::exchange(login_callback_, nullptr);
    }
    // Listeners of the signal hear the status before the start's own callback. Both run without
    // login_mutex_, so either may call connect_login_callback without deadlock.
    login_status(status);
    if (callback)
        callback(status);
}

// Ends in one of three ways: -2 when the ids cannot be stored, no status yet when a challenge must
// be answered first, and otherwise the status log_reply_outcome gave.
void core::sink::on_login(json_response* response, json_error* error, bool& /*delete_response*/)
{
    // A response of another type becomes null here and so reaches log_reply_outcome just as a
    // missing one does.
    auto* login = dynamic_cast<login_response*>(response);
    const int status = log_reply_outcome("login", login, error);
    if (login) {
        std::printf("   login response: user_id = %s\n", login->userId.c_str());
        settings_store& settings = settings_store::instance();
        // The session signs in only with the id the service gave kept: a library that
        // refuses the write (a full disk) makes the login a failure. The store id goes
        // first, so that a stored user id always has its store id.
        if (!settings.set("store_id", login->userId, true) || !settings.set("user_id", login->userId, true)) {
            std::printf("ERROR: login: the user id could not be stored\n");
            emit_login_status(-2);
            return;
        }
        settings.set("challenge", login->challenge);
        // Must come before the upload command is queued: its execute checks is_logged_in and, when
        // that is false, only marks the upload as due.
        core_session::instance().set_logged_in(true);
        const service_links& links = service_links::instance();
        if (settings.get_bool("is_logged_account") && links.start_p2p)
            links.start_p2p();
        const bool importing = links.is_importing && links.is_importing();
        // The flag is set by upload_songs_final_command when songs wait but nobody is signed in.
        // During an import nothing is queued here, because on_import_finished queues the same
        // command at its end.
        if (settings.get_bool("has_to_upload_songs") && !importing)
            async_queue::instance().push(new upload_songs_final_command(response->tag));
        if (!login->challenge.empty()) {
            // Pushed from here: the queue does not hold its lock while handlers run, and no
            // thread is left behind at exit.
            answer_challenge();
            // No status is reported yet; on_login_challenge does it when the answer to the
            // challenge comes back.
            return;
        }
    }
    emit_login_status(status);
}

void core::sink::answer_challenge()
{
    settings_store& settings = settings_store::instance();
    // The challenge and the user id are read back from the settings, so on_login has to store both
    // before calling this.
    const std::string challenge = settings.get("challenge");
    auto* request = new login_challenge_request(bind(&sink::on_login_challenge), bind(&sink::on_reassign));
    request->debug = 1;
    request->userId = settings.get("user_id");
    request->response = static_cast<int>(sign_in_hash(challenge));
    communication_manager::instance().push(request);
}

void core::sink::on_login_challenge(json_response* response, json_error* error, bool& /*delete_response*/)
{
    // Without a usable answer the status of log_reply_outcome stands. With one, anything but
    // "trusted" gives 1, and "trusted" that cannot be kept gives -2.
    auto* answer = dynamic_cast<login_challenge_response*>(response);
    int status = log_reply_outcome("login_challenge", answer, error);
    if (answer) {
        std::printf("   login_challenge response: status = %s\n", answer->status.c_str());
        if (answer->status != "trusted") {
            status = 1;
        } else if (!settings_store::instance().set("is_trusted", "true", true)) {
            // Trusted only when it is kept.
            std::printf("ERROR: login_challenge: the trusted status could not be stored\n");
            status = -2;
        }
    }
    emit_login_status(status);
}

// ---- library answers ------------------------------------------------------------------------

void core::sink::on_upload_songs(json_response* response, json_error* error, bool& delete_response)
{
    if (!log_outcome("upload_songs", response, error))
        return;
    auto* songs = dynamic_cast<upload_songs_response*>(response);
    if (!songs)
        return;
    // The command takes the response over and releases it after applying it, so the caller must
    // not delete it too. The early returns above leave the flag as the caller set it.
    delete_response = false;
    async_queue::instance().push(new upload_songs_command(songs, response->tag));
}

void core::sink::on_get_artwork(json_response* response, json_error* error, bool& /*delete_response*/)
{
    if (!log_outcome("get_artwork", response, error))
        return;
    auto* artworks = dynamic_cast<get_artwork_response*>(response);
    const service_links& links = service_links::instance();
    if (!artworks || !links.download_artwork)
        return;
    // One download per artwork, with the reply's tag passed on as the database. The results come
    // back through on_artwork_download.
    for (const artwork_json_t& artwork : artworks->artworks) {
        std::vector<artwork_url_json_t> urls(artwork.urls.begin(), artwork.urls.end());
        links.download_artwork(
            artwork.songIds, urls,
            [](int status, int tag, const artwork_result_list& list) {
                instance().on_artwork_download(status, tag, list);
            },
            0, response->tag);
    }
}

void core::sink::on_upload_listens(json_response* response, json_error* error, bool& /*delete_response*/)
{
    if (!log_outcome("upload_listens", response, error))
        return;
    auto* listens = dynamic_cast<upload_listens_response*>(response);
    if (!listens)
        return;
    // Only logged: the rows of the answered batch are deleted by the upload's own slot.
    std::printf("   uploaded listens = %i\n", listens->uploadedListens);
}

void core::sink::on_reassign(json_response* response, json_error* error, bool& /*delete_response*/)
{
    if (!log_outcome("reassign", response, error))
        return;
    // The command takes the reassign list out in its constructor, while the response is still
    // alive, so delete_response can stay untouched.
    async_queue::instance().push(new reassign_command(response, response->tag));
}

void core::sink::on_import_finished(json_response* response, json_error* /*error*/, bool& /*delete_response*/)
{
    // Only the tag of the response matters here: it names the database whose new songs are
    // uploaded. Without a response nothing is queued.
    if (response)
        async_queue::instance().push(new upload_songs_final_command(response->tag));
}

void core::sink::on_artwork_download(int status, int tag, const artwork_result_list& list)
{
    // Both signals are emitted with 0 as their first argument, so listeners tell library songs
    // from recognised ones by the signal that fires, not by the status.
    if (status == 0) {
        std::printf("   download_artwork_request response: e = %i\n", status);
        for (const auto& [key, result] : list) {
            artwork_callback callback;
            {
                // Locked anew for each key and released before the call, so a callback may
                // register another one without deadlock. Erasing the entry under the lock is what
                // makes it fire only once.
                std::lock_guard<std::mutex> lock(artwork_mutex_);
                auto it = artwork_callbacks_.find(key);
                if (it == artwork_callbacks_.end())
                    continue;
                callback = std::move(it->second);
                artwork_callbacks_.erase(it);
            }
            if (callback)
                callback(0, result.first, result.second);
        }
        // Carries the whole list, including the keys that had no callback.
        artwork_ready(0, tag, list);
    } else if (status == 1) {
        std::printf("   download_artwork_request identify response: e = %i\n", status);
        identified_artwork_ready(0, tag, list);
    } else {
        std::printf("   download_artwork_request internal error\n");
    }
}

void core::sink::on_fingerprint_uploaded(int status, int tag, std::int64_t song_id)
{
    // A failed upload leaves the song's song_uploads row in place, so
    // fingerprint_is_waiting_command can find the song again. Success queues the command that
    // deletes it.
    if (status != 0) {
        std::printf("   fingerprint internal error\n");
        return;
    }
    std::printf("   fingerprint response: e = %i, song_id = %lli\n", status, static_cast<long long>(song_id));
    async_queue::instance().push(new delete_song_upload_command(song_id, tag));
}

void core::sink::add_artwork_callback(const std::string& key, artwork_callback callback)
{
    std::lock_guard<std::mutex> lock(artwork_mutex_);
    artwork_callbacks_[key] = std::move(callback);
}

boost::signals2::connection core::sink::connect_identify_artworks(const artwork_signal::slot_type& slot)
{
    // The caller ends the subscription through the returned connection; merely destroying that
    // object does not disconnect the slot.
    return identified_artwork_ready.connect(slot);
}

} // namespace core2
