// What the sub-rate thread does on its tick: no lock and no heap allocation while it posts
// edit tasks the way the voice layer does (inline tasks as a released PCM voice posts them,
// small function objects as a starting one or a selector with an empty cache posts them) and
// runs the sub-rate tasks other threads wait for (a selector's update, a routing change).
//
// The same over a real engine: PCM voices starting and stopping on the tick, a patch's modulator
// slots processed and read through routings, while a user thread changes the slots' kinds, has
// their selectors ask for updates and adds, retargets and deletes routings.
//
// The program counts, on the sub-rate thread only, every allocation (operator new, malloc,
// calloc, realloc, memalign, aligned_alloc, posix_memalign, valloc, pvalloc) and every lock or
// wait for another thread (mutexes, timed mutexes on any clock, reader-writer locks, semaphore
// waits, spin locks). It replaces those functions
// for the whole program, so it runs in the normal tree only: the sanitizer runtimes own them
// there.
#include "../Support/EngineThreadsForEdits.h"
#include "../Support/ReplacedOperatorNew.h"
#include "ModulatorListTestSupport.h"
#include "PcmOscFakes.h"
#include "RoutingTestSupport.h"
#include "SubrateThreadCounting.h"

#include "Engine/Context.h"
#include "Engine/EditThread.h"
#include "Engine/SubrateThread.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/Modulator/DynamicModulator.h"
#include "SubRate/Components/Modulator/ModulatorList.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"
#include "SubRate/Modulation/Modulation.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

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

/** Calls the next definition of a function this program replaces (the C library's), counting
    the call as a lock when it comes from the watched thread. */
template <typename Result, typename... Args>
Result CallCountedLock(const char* name, std::atomic<void*>& real, Args... args)
{
    void* function = real.load(std::memory_order_acquire);
    if (function == nullptr)
    {
        function = dlsym(RTLD_NEXT, name);
        real.store(function, std::memory_order_release);
    }
    if (OnWatchedThread())
        sLocks.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<Result (*)(Args...)>(function)(args...);
}

void CountAllocation()
{
    if (OnWatchedThread())
        sAllocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// The shared replaced operator new (../Support/ReplacedOperatorNew.cpp) counts here.
bool Calliven::Testing::BeforeAllocation()
{
    CountAllocation();
    return true;
}

// Every way to wait for another thread: mutexes (std::mutex, std::recursive_mutex, the Poco
// primitives), reader-writer locks (std::shared_mutex, std::shared_timed_mutex), semaphore waits
// and spin locks. Posting a semaphore never waits and is not counted.
#define PELVANA_COUNTED_LOCK(name, parameters, arguments)                                         \
    extern "C" int name parameters                                                                 \
    {                                                                                              \
        static std::atomic<void*> real{nullptr};                                                   \
        return CallCountedLock<int>(#name, real, PELVANA_EXPAND arguments);                       \
    }
#define PELVANA_EXPAND(...) __VA_ARGS__
PELVANA_COUNTED_LOCK(pthread_mutex_lock, (pthread_mutex_t * m), (m))
PELVANA_COUNTED_LOCK(pthread_mutex_trylock, (pthread_mutex_t * m), (m))
PELVANA_COUNTED_LOCK(pthread_mutex_timedlock, (pthread_mutex_t * m, const timespec* t), (m, t))
// std::timed_mutex::try_lock_for and try_lock_until on the steady clock.
PELVANA_COUNTED_LOCK(pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t c, const timespec* t), (m, c, t))
PELVANA_COUNTED_LOCK(pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
PELVANA_COUNTED_LOCK(pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
PELVANA_COUNTED_LOCK(pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
PELVANA_COUNTED_LOCK(pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
PELVANA_COUNTED_LOCK(pthread_rwlock_timedrdlock, (pthread_rwlock_t * l, const timespec* t), (l, t))
PELVANA_COUNTED_LOCK(pthread_rwlock_timedwrlock, (pthread_rwlock_t * l, const timespec* t), (l, t))
PELVANA_COUNTED_LOCK(pthread_rwlock_clockrdlock, (pthread_rwlock_t * l, clockid_t c, const timespec* t), (l, c, t))
PELVANA_COUNTED_LOCK(pthread_rwlock_clockwrlock, (pthread_rwlock_t * l, clockid_t c, const timespec* t), (l, c, t))
PELVANA_COUNTED_LOCK(pthread_spin_lock, (pthread_spinlock_t * l), (l))
PELVANA_COUNTED_LOCK(pthread_spin_trylock, (pthread_spinlock_t * l), (l))
PELVANA_COUNTED_LOCK(sem_wait, (sem_t * s), (s))
PELVANA_COUNTED_LOCK(sem_trywait, (sem_t * s), (s))
PELVANA_COUNTED_LOCK(sem_timedwait, (sem_t * s, const timespec* t), (s, t))
PELVANA_COUNTED_LOCK(sem_clockwait, (sem_t * s, clockid_t c, const timespec* t), (s, c, t))
#undef PELVANA_COUNTED_LOCK
#undef PELVANA_EXPAND

// Every C allocation function, over the C library's own entry points (no lookup that could
// allocate itself).
extern "C"
{
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);

void* malloc(std::size_t size)
{
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size)
{
    CountAllocation();
    return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* valloc(std::size_t size)
{
    CountAllocation();
    return __libc_valloc(size);
}
void* pvalloc(std::size_t size)
{
    CountAllocation();
    return __libc_pvalloc(size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, std::size_t alignment, std::size_t size)
{
    CountAllocation();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* allocated = __libc_memalign(alignment, size);
    if (allocated == nullptr)
        return ENOMEM;
    *memory = allocated;
    return 0;
}
}

namespace Calliven
{
namespace Testing
{
void WatchThisThreadForLocksAndAllocations()
{
    sWatching.store(false, std::memory_order_release);
    sLocks.store(0);
    sAllocations.store(0);
    sWatchedThread.store(pthread_self(), std::memory_order_release);
    sWatching.store(true, std::memory_order_release);
}

void StopWatchingForLocksAndAllocations()
{
    sWatching.store(false, std::memory_order_release);
}

bool IsAThreadWatchedForLocksAndAllocations()
{
    return sWatching.load(std::memory_order_acquire);
}

std::uint64_t GetWatchedLocks()
{
    return sLocks.load();
}

std::uint64_t GetWatchedAllocations()
{
    return sAllocations.load();
}
} // namespace Testing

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
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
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

/** One call of a kind the counting must see, made inside a tick. */
struct SubrateRealTimeCountedCall
{
    const char* name;
    std::function<void()> call;
    bool isLock;
};

/** Keeps what a counted allocation returned out of the optimiser's reach until it is freed. */
void* volatile sSubrateRealTimeKept = nullptr;

void SubrateRealTimeKeepAndFree(void* memory)
{
    sSubrateRealTimeKept = memory;
    std::free(sSubrateRealTimeKept);
}

TEST_F(SubrateRealTimeTest, EachKindOfLockAndAllocationMadeInsideATickIsCounted)
{
    // The tick tests above pass only because their ticks take no lock and allocate nothing;
    // that holds only as far as the counting sees every kind. Each kind is made once on the
    // watched tick, and the counter must see it.
    std::mutex plain;
    std::timed_mutex timed;
    const SubrateRealTimeCountedCall calls[] = {
        {"std::mutex::lock", [&] { plain.lock(); plain.unlock(); }, true},
        {"std::timed_mutex::try_lock_for",
         [&] {
             if (timed.try_lock_for(std::chrono::milliseconds(1)))
                 timed.unlock();
         },
         true},
        {"std::timed_mutex::try_lock_until on the steady clock",
         [&] {
             if (timed.try_lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)))
                 timed.unlock();
         },
         true},
        {"malloc", [] { SubrateRealTimeKeepAndFree(std::malloc(64)); }, false},
        {"valloc", [] { SubrateRealTimeKeepAndFree(valloc(64)); }, false},
        {"pvalloc", [] { SubrateRealTimeKeepAndFree(pvalloc(64)); }, false},
    };
    for (const SubrateRealTimeCountedCall& c : calls)
    {
        SCOPED_TRACE(c.name);
        sWatching.store(false);
        SubrateTransactionFifo fifo(0);
        SubrateThread thread(fifo, 20000);
        std::atomic<int> watchedTicks{0};
        thread.SetTickHandler([&] {
            if (!sWatching.load(std::memory_order_acquire))
            {
                Testing::WatchThisThreadForLocksAndAllocations();
                return;
            }
            if (watchedTicks.fetch_add(1) == 0)
                c.call();
        });
        ASSERT_TRUE(thread.Start());
        WaitFor([&] { return watchedTicks.load() >= 2; }, "the sub-rate thread stopped ticking");
        const Counts counts = Read();
        sWatching.store(false);
        thread.Stop();
        EXPECT_GE(c.isLock ? counts.mLocks : counts.mAllocations, 1u);
    }
}

using Testing::FakeCache;
using Testing::FakeMultiSample;
using Testing::FakeSample;
using Testing::FakeSource;
using Testing::FakeVelocityZone;
using Testing::FakeZone;
using Testing::ListTestPatch;
using Testing::ParameterOwner;
using Testing::TestContextRoot;
using Testing::TestVoiceVector;

/** A sounding engine's sub-rate work on a context whose sub-rate thread ticks fast: a patch's
    modulator slots processed and read through a parameter's routings, and PCM lanes over an
    in-memory sample model started and freed in turn. The root answers, as engine roots do,
    that edits need no pause. */
class EngineTickTest : public SubrateRealTimeTest
{
protected:
    static constexpr int kTicksPerSecond = 20000;
    static constexpr int kSlots = 4;
    static constexpr int kLanes = 4;

    EngineTickTest()
    {
        root.mPauseForEdits = false;
        root.AddChildObject(&patch);
        patch.AddChildObject(&owner);
        sample.mSource = &source;
        zone.mSample = &sample;
        multiSample.mZone = &zone;
        source.mCache = &cache;
        // Every start uses PCM, so every start and every free posts its task to the edit thread.
        velocityZone.mMustUsePcm = true;
        source.mFramesInMemory = 6000;
    }
    ~EngineTickTest() override
    {
        Testing::StopThreadsForEdits(context);
        context.SetSubrateTickHandler(nullptr);
        owner.mLevel.DeleteChildObjects(0, owner.mLevel.GetNumChildObjects(), Object::InternalImmediate);
        patch.RemoveChildObject(patch.GetIndexOfChildObject(&owner), 1, false);
        patch.GetModulatorList().Deactivate();
        root.RemoveChildObject(root.GetIndexOfChildObject(&patch), 1, false);
    }

    CommonModulatorList& List() { return patch.GetModulatorList(); }

    /** The tick: the first one names its thread as the one to watch; each later one processes
        the slots, evaluates the routed parameter and starts or frees one PCM lane. */
    void Tick()
    {
        if (!sWatching.load(std::memory_order_acquire))
        {
            sWatchedThread.store(pthread_self(), std::memory_order_release);
            sWatching.store(true, std::memory_order_release);
            return;
        }
        List().ProcessSubRate();
        for (int v : owner.mLevel.GetValueWithModulationsInteger(&voices))
            if (v < -100 || v > 100)
                mOutOfRange.store(true, std::memory_order_relaxed);
        const int lane = mTicks % kLanes;
        if (mStarted[lane])
        {
            PcmOsc::Free(&context, sub, audio, lane);
            mStarted[lane] = false;
            ++mStops;
        }
        else if (osc.InitializeCommon({&context, lane, 60}, sub, audio, 60.0f, 100.0f, &multiSample, &velocityZone,
                                      levels, nullptr))
        {
            mStarted[lane] = true;
            ++mStarts;
        }
        ++mTicks;
        mTickCount.store(mTicks, std::memory_order_release);
    }

    /** Brings every enabled slot without state into use (the patch's business in the engine):
        the fixed cost is taken here, under the real-time resource lock, and the state block
        is built on the sub-rate thread, without it. User thread. */
    void ActivateSlots()
    {
        bool ready[kSlots] = {};
        for (int i = 0; i < kSlots; ++i)
        {
            DynamicCommonModulator& slot = patch.Slot(i);
            ready[i] = slot.GetSubRateParamsForModulator(nullptr) == nullptr && slot.IsEnabled()
                       && slot.IsActivationDelayComplete();
        }
        context.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([this, &ready] {
            for (int i = 0; i < kSlots; ++i)
                if (ready[i])
                {
                    DynamicCommonModulator& slot = patch.Slot(i);
                    slot.SetActivationState(3);
                    slot.StartActivePeriod();
                }
        });
    }

    std::vector<ModulationSourceSelector*> SelectorsOfSlot(int slot)
    {
        std::vector<ModulationSourceSelector*> selectors;
        Testing::CollectSelectors(patch.Slot(slot).GetModulator(), selectors);
        return selectors;
    }

    Context context{Testing::kPatientSubrateTimeoutMilliseconds, kTicksPerSecond};
    TestContextRoot root{context, "Root"};
    ListTestPatch patch{context, &root};
    ParameterOwner owner{"Owner"};
    TestVoiceVector voices{&context};

    PcmOsc osc;
    PcmOscSubRateParams sub;
    PcmOscAudioRateParams audio;
    FakeCache cache;
    FakeSource source;
    FakeSample sample;
    FakeZone zone;
    FakeMultiSample multiSample;
    FakeVelocityZone velocityZone;
    float levels[2] = {0.8f, 0.6f};

    // Sub-rate thread only, apart from the published tick count and the range flag.
    bool mStarted[kLanes] = {};
    int mTicks = 0;
    int mStarts = 0;
    int mStops = 0;
    std::atomic<int> mTickCount{0};
    std::atomic<bool> mOutOfRange{false};
};

TEST_F(EngineTickTest, TickWithPcmVoicesSelectorUpdatesAndRoutingChangesTakesNoLockAndAllocatesNothing)
{
    constexpr int kTicks = 10000;
    // Kinds whose selectors start with an empty cache, so that asking for an update posts one.
    const int types[] = {CommonModulatorTypeModulationProcessor, CommonModulatorTypeLFO,
                         CommonModulatorTypeNumberGenerator, CommonModulatorTypeOff};
    ASSERT_EQ(List().CreateChildObjectsAt(0, kSlots, Object::InternalImmediate), kSlots);
    for (int slot = 0; slot < kSlots; ++slot)
        patch.Slot(slot).GetTypeParameter().SetValue(ParameterValue(types[slot % 3]), Object::InternalImmediate);
    // The releases land on the edit thread; room for all of them up front.
    source.mReleasedFrames.reserve(kTicks);
    List().SetActiveData(&voices);
    context.SetSubrateTickHandler([this] { Tick(); });
    Testing::StartThreadsForEdits(context);
    ActivateSlots();

    // The user thread edits until the sub-rate thread has run its ticks, and for at least a
    // few rounds with a selector update in flight however the two threads were scheduled.
    int rounds = 0;
    int updatesPosted = 0;
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    while (mTickCount.load(std::memory_order_acquire) < kTicks || rounds <= 10 || updatesPosted == 0)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sub-rate thread stopped ticking";
        const int slot = rounds % kSlots;
        // A slot changes kind, its new selectors ask for their update, and it comes into use.
        patch.Slot(slot).GetTypeParameter().SetValue(ParameterValue(types[(rounds / kSlots + slot) % 4]),
                                                     Object::InternalImmediate);
        for (ModulationSourceSelector* selector : SelectorsOfSlot(slot))
        {
            selector->RequestUpdateSource();
            updatesPosted += selector->IsUpdateRequested() ? 1 : 0;
        }
        ActivateSlots();
        // A routing is added on a slot's output or a built-in source, another is retargeted,
        // and old ones go.
        IntParameter& level = owner.mLevel;
        ASSERT_EQ(level.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
        if (auto* routing = dynamic_cast<Modulation*>(level.GetMutableChildObject(0)))
        {
            routing->GetSourceSelector().SetValue(
                ParameterValue(rounds % 3 == 0 ? 4 : Testing::kFirstMemberId + 4 * slot), Object::InternalImmediate);
            routing->GetIntensity().SetValue(ParameterValue(10 * (rounds % 7)), Object::InternalImmediate);
        }
        if (auto* routing = dynamic_cast<Modulation*>(level.GetMutableChildObject(level.GetNumChildObjects() - 1)))
            routing->GetSourceSelector().SetValue(ParameterValue(Testing::kFirstMemberId + 4 * ((slot + 1) % kSlots)),
                                                  Object::InternalImmediate);
        if (level.GetNumChildObjects() > 4)
        {
            ASSERT_TRUE(level.DeleteChildObjects(rounds % 3, 2, Object::InternalImmediate));
        }
        ++rounds;
    }
    const Counts counts = Read();
    sWatching.store(false);

    // The surviving kinds' selectors are served in the end.
    for (int slot = 0; slot < kSlots; ++slot)
    {
        for (ModulationSourceSelector* selector : SelectorsOfSlot(slot))
        {
            selector->RequestUpdateSource();
            WaitFor([selector] { return selector->GetCachedSource() != nullptr; }, "a selector's update never arrived");
        }
    }
    Testing::StopThreadsForEdits(context);

    EXPECT_EQ(counts.mLocks, 0u);
    EXPECT_EQ(counts.mAllocations, 0u);
    EXPECT_GT(mStarts, kTicks / (2 * kLanes * 2)) << "PCM lanes started";
    EXPECT_GT(mStops, kTicks / (2 * kLanes * 2)) << "PCM lanes freed";
    EXPECT_GT(cache.mUses, 0) << "the starts' PCM use reached the edit thread";
    EXPECT_FALSE(source.mReleasedFrames.empty()) << "the frees reached the edit thread";
    EXPECT_GT(updatesPosted, 0) << "no selector update was ever in flight";
    EXPECT_GT(rounds, 10) << "the user thread hardly edited";
    EXPECT_FALSE(mOutOfRange.load());
}
} // namespace
} // namespace Calliven
