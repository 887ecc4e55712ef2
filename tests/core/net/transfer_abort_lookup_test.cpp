// A transfer stopped while its host name is still being looked up: the stop does not wait
// for the lookup. The system's lookup is replaced, for one name only, by one that holds until
// the test lets it go, as a resolver without a network holds for seconds.
#include "core/net/http_client.h"
#include "core/net/transfer_abort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const char* const held_name = "held-lookup.tavrolinde.invalid";

struct held_lookup
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

held_lookup& lookup()
{
    static held_lookup state;
    return state;
}

} // namespace

// Every other name goes to the system's own lookup.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    using lookup_function = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system_lookup = reinterpret_cast<lookup_function>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node == nullptr || std::strcmp(node, held_name) != 0)
        return system_lookup(node, service, hints, result);
    held_lookup& held = lookup();
    std::unique_lock<std::mutex> lock(held.mutex);
    held.entered = true;
    held.changed.notify_all();
    // Bounded, so that a run of the test never hangs for good.
    held.changed.wait_for(lock, 120s, [&] { return held.released; });
    return EAI_AGAIN;
}

namespace {

TEST(TransferAbort, AStopDuringTheHostLookupDoesNotWaitForIt)
{
    held_lookup& held = lookup();
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    int result = 0;
    std::thread transfer([&] {
        core2::transfer_abort_scope scope(&stop);
        std::vector<unsigned char> bytes;
        const int code = http_client::instance().get(std::string("http://") + held_name + "/feed", bytes);
        std::lock_guard<std::mutex> lock(mutex);
        result = code;
        ended = true;
        ended_cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, 60s, [&] { return held.entered; }));
    }
    stop = true;
    bool ended_while_held = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ended_while_held = ended_cv.wait_for(lock, 60s, [&] { return ended; });
    }
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.released = true;
        held.changed.notify_all();
    }
    transfer.join();
    EXPECT_TRUE(ended_while_held) << "the stopped transfer waited for the lookup";
    EXPECT_EQ(result, -1);
}

} // namespace
