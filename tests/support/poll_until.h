// Waits for a condition that nothing announces: polls it until it holds or a bound passes.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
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

// Whether the thread `tid` of this process sleeps on a futex (a lock or a condition it waits
// for), as the kernel tells it.
inline bool waits_on_futex(pid_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.rfind(')'); // the name may hold spaces and parentheses
    if (state == std::string::npos || state + 2 >= line.size() || line[state + 2] != 'S')
        return false;
    std::ifstream wchan(task + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.rfind("futex", 0) == 0;
}

// Whether the thread `tid` of this process sleeps on a futex with a time bound, as the kernel
// tells the system call it is in: a caller waiting a bounded time for another thread's answer
// does; one that waits for a lock does not.
inline bool waits_on_futex_with_bound(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string line;
    std::getline(file, line);
    // The call's number, then its arguments: the futex, the operation, the value, the bound.
    std::istringstream fields(line);
    long number = -1;
    unsigned long futex = 0, operation = 0, value = 0, bound = 0;
    if (!(fields >> number >> std::hex >> futex >> operation >> value >> bound) || number != SYS_futex)
        return false;
    const unsigned long command = operation & 0x7f; // without the private and clock flags
    constexpr unsigned long wait = 0, wait_bitset = 9;
    return (command == wait || command == wait_bitset) && bound != 0;
}

// Whether the thread `tid` of this process sleeps for a time (nanosleep, clock_nanosleep), as
// the kernel tells the system call it is in.
inline bool sleeps_for_a_time(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

} // namespace test_support
