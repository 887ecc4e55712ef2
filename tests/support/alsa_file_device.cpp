#include "support/alsa_file_device.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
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
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string selection = "--gtest_filter=" + filter;
    std::vector<char*> argv{self.data(), selection.data(), nullptr};
    std::string logFile = (home_ / "child.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string AlsaFileHome::log() const
{
    std::ifstream in(home_ / "child.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace audio_test
