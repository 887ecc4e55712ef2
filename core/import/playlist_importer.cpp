#include "core/import/playlist_importer.h"

#include "core/import/playlist_files.h"

#include <cstdio>
#include <memory>

namespace core2 {

namespace fs = std::filesystem;

namespace {

// The path in double quotes, a quote or an ampersand inside it preceded by an ampersand.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    return out + "\"";
}

} // namespace

void playlist_importer::run()
{
    work_through_jobs([this](media_source& source) { import(static_cast<playlists_source&>(source)); });
}

void playlist_importer::import(playlists_source& source)
{
    job_state job(source.batch_size, [this] { return cancel.load(); });
    if (!begin_job(job, "playlist"))
        return;
    bool ended = false;
    for (const fs::path& playlist : source.playlists) {
        if (cancel) {
            ended = true;
            break;
        }
        std::string extension = playlist.extension().string();
        std::unique_ptr<SimplePlaylist> parser(playlist_manager::instance().newPlaylistParser(extension));
        if (!parser) {
            std::printf("cannot find parser for playlist format extension %s, skipping this file...\n",
                        extension.c_str());
            std::fflush(stdout);
            continue;
        }
        // The reader asks the stop between blocks of the file, inside a long line too.
        parser->set_stop([this] { return cancel.load(); });
        parser->open(playlist);
        bool header = parser->read_header();
        if (cancel) {
            ended = true;
            break;
        }
        std::error_code ec;
        if (fs::exists(playlist, ec))
            std::printf(header ? "header OK\n\n" : "broken header\n");
        else
            std::printf("ERROR: no such file%s\n", quoted(playlist.string()).c_str());
        while (!ended && !parser->at_end()) {
            // A stop is heard between entries: a playlist of entries that name no music file
            // never reaches the file check, which hears it too.
            if (cancel) {
                ended = true;
                break;
            }
            if (!parser->next_entry())
                continue;
            fs::path path;
            parser->resolve_entry(path);
            if (parser->is_url()) {
                std::printf("W %s\n", path.c_str());
            } else if (!path.empty() && fs::exists(path, ec)) {
                std::printf("A: %s\n", path.c_str());
                // Only regular files, once links are followed: a FIFO or a device listed in
                // a playlist would block or never end the reading of its tags.
                if (fs::is_regular_file(fs::status(path, ec)))
                    ended = !check_file(job, path);
            } else {
                std::printf("NF *** %s\n", path.c_str());
            }
        }
        // A stop heard by the reader ends its file early: the job ends as at any other stop.
        if (ended || cancel) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        std::lock_guard lock(mutex);
        std::printf(" imported %u songs from all playlists in importer's roots \n", changed_count);
        std::fflush(stdout);
    }
    end_job(job, "playlist", false);
}

} // namespace core2
