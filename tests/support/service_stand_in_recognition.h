// The stand-in's side of recognition: fingerprints arrive as multipart uploads with the action
// "recognize" under a song key, and the call song_recognize (id 10) asks for the song under that
// key. The test decides, from the uploaded fingerprint, which song the service "recognises".
#pragma once

#include "support/service_stand_in.h"

#include <functional>
#include <optional>
#include <string>

namespace test_support {

struct recognized_song
{
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::string song_id;
};

// Given the song key of a song_recognize call and the fingerprint uploaded under that key (empty
// when none was), returns the recognised song, or nothing for "not recognised" (an answer with an
// empty title and artist).
using recognition_matcher =
    std::function<std::optional<recognized_song>(const std::string& key, const std::string& fingerprint)>;

// Answers every song_recognize call through the matcher, with "uploadedSongId" = the call's key.
void answer_recognitions(service_stand_in& stand_in, recognition_matcher match);

// The content of a form field of an upload; empty when it has none.
std::string upload_field(const recorded_upload& upload, const std::string& name);

} // namespace test_support
