/*
 * Fetches a version feed on a worker thread, picks the highest version in it and tells the user
 * how it compares with the running one. A check passes from check_for_updates through run_check
 * and report to post_result, which hands the outcome to the application's thread for show_result.
 * One mutex guards the shared state, and a single worker exists at a time. The address must be set
 * by init_update_checker first; cleanup_update_checker aborts a running transfer and waits for the
 * worker.
 */
#include "desktop/update_checker.h"

#include "core/net/http_client.h"
#include "core/net/service_settings.h"
#include "core/net/transfer_abort.h"
#include "platform/crash_handler.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QXmlStreamReader>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Guards feed_url, checking, worker and notifier. It is not recursive, so nothing that locks it
// may be called while it is held.
std::mutex checker_mutex;
std::string feed_url;
bool checking = false;
// Stays joinable after its check has ended, until the next check or the clean-up joins it.
std::thread worker;
// Set at clean-up: the running transfer gives up and its result is dropped.
std::atomic<bool> stopping{false};
update_notifier notifier;

void show_result(const update_check_result& result)
{
    update_notifier chosen;
    {
        std::lock_guard<std::mutex> lock(checker_mutex);
        // Copied so that the call below runs without the lock; a notifier may then call
        // check_for_updates or set_update_notifier without deadlocking.
        chosen = notifier;
    }
    if (chosen) {
        chosen(result);
        return;
    }
    // The feed's words are shown as plain text: markup in them is never a link.
    const QString text = QString::fromStdString(update_check_message(result));
    QMessageBox box(result.status == update_check_result::failed ? QMessageBox::Warning : QMessageBox::Information,
                    QObject::tr("Check for updates"), text, QMessageBox::Ok, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::vector<long> version_parts(const std::string& version)
{
    std::vector<long> parts;
    long value = 0;
    bool digits = false;
    for (char c : version) {
        if (c >= '0' && c <= '9') {
            // Further digits are dropped once the value has nine, so it stays at most 999999999
            // and fits a 32-bit long.
            if (value < 100000000)
                value = value * 10 + (c - '0');
            digits = true;
        } else if (c == '.') {
            parts.push_back(value);
            value = 0;
            digits = false;
        } else {
            break; // "-beta" and the like end the numbers
        }
    }
    // Adds the last number, which no dot follows. After a trailing dot it is 0, so "1." gives 1,
    // 0.
    if (digits || !parts.empty())
        parts.push_back(value);
    return parts;
}

// Tells the user on the interface thread; without an application nobody listens.
void post_result(const update_check_result& result)
{
    // Queued because check_for_updates calls this with checker_mutex held and show_result locks it
    // again. The lambda keeps its own copy of the result, as it runs after the caller has
    // returned.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [result] { show_result(result); }, Qt::QueuedConnection);
}

// Logs the outcome of the feed's transfer and tells the user.
void report(int code, const std::vector<unsigned char>& bytes)
{
    update_check_result result;
    if (code != 0) {
        result.error = code > 0 ? "the server answered " + std::to_string(code) : "no answer from the server";
    } else {
        result = evaluate_update_feed(std::string(bytes.begin(), bytes.end()), running_version());
    }
    if (result.status == update_check_result::failed)
        std::printf("update check: ERROR: %s\n", result.error.c_str());
    else if (result.page.size() > longest_shown_page)
        std::printf("update check: ERROR: the feed's page address is %zu bytes long; it is not shown\n",
                    result.page.size());
    std::fflush(stdout);
    post_result(result);
}

void run_check(std::string url)
{
    std::vector<unsigned char> bytes;
    int code;
    {
        // The scope covers the transfer alone and ends before the outcome is reported.
        core2::transfer_abort_scope abortable(&stopping);
        code = http_client::instance().get(url, bytes);
    }
    // A check aborted at clean-up tells nobody.
    if (!stopping)
        report(code, bytes);
    // Cleared last: whoever then sees checking as false under the lock knows the worker needs the
    // mutex no more and can join it while holding it.
    std::lock_guard<std::mutex> lock(checker_mutex);
    checking = false;
}

} // namespace

int compare_versions(const std::string& a, const std::string& b)
{
    std::vector<long> x = version_parts(a), y = version_parts(b);
    const std::size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// Looks at every item, since the feed need not be sorted, and keeps the highest version; of equal
// ones the first stays.
update_check_result evaluate_update_feed(const std::string& feed, const std::string& running)
{
    update_check_result best;
    best.error = "the feed names no version";
    QXmlStreamReader xml(QByteArray::fromStdString(feed));
    bool in_item = false;
    std::string version, page, link;
    bool found = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const QString name = xml.qualifiedName().toString();
            if (name == "item") {
                in_item = true;
                // Reset for each item, so that one without a version or page does not inherit
                // those of the item before.
                version.clear();
                page.clear();
                link.clear();
            } else if (in_item && name == "enclosure") {
                const auto attributes = xml.attributes();
                // The order sets the preference: the short version string counts only when
                // sparkle:version is absent or blank.
                for (const char* key : {"sparkle:version", "sparkle:shortVersionString"})
                    if (version.empty() && attributes.hasAttribute(key))
                        version = attributes.value(key).toString().trimmed().toStdString();
            } else if (in_item && name == "sparkle:version" && version.empty()) {
                // readElementText moves past the closing tag, so the loop goes on after it. A
                // child element inside is a parse error, which fails the whole feed below.
                version = xml.readElementText().trimmed().toStdString();
            } else if (in_item && name == "sparkle:releaseNotesLink") {
                page = xml.readElementText().trimmed().toStdString();
            } else if (in_item && name == "link") {
                link = xml.readElementText().trimmed().toStdString();
            }
        } else if (xml.isEndElement() && xml.qualifiedName() == QLatin1String("item")) {
            in_item = false;
            if (version_parts(version).empty())
                continue;
            if (!found || compare_versions(version, best.version) > 0) {
                best.version = version;
                best.page = page.empty() ? link : page;
                found = true;
            }
        }
    }
    // Tested before the result is used, so a feed that breaks off after a good item is refused as
    // a whole.
    if (xml.hasError()) {
        update_check_result failed;
        failed.error = "the feed cannot be read: " + xml.errorString().toStdString();
        return failed;
    }
    if (!found)
        return best;
    best.error.clear();
    best.status = compare_versions(best.version, running) > 0 ? update_check_result::newer
                                                              : update_check_result::current;
    return best;
}

namespace {

// At most `limit` bytes of the UTF-8 text, cut before a whole character, and an ellipsis.
std::string shown_start(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit;
    // text[cut] is the first byte left out; while it is a UTF-8 continuation byte, the cut moves
    // back to the start of that character. With limit 4, "abc€" is cut at 3 and gives "abc…". The
    // ellipsis adds three bytes beyond the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "\xE2\x80\xA6";
}

} // namespace

std::string update_check_message(const update_check_result& result)
{
    switch (result.status) {
    case update_check_result::newer: {
        // A page address over the limit is left out whole, because a shortened one would lead
        // nowhere.
        const bool page_shown = !result.page.empty() && result.page.size() <= longest_shown_page;
        return "Tavrolinde " + shown_start(result.version, longest_shown_version) + " is available (you have " +
               running_version() + ")." + (page_shown ? "\nRead more and get it at " + result.page : std::string());
    }
    case update_check_result::current:
        return std::string("You have the latest version of Tavrolinde (") + running_version() + ").";
    case update_check_result::failed:
        break;
    }
    return "The check for updates failed: " + result.error + ".";
}

const char* running_version()
{
    return "0.6.5.0";
}

void init_update_checker()
{
    std::lock_guard<std::mutex> lock(checker_mutex);
    feed_url = core2::update_feed_url();
}

void check_for_updates()
{
    std::lock_guard<std::mutex> lock(checker_mutex);
    if (checking)
        return;
    // Empty before init_update_checker and again after clean-up.
    if (feed_url.empty()) {
        std::printf("update check: the update checker is not set up\n");
        return;
    }
    // Only a verified https feed is read: over plain http anyone on the way could answer.
    if (feed_url.compare(0, 8, "https://") != 0) {
        update_check_result refused;
        refused.error = "the update feed is not an https address";
        std::printf("update check: ERROR: %s: %s\n", refused.error.c_str(), feed_url.c_str());
        std::fflush(stdout);
        post_result(refused);
        return;
    }
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (worker.joinable())
        worker.join(); // the previous check has ended
    checking = true;
    // The thread gets its own copy of the address, since clean-up clears feed_url while a check
    // may be running.
    worker = std::thread([url = feed_url] {
        prepare_thread_for_crash_dumps();
        run_check(url);
    });
}

void cleanup_update_checker()
{
    // The transfer sees the flag within moments, so the exit is not held up by the server.
    stopping = true;
    std::thread running;
    {
        std::lock_guard<std::mutex> lock(checker_mutex);
        // Taken out under the lock but joined after it is released: run_check locks the mutex at
        // its end, and joining with it held would never return.
        running = std::move(worker);
        feed_url.clear();
    }
    if (running.joinable())
        running.join();
    // Lowered only after the join, so the old worker cannot miss it, and a check after a new
    // init_update_checker can report again.
    stopping = false;
}

void set_update_notifier(update_notifier chosen)
{
    std::lock_guard<std::mutex> lock(checker_mutex);
    notifier = std::move(chosen);
}
