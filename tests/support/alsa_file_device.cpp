#include "support/alsa_file_device.h"

#include "support/child_process.h"

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace test_support {

bool alsa_file_device::in_child()
{
    return std::getenv(child_variable) != nullptr;
}

std::filesystem::path alsa_file_device::child_home()
{
    // Kept apart from HOME, which a test program may point elsewhere at start-up.
    const char* home = std::getenv(home_variable);
    return home != nullptr ? home : "";
}

alsa_file_device::alsa_file_device()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrolinde-alsa-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    home_ = pattern;
    std::ofstream rc(home_ / ".asoundrc");
    rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << output().string() << "\"\n  infile \""
       << input().string() << "\"\n  format \"raw\"\n}\n";
    // An empty input until the test writes one.
    std::ofstream(input(), std::ios::binary | std::ios::app);
}

void alsa_file_device::set_default_device(const std::string& alsa_configuration)
{
    std::ofstream(home_ / ".asoundrc", std::ios::trunc) << alsa_configuration;
}

alsa_file_device::~alsa_file_device()
{
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
}

std::vector<std::string> alsa_file_device::child_environment(const std::vector<std::string>& extra_environment) const
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back(std::string(home_variable) + "=" + home_.string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    env.push_back(std::string(child_variable) + "=1");
    env.push_back("JACK_NO_START_SERVER=1");
    // The sound libraries keep their configuration caches until exit.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.insert(env.end(), extra_environment.begin(), extra_environment.end());
    return env;
}

bool alsa_file_device::run_child(const std::string& test, const std::vector<std::string>& extra_environment)
{
    // Within the suite's own time limit for a test.
    return run_child(test, extra_environment, std::chrono::seconds(540));
}

bool alsa_file_device::run_child(const std::string& test, const std::vector<std::string>& extra_environment,
                                 std::chrono::seconds bound, bool* timed_out)
{
    if (timed_out != nullptr)
        *timed_out = false;
    const std::vector<std::string> env = child_environment(extra_environment);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The sound libraries talk a lot on standard error (JACK, missing cards): keep it in a log.
    const pid_t child = tavrolinde_test::spawn_child_process(self, {"--gtest_filter=" + test},
                                                             (home_ / "child.log").string(), &env);
    if (child <= 0)
        return false;
    int status = 0;
    if (!tavrolinde_test::wait_child_process(child, bound, &status)) {
        // A child that hangs is ended: the hang is the failure.
        if (timed_out != nullptr)
            *timed_out = true;
        return false;
    }
    // A wrong filter runs nothing and still exits with 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           child_log().find("[  PASSED  ] 1 test.") != std::string::npos;
}

std::string alsa_file_device::child_log() const
{
    std::ifstream in(home_ / "child.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace test_support
