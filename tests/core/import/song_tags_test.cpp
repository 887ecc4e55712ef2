#include "core/import/song_tags.h"

#include "media/decoder/ffmpeg_source_filter.h"

#include "database/orm/mhash.h"
#include "import_test_support.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <fstream>
#include <iterator>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace importtest;
using tavrolinde_test::make_tagged_audio;
using tavrolinde_test::tagged_audio;

namespace {

std::string cover(const std::string& name, const std::string& colour = "red")
{
    std::string path = folder().file(name);
    if (!std::filesystem::exists(path))
        EXPECT_TRUE(tavrolinde_test::make_cover_image(path, colour));
    return path;
}

std::string bytes_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string made(const std::string& name, tagged_audio spec)
{
    std::string path = music(name);
    EXPECT_TRUE(make_tagged_audio(path, spec)) << name;
    return path;
}

// Edits the ID3v2 tag of an MP3 with TagLib.
template <class Edit> void edit_id3v2(const std::string& path, Edit edit)
{
    TagLib::MPEG::File file(path.c_str(), false);
    ASSERT_TRUE(file.isValid());
    edit(*file.ID3v2Tag(true));
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone));
}

TagLib::ID3v2::AttachedPictureFrame* picture_frame(const std::string& mime, const std::string& bytes)
{
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType(mime);
    frame->setPicture(TagLib::ByteVector(bytes.data(), static_cast<unsigned>(bytes.size())));
    return frame;
}

TEST(SongTags, EveryFormatLandsInItsColumns)
{
    library();
    std::string jpg = cover("cover.jpg");
    struct
    {
        std::string format, title, artist, album_artist_tag, expected_album_artist;
        bool expect_cover;
    } cases[] = {
        {"mp3", "Тишина", "歌手", "Сборник", "Сборник", true},
        {"mp3-id3v23", "Café crème", "Zoë", "Ünïcode", "Ünïcode", true},
        {"mp3-id3v1", "Plain v1", "Artist v1", "", "<unknown>", false},
        {"flac", "Река", "Группа", "AA", "<unknown>", false},
        {"ogg", "東京", "バンド", "AA", "<unknown>", false},
        {"opus", "Opus title", "Opus artist", "AA", "<unknown>", false},
        {"m4a", "Песня", "Певец", "AA", "<unknown>", true},
        {"wav", "Wave title", "Wave artist", "AA", "<unknown>", false},
        {"aiff", "Aiff title", "Aiff artist", "AA", "<unknown>", false},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        tagged_audio spec;
        spec.format = c.format;
        spec.seconds = 3;
        spec.cover = c.format == "mp3-id3v1" ? "" : jpg;
        spec.metadata = {{"title", c.title},   {"artist", c.artist}, {"album", "Album " + c.format},
                         {"track", "7"},       {"date", "1999"},     {"genre", "Rock"}};
        if (!c.album_artist_tag.empty())
            spec.metadata.emplace_back("album_artist", c.album_artist_tag);
        files.push_back(made("format." + c.format + (c.format.rfind("mp3", 0) == 0 ? ".mp3" : "." + c.format),
                             spec));
    }
    ASSERT_EQ(import_files(files), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.format);
        stored_song s = stored(files[i]);
        ASSERT_TRUE(s.found);
        EXPECT_EQ(s.title, c.title);
        EXPECT_EQ(s.artist, c.artist);
        EXPECT_EQ(s.album, "Album " + c.format);
        EXPECT_EQ(s.album_artist, c.expected_album_artist);
        EXPECT_EQ(s.genre, "Rock");
        EXPECT_EQ(s.track, 7);
        EXPECT_EQ(s.year, 1999);
        EXPECT_EQ(s.album_year, 1999);
        EXPECT_GE(s.duration, 2000);
        EXPECT_LE(s.duration, 3000);
        EXPECT_NE(s.hash, 0);
        if (c.expect_cover) {
            EXPECT_EQ(s.artwork.substr(s.artwork.size() - 4), ".jpg");
            EXPECT_EQ(std::filesystem::path(s.artwork).parent_path(), std::filesystem::path(artworks_folder()));
            EXPECT_EQ(bytes_of(s.artwork), bytes_of(jpg));
        } else {
            EXPECT_EQ(s.artwork, "");
        }
    }
}

TEST(SongTags, TextRulesAndSharedPictures)
{
    std::string red = cover("red.png", "red"), blue = cover("blue.png", "blue");
    auto spec = [](std::vector<std::pair<std::string, std::string>> metadata, std::string picture) {
        tagged_audio t;
        t.metadata = std::move(metadata);
        t.cover = std::move(picture);
        return t;
    };
    std::string long_title(2000, 'x');
    std::vector<std::string> files = {
        made("share1.mp3", spec({{"title", "One"}, {"artist", "Sharer"}, {"album", "Shared"}, {"album_artist", "SA"}}, red)),
        made("share2.mp3", spec({{"title", "Two"}, {"artist", "Sharer"}, {"album", "Shared"}, {"album_artist", "SA"}}, blue)),
        made("noalbum1.mp3", spec({{"title", "  padded  "}, {"artist", "  Lone  "}}, "")),
        made("noalbum2.mp3", spec({{"title", "   "}, {"artist", "Lone"}}, "")),
        made("long.mp3", spec({{"title", long_title}, {"artist", ""}}, "")),
    };
    ASSERT_EQ(import_files(files), 0);

    // One file per album and album artist: the second picture is not written.
    stored_song one = stored(files[0]), two = stored(files[1]);
    EXPECT_EQ(one.artwork, two.artwork);
    EXPECT_EQ(bytes_of(one.artwork), bytes_of(red));
    std::string key = "SharedSA";
    EXPECT_EQ(std::filesystem::path(one.artwork).filename().string(),
              std::to_string(murmur_hash2(key.data(), key.size(), 0)) + ".png");

    // No album tag: the album "<unknown>" of "<unknown>"; names are trimmed; a blank title
    // stays empty; a missing artist is "<unknown>".
    stored_song padded = stored(files[2]), blank = stored(files[3]), longer = stored(files[4]);
    EXPECT_EQ(padded.title, "padded");
    EXPECT_EQ(padded.artist, "Lone");
    EXPECT_EQ(padded.album, "<unknown>");
    EXPECT_EQ(padded.album_artist, "<unknown>");
    EXPECT_EQ(blank.title, "");
    EXPECT_EQ(blank.artist, "Lone");
    EXPECT_EQ(longer.title, long_title);
    EXPECT_EQ(longer.artist, "<unknown>");
    EXPECT_EQ(count_of("SELECT count(*) FROM artists WHERE artist_name = 'Lone'"), 1);
}

TEST(SongTags, PictureKindsAndAlbumArtistFrames)
{
    library();
    std::string jpeg_bytes = bytes_of(cover("pic.jpg"));
    struct
    {
        std::string name, mime, extension; // extension "-": nothing saved
    } pictures[] = {{"caps", "image/JPEG", ".jpg"},
                    {"bmp", "image/bmp", ".bmp"},
                    {"hostile", "image/../../evil", ""},
                    {"long", "image/abcdefg", ""},
                    {"text", "text/plain", "-"}};
    std::vector<std::string> files;
    for (const auto& p : pictures) {
        tagged_audio t;
        t.metadata = {{"title", p.name}, {"artist", "Pictures"}, {"album", "Pictures " + p.name}};
        files.push_back(made("picture-" + p.name + ".mp3", t));
        edit_id3v2(files.back(), [&](TagLib::ID3v2::Tag& tag) { tag.addFrame(picture_frame(p.mime, jpeg_bytes)); });
    }
    ASSERT_EQ(import_files(files), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(pictures[i].name);
        stored_song s = stored(files[i]);
        if (pictures[i].extension == "-") {
            EXPECT_EQ(s.artwork, "");
            continue;
        }
        std::filesystem::path saved(s.artwork);
        EXPECT_EQ(saved.parent_path(), std::filesystem::path(artworks_folder()));
        EXPECT_EQ(saved.extension().string(), pictures[i].extension);
        EXPECT_EQ(bytes_of(s.artwork), jpeg_bytes);
    }

    // Album artist: "TPE2", else the first "TXXX" described "ALBUMARTIST..."; an empty
    // "TPE2" wins and leaves "<unknown>". "TCOP" and "TCOM" fill copyright and composer.
    auto with_frames = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> frames) {
        tagged_audio t;
        t.metadata = {{"title", name}, {"artist", "Frames"}, {"album", "Frames " + name}};
        std::string path = made("frames-" + name + ".mp3", t);
        edit_id3v2(path, [&](TagLib::ID3v2::Tag& tag) {
            for (auto& [id, text] : frames) {
                if (id.rfind("TXXX:", 0) == 0) {
                    auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
                    frame->setDescription(TagLib::String(id.substr(5), TagLib::String::UTF8));
                    frame->setText(TagLib::String(text, TagLib::String::UTF8));
                    tag.addFrame(frame);
                } else {
                    auto* frame = new TagLib::ID3v2::TextIdentificationFrame(
                        TagLib::ByteVector(id.c_str(), 4), TagLib::String::UTF8);
                    frame->setText(TagLib::String(text, TagLib::String::UTF8));
                    tag.addFrame(frame);
                }
            }
        });
        return path;
    };
    std::vector<std::string> frame_files = {
        with_frames("txxx", {{"TXXX:OTHER", "no"}, {"TXXX:ALBUMARTIST", "From TXXX"}, {"TCOP", "(c) Me"}}),
        with_frames("empty-tpe2", {{"TPE2", ""}, {"TXXX:ALBUMARTIST", "Not used"}}),
    };
    std::vector<core2::song_row> rows(2);
    rows[0].song_filename = frame_files[0];
    rows[1].song_filename = frame_files[1];
    rows[1].song_copyright = "kept";
    core2::taglib_fill_song_tags filler(0);
    filler.fill_all(rows);
    EXPECT_EQ(rows[0].album()->album_artist_name, "From TXXX");
    EXPECT_EQ(rows[0].song_copyright, "(c) Me");
    EXPECT_EQ(rows[1].album()->album_artist_name, "<unknown>");
    EXPECT_EQ(rows[1].song_copyright, "kept");

    // MP4 without "cprt" clears the copyright.
    tagged_audio m4a;
    m4a.format = "m4a";
    m4a.metadata = {{"title", "no cprt"}, {"artist", "Frames"}};
    core2::song_row mp4_row;
    mp4_row.song_filename = made("nocprt.m4a", m4a);
    mp4_row.song_copyright = "old";
    filler.fill(mp4_row);
    EXPECT_EQ(mp4_row.song_copyright, "");
}

// A regular file TagLib cannot read is still written, with its hash and the artist
// "<unknown>", so that it is not read again at every start; what is not a regular file once
// links are followed (a FIFO would block the import for ever, a device would never end) is
// never opened and is left out. The rest of the batch is written.
TEST(SongTags, UnreadableFilesAreKeptAndOnlyRegularFilesAreRead)
{
    library();
    tagged_audio good;
    good.metadata = {{"title", "Good"}, {"artist", "Survivor"}};
    std::string first = made("good1.mp3", good), last = made("good2.mp3", good);

    std::string zero = music("zero.mp3");
    std::ofstream(zero).close();
    std::string fake = music("fake.mp3");
    std::ofstream(fake) << std::string(4000, 'a') << "\nnot music\n";
    std::string truncated = music("truncated.mp3");
    std::filesystem::copy_file(first, truncated);
    std::filesystem::resize_file(truncated, 200);
    std::string locked = made("locked.mp3", good);
    const std::int64_t locked_time = std::time(nullptr) - 24 * 3600;
    const timespec times[2] = {{static_cast<time_t>(locked_time), 0}, {static_cast<time_t>(locked_time), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, locked.c_str(), times, 0), 0);
    ::chmod(locked.c_str(), 0);
    const bool root_reads_anyway = ::access(locked.c_str(), R_OK) == 0;
    std::string fifo = music("fifo.mp3");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string to_fifo = music("to-fifo.mp3"), to_zero = music("to-zero.mp3"), dangling = music("dangling.mp3");
    std::filesystem::create_symlink(fifo, to_fifo);
    std::filesystem::create_symlink("/dev/zero", to_zero);
    std::filesystem::create_symlink(music("nothing-here.mp3"), dangling);

    auto imported = std::async(std::launch::async, [&] {
        return import_files({first, zero, fake, truncated, locked, fifo, to_fifo, to_zero, dangling, last});
    });
    // A FIFO opened for reading waits for a writer: a hang shows here, not as a stuck run.
    ASSERT_EQ(imported.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    ::chmod(locked.c_str(), 0644);
    ASSERT_EQ(imported.get(), 0);
    EXPECT_TRUE(stored(first).found);
    EXPECT_TRUE(stored(last).found);
    for (const std::string& file : {zero, fake}) {
        stored_song kept = stored(file);
        EXPECT_TRUE(kept.found) << file;
        EXPECT_EQ(kept.artist, "<unknown>") << file;
    }
    EXPECT_TRUE(stored(truncated).found);
    EXPECT_TRUE(stored(locked).found);
    EXPECT_EQ(stored(locked).artist, root_reads_anyway ? "Survivor" : "<unknown>");
    // A file that cannot be opened keeps its time all the same, or every rescan would read it.
    EXPECT_EQ(count_of("SELECT song_last_modify_date FROM songs WHERE song_id = " +
                       std::to_string(stored(locked).id)),
              locked_time);
    EXPECT_NE(stored(fake).hash, 0);
    EXPECT_EQ(stored(zero).hash, 0);
    for (const std::string& file : {fifo, to_fifo, to_zero, dangling})
        EXPECT_FALSE(stored(file).found) << file;
}

// A song whose length TagLib does not give gets the one FFmpeg decodes or states: a Shorten file
// under the name of a WAV (TagLib reads it as a WAV and finds none; FFmpeg opens it by its
// contents and states none, so it is decoded) and a song of less than a second (TagLib's whole
// seconds give 0). A length TagLib gives stays as it gives it, and a file that FFmpeg does not read
// either keeps none.
TEST(SongTags, ALengthTagLibDoesNotGiveIsFFmpegs)
{
    library();
    struct
    {
        std::string name;
        double seconds;
        bool shorten;
        std::int64_t duration;
    } cases[] = {
        {"shorten.wav", 3.5, true, 3500},
        {"short.wav", 0.5, false, 500},
        {"whole.wav", 2.5, false, 2000},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        const std::string path = music("length-" + c.name);
        const auto samples = audio_test::sine(44100, 2, std::size_t(c.seconds * 44100), 440.0, 0.4);
        if (c.shorten)
            ASSERT_TRUE(audio_test::writeShorten(path, samples, 2, 44100));
        else
            ASSERT_TRUE(audio_test::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" +
                                                   std::to_string(c.seconds), "-c:a", "pcm_s16le", path}));
        files.push_back(path);
    }
    const std::string text = music("length-text.wav");
    std::ofstream(text) << std::string(4000, 'a') << "\nnot music\n";
    files.push_back(text);
    ASSERT_EQ(import_files(files), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(stored(files[i]).duration, cases[i].duration) << cases[i].name;
    EXPECT_EQ(stored(text).duration, 0);
}

// A stop asked for while a batch is read leaves no row with a length read in part: the file
// being read for its length and every one after it get none (0), a row that held the length of
// what its file was before too, and the next import reads them again for it; their tags are
// still read. The rows before keep the lengths read whole.
TEST(SongTags, AStopDuringABatchLeavesNoLengthReadInPart)
{
    library();
    // Two FLACs written through a pipe (TagLib gives 0 s), and a Shorten file under the name of
    // an AAC stream (TagLib reads no such file, and gives no length at all).
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        const std::string path = music("stopped-" + std::to_string(i) + ".flac");
        ASSERT_TRUE(audio_test::makeSong(
            path, {.seconds = 3, .codec = {"-c:a", "flac", "-metadata", "title=Stopped " + std::to_string(i), "-f", "flac"},
                   .piped = true}));
        files.push_back(path);
    }
    files.push_back(music("stopped-2.aac"));
    ASSERT_TRUE(audio_test::writeShorten(files.back(), audio_test::sine(44100, 2, 3 * 44100, 440.0, 0.4), 2, 44100));
    const std::int64_t whole = FFMPEGSourceFilter::songLength(files[0]);
    ASSERT_EQ(whole, 3000);
    auto rows_of = [&files] {
        std::vector<core2::song_row> rows(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            rows[i].song_filename = files[i];
        // The last one as a changed file's row, with the length its file had before.
        rows.back().song_duration = 99999;
        return rows;
    };
    // The looks at the stop that the first file takes, read alone.
    int first_looks = 0;
    {
        core2::taglib_fill_song_tags filler(0);
        filler.set_stop([&first_looks] { return ++first_looks < 0; });
        std::vector<core2::song_row> first(1);
        first[0].song_filename = files[0];
        ASSERT_EQ(filler.fill_all(first), 1);
        ASSERT_EQ(first[0].song_duration, whole);
        ASSERT_GT(first_looks, 5);
    }
    // Stopped a few looks into the second file's read.
    core2::taglib_fill_song_tags filler(0);
    int looks = 0;
    filler.set_stop([&looks, first_looks] { return ++looks > first_looks + 3; });
    std::vector<core2::song_row> rows = rows_of();
    ASSERT_EQ(filler.fill_all(rows), 3);
    EXPECT_EQ(rows[0].song_duration, whole);
    EXPECT_EQ(rows[1].song_duration, 0);
    EXPECT_EQ(rows[2].song_duration, 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(rows[std::size_t(i)].song_title, "Stopped " + std::to_string(i));
}

// The time a row keeps of its file: the file's own, unless the file was written in the
// seconds just before or during the read, where a later write could leave it with the same
// whole second; such a file is kept one second early and read again at the next rescan.
TEST(SongTags, KeptWriteTime)
{
    const std::int64_t began = 1'700'000'000, ended = began + 3;
    struct
    {
        std::int64_t written, kept;
    } cases[] = {
        {began - 24 * 3600, began - 24 * 3600}, {began - 3, began - 3},     {began - 2, began - 3},
        {began, began - 1},                     {ended, ended - 1},         {ended + 1, ended + 1},
        {began + 2 * 3600, began + 2 * 3600},   {0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core2::kept_write_time(c.written, began, ended), c.kept) << c.written - began;

    // The tag reader keeps that time: a file written just now is kept a second early.
    library();
    tagged_audio spec;
    spec.metadata = {{"title", "Just written"}};
    std::string file = made("just-written.mp3", spec);
    const std::int64_t before = std::time(nullptr);
    const timespec times[2] = {{static_cast<time_t>(before), 0}, {static_cast<time_t>(before), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::vector<core2::song_row> rows(1);
    rows[0].song_filename = file;
    core2::taglib_fill_song_tags(0).fill_all(rows);
    // On a machine too busy to read the file within two seconds the time is kept as it is.
    if (std::time(nullptr) - before <= 2)
        EXPECT_EQ(rows[0].song_last_modify_date, before - 1);
    else
        EXPECT_GE(rows[0].song_last_modify_date, before - 1);
}

// A picture write cut short by the process's death leaves nothing under the final name:
// every later song of the album would link to the truncated file.
TEST(SongTags, ACutPictureWriteLeavesNoFile)
{
    library();
    // A folder of its own: leftovers are swept once per folder and run, and other tests of
    // this program may have swept the artworks folder already.
    const std::string own = folder().file("cut-short");
    std::filesystem::create_directories(own);
    const std::string path = own + "/cut-short.jpg";
    const std::string bytes(64 * 1024, 'p');
    pid_t child = ::fork();
    if (child == 0) {
        // Writing past the size limit kills the process in the middle of the write.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_DFL);
        save_file_if_absent(path, bytes.data(), bytes.size());
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(std::filesystem::exists(path));

    EXPECT_TRUE(save_file_if_absent(path, bytes.data(), bytes.size()));
    EXPECT_EQ(bytes_of(path), bytes);
    // The partial file the dead writer left is gone.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
    // A file already there is kept as it is.
    EXPECT_TRUE(save_file_if_absent(path, "other", 5));
    EXPECT_EQ(bytes_of(path), bytes);
}

// A failed artist insert is not cached: the song is not linked, and the next song of that
// artist is looked up and linked once the insert works.
TEST(SongTags, FailedInsertIsNotCached)
{
    orm::dbo& db = library();
    ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse_artist BEFORE INSERT ON artists "
                        "WHEN new.artist_name = 'Refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    tagged_audio t;
    t.metadata = {{"title", "R"}, {"artist", "Refused"}};
    core2::song_row first, second;
    first.song_filename = made("refused1.mp3", t);
    second.song_filename = made("refused2.mp3", t);
    core2::taglib_fill_song_tags filler(0);
    filler.fill(first);
    EXPECT_TRUE(first.artist_link.empty());
    ASSERT_TRUE(db.exec("DROP TRIGGER refuse_artist"));
    filler.fill(second);
    ASSERT_FALSE(second.artist_link.empty());
    EXPECT_NE(second.artist()->artist_id, 0);
    EXPECT_EQ(second.artist()->artist_name, "Refused");
}

TEST(SongTags, ExtractArtworkUsesARandomName)
{
    library();
    tagged_audio t;
    t.cover = cover("extract.jpg");
    t.metadata = {{"title", "E"}, {"artist", "E"}};
    std::string song = made("extract.mp3", t);
    std::string out = "unchanged", again = "unchanged";
    extract_artwork(song, out);
    extract_artwork(song, again);
    std::filesystem::path saved(out);
    EXPECT_EQ(saved.filename().string().substr(0, 2), "e_");
    EXPECT_EQ(saved.filename().string().size(), 2u + 32u + 4u);
    EXPECT_NE(out, again);
    EXPECT_EQ(bytes_of(out), bytes_of(t.cover));

    std::string none = "unchanged";
    tagged_audio bare;
    bare.metadata = {{"title", "bare"}};
    extract_artwork(made("bare.mp3", bare), none);
    EXPECT_EQ(none, "unchanged");
}

} // namespace
