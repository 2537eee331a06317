// The lock-free table that keeps what a write looked up per class and per type: every key's
// value is found once, when the slots near its place are taken and when several threads ask
// for a key they all see for the first time.

#include "Storage/CodedStreamLookupCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace Calliven
{
namespace
{
using LookupCacheUnderTest = CodedStreamLookupCache<std::uint64_t, std::uint64_t>;

TEST(CodedStreamLookupCache, EveryKeyIsFoundOnceAndKeepsItsValueWhenTheSlotsAreFull)
{
    // Three times as many keys as slots: most find no free slot near their place.
    auto cache = std::make_unique<LookupCacheUnderTest>();
    std::vector<std::uint64_t> keys(3 * LookupCacheUnderTest::kSlots);
    std::vector<int> finds(keys.size(), 0);
    const auto find = [&](const std::uint64_t* key) {
        ++finds[static_cast<std::size_t>(key - keys.data())];
        return static_cast<std::uint64_t>(key - keys.data()) + 1;
    };
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(i));
            ASSERT_EQ(cache->Get(&keys[i], find), i + 1);
        }
    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(finds[i], 1) << "key " << i;
}

TEST(CodedStreamLookupCache, KeysSeenByManyThreadsAtOnceAreFoundOnceAndAllSeeTheSameValue)
{
    // Each thread asks for the same new keys in the same order, so they meet on the first
    // look-up of each; a value found twice would differ (each find returns a new number).
    auto cache = std::make_unique<LookupCacheUnderTest>();
    std::vector<std::uint64_t> keys(2 * LookupCacheUnderTest::kSlots);
    std::atomic<std::uint64_t> found{0};
    const auto find = [&](const std::uint64_t*) { return found.fetch_add(1) + 1; };
    constexpr std::size_t kThreads = 4;
    std::vector<std::vector<std::uint64_t>> seen(kThreads, std::vector<std::uint64_t>(keys.size()));
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (std::size_t i = 0; i < keys.size(); ++i)
                seen[t][i] = cache->Get(&keys[i], find);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(found.load(), keys.size());
    for (std::size_t t = 1; t < kThreads; ++t)
        for (std::size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(seen[t][i], seen[0][i]) << "thread " << t << ", key " << i;
}
} // namespace
} // namespace Calliven
