// The request queue: one thread that performs every exchange with the service, one at a
// time, highest priority first and, among equal priorities, in the order of their push.
#pragma once

#include "core/net/comm_request.h"

#include <memory>
#include <thread>

namespace core2 {

class communication_manager
{
public:
    // Starts the thread. The program uses instance(); tests may run managers of their own.
    communication_manager();
    // Stops the manager unless stop() already ran.
    ~communication_manager();

    communication_manager(const communication_manager&) = delete;
    communication_manager& operator=(const communication_manager&) = delete;

    // The process-wide queue, built on first use.
    static communication_manager& instance();

    // Takes ownership of the request and queues it; callable from any thread. After
    // stop() the request is deleted at once without being executed.
    void push(comm_request* request);

    // Aborts the transfer in flight, lets the running request finish its handlers, and
    // ends the thread, waiting a bounded time for it; then deletes the queued requests
    // without executing them. A second call does nothing.
    void stop();

    bool is_stopped() const;
    // True when stop() gave up waiting for a running request: its thread may still be in a
    // handler, so what the handlers use must not be destroyed.
    bool left_running() const;

private:
    struct state;
    static void run(std::shared_ptr<state> s);

    // Shared with the thread, so that a thread left running after a timed-out stop never
    // touches freed memory.
    std::shared_ptr<state> state_;
    std::thread thread_;
};

} // namespace core2
