// The unit of the request queue: one exchange with the service, run on the queue's thread.
#pragma once

namespace core2 {

class comm_request
{
public:
    comm_request() = default;
    explicit comm_request(int priority_) : priority(priority_) {}
    virtual ~comm_request() = default;

    comm_request(const comm_request&) = delete;
    comm_request& operator=(const comm_request&) = delete;

    // Performs the request on the queue's thread, its handlers included. True when it did
    // its work; the queue releases the request afterwards either way.
    virtual bool execute() = 0;

    // Called by the queue when execute threw: a request with handlers answers them as failed
    // unless it has answered already. Must not throw.
    virtual void answer_failed() noexcept {}

    // Chosen by the sender to recognise the answer; for library requests the index of the
    // library database concerned (0, the main library).
    int tag = 0;
    // A higher value is served first; equal values in the order of their push.
    int priority = 0;
};

} // namespace core2
