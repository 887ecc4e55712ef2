// Waits for a condition that nothing announces: polls it until it holds or a bound passes.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls the condition every `every` until it holds (true) or `bound` has passed (false).
template <class Condition>
bool poll_until(Condition&& condition, std::chrono::steady_clock::duration bound,
                std::chrono::steady_clock::duration every = std::chrono::milliseconds(5))
{
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

} // namespace test_support
