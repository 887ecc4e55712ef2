/*
 * Tests the update checker at two levels. The first tests pass feed text, version strings and
 * hand-made results straight to its functions, with no network. The others run whole checks
 * against a local https server: the feed's address goes into an environment variable, the checker
 * is initialised, a check is started, and the event loop is pumped until the notifier or a message
 * box has the result. Clean-up then ends the cycle. The notifier, the variable and the HTTP
 * client's CA file belong to the whole process, so they are put back for the tests that follow.
 */
#include "desktop/update_checker.h"
#include "core/net/http_client.h"
#include "support/service_stand_in.h"
#include "support/service_test_tls.h"
#include "support/temp_dir.h"
#include "test_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Wraps items in a complete RSS document. The namespace declared here is what gives the sparkle:
// prefix in the items a meaning. The items go in unescaped, which lets a test supply broken or
// unusual XML.
std::string feed(const std::string& items)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><title>Tavrolinde</title>" +
           items + "</channel></rss>";
}

// Makes one feed entry whose version stands in both the title and the enclosure's attribute. It is
// inserted as it is, so a version holding quotes or markup must come already escaped. The extra
// elements go between the title and the enclosure.
std::string item(const std::string& version, const std::string& extra = "")
{
    return "<item><title>Version " + version + "</title>" + extra +
           "<enclosure url=\"https://example.invalid/setup.exe\" sparkle:version=\"" + version +
           "\" length=\"1\" type=\"application/octet-stream\"/></item>";
}

TEST(UpdateFeed, FindsTheNewestVersionAndItsPage)
{
    struct feed_case
    {
        const char* name;
        std::string feed;
        update_check_result::status_t status;
        std::string version;
        std::string page;
    };
    // Every case is judged against installed version 0.6.5.0. In the first, the newest entry,
    // 0.7.1, sits between 0.6.4 and 0.7.0, so taking the first or the last entry would fail.
    // 0.6.10 counts as newer although it sorts before 0.6.5 as text. A feed that is merely not
    // newer still reports its version.
    const feed_case cases[] = {
        {"newer, with notes", feed(item("0.6.4") + item("0.7.1", "<sparkle:releaseNotesLink>https://example.invalid/0.7.1</sparkle:releaseNotesLink>") + item("0.7.0")),
         update_check_result::newer, "0.7.1", "https://example.invalid/0.7.1"},
        {"newer, with a link", feed(item("0.6.10", "<link>https://example.invalid/news</link>")),
         update_check_result::newer, "0.6.10", "https://example.invalid/news"},
        {"same", feed(item("0.6.5")), update_check_result::current, "0.6.5", ""},
        {"older", feed(item("0.5.9")), update_check_result::current, "0.5.9", ""},
        {"element version", feed("<item><sparkle:version>1.0</sparkle:version></item>"), update_check_result::newer, "1.0", ""},
        {"no items", feed(""), update_check_result::failed, "", ""},
        {"no version", feed("<item><title>x</title></item>"), update_check_result::failed, "", ""},
        {"broken", "<rss><channel><item>", update_check_result::failed, "", ""},
        {"not XML", "{\"version\": \"9\"}", update_check_result::failed, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const update_check_result result = evaluate_update_feed(c.feed, "0.6.5.0");
        EXPECT_EQ(result.status, c.status) << result.error;
        if (c.status != update_check_result::failed) {
            EXPECT_EQ(result.version, c.version);
            EXPECT_EQ(result.page, c.page);
        } else {
            // A failed feed has to say why; its version and page are not compared.
            EXPECT_FALSE(result.error.empty());
        }
    }
}

TEST(UpdateFeed, VersionsCompareByNumber)
{
    EXPECT_EQ(compare_versions("0.6.10", "0.6.9"), 1);
    EXPECT_EQ(compare_versions("0.6.5", "0.6.5.0"), 0);
    EXPECT_EQ(compare_versions("1.0-beta", "1.0"), 0);
    EXPECT_EQ(compare_versions("0.9", "1.0"), -1);
}

// The message shows the feed's words bounded: an overlong version is cut before a whole
// character, and a page address longer than any browser opens is left out.
TEST(UpdateFeed, TheMessageShowsTheFeedsWordsBounded)
{
    const std::string longest_page = "https://example.invalid/" + std::string(longest_shown_page - 24, 'p');
    const std::string million = "https://example.invalid/" + std::string(1000000, 'p');
    // The leading "1." and the zeros fill one byte less than the limit, so the two-byte character
    // straddles it. Cutting at the limit would leave half a character; the expected text therefore
    // keeps one byte less and adds an ellipsis. The last "0" is a separate literal because a hex
    // escape would swallow it as another digit.
    const std::string wide_version = "1." + std::string(longest_shown_version - 3, '0') + "\xC3\xA9" + "0";
    const struct
    {
        const char* name;
        std::string version, page, shown;
    } cases[] = {
        {"a page", "0.7", "https://example.invalid/0.7",
         "Tavrolinde 0.7 is available (you have 0.6.5.0).\nRead more and get it at https://example.invalid/0.7"},
        {"no page", "0.7", "", "Tavrolinde 0.7 is available (you have 0.6.5.0)."},
        {"the longest page shown", "0.7", longest_page,
         "Tavrolinde 0.7 is available (you have 0.6.5.0).\nRead more and get it at " + longest_page},
        {"a page of a million", "0.7", million, "Tavrolinde 0.7 is available (you have 0.6.5.0)."},
        {"a version cut before a two-byte character", wide_version, "",
         "Tavrolinde " + wide_version.substr(0, longest_shown_version - 1) +
             "\xE2\x80\xA6 is available (you have 0.6.5.0)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        update_check_result result;
        result.status = update_check_result::newer;
        result.version = c.version;
        result.page = c.page;
        EXPECT_EQ(update_check_message(result), c.shown);
    }
}

// Names in the folder and the current children of this process, to see that a check left
// no file behind and started no program.
std::set<std::string> folder_names(const std::filesystem::path& folder)
{
    // Only names at the top level are collected, and the set sorts them, so two snapshots compare
    // equal whatever order the directory is read in.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string children_of_this_process()
{
    // Linux lists children per thread, under the thread that started them, so the lists of all
    // threads are joined. A list that cannot be opened adds nothing.
    std::string all;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// A stand-in serving https under a test authority that the HTTP client trusts while it lives.
struct trusted_https_service
{
    trusted_https_service()
        : authority(test_support::make_test_authority()),
          service(test_support::make_server_certificate("IP:127.0.0.1", &authority))
    {
        // The temporary stream is closed at the end of this statement, so the certificate is fully
        // written before the client is given its path.
        std::ofstream(folder.file("ca.pem")) << authority.certificate_pem;
        http_client::instance().set_ca_file(folder.file("ca.pem"));
    }
    // Runs before the members are destroyed, so the client drops the path while the folder still
    // exists.
    ~trusted_https_service() { http_client::instance().set_ca_file(""); }

    // The order of the members matters: the service's certificate is signed by the authority,
    // which must therefore be built first.
    tavrolinde_test::temp_dir folder;
    test_support::test_authority authority;
    test_support::service_stand_in service;
};

// The feed is read over verified https. Its newer version is reported; the update it points
// to is neither fetched nor run. A feed at a plain http address is refused unread.
TEST(UpdateCheck, ReadsOnlyAVerifiedHttpsFeedAndNeverFetchesOrRunsTheUpdate)
{
    test_app();
    tavrolinde_test::temp_dir folder;
    trusted_https_service https;
    test_support::service_stand_in& service = https.service;
    test_support::service_stand_in plain;
    // The script served as the update would create this file, so its existence would show that the
    // update was run.
    const std::string marker = folder.file("installer-ran");
    service.serve_file("/setup.sh", "#!/bin/sh\ntouch " + marker + "\n", "application/x-sh");
    const std::string newer_feed =
        feed("<item><title>Version 0.8.0</title><link>https://example.invalid/0.8</link><enclosure url=\"" +
             service.url("/setup.sh") + "\" sparkle:version=\"0.8.0\" length=\"30\" type=\"application/x-sh\"/></item>");
    // Both servers offer the same feed, so the plain address fails for its scheme and not for its
    // content.
    service.serve_file("/_win/appcast.xml", newer_feed, "application/rss+xml");
    plain.serve_file("/_win/appcast.xml", newer_feed, "application/rss+xml");
    const auto files_before = folder_names(folder.path());
    const auto here_before = folder_names(std::filesystem::current_path());

    std::optional<update_check_result> told;
    set_update_notifier([&](const update_check_result& result) { told = result; });
    // The error text is matched as a substring. The empty string of the successful case matches
    // anything.
    const struct
    {
        std::string url;
        update_check_result::status_t status;
        const char* error;
    } cases[] = {
        {service.url("/_win/appcast.xml"), update_check_result::newer, ""},
        {service.url("/missing.xml"), update_check_result::failed, "404"},
        {service.status_url(500), update_check_result::failed, "500"},
        {plain.url("/_win/appcast.xml"), update_check_result::failed, "https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        setenv("TAVROLINDE_UPDATE_URL", c.url.c_str(), 1);
        init_update_checker();
        // Without this the previous case's result would end the wait below at once and be checked
        // again.
        told.reset();
        check_for_updates();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!told && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ(told->status, c.status);
        EXPECT_NE(told->error.find(c.error), std::string::npos) << told->error;
        if (c.status == update_check_result::newer) {
            EXPECT_EQ(told->version, "0.8.0");
            EXPECT_EQ(told->page, "https://example.invalid/0.8");
        }
        cleanup_update_checker();
    }
    // The result left here is that of the last case, the refused plain address.
    EXPECT_NE(update_check_message(*told).find("failed"), std::string::npos);

    // Only the feeds were fetched, and only over https: the update was never downloaded.
    ASSERT_EQ(service.requests().size(), 3u);
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path.find("setup"), std::string::npos);
    }
    EXPECT_TRUE(plain.requests().empty());
    // Nothing was written and nothing started.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(folder_names(folder.path()), files_before);
    EXPECT_EQ(folder_names(std::filesystem::current_path()), here_before);
    // The lists hold process ids separated by spaces, so finding nothing but blanks means no child
    // is running.
    EXPECT_EQ(children_of_this_process().find_first_not_of(" \n"), std::string::npos);
    // The notifier writes to a local variable of this test, so it must be removed before the test
    // returns.
    set_update_notifier(nullptr);
    unsetenv("TAVROLINDE_UPDATE_URL");
}

// Without a notifier the result goes to a message box, as plain text: a version that holds
// markup shows the markup's characters and makes no link.
TEST(UpdateCheck, TheFeedsWordsAreShownAsPlainText)
{
    test_app();
    trusted_https_service https;
    test_support::service_stand_in& service = https.service;
    // The entities keep the XML well formed, attribute included; once parsed, the version holds a
    // real anchor tag. Its leading 9.0 makes it newer, so there is something to announce.
    service.serve_file("/feed.xml", feed(item("9.0&lt;a href=&quot;https://example.invalid/x&quot;&gt;here&lt;/a&gt;")),
                       "application/rss+xml");
    set_update_notifier(nullptr);
    setenv("TAVROLINDE_UPDATE_URL", service.url("/feed.xml").c_str(), 1);
    init_update_checker();
    std::optional<Qt::TextFormat> format;
    QString shown;
    QTimer poll;
    // A timer also fires inside a modal box's own event loop, so the box can be read and closed
    // even if showing it blocks the caller. The text is taken before the box is closed.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            format = box->textFormat();
            shown = box->text();
            box->done(0);
        }
    });
    poll.start(20);
    check_for_updates();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!format && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    poll.stop();
    cleanup_update_checker();
    unsetenv("TAVROLINDE_UPDATE_URL");
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(*format, Qt::PlainText);
    EXPECT_TRUE(shown.contains("<a href="));
}

// A page address too long to show is logged with its length; the result keeps it as it came.
TEST(UpdateCheck, APageTooLongToShowIsLogged)
{
    test_app();
    trusted_https_service https;
    const std::string page = "https://example.invalid/" + std::string(1000000, 'p');
    https.service.serve_file("/feed.xml", feed(item("0.9", "<link>" + page + "</link>")), "application/rss+xml");
    std::optional<update_check_result> told;
    set_update_notifier([&](const update_check_result& result) { told = result; });
    setenv("TAVROLINDE_UPDATE_URL", https.service.url("/feed.xml").c_str(), 1);
    init_update_checker();
    testing::internal::CaptureStdout();
    check_for_updates();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!told && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Cleaning up before the capture ends means the check can no longer print, so the log is
    // complete.
    cleanup_update_checker();
    const std::string log = testing::internal::GetCapturedStdout();
    set_update_notifier(nullptr);
    unsetenv("TAVROLINDE_UPDATE_URL");
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->page, page);
    // The length is the 24-byte prefix plus 1000000 characters.
    EXPECT_NE(log.find("update check: ERROR: the feed's page address is 1000024 bytes long; it is not shown"),
              std::string::npos)
        << log;
}

// A check still waiting for the server at clean-up is aborted and joined: nothing of it is
// left running, and it tells nobody, even once the server would have answered.
TEST(UpdateCheck, CleanUpAbortsACheckThatIsStillWaiting)
{
    test_app();
    trusted_https_service https;
    bool told = false;
    set_update_notifier([&](const update_check_result&) { told = true; });
    setenv("TAVROLINDE_UPDATE_URL", https.service.slow_url(1500ms).c_str(), 1);
    init_update_checker();
    check_for_updates();
    // Gives the check time to reach the server, so that clean-up meets a request in progress.
    std::this_thread::sleep_for(200ms);
    cleanup_update_checker();
    // Together with the 200 ms above this lasts 2700 ms, well past the 1500 ms delay, and events
    // are pumped so that a late notice would be delivered and seen.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(told);
    set_update_notifier(nullptr);
    unsetenv("TAVROLINDE_UPDATE_URL");
}

} // namespace
