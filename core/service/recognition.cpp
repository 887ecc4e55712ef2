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
    async_queue::instance().push(new update_server_tags_command(response.release(), database));
}

std::mutex handlers_mutex;
recognition::response_handler update_server_tags = post_update_server_tags;
recognition::response_handler add_recognized_song;

recognition::response_handler current_handler(recognition::response_handler& which)
{
    std::lock_guard guard(handlers_mutex);
    return which;
}

void reassign_handler(json_response* response, json_error* error, bool& delete_response)
{
    core::sink::instance().on_reassign(response, error, delete_response);
}

// A failure of a clip's identification goes to the oldest pending one; it leaves the registry
// only when it was the one pending.
void identification_failed(int code)
{
    pending_identifications::instance().fail(code);
}

// The identification uploaded under the hash is told the code and leaves the registry; when no
// identification has that hash, the failure goes the usual way with `unknown_code`.
void identification_ended(const std::string& hash, int code, int unknown_code)
{
    auto& pending = pending_identifications::instance();
    std::int64_t key = pending.find_by_hash(hash);
    if (key == -1) {
        identification_failed(unknown_code);
        return;
    }
    pending.notify(key, code, -1);
    pending.erase(key);
}

} // namespace

void recognition::set_handlers(response_handler tags, response_handler recognized)
{
    std::lock_guard guard(handlers_mutex);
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
    send_song_recognize(song_id, tag);
}

void core::sink::on_identify_uploaded(int status, int tag, std::int64_t key)
{
    if (status != 0) {
        std::printf("   identify_song internal error\n");
        identification_failed(-1);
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
    request->tag = tag;
    communication_manager::instance().push(request);
}

void core::sink::send_identify_song(std::int64_t key, int tag)
{
    std::optional<pending_identification> entry = pending_identifications::instance().find(key);
    if (!entry)
        return;
    auto* request = new song_recognize_request(&core::sink::on_identify_song, &reassign_handler);
    request->userId = service_setting("user_id");
    request->songId = entry->hash;
    request->media_type = "fp";
    request->tag = tag;
    communication_manager::instance().push(request);
}

void core::sink::on_song_recognize(json_response* response, json_error* error, bool& delete_response)
{
    auto* answer = dynamic_cast<song_recognize_response*>(response);
    if (log_reply_outcome("song_recognize", answer, error) != 0)
        return;
    if (answer->song.title.empty() || answer->song.artist.empty())
        return; // not recognised: the song stays as it is
    delete_response = false;
    int database = answer->tag;
    std::unique_ptr<song_recognize_response> owned(answer);
    if (auto apply = current_handler(update_server_tags))
        apply(std::move(owned), database);
}

void core::sink::on_identify_song(json_response* response, json_error* error, bool& delete_response)
{
    auto* answer = dynamic_cast<song_recognize_response*>(response);
    if (const int status = log_reply_outcome("identify_song", answer, error); status != 0) {
        // -1 for an error reply, -2 when nothing usable came back.
        identification_failed(status);
        return;
    }
    if (answer->song.title.empty() || answer->song.artist.empty()) {
        identification_ended(answer->uploadedSongId, -10, -1);
        return;
    }
    delete_response = false;
    std::unique_ptr<song_recognize_response> owned(answer);
    int database = answer->tag;
    if (auto store = current_handler(add_recognized_song)) {
        store(std::move(owned), database);
        return;
    }
    // Nothing can store the song: the identification learns that it could not be stored.
    identification_ended(owned->uploadedSongId, -3, -2);
}

} // namespace core2
