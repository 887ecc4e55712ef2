// A stand-in for the fingerprinter's identify call: it records each call and keeps its
// callback, and answers only when the test says so, from a thread of its own as the real
// fingerprinter does. It can also refuse, as the real one does while an identification is
// pending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class fake_fingerprinter
{
public:
    using callback = std::function<void(int, std::int64_t, int)>;
    using identify_function =
        std::function<bool(const std::string&, int, int, bool, callback, int, int)>;

    struct call
    {
        std::string path;
        int sample_rate = 0;
        int channels = 0;
        bool swap_bytes = false;
        int caller_tag = 0;
        int tag = 0;
    };

    // Whether the next calls are refused (false returned, callback dropped).
    void refuse(bool value)
    {
        std::lock_guard lock(state_->mutex);
        state_->refusing = value;
    }

    // The function to hand in place of fingerprinter::identify; it may outlive this object.
    identify_function identify() const
    {
        return [state = state_](const std::string& path, int rate, int channels, bool swap, callback done,
                                int caller_tag, int tag) {
            std::lock_guard lock(state->mutex);
            state->calls.push_back({path, rate, channels, swap, caller_tag, tag});
            if (state->refusing)
                return false;
            state->pending = std::move(done);
            return true;
        };
    }

    std::vector<call> calls() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->calls;
    }

    // Calls the last accepted callback with (status, id, tag) from another thread and waits for
    // it; false when none waits.
    bool answer(int status, std::int64_t id, int tag)
    {
        callback done;
        {
            std::lock_guard lock(state_->mutex);
            done = std::move(state_->pending);
            state_->pending = nullptr;
        }
        if (!done)
            return false;
        std::thread([&] { done(status, id, tag); }).join();
        return true;
    }

private:
    struct state
    {
        mutable std::mutex mutex;
        bool refusing = false;
        std::vector<call> calls;
        callback pending;
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();
};

} // namespace test_support
