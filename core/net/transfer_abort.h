// Lets the request queue abort the transfer that its thread is running when it stops, so
// that shut-down never waits for a slow network exchange.
#pragma once

#include <atomic>

namespace core2 {

// The stop flag of the queue whose thread runs on this thread, or null on other threads.
// Transfers check it while they wait for the network and give up once it is set.
const std::atomic<bool>* transfer_abort_flag();

// Installs `flag` as this thread's abort flag for the lifetime of the scope.
class transfer_abort_scope
{
public:
    explicit transfer_abort_scope(const std::atomic<bool>* flag);
    ~transfer_abort_scope();

    transfer_abort_scope(const transfer_abort_scope&) = delete;
    transfer_abort_scope& operator=(const transfer_abort_scope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

} // namespace core2
