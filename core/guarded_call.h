#pragma once
// Work that runs on a thread of its own (a queue's worker, an importer, the cleaner, the peer
// engine's callbacks) is run through these: what it throws is logged and answered for where it
// happens, and never ends the thread or the program.

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace core2 {

// The class name of a type as written in the code ("core2::finish_command"); the mangled name
// when it cannot be read back, "?" when not even that can be had.
inline std::string class_name_of(const std::type_info& type) noexcept
{
    try {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                        std::free);
        return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
    } catch (...) {
        return "?";
    }
}

// Runs `work` and returns what it returns. What it throws goes no further: `on_thrown` gets a
// text for it (a standard exception's what(), else "an exception of unknown type") and
// answers in the work's place.
template <class Work, class OnThrown> auto guarded(Work&& work, OnThrown&& on_thrown)
{
    try {
        return work();
    } catch (const std::exception& e) {
        return on_thrown(e.what());
    } catch (...) {
        return on_thrown("an exception of unknown type");
    }
}

// What an answer_failed does: unless the item has answered (`answered`), it answers now
// through `answer`, once; what that throws goes no further.
template <class Answer> void answer_once(bool& answered, Answer&& answer) noexcept
{
    if (answered)
        return;
    answered = true;
    try {
        answer();
    } catch (...) {
    }
}

// Runs an item of a queue (a library command, a service request). One that throws is logged
// with its class name ("ERROR: <queue>: the <kind> <class> failed: <text>; ...") and answers
// its callers as failed through its answer_failed(); the queue goes on.
template <class Item> void execute_guarded(Item& item, const char* queue, const char* kind)
{
    guarded([&] { (void)item.execute(); },
            [&](const char* error) {
                std::printf("ERROR: %s: the %s %s failed: %s; it is answered as failed\n", queue, kind,
                            class_name_of(typeid(item)).c_str(), error);
                std::fflush(stdout);
                item.answer_failed();
            });
}

} // namespace core2
