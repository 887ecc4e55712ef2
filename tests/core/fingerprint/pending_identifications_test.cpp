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
    EXPECT_FALSE(registry.end(1, -1, -1));
    EXPECT_EQ(registry.add("aa", "/c/1.raw", "raw", "", 11025, first.callback(), 42), 1);
    EXPECT_EQ(registry.add("bb", "/c/2.raw", "raw", "", 11025, second.callback(), 43), 2);
    EXPECT_EQ(registry.add("bb", "/c/3.raw", "raw", "", 11025, nullptr, 44), 3);
    EXPECT_EQ(registry.find_by_hash("bb"), 2);
    EXPECT_EQ(registry.find_by_hash("cc"), -1);
    EXPECT_EQ(registry.find(1)->clip_path, "/c/1.raw");
    EXPECT_FALSE(registry.find(9));

    // A failure goes to the key's entry, without id or tag, and leaves it pending.
    registry.notify(2, -1, 77);
    EXPECT_EQ(second.now(), std::vector<result>{result(-1, -1, -1)});
    EXPECT_TRUE(first.now().empty());
    EXPECT_EQ(registry.size(), 3u);

    // Success goes to the key's entry with its caller's tag.
    registry.notify(2, 0, 77);
    EXPECT_EQ(second.now().back(), result(0, 77, 43));
    registry.notify(3, 0, 78); // an empty callback is never called
    registry.notify(9, 0, 79); // an absent key creates nothing
    EXPECT_EQ(registry.size(), 3u);

    // An end tells the key's entry once and removes it alone.
    EXPECT_TRUE(registry.end(2, -10, -1));
    EXPECT_EQ(second.now().back(), result(-10, -1, -1));
    EXPECT_FALSE(registry.end(2, -1, -1));
    EXPECT_EQ(second.now().size(), 3u);
    EXPECT_TRUE(first.now().empty());
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_TRUE(registry.end(1, 0, 5));
    EXPECT_EQ(first.now(), std::vector<result>{result(0, 5, 42)});
    EXPECT_TRUE(registry.end(3, -1, -1)); // its empty callback is not called
    EXPECT_EQ(registry.size(), 0u);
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
                registry.notify(key - 1, -1, -1);
                registry.find_by_hash("h1");
                if (i % 2 == 0)
                    registry.erase(key);
                else
                    registry.end(key, -10, -1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_GE(calls.load(), 3000);
}

} // namespace
