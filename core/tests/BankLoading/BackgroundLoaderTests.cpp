// The background loader: queueing rules, immediate loads, cancels, deferred deletes, the
// out-of-memory steal and retry, and objects destroyed while the loader works on them.
#include "LoadingTestKit.h"
#include "../Support/EngineThreadsForEdits.h"

#include "DynamicMemory/DynamicHeap.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

using namespace Calliven;
using namespace LoadingTestKit;

namespace
{
class BackgroundLoaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LoaderContextOfPoolessObjects() = &mContext;
        mContext.StartThreads();
    }
    void TearDown() override
    {
        mGate.mOpen = true;
        mBlocker.reset();
        LoaderContextOfPoolessObjects() = nullptr;
    }

    BackgroundLoader& Loader() { return mContext.GetBackgroundLoader(); }

    /** Occupies the loader thread with a load that waits for the gate. */
    void BlockLoader()
    {
        mBlocker = std::make_unique<TestPoolObject>(
            [this](TestPoolObject&, std::atomic<bool>* cancel) { return mGate.Wait(cancel, false); });
        Loader().AddLoadRequest(mBlocker.get(), BackgroundLoader::kUrgent);
        mGate.WaitUntilEntered();
    }
    void UnblockLoader() { mGate.mOpen = true; }

    /** Waits until `destroyed` reaches `count` and the deletes that raised it have finished.
        The count rises in the test object's own destructor; the base part, which still reads
        the object's pool, ends under the context's lock, so a pool on the test's stack must not
        go before that lock has been free once. */
    bool WaitUntilDestroyed(const std::atomic<int>& destroyed, int count)
    {
        if (!WaitFor([&] { return destroyed == count; }))
            return false;
        std::lock_guard<SharedRecursiveMutex> lock(mContext.GetLock());
        return true;
    }

    std::vector<std::pair<PoolObject*, int>> QueueEntries()
    {
        std::vector<std::pair<PoolObject*, int>> entries;
        for (const BackgroundLoader::LoadRequest& r : Loader().GetQueue())
            entries.emplace_back(r.mObject, int(r.mPriority) * 100 + r.mCount);
        return entries;
    }

    Context mContext;
    Gate mGate;
    std::unique_ptr<TestPoolObject> mBlocker;
};
} // namespace

TEST_F(BackgroundLoaderTest, QueueKeepsOneRequestPerObjectWithItsCountAndUrgentOnesGoFirst)
{
    BlockLoader();
    TestPoolObject a, b, c;
    Loader().AddLoadRequest(&a, BackgroundLoader::kBackground);
    Loader().AddLoadRequest(&a, BackgroundLoader::kBackground);
    Loader().AddLoadRequest(&b, BackgroundLoader::kBackground);
    EXPECT_EQ(QueueEntries(), (std::vector<std::pair<PoolObject*, int>>{{&a, 102}, {&b, 101}}));

    Loader().CancelLoadRequest(&a, false);
    EXPECT_EQ(QueueEntries(), (std::vector<std::pair<PoolObject*, int>>{{&a, 101}, {&b, 101}}));
    Loader().CancelLoadRequest(&a, false);
    EXPECT_EQ(QueueEntries(), (std::vector<std::pair<PoolObject*, int>>{{&b, 101}}));

    Loader().AddLoadRequest(&a, BackgroundLoader::kBackground);
    Loader().AddLoadRequest(&a, BackgroundLoader::kUrgent); // moves to the front, count + 1
    Loader().AddLoadRequest(&c, BackgroundLoader::kUrgent);
    Loader().AddLoadRequest(&b, BackgroundLoader::kBackground);
    EXPECT_EQ(QueueEntries(), (std::vector<std::pair<PoolObject*, int>>{{&c, 201}, {&a, 202}, {&b, 102}}));

    // Ignored: priority 4, loaded objects.
    TestPoolObject loaded, none;
    loaded.SetStatus(PoolObject::kLoaded);
    Loader().AddLoadRequest(&loaded, BackgroundLoader::kUrgent);
    Loader().AddLoadRequest(&none, BackgroundLoader::kNone);
    EXPECT_EQ(QueueEntries().size(), 3u);

    std::vector<PoolObject*> order;
    std::mutex orderMutex;
    for (TestPoolObject* o : {&a, &b, &c})
        EXPECT_EQ(o->mLoads, 0);
    UnblockLoader();
    ASSERT_TRUE(WaitFor([&] { return a.GetStatus() == 2 && b.GetStatus() == 2 && c.GetStatus() == 2; }));
    EXPECT_EQ(a.mLoads + b.mLoads + c.mLoads, 3);
    EXPECT_TRUE(QueueEntries().empty());
}

TEST_F(BackgroundLoaderTest, UrgentRequestsAreServedNewestFirst)
{
    BlockLoader();
    std::vector<char> order;
    std::mutex orderMutex;
    auto recordAs = [&](char name) {
        return [&, name](TestPoolObject&, std::atomic<bool>*) {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(name);
            return PoolObject::kLoaded;
        };
    };
    TestPoolObject a(recordAs('A')), b(recordAs('B'));
    Loader().AddLoadRequest(&a, BackgroundLoader::kUrgent);
    Loader().AddLoadRequest(&b, BackgroundLoader::kUrgent);
    UnblockLoader();
    ASSERT_TRUE(WaitFor([&] { return a.GetStatus() == 2 && b.GetStatus() == 2; }));
    EXPECT_EQ(order, (std::vector<char>{'B', 'A'}));
}

TEST_F(BackgroundLoaderTest, FinishedLoadsQueueAgainExceptLoadedOnes)
{
    BlockLoader();
    for (PoolObject::Status status : {PoolObject::kOutOfMemory, PoolObject::kReadFailed, PoolObject::kCancelled})
    {
        SCOPED_TRACE(status);
        TestPoolObject object;
        object.SetStatus(status);
        Loader().AddLoadRequest(&object, BackgroundLoader::kBackground);
        EXPECT_EQ(QueueEntries(), (std::vector<std::pair<PoolObject*, int>>{{&object, 101}}));
        Loader().CancelLoadRequest(&object, true);
    }
    UnblockLoader();
}

TEST_F(BackgroundLoaderTest, ImmediateRequestLoadsInTheCallerAndWithdrawsTheQueuedRequest)
{
    BlockLoader();
    TestPoolObject object;
    Loader().AddLoadRequest(&object, BackgroundLoader::kBackground);
    EXPECT_TRUE(Loader().AddLoadRequest(&object, BackgroundLoader::kImmediate));
    EXPECT_EQ(object.GetStatus(), PoolObject::kLoaded);
    EXPECT_TRUE(pthread_equal(object.mLoadThread.load(), pthread_self()));
    EXPECT_TRUE(QueueEntries().empty());
    Loader().CancelLoadRequest(&object, false);
    EXPECT_EQ(object.GetStatus(), PoolObject::kLoaded);
    UnblockLoader();
}

TEST_F(BackgroundLoaderTest, ImmediateRequestDuringAnotherThreadsLoadWaitsForItWithoutLoading)
{
    // The load ends once the immediate request waits for it, however late either thread
    // runs, and then at once: the request's bounded wait is spent on nothing but the load.
    std::atomic<bool> requestWaited{false};
    TestPoolObject object([&](TestPoolObject& self, std::atomic<bool>*) {
        requestWaited = WaitFor(
            [&] {
                for (const auto& load : Loader().GetCallerLoads())
                    if (load.mObject == &self && load.mWaiting)
                        return true;
                return false;
            },
            20000);
        return PoolObject::kLoaded;
    });
    Loader().AddLoadRequest(&object, BackgroundLoader::kUrgent);
    ASSERT_TRUE(WaitFor([&] { return object.GetStatus() == PoolObject::kLoading; }));
    Loader().AddLoadRequest(&object, BackgroundLoader::kImmediate);
    EXPECT_TRUE(requestWaited) << "the immediate request did not wait for the running load";
    EXPECT_EQ(object.GetStatus(), PoolObject::kLoaded);
    EXPECT_EQ(object.mLoads, 1);

    // A load that outlasts the 800 ms bound: the immediate request gives up.
    Gate stuck;
    TestPoolObject stuckObject([&](TestPoolObject&, std::atomic<bool>* cancel) { return stuck.Wait(cancel, true); });
    Loader().AddLoadRequest(&stuckObject, BackgroundLoader::kUrgent);
    stuck.WaitUntilEntered();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Loader().AddLoadRequest(&stuckObject, BackgroundLoader::kImmediate)); // it is still there
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(780));
    EXPECT_EQ(stuckObject.GetStatus(), PoolObject::kLoading);
    EXPECT_EQ(stuckObject.mLoads, 1);
    stuck.mOpen = true;
    EXPECT_TRUE(WaitFor([&] { return stuckObject.GetStatus() == PoolObject::kLoaded; }));
}

TEST_F(BackgroundLoaderTest, CancellingTheRunningLoadEndsItCancelledEvenWhenItLoaded)
{
    TestPoolObject object([&](TestPoolObject&, std::atomic<bool>* cancel) { return mGate.Wait(cancel, true); });
    Loader().AddLoadRequest(&object, BackgroundLoader::kBackground);
    mGate.WaitUntilEntered();
    EXPECT_EQ(Loader().GetCurrentObject(), &object);
    Loader().CancelLoadRequest(&object, false);
    ASSERT_TRUE(WaitFor([&] { return object.GetStatus() == PoolObject::kCancelled; }));
    EXPECT_TRUE(WaitFor([&] { return Loader().GetCurrentObject() == nullptr; }));
}

TEST_F(BackgroundLoaderTest, DeletingFromThePoolDuringALoadDeletesTheObjectOnTheLoaderThread)
{
    DynamicObjectPoolBase pool("Test", &mContext);
    std::atomic<int> destroyed{0};
    auto* object = new TestPoolObject([&](TestPoolObject&, std::atomic<bool>* cancel) { return mGate.Wait(cancel, true); },
                                      &destroyed);
    ASSERT_TRUE(pool.AddObject(object, 1));
    Loader().AddLoadRequest(object, BackgroundLoader::kUrgent);
    mGate.WaitUntilEntered();
    pool.DeleteObjectFromPool(object);
    EXPECT_EQ(pool.GetNumObjects(), 0u);
    ASSERT_TRUE(WaitUntilDestroyed(destroyed, 1));
    EXPECT_EQ(Loader().GetCurrentObject(), nullptr);
}

TEST_F(BackgroundLoaderTest, DeletingAnObjectWithTwoRequestsLeavesNoRequestBehind)
{
    BlockLoader();
    DynamicObjectPoolBase pool("Test", &mContext);
    std::atomic<int> destroyed{0};
    auto* object = new TestPoolObject({}, &destroyed);
    ASSERT_TRUE(pool.AddObject(object, 7));
    Loader().AddLoadRequest(object, BackgroundLoader::kBackground);
    Loader().AddLoadRequest(object, BackgroundLoader::kBackground);
    pool.DeleteObjectFromPool(object);
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(QueueEntries().empty());
    UnblockLoader();
}

namespace
{
/** An object that loads a buffer from a small heap; out of memory while a block is taken. */
struct HeapLoadFixture
{
    /** The pool's first block is taken: a load of a second one runs out of memory. */
    HeapLoadFixture()
    {
        EXPECT_TRUE(heap.CreatePool(64 * 1024));
        held = heap.Allocate(40 * 1024, 16);
    }
    ~HeapLoadFixture()
    {
        heap.Free(held);
        heap.Free(loaded);
    }

    PoolObject::Status Load()
    {
        void* block = heap.Allocate(40 * 1024, 16);
        if (block == nullptr)
            return PoolObject::kOutOfMemory;
        loaded = block;
        return PoolObject::kLoaded;
    }
    TestPoolObject::LoadFunction LoadFunction()
    {
        return [this](TestPoolObject&, std::atomic<bool>*) { return Load(); };
    }
    /** The sound gives the taken block back when it is stolen. */
    void HeldBy(TestDyingSound& sound)
    {
        sound.mOnSteal = [this] {
            heap.Free(held);
            held = nullptr;
        };
    }

    DynamicHeap heap;
    void* held = nullptr;
    void* loaded = nullptr;
};
} // namespace

TEST_F(BackgroundLoaderTest, OutOfMemoryWithoutDyingSoundsFailsAtOnce)
{
    HeapLoadFixture memory;
    TestPoolObject object(memory.LoadFunction());
    RecordingListener listener;
    listener.StartListeningToLoadingPoolObject(&object);
    // Nothing to steal: no pause before a retry, and no retry (one load). The request returns
    // with the failure already reported.
    Loader().AddLoadRequest(&object, BackgroundLoader::kImmediate);
    EXPECT_EQ(object.GetStatus(), PoolObject::kOutOfMemory);
    EXPECT_EQ(object.mLoads, 1);
    EXPECT_EQ(mContext.GetSystemCost().GetFixedCostBeingStolen(), 0);
    EXPECT_EQ(listener.GetCalls(), (std::vector<std::string>{"failed:3", "finished"}));
}

TEST_F(BackgroundLoaderTest, OutOfMemoryStealsDyingSoundsOnTheSubrateThreadAndRetriesOnce)
{
    HeapLoadFixture memory;
    TestDyingSound dying(&mContext, 4);
    memory.HeldBy(dying);
    AddDying(mContext, dying);
    TestPoolObject object(memory.LoadFunction());
    Loader().AddLoadRequest(&object, BackgroundLoader::kUrgent);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return object.GetStatus() == PoolObject::kLoaded; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
    EXPECT_EQ(object.mLoads, 2);
    EXPECT_TRUE(dying.mAskedOnSubrateThread);
    EXPECT_EQ(dying.GetState(), VdqStateMachine::kStolen);
    EXPECT_EQ(mContext.GetSystemCost().GetFixedCostBeingStolen(), 4);
}

TEST_F(BackgroundLoaderTest, ImmediateLoadOnTheSubrateThreadStealsThereInsteadOfWaitingForItself)
{
    HeapLoadFixture memory;
    TestDyingSound dying(&mContext, 4);
    memory.HeldBy(dying);
    AddDying(mContext, dying);
    TestPoolObject object(memory.LoadFunction());
    // The request runs on the sub-rate thread however late that thread takes it, and is timed
    // there.
    mContext.GetSubrateTransactionFifo()->SetTimeoutMilliseconds(Testing::kPatientSubrateTimeoutMilliseconds);
    // A steal queued for the sub-rate thread from inside its own task would wait for itself
    // until the patient time-out and then stall the queue; stolen in place, nothing stalls.
    bool ranOnSubrateThread = false;
    PoolObject::Status statusInside = PoolObject::kUnloaded;
    mContext.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] {
        ranOnSubrateThread = mContext.IsSubrateThread();
        Loader().AddLoadRequest(&object, BackgroundLoader::kImmediate);
        statusInside = object.GetStatus();
    });
    ASSERT_TRUE(ranOnSubrateThread);
    EXPECT_EQ(statusInside, PoolObject::kLoaded) << "loaded within the sub-rate thread's own task";
    EXPECT_EQ(object.mLoads, 2);
    EXPECT_EQ(object.GetStatus(), PoolObject::kLoaded);
    EXPECT_TRUE(dying.mAskedOnSubrateThread);
    EXPECT_FALSE(mContext.GetSubrateTransactionFifo()->IsStalled());
}

TEST_F(BackgroundLoaderTest, StoppingCancelsTheRunningLoadDropsTheQueueAndRefusesRequests)
{
    TestPoolObject running([&](TestPoolObject&, std::atomic<bool>* cancel) { return mGate.Wait(cancel, true); });
    TestPoolObject queued;
    Loader().AddLoadRequest(&running, BackgroundLoader::kBackground);
    mGate.WaitUntilEntered();
    Loader().AddLoadRequest(&queued, BackgroundLoader::kBackground);
    mContext.StopThreads();
    EXPECT_EQ(running.GetStatus(), PoolObject::kCancelled);
    EXPECT_TRUE(QueueEntries().empty());
    Loader().AddLoadRequest(&queued, BackgroundLoader::kImmediate);
    EXPECT_EQ(queued.GetStatus(), PoolObject::kUnloaded);
}

// --- threads -------------------------------------------------------------------------------------

TEST_F(BackgroundLoaderTest, ObjectDestroyedDuringASlowLoadWaitsUntilTheLoaderLeftIt)
{
    DynamicObjectPoolBase pool("Test", &mContext);
    std::atomic<bool> loadReturned{false};
    auto object = std::make_unique<TestPoolObject>([&](TestPoolObject&, std::atomic<bool>* cancel) {
        mGate.Wait(cancel, true);
        // Slower than the 800 ms a bounded wait would give it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        loadReturned = true;
        return PoolObject::kLoaded;
    });
    ASSERT_TRUE(pool.AddObject(object.get(), 3));
    pool.RemoveObjectFromPool(object.get());
    Loader().AddLoadRequest(object.get(), BackgroundLoader::kUrgent);
    mGate.WaitUntilEntered();
    object.reset();
    EXPECT_TRUE(loadReturned);
    EXPECT_EQ(Loader().GetCurrentObject(), nullptr);
}

TEST_F(BackgroundLoaderTest, CancelsAndDeletesRacingLoadsLeaveNothingBehind)
{
    DynamicObjectPoolBase pool("Test", &mContext);
    std::atomic<int> destroyed{0};
    constexpr int kObjects = 200;
    std::vector<TestPoolObject*> objects;
    for (int i = 0; i < kObjects; ++i)
    {
        auto* object = new TestPoolObject(
            [](TestPoolObject&, std::atomic<bool>* cancel) {
                for (int k = 0; k < 20 && !*cancel; ++k)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                return PoolObject::kLoaded;
            },
            &destroyed);
        ASSERT_TRUE(pool.AddObject(object, i));
        objects.push_back(object);
    }
    // Each thread asks for its objects and deletes them while the loader may be loading them.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kObjects; i += 3)
            {
                TestPoolObject* object = objects[size_t(i)];
                Loader().AddLoadRequest(object, i % 2 ? BackgroundLoader::kUrgent : BackgroundLoader::kBackground);
                Loader().AddLoadRequest(object, BackgroundLoader::kBackground);
                if (i % 5 == 0)
                    Loader().CancelLoadRequest(object, false);
                std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 4)));
                pool.DeleteObjectFromPool(object);
            }
        });
    for (std::thread& t : threads)
        t.join();
    ASSERT_TRUE(WaitUntilDestroyed(destroyed, kObjects));
    EXPECT_TRUE(QueueEntries().empty());
    EXPECT_EQ(pool.GetNumObjects(), 0u);
}

TEST_F(BackgroundLoaderTest, APoolDestroyedDuringALoadOfItsObjectDeletesItBeforeItIsGone)
{
    auto pool = std::make_unique<DynamicObjectPoolBase>("Test", &mContext);
    std::atomic<int> destroyed{0};
    auto* object = new TestPoolObject(
        [&](TestPoolObject&, std::atomic<bool>* cancel) {
            mGate.Wait(cancel, true);
            // The load goes on a while after its cancel.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return PoolObject::kLoaded;
        },
        &destroyed);
    ASSERT_TRUE(pool->AddObject(object, 1));
    Loader().AddLoadRequest(object, BackgroundLoader::kUrgent);
    mGate.WaitUntilEntered();
    pool.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(Loader().GetCurrentObject(), nullptr);
}

TEST_F(BackgroundLoaderTest, ADeleteArrivingAfterTheLoadReturnedStillWinsOverItsResult)
{
    DynamicObjectPoolBase pool("Test", &mContext);
    std::atomic<int> destroyed{0};
    std::atomic<bool> returned{false};
    auto* object = new TestPoolObject(
        [&](TestPoolObject&, std::atomic<bool>*) {
            returned = true;
            return PoolObject::kOutOfMemory;
        },
        &destroyed);
    ASSERT_TRUE(pool.AddObject(object, 1));
    // The sub-rate thread is busy: the loader's steal after the failed load waits for it.
    Gate subrate;
    std::thread busy([&] {
        mContext.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] { subrate.Wait(nullptr, false); });
    });
    subrate.WaitUntilEntered();
    Loader().AddLoadRequest(object, BackgroundLoader::kUrgent);
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pool.DeleteObjectFromPool(object); // the object is still the loader's current one
    EXPECT_EQ(destroyed, 0);
    subrate.mOpen = true;
    busy.join();
    EXPECT_TRUE(WaitUntilDestroyed(destroyed, 1));
    EXPECT_EQ(Loader().GetCurrentObject(), nullptr);
}

namespace
{
/** An object whose own destructor part runs a step before the object withdraws its requests. */
class SlowToWithdrawObject : public TestPoolObject
{
public:
    using TestPoolObject::TestPoolObject;
    ~SlowToWithdrawObject() override
    {
        if (mBeforeWithdrawing)
            mBeforeWithdrawing();
    }
    std::function<void()> mBeforeWithdrawing;
};
} // namespace

TEST_F(BackgroundLoaderTest, TheLoaderLeavesTheRemainingRequestOfAnObjectBeingDeleted)
{
    BlockLoader();
    DynamicObjectPoolBase pool("Test", &mContext);
    std::atomic<int> destroyed{0};
    std::atomic<bool> loaded{false};
    auto* object = new SlowToWithdrawObject(
        [&](TestPoolObject& self, std::atomic<bool>*) {
            loaded = true;
            self.NotifyLoadedBytes(10); // takes the context's lock
            return PoolObject::kLoaded;
        },
        &destroyed);
    // While the delete runs (under the context's lock), the loader is free to go on.
    object->mBeforeWithdrawing = [&] {
        UnblockLoader();
        WaitFor([&] { return Loader().GetCurrentObject() == object; }, 200);
    };
    ASSERT_TRUE(pool.AddObject(object, 1));
    Loader().AddLoadRequest(object, BackgroundLoader::kBackground);
    Loader().AddLoadRequest(object, BackgroundLoader::kBackground);

    std::promise<void> deleted;
    std::thread deleter([&] {
        pool.DeleteObjectFromPool(object); // one request of two stays until the destructor
        deleted.set_value();
    });
    const bool finished = deleted.get_future().wait_for(std::chrono::seconds(45 * PELVANA_TEST_TIME_FACTOR)) ==
                          std::future_status::ready;
    if (!finished)
        std::abort(); // the deleting thread and the loader wait for each other
    deleter.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(QueueEntries().empty());
}

TEST_F(BackgroundLoaderTest, AnObjectDeletedDuringAnImmediateLoadIsDeletedWhenThatLoadEnds)
{
    DynamicObjectPoolBase pool("Test", &mContext);
    std::atomic<int> destroyed{0};
    auto* object = new TestPoolObject([&](TestPoolObject&, std::atomic<bool>* cancel) { return mGate.Wait(cancel, true); },
                                      &destroyed);
    ASSERT_TRUE(pool.AddObject(object, 1));
    std::atomic<bool> kept{true};
    std::thread caller([&] { kept = Loader().AddLoadRequest(object, BackgroundLoader::kImmediate); });
    mGate.WaitUntilEntered();
    pool.DeleteObjectFromPool(object);
    EXPECT_EQ(destroyed, 0); // an immediate load cannot be cancelled: it still uses the object
    mGate.mOpen = true;
    caller.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(kept) << "the caller was not told that its load deleted the object";
}

TEST_F(BackgroundLoaderTest, DestroyingAnObjectOrItsPoolCancelsOrAwaitsImmediateLoadsOnOtherThreads)
{
    // A voice thread loads the object at once (its load ends early only when cancelled); an
    // edit thread destroys the object or its pool meanwhile. No load may go on in a destroyed
    // object, no object may be destroyed after its pool, and a voice whose load the
    // destruction ended is told so (it must not touch the object any more).
    enum Way
    {
        kDeleteObject,                  // as a bank deletes its start caches (no pool)
        kDestroyPool,                   // the object still in the pool
        kDeleteFromPoolThenDestroyPool, // the pool's delete is left to the load; the pool goes
    };
    struct Case
    {
        const char* name;
        Way way;
        bool secondRequesterWaits; // another voice asks for the same object meanwhile
        bool openEarly;            // the load may end on its own while the destruction starts
    };
    const Case cases[] = {
        {"object deleted", kDeleteObject, false, false},
        {"object deleted while another requester waits", kDeleteObject, true, false},
        {"pool destroyed", kDestroyPool, false, false},
        {"pool destroyed while another requester waits", kDestroyPool, true, false},
        {"deleted from the pool, then the pool destroyed", kDeleteFromPoolThenDestroyPool, false, false},
        {"object deleted as the load ends", kDeleteObject, true, true},
        {"pool destroyed as the load ends", kDeleteFromPoolThenDestroyPool, false, true},
    };
    for (const Case& c : cases)
        for (int round = 0; round < 10; ++round)
        {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            auto pool = std::make_unique<DynamicObjectPoolBase>("Test", &mContext);
            std::atomic<int> destroyed{0};
            std::atomic<int> destroyedWhenTheLoadEnded{-1};
            Gate gate;
            auto* object = new TestPoolObject(
                [&](TestPoolObject&, std::atomic<bool>* cancel) {
                    const PoolObject::Status status = gate.Wait(cancel, true);
                    destroyedWhenTheLoadEnded = destroyed.load();
                    return status;
                },
                &destroyed);
            if (c.way != kDeleteObject)
            {
                ASSERT_TRUE(pool->AddObject(object, 1));
            }

            std::atomic<bool> kept{true};
            std::thread voice([&] { kept = Loader().AddLoadRequest(object, BackgroundLoader::kImmediate); });
            gate.WaitUntilEntered();
            std::thread secondVoice;
            if (c.secondRequesterWaits)
            {
                secondVoice = std::thread([&] { Loader().AddLoadRequest(object, BackgroundLoader::kImmediate); });
                ASSERT_TRUE(WaitFor([&] { return Loader().GetCallerLoads().size() == 2; }));
            }
            if (c.openEarly)
                gate.mOpen = true;
            std::atomic<bool> destructionDone{false};
            std::thread editor([&] {
                if (c.way == kDeleteObject)
                    delete object;
                else if (c.way == kDestroyPool)
                    pool.reset();
                else
                {
                    pool->DeleteObjectFromPool(object);
                    pool.reset();
                }
                destructionDone = true;
            });
            // The destruction cancels the load and waits for its end; a destruction that returns
            // while the load still runs leaves the load in freed memory once the gate opens.
            const bool done = WaitFor([&] { return destructionDone.load(); });
            gate.mOpen = true;
            voice.join();
            if (secondVoice.joinable())
                secondVoice.join();
            editor.join();
            EXPECT_TRUE(done) << "the destruction waited for a load it had not cancelled";
            EXPECT_EQ(destroyed, 1);
            EXPECT_EQ(destroyedWhenTheLoadEnded, 0) << "the object was destroyed under its running load";
            EXPECT_TRUE(Loader().GetCallerLoads().empty());
            if (!c.openEarly && c.way != kDestroyPool)
            {
                EXPECT_FALSE(kept) << "the voice was not told that the destruction ended its load";
            }
        }
}
