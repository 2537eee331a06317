// What the sub-rate thread does on its tick: no lock and no heap allocation while it posts
// edit tasks the way the voice layer does (inline tasks as a released PCM voice posts them,
// small function objects as a starting one or a selector with an empty cache posts them) and
// runs the sub-rate tasks other threads wait for (a selector's update, a routing change).
//
// The program counts, on the sub-rate thread only, every operator new and every
// pthread_mutex_lock/trylock (std::mutex and the Poco primitives end there). It replaces those
// functions for the whole program, so it runs in the normal tree only: the sanitizer runtimes
// own them there.
#include "Engine/Context.h"
#include "Engine/EditThread.h"
#include "Engine/SubrateThread.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

namespace
{
std::atomic<bool> sWatching{false};
std::atomic<pthread_t> sWatchedThread{};
std::atomic<std::uint64_t> sLocks{0};
std::atomic<std::uint64_t> sAllocations{0};

bool OnWatchedThread()
{
    return sWatching.load(std::memory_order_acquire)
        && pthread_equal(sWatchedThread.load(std::memory_order_acquire), pthread_self()) != 0;
}

using MutexFunction = int (*)(pthread_mutex_t*);
MutexFunction sRealLock = nullptr;
MutexFunction sRealTryLock = nullptr;

void* CountedAllocate(std::size_t size)
{
    if (OnWatchedThread())
        sAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (sRealLock == nullptr)
        sRealLock = reinterpret_cast<MutexFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (OnWatchedThread())
        sLocks.fetch_add(1, std::memory_order_relaxed);
    return sRealLock(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    if (sRealTryLock == nullptr)
        sRealTryLock = reinterpret_cast<MutexFunction>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    if (OnWatchedThread())
        sLocks.fetch_add(1, std::memory_order_relaxed);
    return sRealTryLock(mutex);
}

void* operator new(std::size_t size)
{
    return CountedAllocate(size);
}
void* operator new[](std::size_t size)
{
    return CountedAllocate(size);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace Calliven
{
namespace
{
struct Counts
{
    std::uint64_t mLocks;
    std::uint64_t mAllocations;
};

/** Tick handler work: two posts per tick as the voice layer makes them; the first tick names
    its thread as the one to watch, the counting starts with the second. */
class VoiceLikePoster
{
    struct ReleaseTask
    {
        std::atomic<int>* mRan;
        const void* mSource;
        int mStart;
        bool mReverse;
        void operator()() const { mRan->fetch_add(1); }
    };

public:
    explicit VoiceLikePoster(EditTransactionFifo& fifo) : mFifo(fifo) {}

    void Tick()
    {
        if (!sWatching.load(std::memory_order_acquire))
        {
            sWatchedThread.store(pthread_self(), std::memory_order_release);
            sWatching.store(true, std::memory_order_release);
            return;
        }
        // A released voice's task: four values, inline.
        mPosted += mFifo.AddInlineWriteTransactionForObjectID(0, ReleaseTask{&mRan, this, mTicks, (mTicks & 1) != 0}) ? 1 : 0;
        // A starting voice's or a selector's task: two pointers in a function object.
        std::atomic<int>* ran = &mRan;
        VoiceLikePoster* self = this;
        mPosted += mFifo.AddWriteTransactionForObjectID(0, [ran, self] { ran->fetch_add(self != nullptr ? 1 : 0); }) ? 1 : 0;
        mTickCount.fetch_add(1, std::memory_order_release);
        ++mTicks;
    }

    int GetTicks() const { return mTickCount.load(std::memory_order_acquire); }
    int GetRan() const { return mRan.load(); }
    int GetPosted() const { return mPostedTotal.load(std::memory_order_acquire); }
    void Publish() { mPostedTotal.store(mPosted, std::memory_order_release); }

private:
    EditTransactionFifo& mFifo;
    int mTicks = 0;
    int mPosted = 0;
    std::atomic<int> mPostedTotal{0};
    std::atomic<int> mTickCount{0};
    std::atomic<int> mRan{0};
};

/** Another thread's stream of sub-rate tasks, each waited for, until stopped. */
class SubrateTaskStream
{
public:
    explicit SubrateTaskStream(SubrateTransactionFifo& fifo)
        : mThread([this, &fifo] {
              while (!mStop.load())
                  fifo.AddTransactionAndWaitForCompletion([this] { mRan.fetch_add(1, std::memory_order_relaxed); });
          })
    {
    }
    ~SubrateTaskStream() { Stop(); }

    void Stop()
    {
        mStop.store(true);
        if (mThread.joinable())
            mThread.join();
    }
    int GetRan() const { return mRan.load(); }

private:
    std::atomic<bool> mStop{false};
    std::atomic<int> mRan{0};
    std::thread mThread;
};

void WaitFor(const std::function<bool()>& condition, const char* what)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 * PELVANA_TEST_TIME_FACTOR);
    while (!condition())
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
        std::this_thread::yield();
    }
}

class SubrateRealTimeTest : public ::testing::Test
{
protected:
    SubrateRealTimeTest()
    {
        sWatching.store(false);
        sLocks.store(0);
        sAllocations.store(0);
    }
    ~SubrateRealTimeTest() override { sWatching.store(false); }

    static Counts Read() { return Counts{sLocks.load(), sAllocations.load()}; }
};

TEST_F(SubrateRealTimeTest, SubrateThreadPostsAndRunsTasksWithoutLockOrAllocationOverTenThousandTicks)
{
    // The threads as the engine wires them, at a tick rate that gets through 10^4 ticks fast.
    constexpr int kTicks = 10000;
    EditTransactionFifo edits(nullptr);
    EditThread editThread(edits);
    SubrateTransactionFifo subrateTasks(0);
    SubrateThread subrate(subrateTasks, 20000);
    subrate.SetEditTransactionFifo(&edits);
    VoiceLikePoster poster(edits);
    subrate.SetTickHandler([&poster] { poster.Tick(); });
    ASSERT_TRUE(editThread.StartThread());
    ASSERT_TRUE(subrate.Start());
    SubrateTaskStream tasks(subrateTasks);

    WaitFor([&] { return poster.GetTicks() >= kTicks; }, "the sub-rate thread stopped ticking");
    const Counts counts = Read();
    sWatching.store(false);
    tasks.Stop();
    subrate.Stop();
    EXPECT_GT(tasks.GetRan(), 0);
    poster.Publish();
    WaitFor([&] { return poster.GetRan() == poster.GetPosted(); }, "the edit thread did not run every task");
    editThread.StopThread();

    EXPECT_EQ(counts.mLocks, 0u);
    EXPECT_EQ(counts.mAllocations, 0u);
    EXPECT_GT(poster.GetPosted(), 0);
}

TEST_F(SubrateRealTimeTest, ContextSubrateThreadPostsAndRunsTasksWithoutLockOrAllocation)
{
    // The context's own threads: its sub-rate thread must post into the lock-free ring too.
    Context context;
    VoiceLikePoster poster(*context.GetEditTransactionFifo());
    context.SetSubrateTickHandler([&poster] { poster.Tick(); });
    context.StartThreads();
    SubrateTaskStream tasks(*context.GetSubrateTransactionFifo());
    WaitFor([&] { return poster.GetTicks() >= 300; }, "the context's sub-rate thread stopped ticking");
    const Counts counts = Read();
    sWatching.store(false);
    tasks.Stop();
    context.StopThreads();
    context.SetSubrateTickHandler(nullptr);

    EXPECT_EQ(counts.mLocks, 0u);
    EXPECT_EQ(counts.mAllocations, 0u);
}
} // namespace
} // namespace Calliven
