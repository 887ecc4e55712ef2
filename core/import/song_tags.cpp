#include "core/import/song_tags.h"

#include "core/db/dbo_manager.h"
#include "core/db/settings_store.h"
#include "core/import/link_lookups.h"
#include "core/import/song_hash.h"
#include "database/orm/mhash.h"
#include "media/decoder/ffmpeg_source_filter.h"
#include "platform/owned_temp_files.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/wavfile.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core2 {

namespace {

const char* const unknown_name = "<unknown>";

std::string utf8(const TagLib::String& text)
{
    return text.to8Bit(true);
}

std::string trimmed(const std::string& text)
{
    std::size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
        --last;
    return text.substr(first, last - first);
}

// "<unknown>" for an empty tag, else the trimmed text (empty when the tag is only spaces).
std::string name_or_unknown(const TagLib::String& text)
{
    return text.isEmpty() ? std::string(unknown_name) : trimmed(utf8(text));
}

bool is_short_alphanumeric(const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// The file extension for a picture's mime type; false when the kind is not an image. Only a
// short alphanumeric subtype becomes an extension, so that a tag cannot steer the name.
bool extension_for_mime(std::string kind, std::string& extension)
{
    for (char& c : kind)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::string prefix = "image/";
    if (kind.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string subtype = kind.substr(prefix.size());
    if (subtype == "jpeg" || subtype == "jpg") {
        extension = ".jpg";
    } else if (subtype == "png" || subtype == "gif") {
        extension = "." + subtype;
    } else {
        std::printf("********** unknown picture mime: %s\nuse like file extension\n", subtype.c_str());
        std::fflush(stdout);
        extension = is_short_alphanumeric(subtype) ? "." + subtype : std::string();
    }
    return true;
}

bool save_picture(const std::string& base, const std::string& extension, const TagLib::ByteVector& bytes,
                  std::string& saved)
{
    if (base.empty())
        return false;
    std::string path = base + extension;
    if (!save_file_if_absent(path, bytes.data(), bytes.size()))
        return false;
    saved = path;
    return true;
}

// The picture of the first "APIC" frame.
bool save_first_apic(TagLib::ID3v2::Tag& tag, const std::string& base, std::string& saved)
{
    const auto& frames = tag.frameListMap()["APIC"];
    if (frames.isEmpty())
        return false;
    auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
    std::string extension;
    if (!picture || !extension_for_mime(utf8(picture->mimeType()), extension))
        return false;
    return save_picture(base, extension, picture->picture(), saved);
}

// The first entry of "covr".
bool save_first_cover(const TagLib::MP4::ItemMap& items, const std::string& base, std::string& saved)
{
    if (!items.contains("covr"))
        return false;
    TagLib::MP4::CoverArtList covers = items["covr"].toCoverArtList();
    if (covers.isEmpty())
        return false;
    const TagLib::MP4::CoverArt& cover = covers.front();
    std::string extension;
    if (cover.format() == TagLib::MP4::CoverArt::JPEG)
        extension = ".jpg";
    else if (cover.format() == TagLib::MP4::CoverArt::PNG)
        extension = ".png";
    return save_picture(base, extension, cover.data(), saved);
}

std::string first_frame_text(TagLib::ID3v2::Tag& tag, const char* id, bool& found)
{
    const auto& frames = tag.frameListMap()[id];
    found = !frames.isEmpty();
    return found ? utf8(frames.front()->toString()) : std::string();
}

// The value of the first "TXXX" frame whose description begins with "ALBUMARTIST" (its
// value only, without the description).
std::string album_artist_from_txxx(TagLib::ID3v2::Tag& tag)
{
    for (TagLib::ID3v2::Frame* frame : tag.frameListMap()["TXXX"]) {
        auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        if (!user || !user->description().startsWith("ALBUMARTIST"))
            continue;
        TagLib::StringList fields = user->fieldList();
        return fields.size() > 1 ? utf8(fields[1]) : std::string();
    }
    return std::string();
}

// A TagLib stream over a file opened before, named after the file so that TagLib picks the
// file type by its extension as it does for a path.
class named_file_stream : public TagLib::FileStream
{
public:
    named_file_stream(int descriptor, std::string name) : TagLib::FileStream(descriptor, true), name_(std::move(name))
    {
    }
    TagLib::FileName name() const override { return name_.c_str(); }

private:
    std::string name_;
};

// A song file's tags, read through a descriptor of the regular file only: TagLib never
// opens a FIFO or a device by name.
struct opened_tags
{
    explicit opened_tags(const std::string& path)
    {
        int fd = open_regular_song_file(path, &regular);
        struct stat st{};
        if (regular && (fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st)) == 0)
            write_time = static_cast<std::int64_t>(st.st_mtime);
        if (fd < 0)
            return;
        // The stream takes the descriptor over and closes it.
        stream = std::make_unique<named_file_stream>(fd, path);
        if (!stream->isOpen()) {
            stream.reset();
            ::close(fd);
            return;
        }
        ref = TagLib::FileRef(stream.get(), true, TagLib::AudioProperties::Average);
    }
    ~opened_tags() { ref = TagLib::FileRef(); }
    opened_tags(const opened_tags&) = delete;
    opened_tags& operator=(const opened_tags&) = delete;

    // False when the path is not a regular file once links are followed.
    bool regular = false;
    // The file's last write time as it was opened, in seconds since 1970; 0 when unknown.
    std::int64_t write_time = 0;
    std::unique_ptr<named_file_stream> stream;
    TagLib::FileRef ref;
};

// The file's tag. WAV files keep their tags in the RIFF INFO chunk, which TagLib's file
// reference does not offer when the file has no ID3v2 tag.
TagLib::Tag* tag_of(const TagLib::FileRef& ref)
{
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(ref.file()))
        if (!wav->hasID3v2Tag() && wav->hasInfoTag())
            return wav->InfoTag();
    return ref.tag();
}

// A lookup of the tag reader; it lets other threads run first.
std::int64_t look_up(orm::statement& st, std::initializer_list<const std::string*> texts)
{
    std::this_thread::yield();
    return look_up_key(st, texts);
}

} // namespace

// The lookups and the writes of a filler share the calling thread's connection: rows the
// filler inserted are found again before they are committed. Fillers of one database take
// turns through SQLite's write lock.
struct fill_song_tags_base::writer
{
    explicit writer(orm::dbo& db) : db(db), lookups(db) {}

    // Looks a row up inside the writer's transaction, begun before the first lookup: with
    // the write lock held, no other filler can add the row between the lookup and the insert.
    std::int64_t find(orm::statement& st, std::initializer_list<const std::string*> texts)
    {
        if (!transaction)
            transaction = std::make_unique<orm::transaction_guard>(db);
        return look_up(st, texts);
    }

    // Inserts the row inside the writer's open transaction; false, and key 0, when it could
    // not be written.
    template <class Row> bool insert(Row& row, std::int64_t& key)
    {
        if (!transaction)
            transaction = std::make_unique<orm::transaction_guard>(db);
        if (transaction->began() && db.insert(row, false))
            return true;
        std::printf("ERROR: cannot insert into %s (%d)\n", Row::table_name, db.result_code());
        key = 0;
        return false;
    }

    // Commits what was inserted; false when the COMMIT failed (nothing of it is kept).
    bool commit()
    {
        if (!transaction)
            return true;
        bool ok = transaction->began() && transaction->commit();
        transaction.reset();
        if (!ok)
            std::printf("ERROR: cannot commit new artists, albums and artworks\n");
        return ok;
    }

    orm::dbo& db;
    link_lookups lookups;
    std::unique_ptr<orm::transaction_guard> transaction;
};

std::int64_t kept_write_time(std::int64_t written, std::int64_t began, std::int64_t ended)
{
    // How long before a read a file's time may lie and still be the time of a write that
    // comes after it: file systems that keep times in steps of two seconds, a clock read
    // coarsely.
    constexpr std::int64_t unsettled_seconds = 2;
    return written >= began - unsettled_seconds && written <= ended ? written - 1 : written;
}

fill_song_tags_base::fill_song_tags_base(int db_id) : db_id(db_id) {}

fill_song_tags_base::~fill_song_tags_base()
{
    finish_links();
}

int fill_song_tags_base::fill_all(std::vector<song_row>& songs)
{
    // Rows left without key by the last batch are looked up again: its command may have
    // added them by now.
    if (last_artist.artist_id == 0)
        last_artist = artist_row();
    if (last_album.album_id == 0)
        last_album = album_row();
    if (last_artwork.artwork_id == 0)
        last_artwork = artwork_row();
    in_batch_ = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < songs.size(); ++i) {
        last_fill_usable = true;
        if (!stopping && stop_ && stop_())
            stopping = true;
        fill(songs[i]);
        if (!last_fill_usable)
            continue;
        if (kept != i)
            songs[kept] = std::move(songs[i]);
        ++kept;
    }
    in_batch_ = false;
    songs.erase(songs.begin() + static_cast<std::ptrdiff_t>(kept), songs.end());
    // Rows linked to artists, albums or artworks that were not committed cannot be written:
    // a failure, not a batch without rows.
    if (!finish_links())
        return -2;
    return static_cast<int>(kept);
}

bool fill_song_tags_base::finish_links()
{
    if (!writer_ || writer_->commit())
        return true;
    last_artist = artist_row();
    last_album = album_row();
    last_artwork = artwork_row();
    return false;
}

namespace {

// Finds the row the song links to: the cached one, a lookup, or an insert. A deferred row
// that the database lacks is linked without key: the batch command that writes the song
// adds it in the song's own transaction. A row that could not be inserted is not cached.
template <class Row, class Key, class Same, class Find, class Insert, class Link>
void link_row(Row& local, Row& last, Key key, Same same, bool deferred, Find find, Insert insert, Link link)
{
    if (!same(local, last) || (key(last) == 0 && !deferred)) {
        key(local) = find();
        if (key(local) != 0 || deferred || insert(local))
            last = local;
    }
    if (same(local, last) && (key(last) != 0 || deferred)) {
        key(local) = key(last);
        link(last);
    }
}

} // namespace

void fill_song_tags_base::link_relations(song_row& song, artist_row& artist, album_row& album,
                                         artwork_row& artwork)
{
    orm::dbo& db = *dbo_manager::instance().dbo(db_id);
    if (!writer_ || &writer_->db != &db) {
        finish_links();
        writer_ = std::make_unique<writer>(db);
    }
    writer& w = *writer_;
    const bool deferred = in_batch_;
    auto find = [&w, deferred](orm::statement& st, std::initializer_list<const std::string*> texts) {
        return deferred ? look_up(st, texts) : w.find(st, texts);
    };

    // Every song has an artist: one without a name belongs to "<unknown>".
    if (artist.artist_name.empty())
        artist.artist_name = unknown_name;
    link_row(
        artist, last_artist, [](artist_row& r) -> std::int64_t& { return r.artist_id; },
        [](const artist_row& a, const artist_row& b) { return a.artist_name == b.artist_name; }, deferred,
        [&] { return find(w.lookups.artist, {&artist.artist_name}); },
        [&w](artist_row& r) { return w.insert(r, r.artist_id); },
        [&](const artist_row& r) { song.set_artist(db, r, true); });

    if (!album.album_name.empty())
        link_row(
            album, last_album, [](album_row& r) -> std::int64_t& { return r.album_id; },
            [](const album_row& a, const album_row& b) {
                return a.album_name == b.album_name && a.album_artist_name == b.album_artist_name;
            },
            deferred, [&] { return find(w.lookups.album, {&album.album_name, &album.album_artist_name}); },
            [&w](album_row& r) { return w.insert(r, r.album_id); },
            [&](const album_row& r) { song.set_album(db, r, true); });

    if (!artwork.artwork_filename.empty())
        link_row(
            artwork, last_artwork, [](artwork_row& r) -> std::int64_t& { return r.artwork_id; },
            [](const artwork_row& a, const artwork_row& b) { return a.artwork_filename == b.artwork_filename; },
            deferred, [&] { return find(w.lookups.artwork, {&artwork.artwork_filename}); },
            [&w](artwork_row& r) { return w.insert(r, r.artwork_id); },
            [&](const artwork_row& r) { song.set_artwork(db, r, true); });

    if (!in_batch_)
        finish_links();
}

taglib_fill_song_tags::taglib_fill_song_tags(int db_id) : fill_song_tags_base(db_id)
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void taglib_fill_song_tags::fill(song_row& song)
{
    artist_row artist;
    album_row album;
    artwork_row artwork;
    std::string album_artist = unknown_name;

    // Only regular files are read: a FIFO would block the import for ever, a device would
    // never end. A regular file TagLib cannot read keeps its fields and is still written.
    const std::int64_t began = static_cast<std::int64_t>(std::time(nullptr));
    opened_tags opened(song.song_filename);
    if (!opened.regular) {
        std::printf("ERROR: not imported, not a regular file: %s\n", song.song_filename.c_str());
        last_fill_usable = false;
        return;
    }
    const TagLib::FileRef& ref = opened.ref;
    std::int64_t length = -1;
    if (!ref.isNull()) {
        if (TagLib::Tag* tag = tag_of(ref)) {
            song.song_title = tag->title().isEmpty() ? std::string(unknown_name) : trimmed(utf8(tag->title()));
            artist.artist_name = name_or_unknown(tag->artist());
            album.album_name = name_or_unknown(tag->album());
            album.album_year = static_cast<std::int32_t>(tag->year());
            if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
                if (TagLib::ID3v2::Tag* id3 = mpeg->ID3v2Tag(false)) {
                    bool found = false;
                    std::string text = first_frame_text(*id3, "TCOP", found);
                    if (found)
                        song.song_copyright = text;
                    text = first_frame_text(*id3, "TCOM", found);
                    if (found)
                        song.song_composer = text;
                    text = first_frame_text(*id3, "TPE2", found);
                    if (!found)
                        text = album_artist_from_txxx(*id3);
                    if (!text.empty())
                        album_artist = text;
                    save_first_apic(*id3, make_artwork_path(album.album_name, album_artist),
                                    artwork.artwork_filename);
                }
            } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file())) {
                if (TagLib::MP4::Tag* mp4_tag = mp4->tag()) {
                    const TagLib::MP4::ItemMap items = mp4_tag->itemMap();
                    song.song_copyright =
                        items.contains("cprt") ? utf8(items["cprt"].toStringList().toString(" ")) : std::string();
                    save_first_cover(items, make_artwork_path(album.album_name, album_artist),
                                     artwork.artwork_filename);
                }
            }
            song.song_genre = utf8(tag->genre());
            song.song_track = static_cast<std::int32_t>(tag->track());
            song.song_year = static_cast<std::int32_t>(tag->year());
        }
        if (TagLib::AudioProperties* properties = ref.audioProperties())
            length = static_cast<std::int64_t>(properties->lengthInSeconds()) * 1000;
    }
    // A file whose length TagLib does not give (a format it does not know under the name of one
    // it does, as FFmpeg opens a Shorten file named .wav; a song of less than a second) gets the
    // length that FFmpeg states or decodes, so that its time can be shown and sought in.
    // Once a stop was asked for, no file is read for its length (a FLAC written through a pipe,
    // a Shorten file may take seconds each), and a read it cuts short gives none: the row keeps
    // no length, never a short one or the one of what the file held before, and the next import
    // reads it again for it. A file whose read passes the bounds of a song's (more sound than a
    // song lasts or than its bytes can hold: one FFmpeg makes sound of rather than reads) gets
    // none either, and the batch goes on with its other files. Such a file, and one whose contents
    // are of a kind the library does not take, is not a song: its row is marked so
    // (song_row::not_a_song_length), and is not read again until the file changes.
    bool not_a_song = false;
    if (length <= 0) {
        const std::int64_t read =
            stopping ? -1 : FFMPEGSourceFilter::songLength(song.song_filename, stop_, &not_a_song);
        if (read > 0) {
            length = read;
        } else if (stopping || (stop_ && stop_())) {
            length = 0;
            not_a_song = false;
        }
    }
    if (not_a_song)
        song.song_duration = song_row::not_a_song_length;
    else if (length >= 0)
        song.song_duration = length;
    song.song_content_hash = static_cast<std::int32_t>(get_song_hash(song.song_filename));
    // A rescan reads the file again once its time differs from the one kept here.
    song.song_last_modify_date =
        kept_write_time(opened.write_time, began, static_cast<std::int64_t>(std::time(nullptr)));
    if (!album_artist.empty())
        album.album_artist_name = album_artist;
    link_relations(song, artist, album, artwork);
}

} // namespace core2

void extract_artwork(const std::string& song_path, std::string& output)
{
    core2::opened_tags opened(song_path);
    const TagLib::FileRef& ref = opened.ref;
    if (ref.isNull() || !ref.tag())
        return;
    std::string base = make_artwork_path(std::string(), std::string());
    std::string saved;
    if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(ref.file())) {
        if (TagLib::ID3v2::Tag* id3 = mpeg->ID3v2Tag(false))
            core2::save_first_apic(*id3, base, saved);
    } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(ref.file())) {
        if (TagLib::MP4::Tag* tag = mp4->tag())
            core2::save_first_cover(tag->itemMap(), base, saved);
    }
    if (!saved.empty())
        output = saved;
}

std::string make_artwork_path(const std::string& album_name, const std::string& album_artist)
{
    std::string folder = core2::settings_store::instance().get("artworks_path");
    if (folder.empty())
        return std::string();
    std::string name;
    if (!album_artist.empty()) {
        std::string key = album_name + album_artist;
        name = std::to_string(murmur_hash2(key.data(), key.size(), 0));
    } else {
        static std::mutex mutex;
        static boost::uuids::random_generator generator;
        boost::uuids::uuid id;
        {
            std::lock_guard lock(mutex);
            id = generator();
        }
        static const char digits[] = "0123456789abcdef";
        name = "e_";
        for (auto byte : id) {
            name += digits[byte >> 4];
            name += digits[byte & 15];
        }
    }
    if (folder.back() != '/')
        folder += '/';
    return folder + name;
}

bool save_file_if_absent(const std::string& path, const void* data, std::size_t size)
{
    if (::access(path.c_str(), F_OK) == 0)
        return true;
    // Written beside the target under a name of its own and linked to the final name only
    // once whole: a write cut short (a crash, a full disk) never leaves a truncated picture
    // under the name every later song of the album links to. The link never replaces a file
    // that is already there. The partial files a crashed or killed process left in this
    // folder go first, once per folder and run.
    std::string partial;
    int fd = create_owned_beside(path, ".part-", partial);
    if (fd < 0)
        return false;
    const char* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    bool ok = written == size;
    ok = ::fchmod(fd, 0644) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::link(partial.c_str(), path.c_str()) != 0)
        ok = errno == EEXIST;
    ::unlink(partial.c_str());
    return ok;
}
