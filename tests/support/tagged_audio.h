// Tagged music files for import tests and benchmarks, written at run time with the ffmpeg
// command-line tool: a few seconds of tone, tags from `-metadata`, an optional cover.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavrolinde_test {

struct tagged_audio
{
    // mp3, mp3-id3v1 (an ID3v1 tag only), mp3-id3v23, flac, ogg, opus, m4a, wav, aiff.
    std::string format = "mp3";
    double seconds = 2;
    // ffmpeg metadata keys: title, artist, album, album_artist, track, date, genre, ...
    std::vector<std::pair<std::string, std::string>> metadata;
    // A picture file (.jpg or .png) attached as the cover (mp3, flac, m4a); empty for none.
    std::string cover;
};

// Writes `spec` to `path`; false (with the tool's messages on standard error) when ffmpeg
// failed.
bool make_tagged_audio(const std::string& path, const tagged_audio& spec);

// A small picture for covers; the extension of `path` (.jpg, .png) chooses the format and
// `colour` an ffmpeg colour name, so that two covers differ.
bool make_cover_image(const std::string& path, const std::string& colour = "red");

// Copies an MP3 and replaces its ID3v2 title, artist, album and track with TagLib: many
// distinct files from one encoded file.
bool copy_mp3_with_tags(const std::string& source, const std::string& path, const std::string& title,
                        const std::string& artist, const std::string& album, unsigned track);

// Runs a program with its arguments (no shell); true when it exited with status 0.
bool run_program(const std::vector<std::string>& arguments);

} // namespace tavrolinde_test
