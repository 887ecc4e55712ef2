// Tag reading for imports: a song row's tags, length, content hash and first embedded
// picture, and the artist, album and artwork rows the song links to.
#pragma once

#include "database/library/tables.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace core2 {

// Links songs to their artist, album and artwork rows, finding or creating those rows in
// the database `db_id`. Keeps the rows it linked last, so that the songs of one album cost
// one lookup per table.
class fill_song_tags_base
{
public:
    explicit fill_song_tags_base(int db_id);
    virtual ~fill_song_tags_base();

    virtual void fill(song_row& song) = 0;
    // The importer's stop request, looked at between the files of a batch and inside the reads
    // that may take long (a length found only by reading the whole file). Once it answers true,
    // the rest of a batch is still read for its tags, but no file is read for its length any
    // more: those rows get none (0), and the next import reads them again for it.
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
    // Fills every row in index order and drops the rows whose files are not regular files
    // (a FIFO, a device, nothing); returns the number of rows kept, or -2 when new artists,
    // albums or artworks the rows link to could not be committed (the rows must then not be
    // written). Artists, albums and artworks the database lacks are not written here: the
    // rows link to them without key, and the batch command that writes the rows adds them
    // (import_command::resolve_links).
    int fill_all(std::vector<song_row>& songs);

    // Sets the keys of the local rows (found or inserted) and links the song to them. A song
    // without an artist name is linked to the artist "<unknown>"; an album or artwork with an
    // empty name leaves that link as it was. A row that could not be written is not linked.
    // Outside fill_all, new rows are inserted and committed at once.
    void link_relations(song_row& song, artist_row& artist, album_row& album, artwork_row& artwork);

protected:
    artist_row last_artist;
    album_row last_album;
    artwork_row last_artwork;
    int db_id;
    // Cleared by fill when the file is not a regular file; fill_all drops such rows.
    bool last_fill_usable = true;
    // True once a stop was asked for; set by fill_all between files.
    bool stopping = false;
    std::function<bool()> stop_;

private:
    struct writer;
    // Commits the rows inserted since the last commit; on failure forgets the cached rows.
    bool finish_links();

    std::unique_ptr<writer> writer_;
    bool in_batch_ = false;
};

// The last write time a row keeps for a file whose tags were read from `began` to `ended`
// and whose time was `written` as it was opened (seconds since 1970). Rows keep whole
// seconds: a write after the read may leave a file written shortly before or during the read
// with the very time it had, and would go unnoticed. Such a file is kept one second early,
// so that the next rescan reads it again; any other keeps `written`, a time in the future
// too.
std::int64_t kept_write_time(std::int64_t written, std::int64_t began, std::int64_t ended);

// Reads the file that `song_filename` names with TagLib. A regular file TagLib cannot read
// keeps its fields, still gets its hash and is linked to the artist "<unknown>"; what is
// not a regular file once links are followed is never opened and is left out. The row's
// `song_last_modify_date` becomes the file's time as `kept_write_time` gives it, so that a
// rescan reads any file written since.
class taglib_fill_song_tags : public fill_song_tags_base
{
public:
    explicit taglib_fill_song_tags(int db_id);
    void fill(song_row& song) override;
};

} // namespace core2

// Saves the first picture of the song file at `song_path` into the artworks folder under a
// random name and sets `output` to the saved file's path; `output` is untouched when no
// picture was saved.
void extract_artwork(const std::string& song_path, std::string& output);

// The artworks folder joined with the picture's base name: the decimal MurmurHash2 of album
// name and album artist, or "e_" and a random UUID's hex digits when the album artist is
// empty. Empty when the setting "artworks_path" is empty.
std::string make_artwork_path(const std::string& album_name, const std::string& album_artist);

// Writes the bytes to a new file at `path`; true when the file was written or already
// existed, false when it could not be created or written.
bool save_file_if_absent(const std::string& path, const void* data, std::size_t size);
