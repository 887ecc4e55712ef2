/*
 * Computes audio fingerprints in the background and sends them to the service. Library songs wait
 * in a priority queue served by one worker thread, started when the queue was idle and ended when
 * it runs empty; a clip to identify gets a separate thread, one at a time. A job runs compute()
 * and then send(), which pushes an upload whose answer comes back through the handlers. The shared
 * state is guarded by its own mutex; threads_mutex_ guards the thread objects and is taken first.
 * Nothing here clears the stop flag, so stop() is final.
 */
#include "core/service/fingerprinter.h"

#include "core/net/communication_manager.h"
#include "core/guarded_call.h"
#include "core/net/service_settings.h"
#include "core/service/fingerprint_uploads.h"
#include "core/service/pending_identifications.h"
#include "core/service/recognition.h"
#include "core/service/sink.h"
#include "database/library/tables.h"
#include "media/fingerprint/fingerprint_graph.h"
#include "media/fingerprint/fp_renderer_filter.h"
#include "platform/crash_handler.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace core2 {

namespace {

constexpr int fingerprint_priority = 0;
// Also serves as the mark of a recognition: recognizing() finds such jobs by this value, so no
// other kind of queued job may share it.
constexpr int recognize_priority = 100;
// Identifications bypass the queue, so this value matters for their upload, not for the order of
// jobs here.
constexpr int identify_priority = 1000;
// Applied to each of the two threads in turn, so stop() can spend about a second on these waits.
constexpr auto stop_wait = std::chrono::milliseconds(500);

} // namespace

// Shared with the threads, so that a thread left running after a timed-out stop never touches
// freed memory.
struct fingerprinter_state
{
    struct entry
    {
        int priority;
        std::uint64_t sequence;
        fp_request* job;
    };
    // Heap order: a runs after b when its priority is lower or, at equal priority, it came later.
    static bool runs_later(const entry& a, const entry& b)
    {
        // The heap keeps in front the entry that runs later than no other. Of priority 0 with
        // sequence 2 and priority 100 with sequence 5, the second runs first; of sequences 3 and 7
        // at equal priority, 3 does.
        return a.priority != b.priority ? a.priority < b.priority : a.sequence > b.sequence;
    }

    // Deletes the jobs that no worker took. A job that was taken has left the queue and belongs to
    // the worker.
    ~fingerprinter_state()
    {
        for (auto& e : queue)
            delete e.job;
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    // Atomic because a running computation reads it without the mutex. It is still set under the
    // mutex, so that a waiting thread cannot miss the change.
    std::atomic<bool> stop{false};
    // True when no worker will look at the queue again, so the next job has to start one. Changed
    // under the mutex together with worker_running.
    bool idle = true;
    std::vector<entry> queue;
    // The priority of the job the worker took, -1 between jobs.
    int running_priority = -1;
    // Grows with each queued job and keeps jobs of equal priority in the order they came.
    std::uint64_t next_sequence = 0;
    bool worker_running = false;
    bool identification_pending = false;
    bool identification_running = false;
    fingerprinter::upload_handlers handlers;
    boost::signals2::signal<void(bool)> busy_signal;

    // Returns a copy, so that the handler is called without the mutex and may itself use the
    // fingerprinter.
    fingerprinter::upload_handler handler(fingerprinter::upload_handler fingerprinter::upload_handlers::*which)
    {
        std::lock_guard guard(mutex);
        return handlers.*which;
    }
};

namespace {

// Builds a slot that forwards to the current handler; the request may outlive the fingerprinter.
// Jobs hold the state weakly: the state owns the queue that owns them.
http_request::upload_signal_t::slot_type forward(const std::weak_ptr<fingerprinter_state>& weak,
                                                 fingerprinter::upload_handler fingerprinter::upload_handlers::*which)
{
    std::shared_ptr<fingerprinter_state> state = weak.lock();
    return [state, which](int status, int tag, std::int64_t id) {
        if (!state)
            return;
        // The handler is looked up when the answer arrives, not when the upload is made, so one
        // set in between is used. An empty one is skipped.
        if (auto handler = state->handler(which))
            handler(status, tag, id);
    };
}

class fp_figerprint_request : public fp_request
{
public:
    fp_figerprint_request(const song_row& row, int tag_, std::shared_ptr<fingerprinter_state> state)
        : fp_request(fingerprint_priority, row.song_filename, row.song_id, tag_), server_id(row.song_server_id),
          upload_id(row.song_upload_id), state_(std::move(state))
    {
    }

    // Without a usable fingerprint nothing is sent, and the upload handler is not called for the
    // song.
    void send() override
    {
        if (fingerprint.empty())
            return;
        auto* upload = new fingerprint_request(forward(state_, &fingerprinter::upload_handlers::fingerprint_uploaded),
                                               priority);
        upload->user = service_setting("user_id");
        upload->song_id = song_id;
        upload->song = server_id;
        upload->upload_id = upload_id;
        upload->data = fingerprint;
        upload->tag = tag;
        // The upload is complete before the push and is not touched after it, as another thread
        // may be working on it by then.
        communication_manager::instance().push(upload);
    }

    std::string server_id;
    std::string upload_id;

private:
    std::weak_ptr<fingerprinter_state> state_;
};

class fp_recognize_request : public fp_request
{
public:
    fp_recognize_request(const song_row& row, int tag_, std::shared_ptr<fingerprinter_state> state)
        : fp_request(recognize_priority, row.song_filename, row.song_id, tag_), state_(std::move(state))
    {
    }

    void send() override
    {
        if (fingerprint.empty())
            return;
        auto* upload = new song_recognize_http_request(
            forward(state_, &fingerprinter::upload_handlers::recognize_uploaded), priority);
        upload->user = service_setting("user_id");
        upload->song_id = song_id;
        // The padded local id takes the place that the server id has in a fingerprint upload.
        upload->song = song_recognize_key(song_id);
        upload->data = fingerprint;
        upload->tag = tag;
        communication_manager::instance().push(upload);
    }

private:
    std::weak_ptr<fingerprinter_state> state_;
};

class fp_identify_request : public fp_request
{
public:
    fp_identify_request(const std::string& path_, int rate, int channels_, bool swap, fingerprinter::identify_callback cb,
                        int caller_tag_, int tag_, std::shared_ptr<fingerprinter_state> state)
        : fp_request(identify_priority, path_, -1, tag_), callback(std::move(cb)), caller_tag(caller_tag_),
          state_(std::move(state))
    {
        sample_rate = rate;
        channels = channels_;
        swap_bytes = swap;
    }

    void send() override
    {
        if (fingerprint.empty()) {
            // The caller waits for one answer, so a clip without a usable fingerprint is reported
            // at once, with -1 for both results. After a stop send() is not run, and no such
            // report is made.
            if (callback)
                callback(-1, -1, caller_tag);
            return;
        }
        std::string hash = boost::uuids::to_string(boost::uuids::random_generator()());
        // Taking out the four hyphens leaves 32 of the 36 characters, the same length that
        // song_recognize_key gives.
        hash.erase(std::remove(hash.begin(), hash.end(), '-'), hash.end());
        auto* upload = new song_recognize_http_request(
            forward(state_, &fingerprinter::upload_handlers::identify_uploaded), priority);
        upload->data = fingerprint;
        std::string extension = std::filesystem::path(path).extension().string();
        // Drops the leading dot, so ".wav" is stored as "wav"; a path without an extension leaves
        // the text empty.
        if (!extension.empty())
            extension.erase(0, 1);
        // Entered before the upload is pushed, so that the entry exists however soon the answer
        // comes. The key it returns travels as the upload's song_id.
        std::int64_t key =
            pending_identifications::instance().add(hash, path, extension, "", sample_rate, callback, caller_tag);
        upload->user = service_setting("user_id");
        upload->song_id = key;
        upload->song = hash;
        upload->tag = tag;
        communication_manager::instance().push(upload);
    }

    fingerprinter::identify_callback callback;
    int caller_tag;

protected:
    // Makes compute() build the graph for raw samples, using the rate, channels and byte order set
    // in the constructor.
    bool raw() const override { return true; }

private:
    std::weak_ptr<fingerprinter_state> state_;
};

// Waits for a thread that reports its end through `running`, at most `limit`; joins it when it
// ended and leaves it to finish on its own otherwise.
void end_thread(fingerprinter_state& s, std::thread& thread, bool fingerprinter_state::*running,
                std::unique_lock<std::mutex>& lock)
{
    if (!thread.joinable())
        return;
    bool ended = s.changed.wait_for(lock, stop_wait, [&] { return !(s.*running); });
    // Released before the join because the worker may still be running its busy_signal slots, and
    // a slot that asks for queued() or busy() needs the mutex. It is taken again below, since the
    // caller goes on with the shared state.
    lock.unlock();
    if (ended)
        thread.join();
    else
        thread.detach();
    lock.lock();
}

} // namespace

// An empty fingerprint is the one sign of failure: no graph, a stop or a result that is not
// acceptable all leave it empty, and send() goes by that.
void fp_request::compute(const std::atomic<bool>* stop)
{
    fingerprint.clear();
    std::unique_ptr<FPMediaGraph> graph = raw()
                                              ? createRawFingerprintGraph(path, sample_rate, channels, swap_bytes, nullptr)
                                              : createFileFingerprintGraph(path, nullptr);
    if (!graph)
        return;
    // The stop flag has to reach the renderer before play(), so that a long file can be broken
    // off. Without such a filter the cast gives null and the file is played without the flag.
    if (auto* renderer =
            dynamic_cast<FPRendererFilter*>(graph->findFilter(FPRendererFilter::FingerprintTypeId).first))
        renderer->setStopFlag(stop);
    graph->play();
    // A stop may have cut the playing short, so what was gathered by then is not used.
    if (stop != nullptr && stop->load())
        return;
    auto [data, bytes] = graphFingerprint(*graph);
    // Copies the bytes into the job, as the graph is gone when this method returns.
    if (fingerprintAcceptable(graphErrorRatio(*graph), bytes))
        fingerprint.assign(data, data + bytes);
}

namespace {

void log_job_failure(const char* step, const char* error)
{
    std::printf("ERROR: fingerprinter: %s failed: %s\n", step, error);
    std::fflush(stdout);
}

// Computes and sends the job. A computation that throws counts as one that gave nothing
// usable, and the job reports that as it would for any such file; what the sending throws is
// logged. Neither ends the thread.
void compute_and_send(fingerprinter_state& s, fp_request& job)
{
    guarded([&] { job.compute(&s.stop); },
            [&](const char* error) {
                log_job_failure("a fingerprint", error);
                // Drops whatever was there before the throw, so that send() takes its path for an
                // empty fingerprint.
                job.fingerprint.clear();
            });
    if (s.stop)
        return;
    guarded([&] { job.send(); }, [](const char* error) { log_job_failure("sending a fingerprint", error); });
}

void run(std::shared_ptr<fingerprinter_state> s)
{
    // Reported without the mutex held, so that a slot may call the fingerprinter's queries.
    s->busy_signal(true);
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (s->stop || s->queue.empty())
            break;
        // Moves the front entry to the back of the vector, where it can be read and removed; the
        // rest stays a heap.
        std::pop_heap(s->queue.begin(), s->queue.end(), fingerprinter_state::runs_later);
        // Owns the job from here on, so it is deleted on the way out by a stop as well.
        std::unique_ptr<fp_request> job(s->queue.back().job);
        s->queue.pop_back();
        s->running_priority = job->priority;
        // The pause before each job; a stop cuts it short.
        if (s->changed.wait_for(lock, fingerprinter::job_pause, [&] { return s->stop.load(); }))
            break;
        // Computing and sending run without the mutex, so that songs can be queued and a stop
        // requested meanwhile.
        lock.unlock();
        std::this_thread::yield();
        compute_and_send(*s, *job);
        job.reset();
        lock.lock();
        s->running_priority = -1;
        // The empty queue is seen and idle set under one hold of the mutex. A job queued before
        // that is found here, and one queued after it finds idle set and starts a new worker, so
        // none is left lying.
        if (s->queue.empty() && !s->stop) {
            s->idle = true;
            s->worker_running = false;
            s->changed.notify_all();
            lock.unlock();
            s->busy_signal(false);
            return;
        }
    }
    // Stopped: ends without reporting.
    s->running_priority = -1;
    s->idle = true;
    s->worker_running = false;
    s->changed.notify_all();
}

void run_identification(std::shared_ptr<fingerprinter_state> s, std::unique_ptr<fp_request> job)
{
    std::this_thread::yield();
    compute_and_send(*s, *job);
    // The job is deleted before the flags are cleared, so nothing of it is left when stop() or the
    // next identify() goes on.
    job.reset();
    std::lock_guard guard(s->mutex);
    s->identification_pending = false;
    s->identification_running = false;
    s->changed.notify_all();
}

} // namespace

fingerprinter& fingerprinter::instance()
{
    static fingerprinter the_fingerprinter;
    return the_fingerprinter;
}

// busy_signal is bound to the signal inside the shared state, which a thread left running can
// still use after this object is gone.
fingerprinter::fingerprinter() : state_(std::make_shared<fingerprinter_state>()), busy_signal(state_->busy_signal)
{
    state_->handlers.fingerprint_uploaded = [](int status, int tag, std::int64_t song_id) {
        core::sink::instance().on_fingerprint_uploaded(status, tag, song_id);
    };
    state_->handlers.recognize_uploaded = &core::sink::on_recognize_uploaded;
    state_->handlers.identify_uploaded = &core::sink::on_identify_uploaded;
}

fingerprinter::~fingerprinter()
{
    stop();
}

// Takes effect for uploads already on their way too, since their slots look the handler up when
// the answer comes.
void fingerprinter::set_upload_handlers(upload_handlers handlers)
{
    std::lock_guard guard(state_->mutex);
    state_->handlers = std::move(handlers);
}

std::size_t fingerprinter::queued() const
{
    std::lock_guard guard(state_->mutex);
    return state_->queue.size();
}

bool fingerprinter::busy() const
{
    std::lock_guard guard(state_->mutex);
    return state_->worker_running;
}

bool fingerprinter::recognizing() const
{
    std::lock_guard guard(state_->mutex);
    // The job being worked on has left the queue, so both places are looked at; running_priority
    // covers its pause as well.
    return state_->running_priority == recognize_priority ||
           std::any_of(state_->queue.begin(), state_->queue.end(),
                       [](const fingerprinter_state::entry& e) { return e.priority == recognize_priority; });
}

// Takes over the job: the queue owns it until the worker takes it or stop() deletes it.
void fingerprinter::queue_job(fp_request* job)
{
    std::lock_guard threads(threads_mutex_);
    {
        std::lock_guard guard(state_->mutex);
        state_->queue.push_back({job->priority, state_->next_sequence++, job});
        std::push_heap(state_->queue.begin(), state_->queue.end(), fingerprinter_state::runs_later);
        // A worker is active and will find the new entry before it ends, so no thread is started.
        if (!state_->idle)
            return;
        state_->idle = false;
        state_->worker_running = true;
    }
    // The previous worker has set the idle flag and is at most reporting its end.
    if (worker_.joinable())
        worker_.join();
    // Captures the shared state and not this object, so a detached worker does not depend on the
    // fingerprinter still being there.
    worker_ = std::thread([s = state_] {
        prepare_thread_for_crash_dumps();
        run(s);
    });
}

void fingerprinter::fingerprint_song(const song_row& row, int tag)
{
    queue_job(new fp_figerprint_request(row, tag, state_));
}

void fingerprinter::recognize_song(const song_row& row, int tag)
{
    queue_job(new fp_recognize_request(row, tag, state_));
}

// Returns false, without calling the callback, while an earlier identification is still being
// computed or sent. It does not wait for the service's answer, so the next clip can start once the
// upload is pushed.
bool fingerprinter::identify(const std::string& path, int sample_rate, int channels, bool swap_bytes,
                             identify_callback callback, int caller_tag, int tag)
{
    std::lock_guard threads(threads_mutex_);
    {
        std::lock_guard guard(state_->mutex);
        if (state_->identification_pending)
            return false;
        state_->identification_pending = true;
        state_->identification_running = true;
    }
    // The earlier thread has cleared its flags and is about to return, so this wait is short. It
    // is needed because assigning to a joinable std::thread ends the program.
    if (identification_.joinable())
        identification_.join();
    auto job = std::make_unique<fp_identify_request>(path, sample_rate, channels, swap_bytes, std::move(callback),
                                                     caller_tag, tag, state_);
    identification_ = std::thread([s = state_, job = std::move(job)]() mutable {
        prepare_thread_for_crash_dumps();
        run_identification(s, std::move(job));
    });
    return true;
}

// May be called again, as the destructor does after an earlier stop: the threads are then no
// longer joinable and the queue is already empty.
void fingerprinter::stop()
{
    std::lock_guard threads(threads_mutex_);
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
    end_thread(*state_, worker_, &fingerprinter_state::worker_running, lock);
    // A worker that outlasted the wait still counts as active, so queue_job() starts no second one
    // beside it.
    state_->idle = !state_->worker_running;
    for (auto& e : state_->queue)
        delete e.job;
    state_->queue.clear();
    end_thread(*state_, identification_, &fingerprinter_state::identification_running, lock);
    lock.unlock();
    // A worker left to finish on its own then reaches no listener with a late report.
    state_->busy_signal.disconnect_all_slots();
}

} // namespace core2
