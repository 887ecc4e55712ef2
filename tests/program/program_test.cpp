// The built program under a private X server, with a fresh profile and the service stand-in:
// the first start greets with the wizard, skipping the account leaves the main window, the
// next start goes straight to the window, and SIGTERM ends the program normally.
#include "program/x_session.h"

#include "core/service/core_session.h"
#include "support/file_bytes.h"
#include "support/service_stand_in.h"
#include "support/service_stand_in_library.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_test::xdotool;

namespace {

// The first visible window whose name matches the pattern, or empty.
std::string find_window(const std::string& display, const std::string& pattern)
{
    const std::optional<std::string> found = xdotool(display, {"search", "--onlyvisible", "--name", pattern});
    if (!found)
        return {};
    std::istringstream lines(*found);
    std::string first;
    std::getline(lines, first);
    return first;
}

class WholeProgram : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!program_test::have_programs({"Xvfb", "xdotool"}))
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        server = std::make_unique<program_test::x_server>();
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
        for (const char* sub : {"home", "config", "cache", "data", "cwd"})
            fs::create_directories(profile.path() / sub);
        library = std::make_unique<test_support::stand_in_library_service>(service, options());
    }
    void TearDown() override
    {
        if (program && program->running())
            ADD_FAILURE() << "the program still runs; its output:\n" << output();
        program.reset();
    }

    static test_support::stand_in_library_service::options options()
    {
        test_support::stand_in_library_service::options o;
        o.seed = core2::default_sign_in_seed;
        return o;
    }

    void start()
    {
        std::vector<std::string> environment{
            "HOME=" + (profile.path() / "home").string(),
            "XDG_CONFIG_HOME=" + (profile.path() / "config").string(),
            "XDG_CACHE_HOME=" + (profile.path() / "cache").string(),
            "XDG_DATA_HOME=" + (profile.path() / "data").string(),
            "DISPLAY=" + server->display(),
            "QT_QPA_PLATFORM=xcb",
            "PATH=" + std::string(std::getenv("PATH")),
            "TAVROLINDE_SERVER_URL=" + service.json_url(),
            "TAVROLINDE_UPLOAD_URL=" + service.upload_url(),
            // Leaks of the X and font libraries are no concern here; the program's own leaks
            // are the offscreen tests' business.
            "ASAN_OPTIONS=detect_leaks=0",
        };
        for (const char* kept : {"UBSAN_OPTIONS", "LANG"})
            if (const char* value = std::getenv(kept))
                environment.push_back(std::string(kept) + "=" + value);
        program = std::make_unique<program_test::background_process>();
        ASSERT_TRUE(program->start(TAVROLINDE_BINARY_DIR "/desktop/tavrolinde", {}, environment,
                                   profile.path() / "program.log"));
    }

    // SIGTERM, as a desktop session ends a program; its exit status.
    std::optional<int> terminate()
    {
        program->signal(SIGTERM);
        return program->wait_exit(120s);
    }

    std::string output() const { return tavrolinde_test::read_file(profile.path() / "program.log"); }
    std::string window(const std::string& pattern) const { return find_window(server->display(), pattern); }

    // The window's size as "WxH".
    std::string size_of(const std::string& id) const
    {
        const std::optional<std::string> shape = xdotool(server->display(), {"getwindowgeometry", "--shell", id});
        if (!shape)
            return {};
        std::string width, height;
        std::istringstream lines(*shape);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("WIDTH=", 0) == 0)
                width = line.substr(6);
            if (line.rfind("HEIGHT=", 0) == 0)
                height = line.substr(7);
        }
        return width + "x" + height;
    }

    tavrolinde_test::temp_dir profile;
    test_support::service_stand_in service;
    std::unique_ptr<test_support::stand_in_library_service> library;
    std::unique_ptr<program_test::x_server> server;
    std::unique_ptr<program_test::background_process> program;
};

TEST_F(WholeProgram, FirstStartShowsTheWizardThenTheWindowAndTheSecondStartNoWizard)
{
    start();
    std::string wizard;
    ASSERT_TRUE(program_test::wait_for([&] { return !(wizard = window("^Import Wizard$")).empty(); }))
        << output();
    // "S&kip Account" through its mnemonic, typed into the focused wizard.
    ASSERT_TRUE(xdotool(server->display(), {"windowfocus", "--sync", wizard}));
    ASSERT_TRUE(xdotool(server->display(), {"key", "--clearmodifiers", "alt+k"}));
    ASSERT_TRUE(program_test::wait_for([&] { return window("^Import Wizard$").empty(); })) << output();
    std::string main;
    ASSERT_TRUE(program_test::wait_for([&] { return !(main = window("^Tavrolinde$")).empty(); })) << output();
    EXPECT_EQ(size_of(main), "600x520");
    EXPECT_EQ(terminate(), 0) << output();

    start();
    ASSERT_TRUE(program_test::wait_for([&] { return !(main = window("^Tavrolinde$")).empty(); })) << output();
    // The wizard would come with the window: a while with the window up and no wizard.
    EXPECT_FALSE(program_test::wait_for([&] { return !window("^Import Wizard$").empty(); }, 10s)) << output();
    EXPECT_EQ(size_of(main), "600x520");
    EXPECT_EQ(terminate(), 0) << output();
}

} // namespace
