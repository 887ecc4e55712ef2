#include "desktop/update_checker.h"
#include "support/service_stand_in.h"
#include "test_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::string feed(const std::string& items)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><title>Tavrolinde</title>" +
           items + "</channel></rss>";
}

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

TEST(UpdateCheck, TellsTheUserWhatTheFeedSaysOrThatTheCheckFailed)
{
    test_app();
    test_support::service_stand_in service;
    service.serve_file("/_win/appcast.xml", feed(item("0.8.0", "<link>https://example.invalid/0.8</link>")),
                       "application/rss+xml");
    std::optional<update_check_result> told;
    set_update_notifier([&](const update_check_result& result) { told = result; });
    const auto wait_for_word = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!told && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };

    const struct
    {
        std::string url;
        update_check_result::status_t status;
    } cases[] = {
        {service.url("/_win/appcast.xml"), update_check_result::newer},
        {service.url("/missing.xml"), update_check_result::failed},
        {service.status_url(500), update_check_result::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        setenv("TAVROLINDE_UPDATE_URL", c.url.c_str(), 1);
        init_update_checker();
        told.reset();
        check_for_updates();
        wait_for_word();
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ(told->status, c.status);
        cleanup_update_checker();
    }
    EXPECT_EQ(told->status, update_check_result::failed);
    EXPECT_NE(update_check_message(*told).find("failed"), std::string::npos);

    // Only the feed was fetched: nothing is downloaded from the enclosure.
    for (const auto& request : service.requests())
        EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(service.requests().size(), 3u);
    set_update_notifier(nullptr);
    unsetenv("TAVROLINDE_UPDATE_URL");
}

// Without a notifier the result goes to a message box, as plain text: a version that holds
// markup shows the markup's characters and makes no link.
TEST(UpdateCheck, TheFeedsWordsAreShownAsPlainText)
{
    test_app();
    test_support::service_stand_in service;
    service.serve_file("/feed.xml", feed(item("9.0&lt;a href=&quot;https://example.invalid/x&quot;&gt;here&lt;/a&gt;")),
                       "application/rss+xml");
    set_update_notifier(nullptr);
    setenv("TAVROLINDE_UPDATE_URL", service.url("/feed.xml").c_str(), 1);
    init_update_checker();
    std::optional<Qt::TextFormat> format;
    QString shown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            format = box->textFormat();
            shown = box->text();
            box->done(0);
        }
    });
    poll.start(20);
    check_for_updates();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!format && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    poll.stop();
    cleanup_update_checker();
    unsetenv("TAVROLINDE_UPDATE_URL");
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(*format, Qt::PlainText);
    EXPECT_TRUE(shown.contains("<a href="));
}

// A check still waiting for the server at clean-up is aborted and joined: nothing of it is
// left running, and it tells nobody, even once the server would have answered.
TEST(UpdateCheck, CleanUpAbortsACheckThatIsStillWaiting)
{
    test_app();
    test_support::service_stand_in service;
    bool told = false;
    set_update_notifier([&](const update_check_result&) { told = true; });
    setenv("TAVROLINDE_UPDATE_URL", service.slow_url(1500ms).c_str(), 1);
    init_update_checker();
    check_for_updates();
    std::this_thread::sleep_for(200ms);
    cleanup_update_checker();
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(told);
    set_update_notifier(nullptr);
    unsetenv("TAVROLINDE_UPDATE_URL");
}

} // namespace
