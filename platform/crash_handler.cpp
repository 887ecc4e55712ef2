#include "platform/crash_handler.h"

#include "platform/private_folder.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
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
std::atomic<bool> dump_started{false};

// ---- async-signal-safe writing -------------------------------------------------------------

void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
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
    if (source < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(source, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        write_all(fd, buffer, static_cast<std::size_t>(n));
    }
    close(source);
}

void write_dump(int signal_number, const siginfo_t* info)
{
    char uuid[37];
    make_uuid(uuid);
    char partial[48];
    char final_name[48];
    std::memcpy(partial, uuid, 36);
    std::memcpy(partial + 36, ".part", 6);
    std::memcpy(final_name, uuid, 36);
    std::memcpy(final_name + 36, ".dmp", 5);

    const int fd = openat(folder_fd, partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    write_text(fd, "Tavrolinde crash dump\nsignal: ");
    write_decimal(fd, signal_number);
    write_text(fd, "\ncode: ");
    write_decimal(fd, info ? info->si_code : 0);
    write_text(fd, "\naddress: ");
    write_hex(fd, info ? reinterpret_cast<unsigned long>(info->si_addr) : 0ul);
    write_text(fd, "\nprocess: ");
    write_decimal(fd, getpid());
    write_text(fd, "\n\nbacktrace:\n");
    void* frames[128];
    const int depth = backtrace(frames, 128);
    backtrace_symbols_fd(frames, depth, fd);
    write_text(fd, "\nmemory map:\n");
    copy_file_into(fd, "/proc/self/maps");
    fsync(fd);
    close(fd);
    renameat(folder_fd, partial, folder_fd, final_name);
}

void on_crash(int signal_number, siginfo_t* info, void*)
{
    const int saved_errno = errno;
    // One dump per process: a second thread that crashes meanwhile only dies.
    if (!dump_started.exchange(true) && folder_fd >= 0)
        write_dump(signal_number, info);
    // The action is the default one again (SA_RESETHAND); the signal is blocked while this
    // runs and is delivered on return. A fault happens again on return anyway.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    errno = saved_errno;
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

    // The first backtrace loads what it needs; in the handler it must not allocate.
    void* frame[1];
    backtrace(frame, 1);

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
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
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

void provoke_crash(int signal_number)
{
    if (signal_number == SIGSEGV) {
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
    std::abort();
}
