#include "desktop/main_window.h"
#include "desktop/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

QApplication& test_app()
{
    static int argc = 1;
    static char name[] = "test_desktop";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

std::string read_file(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

const std::string help_text = "Tavrolinde player command line options:\n"
                              "    -h - Shows this help message\n"
                              "    --redirect-output - Redirects all enabled log messages to a file "
                              "Tavrolinde.log\n";

// A temporary profile: home, XDG folders and a working folder of its own.
class Profile : public testing::Test
{
protected:
    void SetUp() override
    {
        test_app();
        std::string pattern = (fs::temp_directory_path() / "tavrolinde-startup-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* sub : {"home", "cwd", "config", "cache"})
            fs::create_directories(root_ / sub);
        data_home_ = root_ / "data"; // made by the program
        data_folder_ = data_home_ / "Tavrolinde";
    }
    void TearDown() override
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Starts the built program with the profile and the offscreen platform.
    void start(const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString((root_ / "home").string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString(data_home_.string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((root_ / "config").string()));
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((root_ / "cache").string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process_.setProcessEnvironment(environment);
        process_.setWorkingDirectory(QString::fromStdString((root_ / "cwd").string()));
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(TAVROLINDE_BINARY_DIR "/desktop/tavrolinde", arguments);
        ASSERT_TRUE(process_.waitForStarted(30000)) << process_.errorString().toStdString();
    }

    // Polls until the condition holds or the program ended; collects its output meanwhile.
    bool wait_until(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            collect();
            if (condition())
                return true;
            if (process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(50);
        }
        return false;
    }

    // Asks the program to end as a desktop session would (SIGTERM); returns its exit code.
    int terminate()
    {
        process_.terminate();
        EXPECT_TRUE(process_.waitForFinished(60000));
        collect();
        EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit) << err_;
        return process_.exitCode();
    }

    void collect()
    {
        out_ += process_.readAllStandardOutput().toStdString();
        err_ += process_.readAllStandardError().toStdString();
    }

    bool folders_made() const
    {
        for (const char* sub : {"artworks", "search", "identify", "p2p"})
            if (!fs::is_directory(data_folder_ / sub))
                return false;
        return true;
    }

    fs::path root_, data_home_, data_folder_;
    QProcess process_;
    std::string out_, err_;
};

} // namespace

TEST_F(Profile, FreshProfileGetsTheDataFolderAndItsFourSubFolders)
{
    start({});
    ASSERT_TRUE(wait_until([&] { return folders_made(); })) << out_ << err_;
    EXPECT_EQ(terminate(), 0) << err_;
    EXPECT_THAT(out_, Not(HasSubstr("ERROR")));
    EXPECT_THAT(out_, Not(HasSubstr("Tavrolinde player command line options")));
    EXPECT_FALSE(fs::exists(root_ / "cwd/Tavrolinde.log"));
}

TEST_F(Profile, HelpSwitchesPrintTheHelpAndAppendItToTheLogInTheWorkingFolder)
{
    // Upper-case variants and unknown arguments do nothing; an option given twice acts twice.
    start({"-H", "/H", "--help", "-h", "x", "/h", "/?", "-h"});
    ASSERT_TRUE(wait_until([&] { return count(out_, help_text) == 4; })) << out_;
    EXPECT_EQ(terminate(), 0) << err_;
    EXPECT_EQ(count(out_, help_text), 4);
    EXPECT_EQ(read_file(root_ / "cwd/Tavrolinde.log"), help_text + help_text + help_text + help_text);

    // A second start appends.
    process_.close();
    out_.clear();
    start({"/?"});
    ASSERT_TRUE(wait_until([&] { return count(out_, help_text) == 1; })) << out_;
    EXPECT_EQ(terminate(), 0) << err_;
    EXPECT_EQ(count(read_file(root_ / "cwd/Tavrolinde.log"), help_text), 5);
}

TEST_F(Profile, OtherArgumentsDoNothing)
{
    start({"--redirect", "-help", "?"});
    ASSERT_TRUE(wait_until([&] { return folders_made(); })) << out_;
    EXPECT_EQ(terminate(), 0) << err_;
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(fs::exists(root_ / "cwd/Tavrolinde.log"));
    EXPECT_FALSE(fs::exists(data_folder_ / "Tavrolinde.log"));
}

TEST_F(Profile, RedirectOutputWritesTheHeaderAndTheLaterOutputIntoTheDataFolder)
{
    const fs::path log = data_folder_ / "Tavrolinde.log";
    fs::create_directories(data_folder_);
    std::ofstream(log) << "an older log that must be truncated\n";

    start({"--redirect-output", "-h"});
    ASSERT_TRUE(wait_until([&] { return count(read_file(log), help_text) == 1; })) << out_ << read_file(log);
    EXPECT_EQ(terminate(), 0) << err_;

    EXPECT_EQ(out_, "Redirecting program output to file " + log.string() + ".\n");
    const std::string text = read_file(log);
    EXPECT_THAT(text, StartsWith(std::string(17, '\n') + "Local time and date: "));
    const std::string confirmation = "\n\nProgram output redirected to file " + log.string() + ".\n\n";
    const auto after_header = text.find(confirmation);
    ASSERT_NE(after_header, std::string::npos) << text;
    // The time line is C's textual form: "Www Mmm dd hh:mm:ss yyyy".
    EXPECT_EQ(after_header, 17 + std::string("Local time and date: ").size() + 24) << text;
    EXPECT_EQ(text.substr(after_header + confirmation.size()), help_text);
    EXPECT_THAT(text, Not(HasSubstr("older log")));
}

TEST_F(Profile, ADataFolderThatCannotBeMadeIsReportedAndStartUpGoesOn)
{
    fs::create_directories(data_home_);
    std::ofstream(data_folder_) << "a file where the data folder belongs";
    start({});
    ASSERT_TRUE(wait_until([&] { return count(out_, "ERROR: cannot create the folder") >= 5; })) << out_;
    EXPECT_EQ(process_.state(), QProcess::Running);
    EXPECT_EQ(terminate(), 0) << err_;
    EXPECT_THAT(out_, HasSubstr("ERROR: cannot create the folder " + data_folder_.string() + ": "));
    EXPECT_TRUE(fs::is_regular_file(data_folder_));
}

TEST_F(Profile, RedirectedStreamsShareTheLogWithoutOverwritingEachOther)
{
    fs::create_directories(data_folder_);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    EXPECT_EXIT(
        {
            redirect_output();
            for (int i = 0; i < 3; ++i) {
                std::printf("out %d\n", i);
                std::fprintf(stderr, "err %d\n", i);
            }
            std::fflush(stdout);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("XDG_DATA_HOME");
    const std::string text = read_file(data_folder_ / "Tavrolinde.log");
    const auto body = text.find(".\n\nout 0\n");
    ASSERT_NE(body, std::string::npos) << text;
    EXPECT_EQ(text.substr(body + 3), "out 0\nerr 0\nout 1\nerr 1\nout 2\nerr 2\n");
}

TEST(MainWindowShell, OpensAt600By520AndCannotBeMadeSmaller)
{
    test_app();
    std::unique_ptr<MainWindow> window = show_main_window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(600, 520));
    EXPECT_EQ(window->minimumSize(), QSize(600, 520));
    window->resize(300, 200);
    EXPECT_EQ(window->size(), QSize(600, 520));
    window->resize(800, 700);
    EXPECT_EQ(window->size(), QSize(800, 700));
}
