#include "core/import/import_manager.h"
#include "core/library/async_queue.h"

#include "core/db/settings_store.h"
#include "import_test_support.h"
#include "support/event_counter.h"
#include "support/service_doubles.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace core2;

namespace {

// An importer whose jobs wait until the test lets them end; records the batch size of each
// job it ran and ends each job with the finish command, as the real importers do.
constexpr int gated_id = 42;

struct gate
{
    std::mutex mutex;
    std::condition_variable cv;
    int open_jobs = 0;   // jobs allowed to end
    int running = 0;     // jobs that have begun
    std::vector<int> ran; // batch sizes, in order
};
gate& the_gate()
{
    static gate g;
    return g;
}

class gated_importer : public threaded_importer
{
public:
    gated_importer() : threaded_importer(gated_id) {}
    ~gated_importer() override { shut_down(std::chrono::seconds(10)); }

protected:
    void run() override
    {
        work_through_jobs([this](media_source& source) { gated_job(source); });
    }
    void gated_job(media_source& source)
    {
        gate& g = the_gate();
        std::unique_lock lock(g.mutex);
        ++g.running;
        g.cv.notify_all();
        // stop() wakes nobody: look at the flag now and then, as the real jobs do.
        while (!(g.open_jobs > 0 || cancel))
            g.cv.wait_for(lock, std::chrono::milliseconds(20));
        if (g.open_jobs > 0)
            --g.open_jobs;
        g.ran.push_back(source.batch_size);
        lock.unlock();
        async_queue::instance().push(new finish_command(finish_callback_copy(), 0, 0, 0));
    }
    void wake() override { the_gate().cv.notify_all(); }
};

const bool registered = importer_registry::instance().add(gated_id, [] { return std::make_unique<gated_importer>(); });

void let_one_job_end()
{
    gate& g = the_gate();
    std::lock_guard lock(g.mutex);
    ++g.open_jobs;
    g.cv.notify_all();
}

void wait_for_running(int n)
{
    gate& g = the_gate();
    std::unique_lock lock(g.mutex);
    ASSERT_TRUE(g.cv.wait_for(lock, std::chrono::seconds(60), [&] { return g.running >= n; }));
}

// Finish reports of one start.
using finishes = test_support::event_counter;

TEST(ImportManager, RegistryKeepsTheFirstFactory)
{
    EXPECT_TRUE(registered);
    EXPECT_FALSE(importer_registry::instance().add(folder_importer_id, [] { return std::unique_ptr<importer>(); }));
    EXPECT_NE(importer_registry::instance().create(folder_importer_id), nullptr);
    EXPECT_EQ(importer_registry::instance().create(3), nullptr);
}

TEST(ImportManager, SamePathText)
{
    struct
    {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {{"C:/Music/Rock", "C:\\Music\\Rock", true},
                 {"C:/Music/Rock", "C:\\music\\rock", false},
                 {"C:/Music/Rock", "C:\\Music\\Rock\\", false},
                 {"/home/u/Music", "/home/u/Music", true},
                 {"", "", true}};
    for (const auto& c : cases)
        EXPECT_EQ(same_path_text(c.a, c.b), c.same) << c.a << " | " << c.b;
    directories_tree_source source({}, 10, {"C:\\Music\\Rock"});
    EXPECT_TRUE(source.is_excluded("C:/Music/Rock"));
    EXPECT_FALSE(source.is_excluded("C:/Music/Rock/"));
}

// Start counts, the running loop taking later sources, stop keeping queued jobs for the
// next start, and removal of a running importer.
TEST(ImportManager, StartStopAndRemoval)
{
    importtest::library();
    tavrolinde_test::recording_services services;
    settings_store::instance().set("importers_count", "0");
    {
        std::lock_guard lock(the_gate().mutex);
        the_gate().open_jobs = the_gate().running = 0;
        the_gate().ran.clear();
    }
    import_manager& manager = import_manager::instance();
    EXPECT_FALSE(manager.is_importing());

    manager.add_importer(gated_id);
    manager.add_importer(gated_id);
    auto held = [&manager] {
        auto ids = manager.importer_ids();
        return std::count(ids.begin(), ids.end(), gated_id);
    };
    EXPECT_EQ(held(), 1);
    manager.add_source(gated_id, new media_source(1));
    finishes first, second;
    manager.start(gated_id, {}, [&first](int, int) { first.add(); });
    wait_for_running(1);
    EXPECT_TRUE(manager.is_busy(gated_id));
    EXPECT_TRUE(manager.is_importing());

    // A second start while running: the running loop takes the new job, the new callbacks
    // replace the old ones and the count goes up once more.
    manager.add_source(gated_id, new media_source(2));
    manager.start(gated_id, {}, [&second](int, int) { second.add(); });
    EXPECT_EQ(settings_store::instance().get_cached("importers_count"), "2");
    let_one_job_end();
    wait_for_running(2);
    let_one_job_end();
    ASSERT_TRUE(second.wait_for(2));
    EXPECT_EQ(first.count(), 0);
    for (int i = 0; i < 6000 && manager.is_importing(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(manager.is_importing());
    for (int i = 0; i < 6000 && manager.is_busy(gated_id); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(manager.is_busy(gated_id));
    // Each finished job pushed its empty request to the request queue before its end was
    // reported.
    EXPECT_EQ(services.pushed().size(), 2u);

    // Stop during a job: the job still ends, the job behind it stays for the next start.
    manager.add_source(gated_id, new media_source(3));
    manager.add_source(gated_id, new media_source(4));
    finishes third;
    manager.start(gated_id, {}, [&third](int, int) { third.add(); });
    wait_for_running(3);
    manager.stop(gated_id);
    ASSERT_TRUE(third.wait_for(1));
    manager.start(gated_id, {}, [&third](int, int) { third.add(); });
    wait_for_running(4);
    let_one_job_end();
    ASSERT_TRUE(third.wait_for(2));
    EXPECT_EQ(the_gate().ran, (std::vector<int>{1, 2, 3, 4}));

    // Removal while a job runs stops, wakes and joins it before deleting.
    manager.add_source(gated_id, new media_source(5));
    manager.add_source(gated_id, new media_source(6));
    manager.start(gated_id, {}, {});
    wait_for_running(5);
    manager.remove_importer(gated_id);
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(the_gate().ran.back(), 5);
    importtest::drain_queue();
}

// The end of the last import is reported with that import no longer counted, so that what
// listens for the end (the index rebuild, the cleaners) does not take it for still running,
// and with the import's closing request already handed on, so that a listener may tear down
// the request queue.
TEST(ImportManager, TheEndIsReportedWithTheImportNoLongerCounted)
{
    importtest::library();
    tavrolinde_test::recording_services services;
    settings_store::instance().set("importers_count", "1");
    bool importing_at_the_end = true;
    std::size_t pushed_at_the_end = 0;
    finish_command end(
        [&](int, int) {
            importing_at_the_end = import_manager::instance().is_importing();
            pushed_at_the_end = services.pushed().size();
        },
        0, 0, 0);
    end.execute();
    EXPECT_FALSE(importing_at_the_end);
    EXPECT_EQ(pushed_at_the_end, 1u);
    EXPECT_EQ(settings_store::instance().get_cached("importers_count"), "0");
}

// An import's end that throws on the library's worker is answered once and uncounted once,
// whether it threw before its answer (handing on its closing request) or at it (in the
// listener): counted twice, or answered twice, the import would read as running until a restart
// and the index would never be built again, nor the cleaner started.
TEST(ImportManager, AnEndThatThrowsIsAnsweredOnceAndUncountedOnce)
{
    importtest::library();
    for (const bool at_the_answer : {false, true}) {
        SCOPED_TRACE(at_the_answer ? "the listener throws" : "the closing request's hand-over throws");
        tavrolinde_test::recording_services services;
        if (!at_the_answer)
            import_upload_targets::replace({{},
                                            [](comm_request* request) {
                                                delete request;
                                                throw std::runtime_error("the request queue is gone");
                                            },
                                            {}});
        settings_store::instance().set("importers_count", "1");
        finishes ended;
        async_queue::instance().push(new finish_command(
            [&ended, at_the_answer](int, int) {
                ended.add();
                if (at_the_answer)
                    throw std::runtime_error("the listener failed");
            },
            0, 0, 0));
        importtest::drain_queue();
        EXPECT_EQ(ended.count(), 1);
        EXPECT_EQ(settings_store::instance().get_cached("importers_count"), "0");
        EXPECT_FALSE(import_manager::instance().is_importing());
    }
}

// An importer whose job of batch size 1 throws; the others are recorded and end as usual.
constexpr int failing_id = 43;
std::mutex failing_mutex;
std::vector<int> failing_ran;

class failing_importer : public threaded_importer
{
public:
    failing_importer() : threaded_importer(failing_id) {}
    ~failing_importer() override { shut_down(std::chrono::seconds(10)); }

protected:
    void run() override
    {
        work_through_jobs([this](media_source& source) {
            if (source.batch_size == 1)
                throw std::runtime_error("unreadable folder");
            {
                std::lock_guard lock(failing_mutex);
                failing_ran.push_back(source.batch_size);
            }
            async_queue::instance().push(new finish_command(finish_callback_copy(), 0, 0, 0));
        });
    }
};

const bool failing_registered =
    importer_registry::instance().add(failing_id, [] { return std::make_unique<failing_importer>(); });

// A job that throws ends the program no more than its own import: it is logged, its end is
// reported, and the run goes on with the next job.
TEST(ImportManager, AJobThatThrowsIsLoggedAndEndedAndTheNextJobRuns)
{
    ASSERT_TRUE(failing_registered);
    importtest::library();
    tavrolinde_test::recording_services services;
    import_manager& manager = import_manager::instance();
    manager.add_importer(failing_id);
    manager.add_source(failing_id, new media_source(1));
    manager.add_source(failing_id, new media_source(2));
    finishes ended;
    testing::internal::CaptureStdout();
    manager.start(failing_id, {}, [&ended](int, int) { ended.add(); });
    ASSERT_TRUE(ended.wait_for(2));
    for (int i = 0; i < 6000 && manager.is_busy(failing_id); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("importer 43: the job failed: unreadable folder"), std::string::npos) << said;
    {
        std::lock_guard lock(failing_mutex);
        EXPECT_EQ(failing_ran, std::vector<int>{2});
    }
    manager.remove_importer(failing_id);
    importtest::drain_queue();
}

} // namespace
