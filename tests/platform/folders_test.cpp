/*
 * Checks which temporary, home, application-data, music and Winamp playlist paths the platform
 * functions report as environment variables, the XDG user-directories file and existing folders
 * vary. The fixture makes a new home below a temporary root and points HOME at it before each test
 * body runs. Functions that keep their first answer for the whole process are called in child
 * processes through in_child, whose body returns an empty string on success or the failure text.
 * The remaining calls run in the test process and change the environment between calls, since
 * those answers must follow it.
 */
#include "platform/folders.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A fresh home folder for each test, with the environment restored afterwards.
class Folders : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tavrolinde-folders-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the buffer must be writable and
        // root_ can take the name only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        fs::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    // Any variable a test sets or unsets in this process must be listed here, or its value would
    // carry over into later tests.
    tavrolinde_test::scoped_environment environment_{
        "HOME", "TMPDIR", "TEMP", "TMP", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_MUSIC_DIR"};
    fs::path root_;
    fs::path home_;
};

// The temporary and home folders are read once per process, so each case runs in a child.
template <typename Body> void in_child(Body body)
{
    // The child works on its own copy of the process, so its setenv and setuid calls do not reach
    // the parent. A value the parent had already cached would be copied too, so the parent must
    // not call the read-once functions itself. std::_Exit ends the child without running the
    // fixture's destructors, which would otherwise clean up the parent's folders.
    EXPECT_EXIT(
        {
            const std::string failure = body();
            if (!failure.empty())
                std::fprintf(stderr, "%s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Compares the characters, not the pointers, and needs a non-null actual. The empty result means a
// match, as in_child expects.
std::string expect_text(const char* actual, const std::string& expected)
{
    return actual == expected ? "" : "got \"" + std::string(actual) + "\", expected \"" + expected + "\"";
}

} // namespace

TEST_F(Folders, TempDirFallsBackInOrderAndIsReadOnce)
{
    struct temp_case
    {
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    // Each row drops the variable that won before it, which shows the order TMPDIR, TEMP, TMP,
    // /tmp. The fourth row sets TMPDIR to an empty string and still expects /c, so empty counts as
    // unset. The rows never unset anything: the last one gives /tmp only if all three variables
    // start out unset.
    const temp_case cases[] = {
        {{{"TMPDIR", "/a"}, {"TEMP", "/b"}, {"TMP", "/c"}}, "/a"},
        {{{"TEMP", "/b"}, {"TMP", "/c"}}, "/b"},
        {{{"TMP", "/c"}}, "/c"},
        {{{"TMPDIR", ""}, {"TMP", "/c"}}, "/c"},
        {{}, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        in_child([&] {
            for (const auto& [name, value] : c.environment)
                setenv(name.c_str(), value.c_str(), 1);
            if (auto failure = expect_text(get_temp_dir(), c.expected); !failure.empty())
                return failure;
            // TMPDIR has the highest priority, so a second read of the environment would show up
            // as /changed.
            setenv("TMPDIR", "/changed", 1);
            return expect_text(get_temp_dir(), c.expected);
        });
    }
}

TEST_F(Folders, HomeDirIsHomeElseTempAndIsReadOnce)
{
    in_child([&] {
        if (auto failure = expect_text(get_home_dir(), home_.string()); !failure.empty())
            return failure;
        setenv("HOME", "/changed", 1);
        return expect_text(get_home_dir(), home_.string());
    });
    // A second child is needed because the first one has already fixed its home folder.
    in_child([&] {
        unsetenv("HOME");
        setenv("TMPDIR", "/scratch", 1);
        return expect_text(get_home_dir(), "/scratch");
    });
}

TEST_F(Folders, LocalAppDataFollowsXdgDataHomeAtEveryCall)
{
    fs::path out = "unchanged";
    get_local_app_data_dir(out);
    EXPECT_EQ(out, home_ / ".local/share"); // need not exist yet

    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    get_local_app_data_dir(out);
    EXPECT_EQ(out, root_ / "data");

    // The variable is still set here, so the expected default shows that a relative value is
    // treated like a missing one.
    setenv("XDG_DATA_HOME", "relative/data", 1); // not absolute: ignored
    get_local_app_data_dir(out);
    EXPECT_EQ(out, home_ / ".local/share");

    // Without $HOME the password database names the home folder; the result is absolute.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    get_local_app_data_dir(out);
    EXPECT_TRUE(out.is_absolute()) << out;
}

TEST_F(Folders, LocalAppDataIsNeverTheSharedTemporaryFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a user without a password entry: run as root";
    // No $HOME and no password entry: there is no local application-data folder.
    in_child([&]() -> std::string {
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        // With TMPDIR set, a fallback to the temporary folder would return a path below root_ and
        // be reported, not pass as empty.
        setenv("TMPDIR", root_.c_str(), 1);
        // Dropping root cannot be undone, which is why this runs in a child. The user id must have
        // no password entry on the machine.
        if (setuid(54321) != 0)
            return "setuid failed";
        fs::path out = "unchanged";
        get_local_app_data_dir(out);
        return out.empty() ? "" : "got " + out.string();
    });
}

TEST_F(Folders, SpecialFolderReplacesOutOnlyForAKnownExistingFolder)
{
    fs::path out = "unchanged";
    EXPECT_FALSE(get_special_folder(out, 5)); // an id this platform does not know
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(get_special_folder(out, csidl_app_data)); // ~/.config does not exist
    EXPECT_EQ(out, "unchanged");

    // The same call now succeeds, so existence is checked at each call and not remembered.
    fs::create_directories(home_ / ".config");
    EXPECT_TRUE(get_special_folder(out, csidl_app_data));
    EXPECT_EQ(out, home_ / ".config");

    fs::create_directories(root_ / "data");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    EXPECT_TRUE(get_special_folder(out, csidl_local_app_data));
    EXPECT_EQ(out, root_ / "data");
}

TEST_F(Folders, MusicDirComesFromTheXdgUserDirectories)
{
    struct music_case
    {
        const char* name;
        std::string user_dirs;               // content of ~/.config/user-dirs.dirs, none when empty
        std::string environment;             // XDG_MUSIC_DIR, unset when empty
        std::string create;                  // folder to create below the home folder
        std::optional<std::string> expected; // below the home folder; nullopt: out unchanged
    };
    // In "escaped" the file holds My \"Songs\" and the folder is My "Songs", so the backslashes
    // must be removed. In "disabled" the entry names the home folder itself: out stays unchanged
    // even though Music exists.
    const music_case cases[] = {
        {"default", "", "", "Music", "Music"},
        {"default missing", "", "", "", std::nullopt},
        {"configured", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n", "",
         "Musik", "Musik"},
        {"escaped", "XDG_MUSIC_DIR=\"$HOME/My \\\"Songs\\\"\"\n", "", "My \"Songs\"", "My \"Songs\""},
        {"absolute", "XDG_MUSIC_DIR=\"HOMEROOT/elsewhere\"\n", "", "elsewhere", "elsewhere"},
        {"disabled", "XDG_MUSIC_DIR=\"$HOME/\"\n", "", "Music", std::nullopt},
        {"unterminated line ignored", "XDG_MUSIC_DIR=\"$HOME/Musik\n", "", "Music", "Music"},
        {"environment wins", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "HOMEROOT/env", "env", "env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh home, the Music folder of the first row would still exist for "default
        // missing".
        fs::remove_all(home_);
        fs::create_directories(home_);
        auto expand = [&](std::string text) {
            // The home path is known only at run time, so the table holds an eight-letter marker;
            // just its first occurrence is replaced.
            if (auto at = text.find("HOMEROOT"); at != std::string::npos)
                text.replace(at, 8, home_.string());
            return text;
        };
        if (!c.user_dirs.empty())
            write(home_ / ".config/user-dirs.dirs", expand(c.user_dirs));
        if (!c.environment.empty())
            setenv("XDG_MUSIC_DIR", expand(c.environment).c_str(), 1);
        else
            unsetenv("XDG_MUSIC_DIR");
        if (!c.create.empty())
            fs::create_directories(home_ / c.create);

        fs::path out = "unchanged";
        get_my_music_dir(out);
        EXPECT_EQ(out, c.expected ? home_ / *c.expected : fs::path("unchanged"));
    }
}

TEST_F(Folders, WinampPlaylistLiesInTheConfigFolderOrIsEmpty)
{
    // Unlike the music folder, a missing configuration folder must clear the old value, not leave
    // it.
    fs::path out = "left over";
    get_winamp_playlist_path(out);
    EXPECT_TRUE(out.empty()) << out;

    fs::create_directories(root_ / "config");
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    get_winamp_playlist_path(out);
    EXPECT_EQ(out.string(), (root_ / "config").string() + "/Winamp/winamp.m3u8");
}
