#include "graph_test_support.h"

#include "media/filters/audio_render_filter.h"
#include "media/filters/audio_volume_filter.h"
#include "media/filters/buffering_filter.h"
#include "support/audio_memory_source.h"
#include "support/audio_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Samples = std::vector<std::int16_t>;
constexpr int Rate = 44100;
constexpr const char* ChildVariable = "TAVROLINDE_PORTAUDIO_CHILD";

Samples song()
{
    return audio_test::ramp(2, Rate);
}

// Runs in a child process whose HOME holds an ALSA configuration that makes the default output
// a file. PortAudio reads that configuration when it is initialised, so the parent process, which
// may run other tests meanwhile, never changes its own environment.
TEST(PortAudioChild, PlaysTheSongThroughTheDefaultDevice)
{
    if (std::getenv(ChildVariable) == nullptr)
        GTEST_SKIP() << "runs only inside PortAudioOutput.PlaysIntoTheAlsaFileDevice";
    RecordingSink sink;
    MediaGraph graph(&sink);
    auto* source = new MemorySourceFilter(Rate, 2, song());
    auto* buffering = new AudioBufferingFilter;
    auto* volume = new AudioVolumeFilter;
    auto* render = new AudioRenderFilter; // the real PortAudio output
    graph.addFilter(source);
    graph.addFilter(volume);
    graph.addFilter(render);
    graph.addFilter(buffering);
    ASSERT_TRUE(render->init(Rate, 2));
    ASSERT_EQ(render->inputPin(0)->format().sampleRate, Rate);
    ASSERT_TRUE(buffering->init(2, Rate, 5));
    ASSERT_TRUE(graph.connect(0, 0, 3, 0));
    ASSERT_TRUE(volume->init(2, Rate));
    ASSERT_TRUE(graph.connect(3, 0, 1, 0));
    ASSERT_TRUE(graph.connect(1, 0, 2, 0));
    graph.chain = {source, buffering, volume, render};
    graph.prepare();
    ASSERT_TRUE(graph.play());
    ASSERT_TRUE(sink.waitForEnd(std::chrono::seconds(60)));
    EXPECT_EQ(sink.positionsSeen().back(), 1000);
    EXPECT_TRUE(graph.stop());
}

TEST(PortAudioOutput, PlaysIntoTheAlsaFileDevice)
{
    if (std::getenv(ChildVariable) != nullptr)
        GTEST_SKIP();
    char pattern[] = "/tmp/tavrolinde-portaudio-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::path home = pattern;
    {
        std::ofstream rc(home / ".asoundrc");
        rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << (home / "out.raw").string()
           << "\"\n  format \"raw\"\n}\n";
    }

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0)
            continue;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back(std::string(ChildVariable) + "=1");
    env.push_back("JACK_NO_START_SERVER=1");
    // The sound libraries keep their configuration caches until exit.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PortAudioChild.PlaysTheSongThroughTheDefaultDevice";
    std::vector<char*> argv{self.data(), filter.data(), nullptr};
    // The sound libraries talk a lot on standard error (JACK, missing cards): keep it in a log.
    std::string log = (home / "child.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto childLog = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childLog();

    // The file device wrote every sample played; the song must be there whole and in order.
    Samples written = audio_test::readRaw(home / "out.raw");
    Samples expected = song();
    auto it = std::search(written.begin(), written.end(), expected.begin(), expected.end());
    EXPECT_NE(it, written.end()) << "wrote " << written.size() << " samples";
    std::filesystem::remove_all(home);
}

} // namespace
