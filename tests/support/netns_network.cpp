/*
 * Each network operation is one run of the shell script, whose success and log are the only
 * answers read back. A netns_network brings the network up and takes it down under a tag made from
 * the process id. A netns_thread moves one thread into a namespace and then feeds it functions
 * from a locked queue, one at a time.
 */
#include "support/netns_network.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include "platform/udp_socket.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

const char* const tag_prefix = "tvn";

std::string script()
{
    return std::string(TAVROLINDE_SOURCE_DIR) + "/tests/support/netns_nat.sh";
}

// The output is filled in on failure too, without its trailing newlines; unavailable_reason()
// takes its explanation from there.
bool run_script(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    tavrolinde_test::temp_dir dir;
    const std::string log = dir.file("netns.log");
    const bool done = tavrolinde_test::run_child_process(script(), arguments, log);
    if (output) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        *output = text.str();
        while (!output->empty() && output->back() == '\n')
            output->pop_back();
    }
    return done;
}

// A process that dies of a signal (an abort from a sanitizer, a kill by the test runner)
// still removes its network: the handler runs the script's "down" and dies of the signal.
// Only one network lives at a time; what a SIGKILL leaves, the next run's clean-stale takes.
char down_script[512];
char down_tag[32];

void remove_on_signal(int signal)
{
    // Only calls allowed in a signal handler are used from here on: fork, execv, _exit, waitpid,
    // signal and raise.
    const pid_t child = ::fork();
    if (child == 0) {
        char command[] = "down";
        char* argv[] = {down_script, command, down_tag, nullptr};
        ::execv(down_script, argv);
        ::_exit(127);
    }
    // Waiting lets the removal end before this process dies. The default action is then restored,
    // so that the raised signal kills the process and its parent sees the true cause.
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void remove_on_signals(const std::string& tag)
{
    // Both buffers are filled before the handlers are installed, as a handler must not allocate or
    // build strings.
    std::snprintf(down_script, sizeof(down_script), "%s", script().c_str());
    std::snprintf(down_tag, sizeof(down_tag), "%s", tag.c_str());
    for (int signal : {SIGABRT, SIGTERM, SIGINT, SIGHUP})
        ::signal(signal, remove_on_signal);
}

} // namespace

std::uint32_t netns_wan_address()
{
    return core2::ipv4_address(172, 31, 0, 1);
}

std::uint32_t netns_router_address(char router)
{
    return core2::ipv4_address(172, 31, 0, router == 'a' ? 2 : 3);
}

// Home 'c' shares the 10.1.0 subnet with 'a' and differs in the last number only; a letter other
// than 'b' or 'c' gives the address of 'a'.
std::uint32_t netns_home_address(char home)
{
    return core2::ipv4_address(10, home == 'b' ? 2 : 1, 0, home == 'c' ? 3 : 2);
}

std::string netns_network::unavailable_reason()
{
    if (::geteuid() != 0)
        return "not root";
    std::string output;
    if (run_script({"check"}, &output))
        return {};
    return output.empty() ? "the network script failed" : output;
}

// Process 1234 gets the tag "tvn1234", and its host "ha" the namespace "tvn1234-ha".
netns_network::netns_network() : tag_(tag_prefix + std::to_string(::getpid()))
{
    run_script({"clean-stale", tag_prefix});
    run_script({"down", tag_}); // what a crashed earlier test of this process left
    // Installed before "up", so that a signal in the middle of building also removes what is
    // there.
    remove_on_signals(tag_);
    ok_ = run_script({"up", tag_});
}

// Runs even when "up" failed, to remove a network built only in part.
netns_network::~netns_network()
{
    run_script({"down", tag_});
}

bool netns_network::guard(char router, const std::string& mode) const
{
    return run_script({"guard", tag_, std::string(1, router), mode});
}

bool netns_network::set_idle_timeout(char router, int seconds) const
{
    return run_script({"idle", tag_, std::string(1, router), std::to_string(seconds)});
}

// Gives -1 when the script fails, which tells a failure from a count of 0.
long netns_network::dropped(char router) const
{
    std::string output;
    if (!run_script({"dropped", tag_, std::string(1, router)}, &output))
        return -1;
    return std::atol(output.c_str());
}

std::string netns_network::flows(char router) const
{
    std::string output;
    run_script({"flows", tag_, std::string(1, router)}, &output);
    return output;
}

netns_thread::netns_thread(const std::string& namespace_name)
{
    const std::string path = "/run/netns/" + namespace_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    std::promise<void> joined;
    auto joined_future = joined.get_future();
    // setns moves only the calling thread, so the new thread must make the call itself; the
    // promise brings the outcome back to the constructor.
    thread_ = std::thread([this, fd, &joined] {
        const bool in = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!in) {
            joined.set_exception(std::make_exception_ptr(std::runtime_error("cannot join the namespace")));
            return;
        }
        joined.set_value();
        loop();
    });
    try {
        joined_future.get();
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread not yet
        // joined would end the process.
        thread_.join();
        throw;
    }
}

netns_thread::~netns_thread()
{
    {
        // Set under the lock, so that loop() cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void netns_thread::loop()
{
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !work_.empty(); });
        // Work still queued when stop_ is set is run first; the thread ends only once the queue is
        // empty.
        if (work_.empty())
            return;
        auto work = std::move(work_.front());
        work_.pop_front();
        // Unlocked while the work runs, so that other callers can queue more meanwhile.
        lock.unlock();
        work();
        lock.lock();
    }
}

// The queue holds only a reference to the task, which stays valid because this call waits for it.
// Calling run() from a function already running on this thread would wait forever.
void netns_thread::run(const std::function<void()>& function)
{
    std::packaged_task<void()> task(function);
    auto done = task.get_future();
    {
        std::lock_guard<std::mutex> lock(lock_);
        work_.emplace_back([&task] { task(); });
    }
    changed_.notify_all();
    done.get();
}

} // namespace test_support
