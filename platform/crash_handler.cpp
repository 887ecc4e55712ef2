#include "platform/crash_handler.h"

#include "platform/private_folder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int handled_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int signal_count = sizeof handled_signals / sizeof handled_signals[0];
constexpr std::size_t alternate_stack_size = 256 * 1024;

int folder_fd = -1;
struct sigaction previous_actions[signal_count];
stack_t previous_stack{};
void* alternate_stack = nullptr;
std::atomic<bool> handler_in_place{false};

// A thread that crashes while another one writes the dump waits this long for the process to
// end of the first crash; a writer that hangs so long ends it this way.
constexpr long other_thread_wait_ms = 30000;
constexpr int max_frames = 128;

// The one dump of the process. The writer is the first thread that crashed; the rest is
// touched by that thread alone (and by its own entries into the handler when it faults
// again while writing).
std::atomic<long> writer_thread{0};
std::atomic<int> waiting_threads{0};
void (*pause_for_tests)() = nullptr;

enum dump_step : int { step_header, step_memory_map, step_walking, step_printing, step_finishing };

volatile sig_atomic_t first_signal = 0;
volatile sig_atomic_t current_step = step_header;
volatile sig_atomic_t entries_of_writer = 0;
int dump_fd = -1;
bool write_failed = false;
char partial_name[48];
char final_name[48];
void* frames[max_frames];

long this_thread_id()
{
    return syscall(SYS_gettid);
}

// An exclusive lock on the whole file (open for writing), held by this open file rather than
// by the process, so that two opens in one process exclude each other as two processes do;
// it goes when the last descriptor of it closes or the process ends. False only when
// somebody else holds it: a file system without such locks lets everybody go on.
bool lock_whole_file(int fd)
{
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 || (errno != EAGAIN && errno != EACCES);
}

// ---- async-signal-safe writing -------------------------------------------------------------

// Writes everything or notes that the dump is not whole; once a write failed (a full disk),
// nothing more is written.
void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0 && !write_failed) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            write_failed = true;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_text(int fd, const char* text)
{
    write_all(fd, text, std::strlen(text));
}

void write_hex(int fd, unsigned long value)
{
    char text[2 + 2 * sizeof value + 1];
    char* p = text + sizeof text - 1;
    *p = '\0';
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    write_text(fd, p);
}

void write_decimal(int fd, long value)
{
    char text[24];
    char* p = text + sizeof text - 1;
    *p = '\0';
    const bool negative = value < 0;
    unsigned long magnitude = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        *--p = '-';
    write_text(fd, p);
}

// A version-4 UUID text: 36 characters and a terminating zero.
void make_uuid(char (&text)[37])
{
    unsigned char bytes[16] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy this early: the process id and the time still make the name unique.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const unsigned long mix[2] = {static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(now.tv_sec),
                                      static_cast<unsigned long>(now.tv_nsec)};
        std::memcpy(bytes, mix, sizeof bytes);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[at++] = '-';
        text[at++] = "0123456789abcdef"[bytes[i] >> 4];
        text[at++] = "0123456789abcdef"[bytes[i] & 0xf];
    }
    text[at] = '\0';
}

void copy_file_into(int fd, const char* path)
{
    const int source = open(path, O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        write_text(fd, "(unreadable)\n");
        return;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(source, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            write_text(fd, "(cut short: the rest could not be read)\n");
        if (n <= 0)
            break;
        write_all(fd, buffer, static_cast<std::size_t>(n));
    }
    close(source);
}

// One line per frame, as backtrace_symbols_fd writes them ("object(symbol+0x1f)[0x7f...]"),
// but with every write checked.
void write_frames(int fd, void* const* list, int count)
{
    for (int i = 0; i < count && !write_failed; ++i) {
        const auto at = reinterpret_cast<unsigned long>(list[i]);
        Dl_info info{};
        link_map* object = nullptr;
        if (dladdr1(list[i], &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) != 0 && info.dli_fname &&
            info.dli_fname[0] != '\0') {
            write_text(fd, info.dli_fname);
            write_text(fd, "(");
            unsigned long base = object ? object->l_addr : 0;
            if (info.dli_sname) {
                write_text(fd, info.dli_sname);
                base = reinterpret_cast<unsigned long>(info.dli_saddr);
            }
            write_text(fd, at >= base ? "+" : "-");
            write_hex(fd, at >= base ? at - base : base - at);
            write_text(fd, ")");
        }
        write_text(fd, "[");
        write_hex(fd, at);
        write_text(fd, "]\n");
    }
}

// Gives the dump its final name when it was written whole; otherwise it goes.
void finish_dump()
{
    current_step = step_finishing;
    if (fsync(dump_fd) != 0 && errno != EINVAL)
        write_failed = true;
    // The lock goes with the descriptor; the name is settled before anybody may look.
    if (write_failed)
        unlinkat(folder_fd, partial_name, 0);
    else if (renameat(folder_fd, partial_name, folder_fd, final_name) != 0)
        unlinkat(folder_fd, partial_name, 0);
    close(dump_fd);
    dump_fd = -1;
}

void write_dump(int signal_number, const siginfo_t* info)
{
    char uuid[37];
    make_uuid(uuid);
    std::memcpy(partial_name, uuid, 36);
    std::memcpy(partial_name + 36, ".part", 6);
    std::memcpy(final_name, uuid, 36);
    std::memcpy(final_name + 36, ".dmp", 5);

    // Locked while this process lives, so that a start meanwhile leaves the file alone. A
    // start removes only a file it holds the lock of: one that took the new file between its
    // making and the lock has removed it, and the dump gets another name.
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        if (attempt > 0) {
            make_uuid(uuid);
            std::memcpy(partial_name, uuid, 36);
            std::memcpy(final_name, uuid, 36);
        }
        fd = openat(folder_fd, partial_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        struct stat st{};
        if (!lock_whole_file(fd) || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
        return;
    dump_fd = fd;

    // What cannot fault first.
    current_step = step_header;
    write_text(fd, "Tavrolinde crash dump\nsignal: ");
    write_decimal(fd, signal_number);
    write_text(fd, "\ncode: ");
    write_decimal(fd, info ? info->si_code : 0);
    write_text(fd, "\naddress: ");
    write_hex(fd, info ? reinterpret_cast<unsigned long>(info->si_addr) : 0ul);
    write_text(fd, "\nprocess: ");
    write_decimal(fd, getpid());
    write_text(fd, "\nthread: ");
    write_decimal(fd, this_thread_id());
    current_step = step_memory_map;
    write_text(fd, "\n\nmemory map:\n");
    copy_file_into(fd, "/proc/self/maps");
    if (pause_for_tests)
        pause_for_tests();

    // The backtrace walks a stack that may be broken: a fault in it comes back to the
    // handler on this thread, which finishes the dump with the frames found so far.
    write_text(fd, "\nbacktrace:\n");
    for (void*& frame : frames)
        frame = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    current_step = step_walking;
    const int depth = backtrace(frames, max_frames);
    current_step = step_printing;
    write_frames(fd, frames, depth);
    finish_dump();
}

// The thread that writes the dump faulted again inside the handler.
void finish_after_a_fault_in_the_handler()
{
    const int entry = entries_of_writer + 1;
    entries_of_writer = entry;
    if (dump_fd < 0)
        return;
    if (entry <= 2 && (current_step == step_walking || current_step == step_printing)) {
        if (current_step == step_walking) {
            // The frames the walk stored before it faulted.
            int found = 0;
            while (found < max_frames && frames[found] != nullptr)
                ++found;
            current_step = step_printing;
            write_frames(dump_fd, frames, found);
        }
        write_text(dump_fd, "(backtrace cut short: a fault while the stack was walked)\n");
        finish_dump();
        return;
    }
    // A fault anywhere else means the dump cannot be trusted to be whole.
    unlinkat(folder_fd, partial_name, 0);
    close(dump_fd);
    dump_fd = -1;
}

// Ends the process with the signal's default action, as the crash would have.
[[noreturn]] void die_of(int signal_number)
{
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

long milliseconds_since(const timespec& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

void on_crash(int signal_number, siginfo_t* info, void*)
{
    const long self = this_thread_id();
    long writer = 0;
    if (writer_thread.compare_exchange_strong(writer, self)) {
        first_signal = signal_number;
        if (folder_fd >= 0)
            write_dump(signal_number, info);
        die_of(signal_number);
    }
    if (writer == self) {
        // The handler is entered again on the writer's thread (SA_NODEFER): a fault while
        // the dump was written, most likely in the walk of a broken stack.
        finish_after_a_fault_in_the_handler();
        die_of(first_signal);
    }
    // Another thread writes the dump: the process ends of its crash once the dump has its
    // name. Should it hang, this one ends the process after a while.
    ++waiting_threads;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (milliseconds_since(start) < other_thread_wait_ms) {
        timespec step{0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    die_of(signal_number);
}

} // namespace

std::string crash_dump_folder(bool make)
{
    return make ? private_cache_folder("crash") : private_cache_path("crash");
}

namespace {

// A thread's own alternate signal stack, released as the thread ends.
struct thread_signal_stack
{
    void* memory = nullptr;
    ~thread_signal_stack()
    {
        if (!memory)
            return;
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        sigaltstack(&none, nullptr);
        munmap(memory, alternate_stack_size);
    }
};

thread_local thread_signal_stack this_thread_signal_stack;

} // namespace

void prepare_thread_for_crash_dumps()
{
    stack_t current{};
    if (this_thread_signal_stack.memory != nullptr ||
        (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)))
        return;
    void* memory = mmap(nullptr, alternate_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = alternate_stack_size;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, alternate_stack_size);
        return;
    }
    this_thread_signal_stack.memory = memory;
}

crash_handler::crash_handler(const std::string& folder)
{
    if (folder.empty() || handler_in_place.exchange(true))
        return;
    folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (folder_fd < 0 || fstat(folder_fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        std::printf("ERROR: crash dumps are not written: %s is not a private folder of this user\n",
                    folder.c_str());
        std::fflush(stdout);
        if (folder_fd >= 0)
            close(folder_fd);
        folder_fd = -1;
        handler_in_place = false;
        return;
    }

    // The first backtrace loads what it needs; in the handler it must not allocate. The
    // look-up of a frame's object is bound before it is needed too.
    void* frame[1];
    backtrace(frame, 1);
    Dl_info info{};
    link_map* object = nullptr;
    dladdr1(reinterpret_cast<void*>(&on_crash), &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP);

    alternate_stack = mmap(nullptr, alternate_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (alternate_stack != MAP_FAILED) {
        stack_t stack{};
        stack.ss_sp = alternate_stack;
        stack.ss_size = alternate_stack_size;
        sigaltstack(&stack, &previous_stack);
    } else {
        alternate_stack = nullptr;
    }

    struct sigaction action{};
    action.sa_sigaction = on_crash;
    sigemptyset(&action.sa_mask);
    // The handler stays in place and its signal unblocked while it runs: another thread's
    // crash and a fault inside the handler both come back to it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int i = 0; i < signal_count; ++i)
        sigaction(handled_signals[i], &action, &previous_actions[i]);
    installed_ = true;
}

crash_handler::~crash_handler()
{
    if (!installed_)
        return;
    for (int i = 0; i < signal_count; ++i)
        sigaction(handled_signals[i], &previous_actions[i], nullptr);
    if (alternate_stack) {
        // Keep the thread's earlier stack, or none.
        if (previous_stack.ss_sp != nullptr && !(previous_stack.ss_flags & SS_DISABLE)) {
            sigaltstack(&previous_stack, nullptr);
        } else {
            stack_t none{};
            none.ss_flags = SS_DISABLE;
            sigaltstack(&none, nullptr);
        }
        munmap(alternate_stack, alternate_stack_size);
        alternate_stack = nullptr;
    }
    close(folder_fd);
    folder_fd = -1;
    handler_in_place = false;
}

std::vector<std::string> crash_dumps_in(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dmp") != 0)
            continue;
        struct stat st{};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
        else
            std::printf("crash reporter: %s is not a regular file; it is not sent\n", name.c_str());
    }
    closedir(dir);
    return names;
}

int remove_unfinished_crash_dumps(const std::string& folder)
{
    int removed = 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0)
            continue;
        const int fd = openat(dirfd(dir), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st{};
        // Nobody holds its lock: its writer died with its process. The name is removed while
        // the lock is held, which a writer that has just made the file finds out.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_whole_file(fd) &&
            unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
            std::printf("crash reporter: removed %s, a dump a crashed run could not finish\n", name.c_str());
            ++removed;
        }
        close(fd);
    }
    closedir(dir);
    std::fflush(stdout);
    return removed;
}

int claim_crash_dump(const std::string& folder, const std::string& name)
{
    const std::string path = folder + "/" + name;
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat held{};
    struct stat named{};
    // Locked, and still the file of that name: a sender that finished between our look at
    // the folder and the lock has removed it, and what we hold is no longer the dump.
    if (!lock_whole_file(fd) || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink == 0 ||
        lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

void set_crash_dump_pause_for_tests(void (*pause)())
{
    pause_for_tests = pause;
}

int crash_dump_waiting_threads()
{
    return waiting_threads.load();
}

void provoke_crash(int signal_number)
{
    if (signal_number == SIGSEGV) {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
    std::abort();
}
