/*
 * Asks the service which song an uploaded fingerprint belongs to and routes the answer. A library
 * song passes from on_recognize_uploaded through send_song_recognize to on_song_recognize, which
 * hands a recognised song to the tags handler. A recorded clip passes from on_identify_uploaded
 * through send_identify_song to on_identify_song, with its pending key carried along so that
 * failures can be reported to the one who waits. The two handlers are shared state, guarded by
 * handlers_mutex.
 */
#include "core/service/recognition.h"

#include "core/library/async_queue.h"
#include "core/net/communication_manager.h"
#include "core/net/service_settings.h"
#include "core/service/data_messages.h"
#include "core/service/fingerprint_uploads.h"
#include "core/service/pending_identifications.h"
#include "core/service/server_tags.h"
#include "core/service/sink.h"

#include <cstdio>
#include <mutex>

namespace core2 {

namespace {

// A recognised library song: its tags are applied on the command worker.
void post_update_server_tags(std::unique_ptr<song_recognize_response> response, int database)
{
    // The command takes the raw pointer into its own unique_ptr, so ownership moves on with
    // release().
    async_queue::instance().push(new update_server_tags_command(response.release(), database));
}

std::mutex handlers_mutex;
recognition::response_handler update_server_tags = post_update_server_tags;
recognition::response_handler add_recognized_song;

// Returns a copy made under the lock, so the handler itself runs unlocked and may call
// set_handlers without a deadlock.
recognition::response_handler current_handler(recognition::response_handler& which)
{
    std::lock_guard guard(handlers_mutex);
    return which;
}

void reassign_handler(json_response* response, json_error* error, bool& delete_response)
{
    core::sink::instance().on_reassign(response, error, delete_response);
}

} // namespace

void recognition::set_handlers(response_handler tags, response_handler recognized)
{
    std::lock_guard guard(handlers_mutex);
    // An empty tags handler falls back to the default, while an empty second handler stays empty
    // and leads to the -3 in on_identify_song.
    update_server_tags = tags ? std::move(tags) : post_update_server_tags;
    add_recognized_song = std::move(recognized);
}

void core::sink::on_recognize_uploaded(int status, int tag, std::int64_t song_id)
{
    if (status != 0) {
        std::printf("   song_recognize internal error\n");
        return;
    }
    std::printf("   song_recognize response: e = %i\n", status);
    // The id and the tag change places between the two signatures. Both are integers, so a mix-up
    // would compile.
    send_song_recognize(song_id, tag);
}

void core::sink::on_identify_uploaded(int status, int tag, std::int64_t key)
{
    if (status != 0) {
        std::printf("   identify_song internal error\n");
        // The call will not be sent, so the entry is ended here; otherwise its caller would go on
        // waiting.
        pending_identifications::instance().end(key, -1, -1);
        return;
    }
    std::printf("   identify_song response: e = %i\n", status);
    send_identify_song(key, tag);
}

void core::sink::send_song_recognize(std::int64_t song_id, int tag)
{
    auto* request = new song_recognize_request(&core::sink::on_song_recognize, &reassign_handler);
    request->userId = service_setting("user_id");
    request->songId = song_recognize_key(song_id);
    request->media_type = "fp";
    request->endian = recognition::is_big_endian() ? "B" : "L";
    request->frequency = 0;
    // The tag comes back in the answer, where on_song_recognize reads it as the database index.
    request->tag = tag;
    communication_manager::instance().push(request);
}

void core::sink::send_identify_song(std::int64_t key, int tag)
{
    // The entry may have ended during the upload; then nobody waits and no request is sent.
    std::optional<pending_identification> entry = pending_identifications::instance().find(key);
    if (!entry)
        return;
    // The answer, whatever it holds, is for this identification.
    auto answered = [key](json_response* response, json_error* error, bool& delete_response) {
        on_identify_song(key, response, error, delete_response);
    };
    auto* request = new song_recognize_request(answered, &reassign_handler);
    request->userId = service_setting("user_id");
    // The hash is what on_identify_song later compares with the answer's uploadedSongId.
    request->songId = entry->hash;
    request->media_type = "fp";
    request->tag = tag;
    communication_manager::instance().push(request);
}

void core::sink::on_song_recognize(json_response* response, json_error* error, bool& delete_response)
{
    // The cast gives null for a missing response or one of another class. The answer is used only
    // after log_reply_outcome has returned 0.
    auto* answer = dynamic_cast<song_recognize_response*>(response);
    if (log_reply_outcome("song_recognize", answer, error) != 0)
        return;
    if (answer->song.title.empty() || answer->song.artist.empty())
        return; // not recognised: the song stays as it is
    // Cleared because the unique_ptr below takes over the response; with two owners it would be
    // deleted twice.
    delete_response = false;
    int database = answer->tag;
    std::unique_ptr<song_recognize_response> owned(answer);
    if (auto apply = current_handler(update_server_tags))
        apply(std::move(owned), database);
}

void core::sink::on_identify_song(std::int64_t key, json_response* response, json_error* error,
                                  bool& delete_response)
{
    auto& pending = pending_identifications::instance();
    auto* answer = dynamic_cast<song_recognize_response*>(response);
    if (const int status = log_reply_outcome("identify_song", answer, error); status != 0) {
        // -1 for an error reply, -2 when nothing usable came back.
        pending.end(key, status, -1);
        return;
    }
    // Looked up again because the entry may have ended while the call was under way.
    const std::optional<pending_identification> entry = pending.find(key);
    if (!entry) {
        std::printf("   identify_song: nobody waits for the answer any more\n");
        return;
    }
    if (answer->uploadedSongId != entry->hash) {
        // Not the clip this call asked about: the identification learns that its answer
        // could not be matched, and no other identification hears of it.
        std::printf("ERROR: identify_song: the answer names the clip %s, the call asked about %s\n",
                    answer->uploadedSongId.c_str(), entry->hash.c_str());
        pending.end(key, -2, -1);
        return;
    }
    // Both title and artist are needed to count as recognised. With either one empty the callback
    // gets (-10, -1, -1).
    if (answer->song.title.empty() || answer->song.artist.empty()) {
        pending.end(key, -10, -1);
        return;
    }
    delete_response = false;
    std::unique_ptr<song_recognize_response> owned(answer);
    int database = answer->tag;
    // Once a handler takes the response, ending the key is its job: add_recognized_song_command
    // ends it with 0 and the new row's id, or with -3 when the insert fails. Without a handler,
    // the response is freed on return and the key is ended below.
    if (auto store = current_handler(add_recognized_song)) {
        store(std::move(owned), database);
        return;
    }
    // Nothing can store the song: the identification learns that it could not be stored.
    pending.end(key, -3, -1);
}

} // namespace core2
