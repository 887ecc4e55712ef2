/*
 * Checks the order in which the request queue works, when it deletes requests and how it stops.
 * The requests used here write their id into a shared journal when they run and when they are
 * destroyed, and the tests wait on that journal instead of guessing at times. A gate keeps the
 * queue's thread inside a first request, so that a test can fill the queue before the next request
 * is chosen. The later tests cover a stop during a transfer and a request that throws.
 */
#include "core/net/communication_manager.h"
#include "core/net/http_client.h"
#include "core/service/json_rpc.h"
#include "support/service_stand_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the requests of one test did, shared with the requests.
struct journal
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> executed;
    std::vector<int> deleted;

    // The list must be one of this journal's own, because the lock taken here is the journal's
    // mutex. The lock is given up before notify_all() so that a woken waiter does not run straight
    // into it.
    void note(std::vector<int>& list, int id)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(id);
        }
        changed.notify_all();
    }
    // Returns false after 60 seconds, so a queue that never gets there fails the test instead of
    // hanging it. The predicate is checked before the first wait, so a count already reached
    // returns at once.
    bool wait_executed(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return executed.size() >= count; });
    }
    bool wait_deleted(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return deleted.size() >= count; });
    }
};

class test_request : public core2::comm_request
{
public:
    // Tests hand these to push() as bare pointers and never delete them; the manager does that.
    // Sharing the journal keeps it alive for a destructor that runs on the queue's thread.
    test_request(std::shared_ptr<journal> j, int id, int priority, bool result = true,
                 std::function<void()> work = {})
        : core2::comm_request(priority), journal_(std::move(j)), id_(id), result_(result),
          work_(std::move(work))
    {
    }
    ~test_request() override { journal_->note(journal_->deleted, id_); }
    // The id is noted after the work, so a request held by a gate is missing from executed until
    // it has been released.
    bool execute() override
    {
        if (work_)
            work_();
        journal_->note(journal_->executed, id_);
        return result_;
    }

private:
    std::shared_ptr<journal> journal_;
    int id_;
    bool result_;
    std::function<void()> work_;
};

// Holds the queue's thread inside a request until released.
struct gate
{
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    // The returned function keeps a pointer to this gate, so the gate must outlive the request.
    // The tests declare it before the manager, which makes it the later one to be destroyed.
    std::function<void()> hold()
    {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            // One condition variable serves both directions, the test waiting for entered and the
            // request waiting for open, so each side waits with its own predicate.
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        };
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(communication_manager, serves_higher_priority_first_and_equal_ones_in_push_order)
{
    auto j = std::make_shared<journal>();
    gate g;
    core2::communication_manager manager;
    manager.push(new test_request(j, 99, 0, true, g.hold()));
    // Without this wait the thread might not have taken request 99 yet, and the ones with a higher
    // priority would overtake it.
    g.wait_entered();

    struct
    {
        int id;
        int priority;
    } pushes[] = {{1, 0}, {2, 110}, {3, 50}, {4, 0}, {5, 50}, {6, 110}, {7, 0}, {8, 1000}, {9, 50}, {10, 0}};
    for (const auto& p : pushes)
        manager.push(new test_request(j, p.id, p.priority));
    g.release();
    ASSERT_TRUE(j->wait_executed(11));
    // After 99 comes priority 1000 (8), then 110 (2, 6), then 50 (3, 5, 9), then 0 (1, 4, 7, 10),
    // with push order deciding inside a group. All 11 have run by now, so the list no longer
    // changes and can be read without the lock.
    EXPECT_EQ(j->executed, (std::vector<int>{99, 8, 2, 6, 3, 5, 9, 1, 4, 7, 10}));
}

TEST(communication_manager, releases_every_executed_request)
{
    auto j = std::make_shared<journal>();
    core2::communication_manager manager;
    manager.push(new test_request(j, 1, 0, true));
    manager.push(new test_request(j, 2, 0, false));
    // A request is deleted after it has run, so waiting for the deletions covers both steps. The
    // second request returns false and must be deleted just the same.
    ASSERT_TRUE(j->wait_deleted(2));
    EXPECT_EQ(j->executed, (std::vector<int>{1, 2}));
}

TEST(communication_manager, stop_deletes_queued_requests_unexecuted_and_later_pushes_at_once)
{
    auto j = std::make_shared<journal>();
    gate g;
    auto manager = std::make_unique<core2::communication_manager>();
    manager->push(new test_request(j, 1, 0, true, g.hold()));
    g.wait_entered();
    manager->push(new test_request(j, 2, 5));
    manager->push(new test_request(j, 3, 7));

    // stop() waits for the running request, and that request waits for the gate, so another thread
    // has to open it. The delay lets stop() begin while request 1 is still held.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        g.release();
    });
    manager->stop();
    releaser.join();
    // The running request finished; the queued ones went without running.
    EXPECT_EQ(j->executed, (std::vector<int>{1}));
    // The queued requests are deleted in queue order: 3 with priority 7 before 2 with priority 5.
    EXPECT_EQ(j->deleted, (std::vector<int>{1, 3, 2}));
    EXPECT_TRUE(manager->is_stopped());

    // After a stop, push() deletes the request before it returns, so the journal can be checked
    // without waiting.
    manager->push(new test_request(j, 4, 0));
    EXPECT_EQ(j->deleted.back(), 4);
    // A second stop and the destructor after it must find nothing left to do.
    manager->stop();
    manager.reset();
    EXPECT_EQ(j->executed, (std::vector<int>{1}));
}

TEST(communication_manager, stop_racing_an_idle_thread_never_hangs)
{
    auto j = std::make_shared<journal>();
    // Many short rounds make stop() meet the thread at different moments, such as just before it
    // starts to wait. Odd rounds push one request, which makes 500; whether it ran or not, it must
    // be deleted once.
    for (int i = 0; i < 1000; ++i) {
        core2::communication_manager manager;
        if (i % 2)
            manager.push(new test_request(j, i, 0));
        manager.stop();
    }
    EXPECT_EQ(j->deleted.size(), 500u);
}

TEST(communication_manager, stop_aborts_a_slow_transfer)
{
    test_support::service_stand_in service;
    auto j = std::make_shared<journal>();
    // Used for its entered flag alone; nothing waits for this gate to open.
    gate started;
    int status = 0;
    core2::communication_manager manager;
    manager.push(new test_request(j, 1, 0, true, [&] {
        {
            std::lock_guard<std::mutex> lock(started.mutex);
            started.entered = true;
        }
        started.cv.notify_all();
        std::string reply;
        status = http_client::instance().post(service.slow_url(30s), "application/json", "{}", reply);
    }));
    manager.push(new test_request(j, 2, 0));
    started.wait_entered();
    // Let the transfer reach the server.
    for (int i = 0; i < 6000 && service.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service.requests().size(), 1u);

    // The server answers after 30 s: a stop that waited for the transfer would get its status.
    manager.stop();
    EXPECT_EQ(status, -1);
    // The aborted post() returns -1 and request 1 still runs to its end, so it counts as executed.
    // Request 2 is deleted without running.
    EXPECT_EQ(j->executed, (std::vector<int>{1}));
    EXPECT_EQ(j->deleted, (std::vector<int>{1, 2}));
}

} // namespace

namespace {

// A request whose parameters cannot be written: its exchange throws before anything is sent.
class unwritable_request : public core2::json_request
{
public:
    using core2::json_request::json_request;
    void write_params(json_object&) override { throw std::runtime_error("no parameters"); }
};

} // namespace

TEST(communication_manager, a_request_that_throws_is_logged_and_answered_as_failed_and_the_queue_goes_on)
{
    auto j = std::make_shared<journal>();
    std::vector<std::pair<bool, bool>> answers; // (a response, an error), guarded by the journal
    core2::communication_manager manager;
    // Capturing starts before the push because the message is written while the queue is working.
    testing::internal::CaptureStdout();
    manager.push(new unwritable_request(
        [&](core2::json_response* response, core2::json_error* error, bool&) {
            std::lock_guard<std::mutex> lock(j->mutex);
            answers.emplace_back(response != nullptr, error != nullptr);
        },
        {}, 0));
    // Has the same priority and is pushed later, so once it has run the throwing request has been
    // dealt with. It also shows that the queue's thread survived the exception.
    manager.push(new test_request(j, 1, 0));
    ASSERT_TRUE(j->wait_executed(1));
    // Stopping first means the queue no longer writes when the captured output is collected.
    manager.stop();
    const std::string said = testing::internal::GetCapturedStdout();
    std::lock_guard<std::mutex> lock(j->mutex);
    // Exactly one answer, with neither a response nor an error object: that is how a caller learns
    // of a request that failed before any reply.
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_NE(said.find("the request (anonymous namespace)::unwritable_request failed: no parameters"),
              std::string::npos)
        << said;
}
