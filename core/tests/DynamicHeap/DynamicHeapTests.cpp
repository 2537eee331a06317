// The dynamic heap over its TLSF pool and over the system allocator: budget accounting,
// refusal of what cannot be served, foreign pointers, and a long random run checked against
// a model of the live blocks and the allocator's own integrity walk.
#include "DynamicMemory/DynamicHeap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace
{
using Calliven::DynamicHeap;

constexpr size_t kPoolBytes = 16u << 20;

class DynamicHeapPoolTests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHeap.CreatePool(kPoolBytes));
        mStart = mHeap.GetBytesAvailable();
        ASSERT_GT(mStart, static_cast<int>(kPoolBytes) - 8192);
        ASSERT_LE(mStart, static_cast<int>(kPoolBytes));
    }

    DynamicHeap mHeap;
    int mStart = 0;
};

TEST(DynamicHeapTests, WithoutPoolTheSystemAllocatorServesAlignedBlocks)
{
    DynamicHeap heap;
    EXPECT_FALSE(heap.HasPool());
    for (size_t alignment : {0u, 1u, 2u, 8u, 64u, 4096u})
    {
        SCOPED_TRACE(alignment);
        void* p = heap.Allocate(100, alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (alignment < 8 ? 8 : alignment), 0u);
        std::memset(p, 0xA5, 100);
        heap.Free(p);
    }
    EXPECT_EQ(heap.Allocate(100, 3), nullptr);
    heap.Free(nullptr);
    EXPECT_EQ(heap.GetNumAllocations(), 0);
    EXPECT_EQ(heap.GetBytesAvailable(), 0);
    // Counting 2^31 calls would take minutes here; the counters' width is what matters.
    static_assert(sizeof(heap.GetNumAllocations()) == 8 && sizeof(heap.GetNumFrees()) == 8,
                  "the operation counters of a long-running engine pass 2^31");
}

TEST_F(DynamicHeapPoolTests, AllocateAndFreeRestoreTheBudgetExactly)
{
    void* p = mHeap.Allocate(100, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // 100 rounds up to 104, plus the block's 8 bytes of overhead.
    EXPECT_EQ(mHeap.GetBytesAvailable(), mStart - 112);
    void* q = mHeap.Allocate(1, 1);  // the minimum block is 24 bytes
    EXPECT_EQ(mHeap.GetBytesAvailable(), mStart - 112 - 32);
    void* aligned = mHeap.Allocate(1000, 4096);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 4096, 0u);

    mHeap.Free(q);
    mHeap.Free(p);
    mHeap.Free(aligned);
    EXPECT_EQ(mHeap.GetBytesAvailable(), mStart);
    EXPECT_EQ(mHeap.GetNumAllocations(), 3);
    EXPECT_EQ(mHeap.GetNumFrees(), 3);
    EXPECT_TRUE(mHeap.CheckPoolIntegrity());
}

TEST_F(DynamicHeapPoolTests, RequestsItCannotServeGiveNullAndLeaveTheCountersAlone)
{
    struct Case
    {
        const char* label;
        size_t size;
        size_t alignment;
    };
    const Case refused[] = {
        {"more than available", static_cast<size_t>(mStart) + 1, 1},
        {"far more than available", size_t(1) << 40, 1},
        {"2^32 bytes", size_t(1) << 32, 1},
        {"alignment not a power of two", 64, 24},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mHeap.Allocate(c.size, c.alignment), nullptr);
        EXPECT_EQ(mHeap.GetBytesAvailable(), mStart);
        EXPECT_EQ(mHeap.GetNumAllocations(), 0);
        EXPECT_EQ(mHeap.GetNumFrees(), 0);
    }

    // Within the budget but larger than any block once the overhead is counted: the pool is
    // asked, finds nothing, and only the call is counted.
    EXPECT_EQ(mHeap.Allocate(static_cast<size_t>(mStart), 1), nullptr);
    EXPECT_EQ(mHeap.GetBytesAvailable(), mStart);
    EXPECT_EQ(mHeap.GetNumAllocations(), 1);
    EXPECT_TRUE(mHeap.CheckPoolIntegrity());
}

TEST_F(DynamicHeapPoolTests, ForeignPointersGoToTheSystemAllocatorNotIntoThePool)
{
    void* foreign = std::malloc(256);
    ASSERT_NE(foreign, nullptr);
    mHeap.Free(foreign);  // a pool free here would corrupt the pool's lists
    mHeap.Free(nullptr);
    EXPECT_EQ(mHeap.GetNumFrees(), 0);
    EXPECT_EQ(mHeap.GetBytesAvailable(), mStart);
    EXPECT_TRUE(mHeap.CheckPoolIntegrity());
}

TEST_F(DynamicHeapPoolTests, FillingThePoolEndsInNullAndEmptyingItRestoresTheBudget)
{
    std::vector<void*> blocks;
    for (;;)
    {
        void* p = mHeap.Allocate(1u << 20, 1);
        if (p == nullptr)
            break;
        blocks.push_back(p);
        ASSERT_LT(blocks.size(), 17u);
    }
    // TLSF looks for a block from the next size list up, so the last megabyte or so of the
    // pool cannot serve a 1 MiB request; everything before it can.
    EXPECT_GE(blocks.size(), 14u);
    for (void* p : blocks)
        mHeap.Free(p);
    EXPECT_EQ(mHeap.GetBytesAvailable(), mStart);
    EXPECT_TRUE(mHeap.CheckPoolIntegrity());
}

// A million random allocations and frees (a quarter of that in the sanitizer trees, whose
// instrumented code runs several times slower), with a model of the live blocks: no block may
// overlap another or lose its contents, the budget must equal the start minus the live
// blocks, and the allocator's walk must agree after every batch.
TEST_F(DynamicHeapPoolTests, RandomRunAgreesWithModelAndIntegrityWalk)
{
    const uint32_t seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    struct Live
    {
        size_t size;
        size_t blockBytes;  // usable size + overhead, as the budget counts it
        uint8_t tag;
    };
    std::map<uintptr_t, Live> live;
    std::vector<uintptr_t> order;  // for picking a random live block
    int64_t expectedAvailable = mStart;
    int expectedAllocations = 0;
    int expectedFrees = 0;
    size_t liveBytes = 0;

    auto pickSize = [&random]() -> size_t {
        const uint32_t kind = random() % 100;
        if (kind < 70)
            return 1 + random() % 512;
        if (kind < 97)
            return 1 + random() % 65536;
        return 1 + random() % (1u << 20);
    };
    auto pickAlignment = [&random]() -> size_t {
        const uint32_t kind = random() % 16;
        if (kind < 12)
            return 1;
        const size_t alignments[] = {16, 64, 256, 4096};
        return alignments[kind - 12];
    };

    constexpr int kOperations = 1000000 / PELVANA_TEST_TIME_FACTOR;
    constexpr int kBatch = 20000;
    for (int op = 1; op <= kOperations; ++op)
    {
        // Drift between a third and nine tenths full.
        const double fill = static_cast<double>(liveBytes) / kPoolBytes;
        const bool allocate = order.empty() || (fill < 0.33 ? random() % 10 < 8 : fill > 0.9 ? random() % 10 < 2 : random() % 2 == 0);
        if (allocate)
        {
            const size_t size = pickSize();
            const size_t alignment = pickAlignment();
            const int before = mHeap.GetBytesAvailable();
            void* p = mHeap.Allocate(size, alignment);
            if (size <= static_cast<size_t>(before))
                ++expectedAllocations;
            if (p == nullptr)
            {
                ASSERT_EQ(mHeap.GetBytesAvailable(), before);
                continue;
            }
            const auto address = reinterpret_cast<uintptr_t>(p);
            ASSERT_EQ(address % (alignment < 8 ? 8 : alignment), 0u);
            const size_t usable = (size + 7) / 8 * 8;
            const int after = mHeap.GetBytesAvailable();
            const size_t blockBytes = static_cast<size_t>(before - after);
            ASSERT_GE(blockBytes, (usable < 24 ? 24 : usable) + 8);

            auto next = live.lower_bound(address);
            if (next != live.end())
            {
                ASSERT_LE(address + size, next->first) << "overlaps the next live block";
            }
            if (next != live.begin())
            {
                auto previous = std::prev(next);
                ASSERT_LE(previous->first + previous->second.size, address) << "overlaps the previous live block";
            }

            const auto tag = static_cast<uint8_t>(op);
            auto* bytes = static_cast<uint8_t*>(p);
            bytes[0] = tag;
            bytes[size - 1] = tag;
            bytes[size / 2] = tag;
            live[address] = Live{size, blockBytes, tag};
            order.push_back(address);
            liveBytes += blockBytes;
            expectedAvailable -= static_cast<int64_t>(blockBytes);
        }
        else
        {
            const size_t index = random() % order.size();
            const uintptr_t address = order[index];
            order[index] = order.back();
            order.pop_back();
            const Live block = live[address];
            live.erase(address);

            const auto* bytes = reinterpret_cast<const uint8_t*>(address);
            ASSERT_EQ(bytes[0], block.tag);
            ASSERT_EQ(bytes[block.size - 1], block.tag);
            ASSERT_EQ(bytes[block.size / 2], block.tag);
            mHeap.Free(reinterpret_cast<void*>(address));
            ++expectedFrees;
            liveBytes -= block.blockBytes;
            expectedAvailable += static_cast<int64_t>(block.blockBytes);
        }
        ASSERT_EQ(mHeap.GetBytesAvailable(), expectedAvailable) << "after operation " << op;

        if (op % kBatch == 0)
        {
            size_t usedBlocks = 0;
            ASSERT_TRUE(mHeap.CheckPoolIntegrity(&usedBlocks)) << "after operation " << op;
            ASSERT_EQ(usedBlocks, live.size());
        }
    }

    for (const auto& entry : live)
    {
        mHeap.Free(reinterpret_cast<void*>(entry.first));
        ++expectedFrees;
    }
    EXPECT_EQ(mHeap.GetBytesAvailable(), mStart);
    EXPECT_EQ(mHeap.GetNumAllocations(), expectedAllocations);
    EXPECT_EQ(mHeap.GetNumFrees(), expectedFrees);
    size_t usedBlocks = 1;
    EXPECT_TRUE(mHeap.CheckPoolIntegrity(&usedBlocks));
    EXPECT_EQ(usedBlocks, 0u);
}

TEST_F(DynamicHeapPoolTests, ThreadsSharingThePoolKeepTheCountersExact)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([this, t, &failures] {
            std::mt19937 random(static_cast<uint32_t>(t));
            std::vector<void*> mine;
            for (int i = 0; i < kRounds; ++i)
            {
                if (mine.size() < 64 && random() % 2 == 0)
                {
                    void* p = mHeap.Allocate(1 + random() % 4096, 1);
                    if (p == nullptr)
                        ++failures;
                    else
                        mine.push_back(p);
                }
                else if (!mine.empty())
                {
                    mHeap.Free(mine.back());
                    mine.pop_back();
                }
            }
            for (void* p : mine)
                mHeap.Free(p);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mHeap.GetBytesAvailable(), mStart);
    EXPECT_EQ(mHeap.GetNumAllocations(), mHeap.GetNumFrees());
    EXPECT_TRUE(mHeap.CheckPoolIntegrity());
}
} // namespace
