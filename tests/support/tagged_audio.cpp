/*
 * Produces audio and cover files by assembling ffmpeg argument lists and running them as child
 * processes, and uses TagLib where the tags must be changed afterwards. The order of the arguments
 * matters: inputs come first, then codec and tag options, then the output path, to which those
 * options apply.
 */
#include "support/tagged_audio.h"

#include "support/child_process.h"

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <filesystem>

namespace tavrolinde_test {

bool run_program(const std::vector<std::string>& arguments)
{
    // An empty list has no program name, and front() on it would be undefined.
    if (arguments.empty())
        return false;
    return run_child_process(arguments.front(), {arguments.begin() + 1, arguments.end()}, std::string());
}

bool make_tagged_audio(const std::string& path, const tagged_audio& spec)
{
    std::vector<std::string> args = {"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=" + std::to_string(spec.seconds)};
    // A prefix test, so "mp3-id3v1" and "mp3-id3v23" also count as MP3. A cover given for a format
    // outside the next line's list is silently ignored.
    const bool mp3 = spec.format.rfind("mp3", 0) == 0;
    const bool cover = !spec.cover.empty() && (mp3 || spec.format == "flac" || spec.format == "m4a");
    if (cover) {
        // Once -map is used, ffmpeg no longer picks streams itself, so the tone and the picture
        // are both mapped. The picture is copied without re-encoding.
        args.insert(args.end(), {"-i", spec.cover, "-map", "0:a", "-map", "1", "-c:v", "copy", "-disposition:v",
                                 "attached_pic"});
    }
    if (mp3) {
        args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "64k"});
        if (spec.format == "mp3-id3v1")
            args.insert(args.end(), {"-write_id3v1", "1"});
        else if (spec.format == "mp3-id3v23")
            args.insert(args.end(), {"-id3v2_version", "3"});
    } else if (spec.format == "flac") {
        args.insert(args.end(), {"-c:a", "flac"});
    } else if (spec.format == "ogg") {
        args.insert(args.end(), {"-c:a", "libvorbis"});
    } else if (spec.format == "opus") {
        args.insert(args.end(), {"-c:a", "libopus"});
    } else if (spec.format == "m4a") {
        args.insert(args.end(), {"-c:a", "aac"});
    } else if (spec.format == "wav") {
        args.insert(args.end(), {"-c:a", "pcm_s16le"});
    } else if (spec.format == "aiff") {
        args.insert(args.end(), {"-c:a", "pcm_s16be", "-write_id3v2", "1"});
    }
    for (const auto& [key, value] : spec.metadata)
        args.insert(args.end(), {"-metadata", key + "=" + value});
    args.push_back(path);
    if (!run_program(args))
        return false;
    if (spec.format == "mp3-id3v1") {
        // The tool writes ID3v1 only beside ID3v2; keep the ID3v1 tag alone.
        TagLib::MPEG::File file(path.c_str(), false);
        // A failed strip fails the whole call, though the file already exists by then.
        return file.isValid() && file.strip(TagLib::MPEG::File::ID3v2);
    }
    return true;
}

bool make_cover_image(const std::string& path, const std::string& colour)
{
    // The colour source never ends by itself; the limit of one frame stops it.
    return run_program({"ffmpeg", "-y", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "color=c=" + colour + ":s=32x32", "-frames:v", "1", path});
}

bool copy_mp3_with_tags(const std::string& source, const std::string& path, const std::string& title,
                        const std::string& artist, const std::string& album, unsigned track)
{
    std::error_code ec;
    std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        return false;
    TagLib::MPEG::File file(path.c_str(), false);
    if (!file.isValid())
        return false;
    // Passing true creates the tag when the copy has none, so the pointer can be used directly.
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
    tag->setTitle(TagLib::String(title, TagLib::String::UTF8));
    tag->setArtist(TagLib::String(artist, TagLib::String::UTF8));
    tag->setAlbum(TagLib::String(album, TagLib::String::UTF8));
    tag->setTrack(track);
    // Only ID3v2 is written, and StripNone leaves other kinds of tag in the file.
    return file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone);
}

} // namespace tavrolinde_test
