#include "support/service_stand_in_recognition.h"

namespace test_support {

std::string upload_field(const recorded_upload& upload, const std::string& name)
{
    for (const auto& part : upload.parts) {
        if (part.name == name)
            return part.content;
    }
    return {};
}

void answer_recognitions(service_stand_in& stand_in, recognition_matcher match)
{
    service_stand_in* server = &stand_in;
    stand_in.on_json(10, [server, match](const json_object& request) {
        std::string key;
        json_object params;
        read_object(request, "params", params);
        read_string(params, "songId", key);
        std::string fingerprint;
        // There is no early exit: when a key was uploaded twice, the later upload in the list
        // wins.
        for (const auto& upload : server->uploads()) {
            if (upload_field(upload, "action") == "recognize" && upload_field(upload, "song") == key)
                fingerprint = upload_field(upload, "data");
        }
        recognized_song song;
        if (auto found = match(key, fingerprint))
            song = *found;
        json_object s;
        write_string(s, "title", song.title);
        write_string(s, "artist", song.artist);
        write_string(s, "album", song.album);
        write_string(s, "genre", song.genre);
        write_string(s, "songId", song.song_id);
        json_object result;
        write_string(result, "uploadedSongId", key);
        write_object(result, "song", s);
        return stand_in_reply::result(10, result);
    });
}

} // namespace test_support
