/*
 * The constructor points the process's service links at lambdas that write each noted call's name,
 * and for some calls its arguments, into lists under one mutex; the accessors hand out copies. The
 * lambdas hold a plain `this`, so the destructor first drains the library and request queues with
 * probe entries and only then resets the links.
 */
#include "support/service_links_recorder.h"

#include "core/library/async_queue.h"
#include "core/library/command.h"
#include "core/net/communication_manager.h"

#include <chrono>
#include <climits>
#include <future>
#include <memory>

namespace test_support {

namespace {

// Probes that are done once their queue let go of them: run after everything queued before
// them, or dropped unrun by a queue that has stopped.
struct library_probe : core2::sequential_command
{
    // The lowest possible priority puts the probe behind the other waiting commands, where
    // queue_gate uses 1000 to go first.
    explicit library_probe(std::shared_ptr<std::promise<void>> done) : sequential_command(0, INT_MIN), done(done) {}
    // Signalled here and not in execute(), because a dropped probe is destroyed without being run.
    // A promise can be set only once, so each probe needs its own.
    ~library_probe() override { done->set_value(); }
    void execute() override {}
    std::shared_ptr<std::promise<void>> done;
};

struct request_probe : core2::comm_request
{
    explicit request_probe(std::shared_ptr<std::promise<void>> done) : comm_request(INT_MIN), done(done) {}
    ~request_probe() override { done->set_value(); }
    bool execute() override { return true; }
    std::shared_ptr<std::promise<void>> done;
};

template <class Probe, class Queue>
void wait_for_queue(Queue& queue)
{
    // Shared with the probe, so the promise outlives this function if the wait below gives up
    // first.
    auto done = std::make_shared<std::promise<void>>();
    auto gone = done->get_future();
    queue.push(new Probe(done));
    // The result is ignored: after 60 seconds a stuck queue no longer holds up the test's end.
    gone.wait_for(std::chrono::seconds(60));
}

} // namespace

service_links_recorder::service_links_recorder()
{
    core2::service_links& links = core2::service_links::instance();
    links.download_artwork = [this](const std::vector<std::string>& ids,
                                     const std::vector<core2::artwork_url_json_t>& urls,
                                     core2::artwork_download_callback callback, int priority, int database) {
        // note() locks mutex_ itself, so it must come before the lock below; the mutex is not
        // recursive and the thread would block on itself. Since these are two separate locks,
        // another thread may see the name in calls() shortly before the download appears in
        // downloads().
        note("download_artwork");
        std::lock_guard<std::mutex> lock(mutex_);
        // The callback is only stored; the test runs it from its copy of the download when it
        // wants an answer.
        downloads_.push_back(download{ids, urls, priority, database, std::move(callback)});
    };
    links.queue_song_artwork = [this](const core2::song_row& song) {
        note("queue_song_artwork");
        std::lock_guard<std::mutex> lock(mutex_);
        artwork_songs_.push_back(song.song_id);
    };
    links.request_artworks = [this](int) { note("request_artworks"); };
    links.request_artwork_high_priority = [this](const core2::song_row&, int) {
        note("request_artwork_high_priority");
    };
    links.refresh_mood_map = [this](const std::vector<std::string>& ids) {
        note("refresh_mood_map");
        std::lock_guard<std::mutex> lock(mutex_);
        moods_.push_back(ids);
    };
    // This query leaves no entry in calls(), unlike the other links set here.
    links.is_importing = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return importing_;
    };
    links.start_p2p = [this] { note("start_p2p"); };
    links.shutdown_p2p = [this] { note("shutdown_p2p"); };
    links.shutdown_player = [this] { note("shutdown_player"); };
    links.stop_library = [this] { note("stop_library"); };
    links.start_cleaner = [this](core2::has_to_be_cleaned&) { note("start_cleaner"); };
    links.stop_cleaner = [this] { note("stop_cleaner"); };
}

service_links_recorder::~service_links_recorder()
{
    // Commands and requests a test left queued may still call the links: they run first.
    // A library command may queue a request and its answer another library command.
    wait_for_queue<library_probe>(core2::async_queue::instance());
    wait_for_queue<request_probe>(core2::communication_manager::instance());
    wait_for_queue<library_probe>(core2::async_queue::instance());
    // Must follow the waits, since a command still running could otherwise call a link that has
    // just become empty.
    core2::service_links::instance() = core2::service_links{};
}

void service_links_recorder::note(const std::string& call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> service_links_recorder::calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::vector<std::string>> service_links_recorder::mood_refreshes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return moods_;
}

std::vector<service_links_recorder::download> service_links_recorder::downloads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return downloads_;
}

std::vector<std::int64_t> service_links_recorder::queued_artwork_songs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return artwork_songs_;
}

void service_links_recorder::set_importing(bool importing)
{
    std::lock_guard<std::mutex> lock(mutex_);
    importing_ = importing;
}

} // namespace test_support
