// Writes a crash dump when the program dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT.
//
// The handlers run on an alternate stack and write "<uuid>.dmp" into the crash folder with
// async-signal-safe calls only: the signal, the faulting address, the backtrace and the
// memory map (/proc/self/maps). The file appears under its final name only when complete.
// Then the signal is raised again with its default action, so the process dies as it would
// have.
#pragma once

#include <string>
#include <vector>

// The per-user private crash folder, $XDG_CACHE_HOME/Tavrolinde/crash. With `make`, made
// (mode 0700) when missing, and empty, with an "ERROR: " line, when it is refused (a
// symbolic link, not the user's own) or cannot be made. Without it, only the path, with
// nothing made or checked; empty without a home folder.
std::string crash_dump_folder(bool make = true);

// Installs the handlers for the given folder; one at a time in a process. The destructor
// restores the handlers that were there before.
class crash_handler
{
public:
    explicit crash_handler(const std::string& folder);
    ~crash_handler();

    crash_handler(const crash_handler&) = delete;
    crash_handler& operator=(const crash_handler&) = delete;

    bool installed() const { return installed_; }

private:
    bool installed_ = false;
};

// Gives the calling thread an alternate signal stack of its own when it has none, so that a
// stack overflow on it still leaves a dump (each thread has its own; a new thread starts
// without one). Released when the thread ends. Threads call it as they start.
void prepare_thread_for_crash_dumps();

// The names of the dumps waiting in the folder: regular files named "*.dmp", never a
// symbolic link (each one met is named on standard output).
std::vector<std::string> crash_dumps_in(const std::string& folder);

// Crashes the process for real: SIGSEGV by a write to a page that allows nothing, or
// SIGABRT by abort(); for tests of what a crash leaves behind.
[[noreturn]] void provoke_crash(int signal_number);
