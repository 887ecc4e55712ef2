// Writes a crash dump when the program dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT.
//
// The handlers run on an alternate stack and write "<uuid>.dmp" into the crash folder with
// async-signal-safe calls only: first what cannot fault (the signal, the faulting address,
// the memory map from /proc/self/maps), the backtrace last. The file is written as
// "<uuid>.part" and takes its final name only once every byte of it was written; a dump
// that could not be written whole (a full disk) is removed. Then the signal is raised again
// with its default action, so the process dies as it would have.
//
// One crash leaves one dump, whatever happens meanwhile:
// - another thread that crashes while the dump is written waits in the handler (30 s at
//   most) and the process dies of the first crash once the dump has its name;
// - a fault while the backtrace is taken (a smashed stack) enters the handler again on the
//   same thread: the dump is finished there with the frames found so far and a line saying
//   that the backtrace was cut short.
//
// The writer holds a lock on its ".part" file while it lives; a sender holds one on the
// ".dmp" it posts. The locks go with the process that held them.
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

// Removes the ".part" files a run left that crashed while writing its dump (nobody holds
// their lock any more; a dump being written by a running process stays). Returns how many
// it removed; each one is named on standard output.
int remove_unfinished_crash_dumps(const std::string& folder);

// Takes the dump `name` of the folder for this sender alone: opens it and locks it, so that
// a second sender (another start) skips it meanwhile. Returns the open file, which the
// caller closes when done (the dump removed once the service took it, or left for a later
// start), or -1 when another sender holds it, it is gone or it is not a regular file. A
// sender that dies lets go of its dump with its process: the next start sends it.
int claim_crash_dump(const std::string& folder, const std::string& name);

// For tests: a function the handler calls midway through writing a dump (after the memory
// map, before the backtrace), in the signal handler; and the number of threads that crashed
// meanwhile and wait in the handler for that dump.
void set_crash_dump_pause_for_tests(void (*pause)());
int crash_dump_waiting_threads();

// Crashes the process for real: SIGSEGV by a write to a page that allows nothing, or
// SIGABRT by abort(); for tests of what a crash leaves behind.
[[noreturn]] void provoke_crash(int signal_number);
