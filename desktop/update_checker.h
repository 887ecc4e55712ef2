// The update check: reads the update feed over the verifying HTTP client, finds the newest
// version in it and tells the user what it found. It never downloads or runs anything.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct update_check_result
{
    enum status_t { newer, current, failed };
    status_t status = failed;
    std::string version; // the newest version of the feed
    std::string page;    // where to read about it and get it
    std::string error;   // why the check failed
};

// The feed's newest item against the running version. An item's version is its
// enclosure's "sparkle:version" (else its "sparkle:shortVersionString", else a
// <sparkle:version> element); its page the "sparkle:releaseNotesLink" or the <link>.
update_check_result evaluate_update_feed(const std::string& feed, const std::string& running_version);

// -1, 0 or 1 as a is older, equal or newer than b; dotted numbers, missing parts are 0.
int compare_versions(const std::string& a, const std::string& b);

// The text shown to the user for a result. The feed's words are shown bounded: a version
// longer than `longest_shown_version` bytes is cut with an ellipsis, and a page address longer
// than `longest_shown_page` bytes (no browser would open it) is left out.
std::string update_check_message(const update_check_result& result);
constexpr std::size_t longest_shown_version = 64;
constexpr std::size_t longest_shown_page = 2048;

// The version of this program as the feed names versions.
const char* running_version();

// Remembers the feed's address (the built-in one or TAVROLINDE_UPDATE_URL).
void init_update_checker();
// Fetches the feed on a worker thread and tells the user what it found (on the interface
// thread). A check asked for while one runs is dropped.
void check_for_updates();
// Aborts a running check, waits for its thread and forgets the feed.
void cleanup_update_checker();

// Where the result goes; by default a message box over the active window. Tests replace it.
using update_notifier = std::function<void(const update_check_result&)>;
void set_update_notifier(update_notifier notifier);
