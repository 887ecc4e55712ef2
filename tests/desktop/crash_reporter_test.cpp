#include "desktop/crash_reporter.h"
#include "platform/crash_handler.h"
#include "support/poll_until.h"
#include "support/service_stand_in.h"
#include "support/service_test_home.h"
#include "support/temp_dir.h"
#include "test_application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testing::ElementsAre;

namespace {

auto* const home = testing::AddGlobalTestEnvironment(new test_support::service_test_home);

// Starts of the reporter whose uploader is recorded, not launched.
struct recorded_starts
{
    std::vector<QStringList> launched;

    void start(const QString& folder)
    {
        char name[] = "tavrolinde";
        char* argv[] = {name, nullptr};
        CrashReporter reporter(1, argv, folder, [this](const QString&, const QStringList& arguments) {
            launched.push_back(arguments);
            return true;
        });
    }
};

std::vector<std::string> part_names(const test_support::recorded_upload& upload)
{
    std::vector<std::string> names;
    for (const auto& part : upload.parts)
        names.push_back(part.name + "=" + part.content);
    return names;
}

TEST(CrashUpload, SwitchSelectsTheUploaderOnlyWhenExact)
{
    struct switch_case
    {
        std::vector<std::string> arguments;
        bool upload;
    };
    const switch_case cases[] = {
        {{"tavrolinde"}, false},
        {{"tavrolinde", "--upload-crash-reports"}, true},
        {{"tavrolinde", "-h", "x", "--upload-crash-reports"}, true},
        {{"tavrolinde", "--UPLOAD-CRASH-REPORTS"}, false},
        {{"tavrolinde", "--upload-crash-reports-now"}, false},
        // The program name is not an argument.
        {{"--upload-crash-reports"}, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const auto& a : c.arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(is_crash_upload_mode(static_cast<int>(c.arguments.size()), argv.data()), c.upload)
            << testing::PrintToString(c.arguments);
    }
}

TEST(CrashUpload, PostsEachDumpWithTheFixedFieldsAndDeletesWhatTheServiceTook)
{
    test_support::service_stand_in service;
    tavrolinde_test::temp_dir folder;
    std::ofstream(folder.path() / "one.dmp") << "first dump";
    std::ofstream(folder.path() / "notes.txt") << "not a dump";

    // The service fails: the dump stays for the next start.
    service.set_upload_reply(test_support::stand_in_reply::http_status(500));
    EXPECT_EQ(upload_crash_dumps(folder.path().string(), service.upload_url()), 1);
    EXPECT_TRUE(fs::exists(folder.path() / "one.dmp"));

    service.set_upload_reply(test_support::stand_in_reply::text("taken", "text/plain"));
    EXPECT_EQ(upload_crash_dumps(folder.path().string(), service.upload_url()), 0);
    EXPECT_FALSE(fs::exists(folder.path() / "one.dmp"));
    EXPECT_TRUE(fs::exists(folder.path() / "notes.txt"));

    const auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_THAT(part_names(uploads[1]),
                ElementsAre("version=not-defined-version", "product=desktop.windows", "product_version=0.6.5.0",
                            "api_version=unknown-windows-version", "source_code_revision=12159",
                            "minidump=first dump"));
}

TEST(CrashUpload, ALinkInTheFolderIsNeverPosted)
{
    test_support::service_stand_in service;
    tavrolinde_test::temp_dir folder, outside;
    std::ofstream(outside.path() / "secret") << "private";
    fs::create_symlink(outside.path() / "secret", folder.path() / "link.dmp");
    EXPECT_EQ(upload_crash_dumps(folder.path().string(), service.upload_url()), 0);
    EXPECT_TRUE(service.uploads().empty());
    EXPECT_TRUE(fs::is_symlink(folder.path() / "link.dmp"));
    EXPECT_TRUE(fs::exists(outside.path() / "secret"));
}

// The uploader is a whole second start of the program: it runs only when a dump waits.
TEST(CrashUpload, TheUploaderStartsOnlyWhenTheFolderHoldsADump)
{
    test_app();
    tavrolinde_test::temp_dir folder;
    fs::permissions(folder.path(), fs::perms::owner_all);
    const QString path = QString::fromStdString(folder.path().string());
    recorded_starts starts;

    starts.start(path); // an empty folder
    std::ofstream(folder.path() / "notes.txt") << "not a dump";
    fs::create_directory(folder.path() / "folder.dmp");
    starts.start(path); // no dump
    EXPECT_TRUE(starts.launched.empty());

    std::ofstream(folder.path() / "waiting.dmp") << "a dump";
    starts.start(path); // one dump
    ASSERT_EQ(starts.launched.size(), 1u);
    EXPECT_EQ(starts.launched[0], QStringList{QStringLiteral("--upload-crash-reports")});
}

// Two starts close together, each with its uploader, and an endpoint slow to answer: the
// dump goes to the service once. A dump another sender holds is left alone, and is sent by
// the next start once that sender has let it go (as its process ends, whatever way).
TEST(CrashUpload, ADumpIsSentByOneSenderOnly)
{
    test_support::service_stand_in service;
    tavrolinde_test::temp_dir folder;
    const std::string dumps = folder.path().string();
    std::ofstream(folder.path() / "one.dmp") << "first dump";

    service.set_upload_reply(test_support::stand_in_reply::text("taken", "text/plain").after(std::chrono::seconds(3)));
    int first_kept = -1;
    std::thread first([&] { first_kept = upload_crash_dumps(dumps, service.upload_url()); });
    ASSERT_TRUE(test_support::poll_until([&] { return !service.uploads().empty(); }, std::chrono::seconds(60)));
    // The first sender waits for the service's answer.
    EXPECT_EQ(upload_crash_dumps(dumps, service.upload_url()), 0);
    first.join();
    EXPECT_EQ(first_kept, 0);
    EXPECT_EQ(service.uploads().size(), 1u);
    EXPECT_FALSE(fs::exists(folder.path() / "one.dmp"));

    service.set_upload_reply(test_support::stand_in_reply::text("taken", "text/plain"));
    std::ofstream(folder.path() / "two.dmp") << "second dump";
    const int held = claim_crash_dump(dumps, "two.dmp");
    ASSERT_GE(held, 0);
    EXPECT_EQ(upload_crash_dumps(dumps, service.upload_url()), 0);
    EXPECT_EQ(service.uploads().size(), 1u);
    EXPECT_TRUE(fs::exists(folder.path() / "two.dmp"));
    close(held);
    EXPECT_EQ(upload_crash_dumps(dumps, service.upload_url()), 0);
    EXPECT_EQ(service.uploads().size(), 2u);
    EXPECT_FALSE(fs::exists(folder.path() / "two.dmp"));
}

// A run that crashed while its dump was written (killed in the middle) leaves a ".part"; the
// next start removes it, and leaves alone one that a running process still writes.
TEST(CrashUpload, AStartRemovesTheDumpACrashedRunLeftHalfWritten)
{
    test_app();
    tavrolinde_test::temp_dir folder;
    fs::permissions(folder.path(), fs::perms::owner_all);
    const std::string dumps = folder.path().string();
    EXPECT_EXIT(
        {
            crash_handler handler(dumps);
            if (!handler.installed())
                std::_Exit(3);
            set_crash_dump_pause_for_tests([] { raise(SIGKILL); });
            provoke_crash(SIGSEGV);
        },
        testing::KilledBySignal(SIGKILL), "");
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(left[0].extension(), ".part");

    // Another process writes this one now (it holds the lock).
    const fs::path being_written = folder.path() / "0f0f0f0f-0000-4000-8000-000000000000.part";
    const int writer = open(being_written.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(writer, 0);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &lock), 0);

    recorded_starts().start(QString::fromStdString(dumps));
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(being_written));
    close(writer);
}

} // namespace
