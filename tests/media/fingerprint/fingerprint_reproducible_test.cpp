/*
 * Checks that fingerprinting one MP3 gives the same bytes in separate processes. The parent test
 * encodes a song, then starts its own binary twice, filtered to the child test, with the input and
 * output paths passed in environment variables. Each child leaves its bytes in a file, which the
 * parent compares with a fingerprint computed in its own process.
 */
#include "media/fingerprint/fingerprint_graph.h"
#include "support/audio_files.h"
#include "support/audio_signals.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* FileVariable = "TAVROLINDE_TEST_FINGERPRINT_FILE";
constexpr const char* OutputVariable = "TAVROLINDE_TEST_FINGERPRINT_OUTPUT";

// Replaces the string's contents, zero bytes included; if the callback is never called, the string
// stays as it was.
void keep(const std::uint8_t* data, std::size_t bytes, void* user)
{
    static_cast<std::string*>(user)->assign(reinterpret_cast<const char*>(data), bytes);
}

// Run only as the child of the test below: fingerprints the file it is given and writes the
// bytes where it is told.
TEST(FingerprintInAProcess, WritesTheFingerprintOfAFile)
{
    const char* file = std::getenv(FileVariable);
    const char* output = std::getenv(OutputVariable);
    // An ordinary run of the whole binary gets here without the variables and skips.
    if (file == nullptr || output == nullptr)
        GTEST_SKIP() << "run by FingerprintFile.SameBitsInEveryProcess";
    std::string bytes;
    ASSERT_EQ(fingerprintFile(file, keep, &bytes), 0);
    tavrolinde_test::write_file(output, bytes);
}

TEST(FingerprintFile, SameBitsInEveryProcess)
{
    tavrolinde_test::temp_dir dir;
    audio_test::writeRaw(dir.file("song.raw"), audio_test::music(44100, 2, 44100 * 20, 3));
    ASSERT_TRUE(audio_test::runFfmpeg({"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", dir.file("song.raw"), "-c:a",
                                       "libmp3lame", "-b:a", "128k", dir.file("song.mp3")}));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> runs;
    for (int run = 0; run < 2; ++run) {
        const std::string output = dir.file("run" + std::to_string(run) + ".bin");
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
            environment.emplace_back(*e);
        environment.push_back(std::string(FileVariable) + "=" + dir.file("song.mp3"));
        environment.push_back(std::string(OutputVariable) + "=" + output);
        // A skipped test also exits with success, so this alone does not prove that the child
        // wrote anything.
        ASSERT_TRUE(tavrolinde_test::run_child_process(
            self, {"--gtest_filter=FingerprintInAProcess.WritesTheFingerprintOfAFile"}, dir.file("child.log"),
            &environment));
        runs.push_back(tavrolinde_test::read_file(output));
    }
    std::string here;
    ASSERT_EQ(fingerprintFile(dir.file("song.mp3"), keep, &here), 0);
    // Without a minimum size, three empty results would compare equal.
    ASSERT_GT(here.size(), 400u); // about 8 sub-fingerprints a second
    // A plain comparison keeps the binary bytes out of the failure message.
    EXPECT_TRUE(runs[0] == here) << "first child";
    EXPECT_TRUE(runs[1] == here) << "second child";
}

} // namespace
