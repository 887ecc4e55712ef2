#include "fingerprint_test_support.h"

#include <atomic>
#include <thread>

namespace {

using core2::pending_identifications;
using result = fingerprint_test::results::result;

TEST(PendingIdentifications, KeysAndNotifications)
{
    pending_identifications registry;
    fingerprint_test::results first, second;
    registry.notify(-1, -1, -1); // nothing pending: nobody to tell
    registry.fail(-1);
    EXPECT_EQ(registry.add("aa", "/c/1.raw", "raw", "", 11025, first.callback(), 42), 1);
    EXPECT_EQ(registry.add("bb", "/c/2.raw", "raw", "", 11025, second.callback(), 43), 2);
    EXPECT_EQ(registry.add("bb", "/c/3.raw", "raw", "", 11025, nullptr, 44), 3);
    EXPECT_EQ(registry.find_by_hash("bb"), 2);
    EXPECT_EQ(registry.find_by_hash("cc"), -1);
    EXPECT_EQ(registry.find(1)->clip_path, "/c/1.raw");
    EXPECT_FALSE(registry.find(9));

    // A failure goes to the oldest, whatever the key, and removes nobody.
    registry.notify(2, -1, 77);
    EXPECT_EQ(first.now(), std::vector<result>{result(-1, -1, -1)});
    EXPECT_TRUE(second.now().empty());
    EXPECT_EQ(registry.size(), 3u);
    registry.fail(-2); // several pending: the oldest is told, nobody leaves
    EXPECT_EQ(first.now().back(), result(-2, -1, -1));
    EXPECT_EQ(registry.size(), 3u);

    // Success goes to the key's entry with its caller's tag.
    registry.notify(2, 0, 77);
    EXPECT_EQ(second.now(), std::vector<result>{result(0, 77, 43)});
    registry.notify(3, 0, 78); // an empty callback is never called
    registry.notify(9, 0, 79); // an absent key creates nothing
    EXPECT_EQ(registry.size(), 3u);

    registry.erase(1);
    registry.erase(2);
    registry.fail(-1); // the only one pending leaves; its empty callback is not called
    EXPECT_EQ(registry.size(), 0u);
    registry.fail(-1); // nothing pending: nobody to tell
    // Keys are never reused.
    EXPECT_EQ(registry.add("dd", "", "", "", 0, nullptr, 0), 4);
}

// Registration, answers and failures from several threads at once, as the identification
// thread, the request queue and the command worker use the registry.
TEST(PendingIdentifications, ConcurrentUse)
{
    pending_identifications registry;
    std::atomic<int> calls{0};
    auto count = [&calls](int, std::int64_t, int) {
        ++calls;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::int64_t key = registry.add("h" + std::to_string(t * 1000 + i), "", "raw", "", 11025, count, t);
                registry.notify(key, 0, i);
                registry.notify(-1, -1, -1);
                registry.find_by_hash("h1");
                registry.erase(key);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_GE(calls.load(), 2000);
}

} // namespace
