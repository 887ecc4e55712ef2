#include "media/decoder/ffmpeg_source_filter.h"
#include "media/decoder/file_input.h"
#include "media/decoder/player_graph.h"
#include "media/graph/media_graph.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/audio_virtual_output.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/service_stand_in.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace {

using Samples = std::vector<std::int16_t>;
using audio_test::SongFile;

// Every song file the tests decode, made once for the whole run.
class Songs
{
public:
    static Songs& get()
    {
        static Songs songs;
        return songs;
    }
    std::string path(const std::string& name) const { return dir_.file(name); }

private:
    Songs()
    {
        const std::map<std::string, SongFile> files = {
            {"stereo.mp3", {.rate = 44100, .codec = {"-c:a", "libmp3lame", "-b:a", "192k"}}},
            {"hi.flac", {.rate = 48000, .codec = {"-c:a", "flac", "-sample_fmt", "s32"}}},
            {"surround.flac", {.rate = 48000, .layout = "5.1", .seconds = 1, .codec = {"-c:a", "flac"}}},
            {"mono8.wav", {.rate = 22050, .layout = "mono", .codec = {"-c:a", "pcm_u8"}}},
            {"float.wav", {.rate = 44100, .codec = {"-c:a", "pcm_f32le"}}},
            {"song.m4a", {.rate = 44100, .codec = {"-c:a", "aac", "-b:a", "128k"}}},
            {"video.m4a", {.rate = 44100, .codec = {"-c:a", "alac"}, .videoFirst = true}},
            {"rate7999.wav", {.rate = 7999, .layout = "mono", .seconds = 0.5, .codec = {"-c:a", "pcm_s16le"}}},
            {"rate8000.wav", {.rate = 8000, .layout = "mono", .seconds = 0.5, .codec = {"-c:a", "pcm_s16le"}}},
            {"Ærø – 東京.flac", {.rate = 44100, .seconds = 1, .codec = {"-c:a", "flac"}}},
        };
        for (const auto& [name, song] : files) {
            if (!audio_test::makeSong(dir_.file(name), song))
                ADD_FAILURE() << "ffmpeg could not make " << name;
        }
        std::filesystem::copy_file(dir_.file("stereo.mp3"), dir_.file("truncated.mp3"));
        audio_test::truncateFile(dir_.file("truncated.mp3"), 0.5);
        std::ofstream(dir_.file("empty.mp3")).close();
        std::ofstream(dir_.file("text.flac")) << "This is not a FLAC file.\n";
    }
    tavrolinde_test::temp_dir dir_;
};

Samples decodeAll(FFMPEGSourceFilter& source, std::size_t chunk = 4000)
{
    Samples out;
    std::vector<unsigned char> buffer(chunk);
    for (;;) {
        std::size_t got = source.read(buffer.data(), buffer.size());
        if (got == 0)
            break;
        std::size_t at = out.size();
        out.resize(at + got / 2);
        std::memcpy(out.data() + at, buffer.data(), got / 2 * 2);
    }
    return out;
}

struct DecodeCase
{
    const char* file;
    int rate;
    int channels;
    std::int64_t duration; // ms, +-30
};

class DecodeMatchesFfmpeg : public ::testing::TestWithParam<DecodeCase>
{
};

// Float, planar, 32-bit, 8-bit and 5.1 sources all come out as 16-bit interleaved samples that
// agree with what ffmpeg decodes, through to the decoder's last frame.
TEST_P(DecodeMatchesFfmpeg, SameSamplesAsTheCommandLineTool)
{
    const DecodeCase& c = GetParam();
    std::string path = Songs::get().path(c.file);
    FFMPEGSourceFilter source;
    ASSERT_TRUE(source.open(path));
    ASSERT_EQ(source.outputPinCount(), 1u);
    const MediaFormat& format = source.outputPin(0)->format();
    EXPECT_EQ(format.sampleRate, c.rate);
    EXPECT_EQ(format.channels, c.channels);
    EXPECT_EQ(format.bitsPerSample, 16);
    EXPECT_NEAR(double(source.duration()), double(c.duration), 50.0);

    Samples ours = decodeAll(source);
    Samples theirs = audio_test::ffmpegDecode(path, c.channels);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_LE(audio_test::maxDifference(ours, theirs), 1);
    EXPECT_EQ(source.errorRatio(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeMatchesFfmpeg,
                         ::testing::Values(DecodeCase{"stereo.mp3", 44100, 2, 2000},
                                           DecodeCase{"hi.flac", 48000, 2, 2000},
                                           DecodeCase{"surround.flac", 48000, 2, 1000},
                                           DecodeCase{"mono8.wav", 22050, 1, 2000},
                                           DecodeCase{"float.wav", 44100, 2, 2000},
                                           DecodeCase{"song.m4a", 44100, 2, 2000},
                                           DecodeCase{"video.m4a", 44100, 2, 2000},
                                           DecodeCase{"Ærø – 東京.flac", 44100, 2, 1000}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A 16-bit WAV comes out byte for byte, the tail included, whatever the read size.
TEST(FFMPEGSourceFilter, SixteenBitWaveIsExactToItsLastSample)
{
    tavrolinde_test::temp_dir dir;
    Samples ramp = audio_test::ramp(2, 44100 + 17);
    audio_test::writeRaw(dir.file("ramp.raw"), ramp);
    ASSERT_TRUE(audio_test::runFfmpeg({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", dir.file("ramp.raw"),
                                       "-c:a", "pcm_s16le", dir.file("ramp.wav")}));
    for (std::size_t chunk : {2u, 1000u, 65536u}) {
        FFMPEGSourceFilter source;
        ASSERT_TRUE(source.open("fileutf:" + dir.file("ramp.wav")));
        EXPECT_EQ(decodeAll(source, chunk), ramp) << "read size " << chunk;
    }
}

TEST(FFMPEGSourceFilter, SurroundIsMixedDownByLayout)
{
    // Channel c of the file holds 440 * (c + 1) Hz; front left 440, front right 880, centre 1320
    // (in both sides), low frequency and the rear channels mixed in by the layout's weights.
    FFMPEGSourceFilter source;
    ASSERT_TRUE(source.open(Songs::get().path("surround.flac")));
    Samples stereo = decodeAll(source);
    ASSERT_EQ(stereo.size(), 48000u * 2);
    Samples left = audio_test::channel(stereo, 2, 0);
    Samples right = audio_test::channel(stereo, 2, 1);
    EXPECT_NE(left, right);
    // No clipping from the mix: the mix is normalised.
    EXPECT_LT(*std::max_element(left.begin(), left.end()), 32767);
}

TEST(FFMPEGSourceFilter, BadFilesDeliverNothingAndMakeNoGraph)
{
    auto device = VirtualAudioDevice::create({.rate = 48000});
    device->install();
    for (const char* name : {"missing.mp3", "empty.mp3", "text.flac"}) {
        FFMPEGSourceFilter source;
        // A text file named .flac opens as a FLAC stream without channels, which has no samples.
        if (source.open(Songs::get().path(name))) {
            EXPECT_TRUE(decodeAll(source).empty()) << name;
        }
        EXPECT_EQ(createPlayerGraph(Songs::get().path(name), 1, 0.5, 5, nullptr), nullptr) << name;
    }
    FFMPEGSourceFilter folder;
    EXPECT_FALSE(folder.open(std::filesystem::temp_directory_path().string()));
}

TEST(FFMPEGSourceFilter, TruncatedFilePlaysAsFarAsItDecodes)
{
    FFMPEGSourceFilter source;
    ASSERT_TRUE(source.open(Songs::get().path("truncated.mp3")));
    Samples got = decodeAll(source);
    Samples whole = audio_test::ffmpegDecode(Songs::get().path("stereo.mp3"), 2);
    EXPECT_GT(got.size(), whole.size() / 3);
    EXPECT_LT(got.size(), whole.size() * 2 / 3);
    EXPECT_EQ(source.read(got.data(), 4), 0u); // stays at the end
}

TEST(FFMPEGSourceFilter, DeletedWhilePlayingDecodesToTheEnd)
{
    tavrolinde_test::temp_dir dir;
    std::filesystem::copy_file(Songs::get().path("hi.flac"), dir.file("gone.flac"));
    FFMPEGSourceFilter source;
    ASSERT_TRUE(source.open(dir.file("gone.flac")));
    std::filesystem::remove(dir.file("gone.flac"));
    EXPECT_EQ(decodeAll(source).size(), 48000u * 2 * 2);
}

TEST(FFMPEGSourceFilter, SeekLandsOnTheTimeAndFailsAtTheEnd)
{
    FFMPEGSourceFilter source;
    ASSERT_TRUE(source.open(Songs::get().path("hi.flac")));
    EXPECT_TRUE(std::isnan(source.errorRatio()));
    EXPECT_FALSE(source.seek(2000));
    EXPECT_FALSE(source.seek(5000));
    ASSERT_TRUE(source.seek(1500));
    // The seek lands on the sample of the time asked for, not on the start of its frame.
    Samples rest = decodeAll(source);
    Samples whole = audio_test::ffmpegDecode(Songs::get().path("hi.flac"), 2);
    ASSERT_EQ(rest.size(), 24000u * 2);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + 72000 * 2));
    ASSERT_TRUE(source.seek(0));
    EXPECT_EQ(decodeAll(source).size(), 48000u * 2 * 2);

    // An MP3 seeks within a few milliseconds.
    FFMPEGSourceFilter mp3;
    ASSERT_TRUE(mp3.open(Songs::get().path("stereo.mp3")));
    std::size_t all = decodeAll(mp3).size() / 2;
    ASSERT_TRUE(mp3.seek(1000));
    EXPECT_NEAR(double(decodeAll(mp3).size() / 2), double(all) - 44100, 44.1 * 5);
}

// Where the source stands in a song that cannot be moved (audio_test::writeUnmovableSong): the
// frame it reads next, told by the first change of the count in the frames read now.
std::int64_t unmovableAt(FFMPEGSourceFilter& source)
{
    std::int16_t frames[2 * 2 * audio_test::unmovableStep]{};
    const std::size_t got = source.read(frames, sizeof frames) / 4;
    for (std::size_t i = 1; i < got; ++i) {
        const std::int64_t at = audio_test::unmovableFrame(frames[2 * i], frames[2 * i + 1]);
        if (at >= 0 && frames[2 * i] != frames[2 * i - 2])
            return at - std::int64_t(i);
    }
    return -1;
}

// The files of a song that FFmpeg can move neither by time nor by byte.
struct UnmovableCase
{
    const char* what;
    const char* name;
    void (*write)(const std::filesystem::path&, int, std::int64_t);
    std::int64_t stated; // the length FFmpeg states, ms; -1 for none
};

class UnmovableFile : public ::testing::TestWithParam<UnmovableCase>
{
};

// A file FFmpeg moves neither by time nor by byte: a seek lands on the frame of the time asked for
// all the same, reached by decoding and dropping what comes before it, on from where the song was
// read when the place lies ahead, else from its start; that work is done a short step at a time
// (catchUp) before a read can go on without it. A place at the end moves nothing. A Shorten file
// (under a name of another format, which FFmpeg opens by its contents) keeps its decoder's state
// through a flush: read again from its start, it is read by a decoder opened anew.
TEST_P(UnmovableFile, IsReachedByDecoding)
{
    const UnmovableCase& c = GetParam();
    tavrolinde_test::temp_dir dir;
    const std::string path = dir.file(c.name);
    c.write(path, 48000, 4000);
    FFMPEGSourceFilter source;
    ASSERT_TRUE(source.open(path));
    ASSERT_EQ(source.duration(), c.stated);
    EXPECT_EQ(unmovableAt(source), 0);
    std::vector<std::int16_t> second(48000 * 2);
    ASSERT_EQ(source.read(second.data(), second.size() * 2), second.size() * 2);

    struct move
    {
        std::int64_t ms;
        const char* what;
    };
    for (const move& m : {move{3000, "ahead of what was read"}, move{500, "back"}, move{0, "to the start"},
                          move{2500, "ahead again"}, move{1007, "back into a frame"}, move{1010, "a little ahead"}}) {
        ASSERT_TRUE(source.seek(m.ms)) << m.what;
        EXPECT_EQ(unmovableAt(source), m.ms * 48) << m.what;
    }
    // At the end: nothing moves, and the song reads on.
    if (c.stated >= 0) {
        const std::int64_t before = unmovableAt(source);
        EXPECT_FALSE(source.seek(4000));
        EXPECT_EQ(unmovableAt(source), before + 2 * audio_test::unmovableStep);
    }

    // Caught up step by step, then read at once.
    ASSERT_TRUE(source.seek(3500));
    EXPECT_FALSE(source.ready());
    int steps = 0;
    while (source.catchUp() && steps < 100000)
        ++steps;
    EXPECT_TRUE(source.ready());
    EXPECT_EQ(unmovableAt(source), 3500 * 48);
    // Then back, and read to the end with nothing failing.
    ASSERT_TRUE(source.seek(100));
    EXPECT_EQ(unmovableAt(source), 100 * 48);
    EXPECT_EQ(decodeAll(source).size(), std::size_t(3900 * 48 - 2 * audio_test::unmovableStep) * 2);
    EXPECT_EQ(source.errorRatio(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Files, UnmovableFile,
                         ::testing::Values(UnmovableCase{"ShortenNamedWav", "x.wav", audio_test::writeUnmovableShorten, -1}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(FileInput, OpensByUtf8PathAndAnswersSizeRequests)
{
    int error = 0;
    EXPECT_EQ(FileInput::open("fileutf:/no/such/file.mp3", FileInput::ReadOnly, error), nullptr);
    EXPECT_EQ(error, -2);

    auto input = FileInput::open(std::string(FileInput::Prefix) + Songs::get().path("Ærø – 東京.flac"),
                                 FileInput::ReadOnly, error);
    ASSERT_NE(input, nullptr);
    auto size = std::int64_t(std::filesystem::file_size(Songs::get().path("Ærø – 東京.flac")));
    EXPECT_EQ(input->seek(0, AVSEEK_SIZE), size);
    EXPECT_EQ(input->seek(7, 77), AVERROR(ENOSYS));
    EXPECT_EQ(AVERROR(ENOSYS), -38);
    EXPECT_EQ(input->seek(-4, SEEK_END), size - 4);
    std::uint8_t bytes[8];
    EXPECT_EQ(input->read(bytes, 8), 4);
    EXPECT_EQ(input->read(bytes, 8), AVERROR_EOF);
    EXPECT_EQ(FileInput::pathOf("fileutf:/a/b"), "/a/b");
    EXPECT_EQ(FileInput::pathOf("/a/b"), "/a/b");
}

// A song path may name a FIFO or a device (a playlist entry links anywhere, a file is replaced
// after import): the open neither waits for a writer nor takes an endless device for a song.
TEST(FileInput, RefusesWhatIsNotARegularFile)
{
    tavrolinde_test::temp_dir dir;
    const std::string fifo = dir.file("fifo.mp3");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, dir.file("to-fifo.mp3"));
    std::filesystem::create_symlink("/dev/zero", dir.file("zero.mp3"));
    std::filesystem::create_symlink("/dev/urandom", dir.file("noise.wav"));
    std::filesystem::create_directory(dir.file("folder.flac"));
    for (const char* name : {"fifo.mp3", "to-fifo.mp3", "zero.mp3", "noise.wav", "folder.flac"}) {
        const std::string url = FileInput::Prefix + dir.file(name);
        auto attempt = std::async(std::launch::async, [&url] {
            int error = 0;
            bool opened = FileInput::open(url, FileInput::ReadOnly, error) != nullptr;
            return std::make_pair(opened, error);
        });
        if (attempt.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << ": the open waits for a writer";
            // A writer lets the waiting open return.
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            attempt.wait();
            if (writer >= 0)
                ::close(writer);
        }
        auto [opened, error] = attempt.get();
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(error, AVERROR(ENOENT)) << name;
        FFMPEGSourceFilter source;
        EXPECT_FALSE(source.open(dir.file(name))) << name;
    }
}

// ---- what a song file may make FFmpeg open --------------------------------------------------

// Whether a file opens and the length read of it, with what they logged; `ended` is false when
// they did not end within a minute.
struct OpenAndLength
{
    bool ended = false;
    bool opened = false;
    std::int64_t length = 0;
    std::string said;
};

OpenAndLength openAndReadLength(const std::string& path)
{
    // A read that does not end is left to itself: nothing could cut it short.
    auto result = std::make_shared<std::promise<std::pair<bool, std::int64_t>>>();
    auto attempt = result->get_future();
    testing::internal::CaptureStdout();
    std::thread([path, result] {
        FFMPEGSourceFilter source;
        const bool opened = source.open(path);
        result->set_value({opened, FFMPEGSourceFilter::songLength(path)});
    }).detach();
    OpenAndLength read;
    read.ended = attempt.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    read.said = testing::internal::GetCapturedStdout();
    if (read.ended)
        std::tie(read.opened, read.length) = attempt.get();
    return read;
}

// Files a user may find among songs, whose contents FFmpeg takes for lists that name other files
// or addresses: an HLS list of two segments on a server (as a page saves it), a live one without
// an end, a DASH manifest, a concat list naming itself and one naming a real song beside it. None
// opens as a song or has a length, each is given up at once, with a line that says why, and the
// server hears nothing.
TEST(FFMPEGSourceFilter, FilesNamingOtherFilesOrAddressesAreNotRead)
{
    test_support::service_stand_in server;
    tavrolinde_test::temp_dir dir;
    std::filesystem::copy_file(Songs::get().path("hi.flac"), dir.file("song.flac"));
    const std::string segments = "#EXTINF:10.0,\n" + server.url("/segment0.ts") + "\n#EXTINF:10.0,\n" +
                                 server.url("/segment1.ts") + "\n";
    const std::string hls = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
    const std::map<std::string, std::string> files = {
        {"downloaded.mp3", hls + segments + "#EXT-X-ENDLIST\n"},
        {"live.mp3", hls + segments},
        {"manifest.mp3",
         "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT4S\" minBufferTime=\"PT2S\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period><AdaptationSet mimeType=\"audio/mp4\">"
         "<Representation id=\"a\" bandwidth=\"128000\" codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\"><BaseURL>" +
             server.url("/audio.mp4") + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"},
        {"self.mp3", "ffconcat version 1.0\nfile 'self.mp3'\n"},
        {"list.flac", "ffconcat version 1.0\nfile 'song.flac'\n"},
    };
    for (const auto& [name, text] : files) {
        std::ofstream(dir.file(name)) << text;
        const std::string path = dir.file(name);
        const OpenAndLength read = openAndReadLength(path);
        if (!read.ended) {
            ADD_FAILURE() << name << ": the open does not end";
            continue;
        }
        EXPECT_FALSE(read.opened) << name;
        EXPECT_EQ(read.length, -1) << name;
        EXPECT_NE(read.said.find("names other files or addresses: " + path), std::string::npos)
            << name << ": " << read.said;
    }
    for (const auto& request : server.requests())
        ADD_FAILURE() << "the server was asked for " << request.method << " " << request.path;
    FFMPEGSourceFilter song;
    EXPECT_TRUE(song.open(dir.file("song.flac")));
}

// The length of a song FFmpeg states none for is what decoding it gives, to the sample: a FLAC
// written through a pipe (its header counts no samples) by its packets' durations, a Shorten file
// by decoding. A stop asked for inside the read gives no length, never a part of it.
TEST(FFMPEGSourceFilter, SongLengthOfFilesStatingNoneIsTheDecodedOneAndAStopGivesNone)
{
    tavrolinde_test::temp_dir dir;
    struct
    {
        const char* name;
        SongFile song;
    } cases[] = {
        {"piped.flac", {.rate = 44100, .seconds = 1.2345, .codec = {"-c:a", "flac", "-f", "flac"}, .piped = true}},
        {"piped-hi.flac",
         {.rate = 48000, .layout = "5.1", .seconds = 0.77, .codec = {"-c:a", "flac", "-sample_fmt", "s32", "-f", "flac"},
          .piped = true}},
        {"piped-mono.flac",
         {.rate = 22050, .layout = "mono", .seconds = 2.3, .codec = {"-c:a", "flac", "-f", "flac"}, .piped = true}},
        {"shorten.wav", {}}, // 4 s
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        if (std::string(c.name) == "shorten.wav")
            ASSERT_TRUE(audio_test::writeShorten(path, audio_test::sine(44100, 2, 4 * 44100 + 11, 440.0, 0.4), 2, 44100));
        else
            ASSERT_TRUE(audio_test::makeSong(path, c.song)) << c.name;
        FFMPEGSourceFilter source;
        ASSERT_TRUE(source.open(path)) << c.name;
        EXPECT_EQ(source.duration(), -1) << c.name << ": FFmpeg states a length";
        const std::int64_t frames = std::int64_t(decodeAll(source).size()) / source.channels();
        const std::int64_t decoded = (frames * 1000 + source.sampleRate() / 2) / source.sampleRate();
        ASSERT_GT(decoded, 500) << c.name;
        EXPECT_EQ(FFMPEGSourceFilter::songLength(path), decoded) << c.name;

        // The stop is looked at all along the read; one that answers at any look gives no length.
        int looks = 0;
        EXPECT_EQ(FFMPEGSourceFilter::songLength(path, [&looks] { return ++looks < 0; }), decoded) << c.name;
        ASSERT_GT(looks, 5) << c.name << ": the read does not look at the stop";
        for (const int asked : {0, looks / 2, looks - 1}) {
            int seen = 0;
            bool notASong = true;
            EXPECT_EQ(FFMPEGSourceFilter::songLength(path, [&seen, asked] { return seen++ >= asked; }, &notASong), -1)
                << c.name << " stopped at look " << asked << " of " << looks;
            EXPECT_FALSE(notASong) << c.name << " stopped at look " << asked << ": a stop is no verdict";
        }
    }
}

// ---- what a read of a file may take ----------------------------------------------------------

// Files under songs' names whose contents FFmpeg reads as other kinds than the library's: a
// schedule of binaural tones and a looping game-music track, which FFmpeg would play for hours,
// a tracker module, and a FLAC in Matroska. None opens (so no player or fingerprint graph is made
// of it) or has a length, each is given up at once, and a line says why.
TEST(FFMPEGSourceFilter, FilesOfOtherKindsThanTheLibrarysAreNotSongs)
{
    tavrolinde_test::temp_dir dir;
    const std::string matroska = dir.file("matroska.mka");
    ASSERT_TRUE(audio_test::makeSong(matroska, {.seconds = 1, .codec = {"-c:a", "flac", "-f", "matroska"}}));
    const std::string makesSound = "makes sound rather than reads it";
    const struct
    {
        const char* name;
        std::string bytes;
        const char* kind;
        std::string why;
    } cases[] = {
        {"binaural.mp3", audio_test::toneSchedule, "sbg", makesSound},
        {"binaural.flac", audio_test::toneSchedule, "sbg", makesSound},
        {"stage1.mp3", audio_test::loopingGameMusic(), "libgme", makesSound},
        {"stage2.ogg", audio_test::loopingGameMusic(), "libgme", makesSound},
        {"module.flac", audio_test::trackerModule(), "libopenmpt", makesSound},
        {"module.m4a", audio_test::trackerModule(), "libopenmpt", makesSound},
        {"matroska.flac", tavrolinde_test::read_file(matroska), "matroska,webm",
         "is not a kind of song file the library takes"},
    };
    auto device = VirtualAudioDevice::create({.rate = 48000});
    device->install();
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        tavrolinde_test::write_file(path, c.bytes);
        const auto [ended, opened, length, said] = openAndReadLength(path);
        ASSERT_TRUE(ended) << c.name << ": the read does not end";
        EXPECT_FALSE(opened) << c.name;
        EXPECT_EQ(length, -1) << c.name;
        EXPECT_NE(said.find("ERROR: not read as a song: its contents are of the kind \"" + std::string(c.kind) +
                            "\", which " + c.why + ": " + path),
                  std::string::npos)
            << c.name << ": " << said;
        // The player's open.
        bool outputFailed = true;
        testing::internal::CaptureStdout();
        MediaGraph* graph = createPlayerGraph(path, 1, 0.5, 5, nullptr, &outputFailed);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(graph, nullptr) << c.name;
        EXPECT_FALSE(outputFailed) << c.name;
        delete graph;
    }
}

// Sets read bounds for one test and the song's bounds back at its end.
struct BoundsForTheTest
{
    explicit BoundsForTheTest(const FFMPEGSourceFilter::ReadBounds& bounds) { FFMPEGSourceFilter::setReadBounds(bounds); }
    ~BoundsForTheTest() { FFMPEGSourceFilter::setReadBounds(FFMPEGSourceFilter::SongReadBounds); }
};

// A read for a length that passes a bound gives up, with a line that says which: the sound a
// song lasts, the sound the file's bytes can hold, the bytes it may read, the packets in a row
// without sound. Each is set low here, for a song read by its packets (a FLAC file written
// through a pipe) and one read by decoding (Shorten); the song's own bounds cut neither.
TEST(FFMPEGSourceFilter, AReadForALengthGivesUpPastItsBounds)
{
    tavrolinde_test::temp_dir dir;
    const std::string piped = dir.file("piped.flac"), shorten = dir.file("shorten.wav");
    ASSERT_TRUE(audio_test::makeSong(piped, {.seconds = 2, .codec = {"-c:a", "flac", "-f", "flac"}, .piped = true}));
    ASSERT_TRUE(audio_test::writeShorten(shorten, audio_test::sine(44100, 2, 2 * 44100, 440.0, 0.4), 2, 44100));
    constexpr auto song = FFMPEGSourceFilter::SongReadBounds;
    struct
    {
        const char* bound;
        FFMPEGSourceFilter::ReadBounds bounds;
        const char* said; // the reason given, for both files; null when the length is read
        bool shortenOnly; // the bound is passed by decoding only
    } cases[] = {
        {"a song's", song, nullptr, false},
        {"sound", {1500, song.bytesPerSecond, song.readsPerFileByte, song.extraBytes, song.packetsWithoutSound},
         "it gives more than 1500 ms of sound, more than a song lasts", false},
        {"sound for the bytes",
         {song.soundMs, 1000000, song.readsPerFileByte, song.extraBytes, song.packetsWithoutSound},
         " ms of sound from ", false},
        {"bytes read", {song.soundMs, song.bytesPerSecond, 0, 0, song.packetsWithoutSound}, "it is read further than",
         false},
        // Every packet of the FLAC file carries sound.
        {"packets without sound", {song.soundMs, song.bytesPerSecond, song.readsPerFileByte, song.extraBytes, 0},
         "packets in a row without sound", true},
    };
    for (const auto& c : cases) {
        BoundsForTheTest bounds(c.bounds);
        for (const std::string& path : {piped, shorten}) {
            const bool givesUp = c.said != nullptr && (path == shorten || !c.shortenOnly);
            testing::internal::CaptureStdout();
            bool notASong = !givesUp;
            const std::int64_t length = FFMPEGSourceFilter::songLength(path, {}, &notASong);
            const std::string said = testing::internal::GetCapturedStdout();
            EXPECT_EQ(length, givesUp ? -1 : 2000) << c.bound << ": " << path;
            EXPECT_EQ(notASong, givesUp) << c.bound << ": " << path;
            if (givesUp) {
                EXPECT_NE(said.find(std::string(c.said)), std::string::npos) << c.bound << ": " << said;
            }
            EXPECT_EQ(said.find(path) != std::string::npos, givesUp) << c.bound << ": " << said;
        }
    }
}

// A real song that states no length keeps its length under a song's bounds however long and sparse
// it is: seven minutes of digital silence in a FLAC file written through a pipe, read by its
// packets, about 200 bytes a second.
TEST(FFMPEGSourceFilter, ALongSparseSongKeepsItsLengthUnderTheBounds)
{
    tavrolinde_test::temp_dir dir;
    const std::string path = dir.file("silence.flac");
    ASSERT_TRUE(tavrolinde_test::run_child_process("ffmpeg",
                                                   {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                                    "-i", "anullsrc=r=44100:cl=stereo:d=420", "-c:a", "flac", "-f",
                                                    "flac", "pipe:1"},
                                                   path));
    const auto bytes = std::int64_t(std::filesystem::file_size(path));
    ASSERT_LT(bytes / 420, 1000) << "fewer than 1,000 bytes a second";
    {
        FFMPEGSourceFilter source;
        ASSERT_TRUE(source.open(path));
        ASSERT_EQ(source.duration(), -1) << "FFmpeg states a length";
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(FFMPEGSourceFilter::songLength(path), 420000);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.find("not read as a song"), std::string::npos) << said;
}

// Packets the decoder refuses count no length: the length is what decodes. FLAC files written
// through a pipe whose header promises blocks of at most 1152 samples: one whose frames all hold
// 4608 (the decoder refuses every frame but the last, shorter one), and one whose first frame
// holds 1152 and the others 4608 (the decoder takes the first and the last).
TEST(FFMPEGSourceFilter, PacketsTheDecoderRefusesCountNoLength)
{
    tavrolinde_test::temp_dir dir;
    const auto piped = [](int frameSize, double seconds, std::vector<std::string> more = {}) {
        std::vector<std::string> codec = std::move(more);
        for (const char* option : {"-c:a", "flac", "-frame_size"})
            codec.emplace_back(option);
        codec.push_back(std::to_string(frameSize));
        codec.insert(codec.end(), {"-f", "flac"});
        return SongFile{.seconds = seconds, .codec = codec, .piped = true};
    };
    // Where the frames start, after the stream's header and its other blocks.
    const auto framesAt = [](const std::string& bytes) {
        std::size_t at = 4;
        for (bool last = false; !last && at + 4 <= bytes.size();) {
            last = (static_cast<unsigned char>(bytes[at]) & 0x80) != 0;
            at += 4 + (std::size_t(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                       std::size_t(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                       std::size_t(static_cast<unsigned char>(bytes[at + 3])));
        }
        return at;
    };

    const std::string all = dir.file("all.flac"), first = dir.file("first.flac"), later = dir.file("later.flac");
    ASSERT_TRUE(audio_test::makeSong(all, piped(4608, 2)));
    ASSERT_TRUE(audio_test::makeSong(first, piped(1152, 1, {"-af", "atrim=end_sample=1152"})));
    std::string bytes = tavrolinde_test::read_file(all);
    ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    // The stream header's smallest and largest block sizes, after the block's own header.
    for (const std::size_t at : {8u, 10u}) {
        bytes[at] = char(0x04);
        bytes[at + 1] = char(0x80);
    }
    tavrolinde_test::write_file(all, bytes);
    // The one-frame file of 1152 samples, then the frames of 4608.
    const std::string one = tavrolinde_test::read_file(first);
    ASSERT_EQ(one.compare(0, 4, "fLaC"), 0);
    tavrolinde_test::write_file(later, one + bytes.substr(framesAt(bytes)));

    for (const std::string& path : {all, later}) {
        FFMPEGSourceFilter source;
        ASSERT_TRUE(source.open(path));
        EXPECT_EQ(source.duration(), -1) << path << ": FFmpeg states a length";
        const std::int64_t frames = std::int64_t(decodeAll(source).size()) / source.channels();
        const std::int64_t decoded = (frames * 1000 + source.sampleRate() / 2) / source.sampleRate();
        ASSERT_LT(decoded, 100) << path << ": the decoder takes the frames";
        ASSERT_GT(frames, 0) << path;
        EXPECT_EQ(FFMPEGSourceFilter::songLength(path), decoded) << path;
    }
}

// ---- the player graph ------------------------------------------------------------------------

struct ChainCase
{
    const char* file;
    int deviceRate;
    int deviceChannels;
    std::size_t chainLength; // source, [mux], [resample], buffering, volume, output
};

TEST(PlayerGraph, BuildsTheConvertersTheDeviceNeeds)
{
    const ChainCase cases[] = {
        {"mono8.wav", 0, 2, 4},     // a mono song on a stereo device needs nothing
        {"stereo.mp3", 0, 1, 5},    // stereo on a mono device: channel mix
        {"stereo.mp3", 48000, 2, 5}, // 44.1 kHz on a 48 kHz device: rate conversion
        {"hi.flac", 44100, 1, 6},   // both
        {"surround.flac", 0, 2, 4}, // six channels arrive as two
    };
    for (const ChainCase& c : cases) {
        auto device = VirtualAudioDevice::create({.rate = c.deviceRate, .maxChannels = c.deviceChannels});
        device->install();
        MediaGraph* graph = createPlayerGraph(Songs::get().path(c.file), 1, 0.5, 5, nullptr);
        ASSERT_NE(graph, nullptr) << c.file;
        EXPECT_EQ(graph->chain.size(), c.chainLength) << c.file;
        EXPECT_EQ(graph->volume(), 0.5);
        EXPECT_NEAR(double(graph->duration()), c.file == std::string("surround.flac") ? 1000 : 2000, 50);
        delete graph;
    }
}

TEST(PlayerGraph, RatesBelow8000AreRefused)
{
    auto device = VirtualAudioDevice::create({.rate = 48000});
    device->install();
    EXPECT_EQ(createPlayerGraph(Songs::get().path("rate7999.wav"), 1, 0.5, 5, nullptr), nullptr);
    MediaGraph* graph = createPlayerGraph(Songs::get().path("rate8000.wav"), 1, 0.5, 5, nullptr);
    ASSERT_NE(graph, nullptr);
    delete graph;
}

// A WAV header may claim any rate: one above what FFmpeg's own decoders give is refused before a
// converter or buffer is sized by it.
TEST(PlayerGraph, ForgedRatesAboveWhatDecodersGiveAreRefused)
{
    auto device = VirtualAudioDevice::create({.rate = 48000});
    device->install();
    tavrolinde_test::temp_dir dir;
    for (const auto& c : audio_test::forgedRates) {
        const std::string path = dir.file(std::to_string(c.rate) + ".wav");
        std::filesystem::copy_file(Songs::get().path("rate8000.wav"), path);
        ASSERT_TRUE(audio_test::forgeWaveRate(path, c.rate));
        MediaGraph* graph = createPlayerGraph(path, 1, 0.5, 5, nullptr);
        EXPECT_EQ(graph != nullptr, c.built) << c.rate;
        delete graph;
    }
}

TEST(PlayerGraph, RebuildKeepsTheFixedFiltersAndTheVolume)
{
    auto device = VirtualAudioDevice::create({.rate = 48000});
    device->install();
    MediaGraph* graph = openPlayerGraph(nullptr, Songs::get().path("stereo.mp3"), 1, 5, nullptr);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->volume(), 0.5);
    graph->setVolume(0.25);
    BaseFilter* source = graph->filterAt(0);
    EXPECT_EQ(graph->filterCount(), 5);

    graph = openPlayerGraph(graph, Songs::get().path("hi.flac"), 1, 5, nullptr);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->filterAt(0), source);
    EXPECT_EQ(graph->filterCount(), 4); // the 44.1 kHz converter is gone
    EXPECT_EQ(graph->volume(), 0.25);

    // A song that does not open takes the graph with it.
    EXPECT_EQ(openPlayerGraph(graph, Songs::get().path("text.flac"), 1, 5, nullptr), nullptr);
}

// Played through the whole graph at the song's own rate, the device gets ffmpeg's samples
// scaled by the volume.
TEST(PlayerGraph, PlaysTheDecodedSongToTheEnd)
{
    auto device = VirtualAudioDevice::create({.rate = 44100});
    device->install();
    struct EndSink : NotificationSink
    {
        std::atomic<int> ends{0};
        void notify(MediaGraph*, BaseFilter*, int event, void*) override
        {
            if (event == NotificationSink::EndOfStream)
                ++ends;
        }
    } sink;
    MediaGraph* graph = createPlayerGraph(Songs::get().path("song.m4a"), 1, 1.0, 5, &sink);
    ASSERT_NE(graph, nullptr);
    ASSERT_TRUE(graph->play());
    ASSERT_TRUE(device->waitUntilInactive(std::chrono::seconds(60)));
    EXPECT_EQ(sink.ends.load(), 1);
    Samples played = device->played();
    Samples expected = audio_test::ffmpegDecode(Songs::get().path("song.m4a"), 2);
    ASSERT_GE(played.size(), expected.size());
    played.resize(expected.size());
    EXPECT_LE(audio_test::maxDifference(played, expected), 1);
    delete graph;
}

} // namespace
