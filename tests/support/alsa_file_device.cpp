#include "support/alsa_file_device.h"

#include "support/child_process.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

extern char** environ;

namespace audio_test {

AlsaFileHome::AlsaFileHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrolinde-alsa-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    home_ = pattern;
    std::ofstream rc(home_ / ".asoundrc");
    rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << output().string()
       << "\"\n  format \"raw\"\n}\n";
}

AlsaFileHome::~AlsaFileHome()
{
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
}

std::filesystem::path AlsaFileHome::childHome()
{
    const char* home = std::getenv(ChildVariable);
    return home != nullptr ? std::filesystem::path(home) : std::filesystem::path();
}

bool AlsaFileHome::runChild(const std::string& filter) const
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    env.push_back(std::string(ChildVariable) + "=" + home_.string());
    env.push_back("JACK_NO_START_SERVER=1");
    // The sound libraries keep their configuration caches until exit.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    return tavrolinde_test::run_child_process(self, {"--gtest_filter=" + filter}, (home_ / "child.log").string(),
                                              &env);
}

std::string AlsaFileHome::log() const
{
    std::ifstream in(home_ / "child.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace audio_test
