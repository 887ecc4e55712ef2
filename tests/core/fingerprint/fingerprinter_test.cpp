#include "fingerprint_test_support.h"

#include "core/service/fingerprinter.h"
#include "database/library/tables.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/service_stand_in_recognition.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <iterator>

namespace {

using core2::fingerprinter;
using result = fingerprint_test::results::result;

class FingerprinterTest : public fingerprint_test::with_service
{
protected:
    void TearDown() override { core2::recognition::set_handlers(nullptr, nullptr); }
    tavrolinde_test::temp_dir dir;
};

// A clip is uploaded as its fingerprint under a fresh 32-digit hash; the service's answer reaches
// the caller with its tag. A second identification is refused while the first is pending.
TEST_F(FingerprinterTest, IdentifiesAClip)
{
    audio_test::writeRaw(dir.file("clip.raw"), audio_test::music(11025, 1, 11025 * 3, 9));
    const std::string expected = fingerprint_test::fingerprint_of_raw(dir.file("clip.raw"), 11025);
    ASSERT_EQ(expected.size(), 227u * 4); // (16530 resampled samples - 2048) / 64 + 1 windows
    test_support::answer_recognitions(stand_in, [&](const std::string&, const std::string& fingerprint) {
        return fingerprint == expected ? std::optional(test_support::recognized_song{"Song", "Band", "", "", "77"})
                                       : std::nullopt;
    });
    fingerprint_test::store_recognized_clips();

    fingerprinter fp;
    fingerprint_test::results got;
    ASSERT_TRUE(fp.identify(dir.file("clip.raw"), 11025, 1, false, got.callback(), 42, 0));
    EXPECT_FALSE(fp.identify(dir.file("clip.raw"), 11025, 1, false, got.callback(), 43, 0));
    ASSERT_EQ(got.wait(1).size(), 1u);
    EXPECT_EQ(got.now()[0], result(0, 77, 42));

    auto uploads = stand_in.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    std::vector<std::string> names;
    for (const auto& part : uploads[0].parts)
        names.push_back(part.name);
    EXPECT_EQ(names, (std::vector<std::string>{"media_type", "data", "user", "action", "song"}));
    EXPECT_EQ(test_support::upload_field(uploads[0], "action"), "recognize");
    EXPECT_EQ(test_support::upload_field(uploads[0], "media_type"), "fp");
    EXPECT_EQ(test_support::upload_field(uploads[0], "user"), "user-1");
    std::string hash = test_support::upload_field(uploads[0], "song");
    EXPECT_EQ(hash.size(), 32u);
    EXPECT_TRUE(std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));

    // Sent and answered: the next identification is accepted again.
    EXPECT_TRUE(service_test::wait_until([&] {
        return fp.identify(dir.file("clip.raw"), 11025, 1, false, got.callback(), 44, 0);
    }));
    ASSERT_EQ(got.wait(2).size(), 2u);
    EXPECT_EQ(got.now()[1], result(0, 77, 44));
}

core2::song_row song(std::int64_t id, const std::string& file)
{
    core2::song_row row;
    row.song_id = id;
    row.song_filename = file;
    row.song_server_id = "server-" + std::to_string(id);
    row.song_upload_id = "upload-" + std::to_string(id);
    return row;
}

// Library songs: a recognition queued behind a fingerprint upload runs first; each upload carries
// its form fields in order and the file's fingerprint.
TEST_F(FingerprinterTest, RecognitionOvertakesFingerprinting)
{
    ASSERT_TRUE(audio_test::makeSong(dir.file("song.wav"), {}));
    std::string expected;
    fingerprintFile(
        dir.file("song.wav"),
        [](const std::uint8_t* data, std::size_t n, void* user) {
            static_cast<std::string*>(user)->assign(reinterpret_cast<const char*>(data), n);
        },
        &expected);
    ASSERT_FALSE(expected.empty());

    fingerprinter fp;
    std::atomic<int> busy_true{0}, busy_false{0};
    fp.busy_signal.connect([&](bool busy) { ++(busy ? busy_true : busy_false); });
    std::mutex mutex;
    std::vector<std::string> uploaded;
    auto note = [&](std::string what) {
        return [&, what](int status, int, std::int64_t id) {
            std::lock_guard guard(mutex);
            uploaded.push_back(what + " " + std::to_string(id) + " " + std::to_string(status));
        };
    };
    fp.set_upload_handlers({note("fp"), note("rec"), nullptr});
    fp.fingerprint_song(song(1, dir.file("song.wav")), 0); // taken at once, then the pause
    ASSERT_TRUE(service_test::wait_until([&] { return fp.queued() == 0; }));
    fp.fingerprint_song(song(2, dir.file("song.wav")), 0);
    fp.recognize_song(song(7, dir.file("song.wav")), 0);
    ASSERT_TRUE(service_test::wait_until([&] {
        std::lock_guard guard(mutex);
        return uploaded.size() == 3 && busy_false.load() == 1;
    }));
    EXPECT_EQ(uploaded, (std::vector<std::string>{"fp 1 0", "rec 7 0", "fp 2 0"}));
    EXPECT_EQ(busy_true.load(), 1);

    auto uploads = stand_in.uploads();
    std::vector<std::string> names;
    for (const auto& part : uploads[0].parts)
        names.push_back(part.name + "=" + (part.name == "data" ? "" : part.content));
    EXPECT_EQ(names, (std::vector<std::string>{"upload_id=upload-1", "fp=yes", "type=fingerprint", "media_type=fp",
                                               "data=", "user=user-1", "action=fingerprint", "song=server-1"}));
    EXPECT_EQ(test_support::upload_field(uploads[0], "data"), expected);
    EXPECT_EQ(test_support::upload_field(uploads[1], "action"), "recognize");
    EXPECT_EQ(test_support::upload_field(uploads[1], "song"), std::string(31, '0') + "7");
    EXPECT_EQ(test_support::upload_field(uploads[1], "data"), expected);

    // An unreadable song sends nothing, and the worker goes idle again.
    fp.recognize_song(song(8, dir.file("missing.wav")), 0);
    ASSERT_TRUE(service_test::wait_until([&] { return busy_false.load() == 2; }));
    EXPECT_EQ(stand_in.uploads().size(), 3u);
}

// Nothing usable to send: the caller hears (-1, -1, its tag) and the service hears nothing.
TEST_F(FingerprinterTest, UnusableRecordingsAreReportedAndNotSent)
{
    audio_test::writeRaw(dir.file("short.raw"), audio_test::music(11025, 1, 3000));
    struct Case
    {
        std::string path;
        int rate;
    } cases[] = {{dir.file("missing.raw"), 11025}, {dir.file("short.raw"), 11025}, {dir.file("short.raw"), 7999}};
    fingerprinter fp;
    for (const auto& c : cases) {
        fingerprint_test::results got;
        ASSERT_TRUE(service_test::wait_until([&] { return fp.identify(c.path, c.rate, 1, false, got.callback(), 42, 0); }));
        ASSERT_EQ(got.wait(1).size(), 1u) << c.path;
        EXPECT_EQ(got.now()[0], result(-1, -1, 42)) << c.path;
    }
    EXPECT_TRUE(stand_in.uploads().empty());
    EXPECT_EQ(core2::pending_identifications::instance().size(), 0u);
}

// The threads of this process.
std::size_t threads_running()
{
    std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Stop ends a long computation and the worker's pause, and drops the queued jobs unsent; jobs
// queued after it stay queued.
TEST_F(FingerprinterTest, StopIsQuick)
{
    // Ten minutes of recording: far longer to fingerprint than the test waits.
    audio_test::writeRaw(dir.file("long.raw"), std::vector<std::int16_t>(11025 * 600, 100));
    const std::size_t threads_before = threads_running();
    fingerprinter fp;
    std::atomic<int> busy_true{0}, busy_false{0};
    fp.busy_signal.connect([&](bool busy) { ++(busy ? busy_true : busy_false); });
    fingerprint_test::results got;
    ASSERT_TRUE(fp.identify(dir.file("long.raw"), 11025, 1, false, got.callback(), 42, 0));
    core2::song_row row;
    row.song_id = 5;
    row.song_filename = dir.file("song.mp3");
    fp.recognize_song(row, 0);
    fp.fingerprint_song(row, 0);
    ASSERT_TRUE(service_test::wait_until([&] { return busy_true.load() == 1; })); // the worker began

    fp.stop();
    // Stop waits a while for each thread and leaves one that is slow to end on its own; either
    // way the computation heard the stop and ends, where one that missed it would go on for the
    // whole ten minutes of sound.
    EXPECT_TRUE(service_test::wait_until([&] { return threads_running() == threads_before; }));
    EXPECT_EQ(fp.queued(), 0u);
    EXPECT_EQ(busy_true.load(), 1);
    EXPECT_EQ(busy_false.load(), 0);

    fp.recognize_song(row, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fp.queued(), 1u);
    fp.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(stand_in.uploads().empty());
    EXPECT_TRUE(got.now().empty());
}

} // namespace
