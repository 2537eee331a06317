// The file workers: a queue of tasks under one mutex and the threads that take them.
#include "Util/FileWorkers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace Calliven
{
namespace
{
constexpr int kMaxWorkers = 4;

// Posts left that a test made fail to queue their task.
std::atomic<int> sFailingPostsForTests{0};

// Whether this post is one a test made fail (it takes one from the count).
bool TakeFailingPostForTests()
{
    int left = sFailingPostsForTests.load(std::memory_order_relaxed);
    while (left > 0)
        if (sFailingPostsForTests.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    return false;
}

class WorkerPool
{
public:
    // As many threads as the machine gives, up to count (none when it gives none).
    explicit WorkerPool(int count)
    {
        // Each thread is listed at most once: a waiting thread never allocates.
        mWaiting.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i)
        {
            try
            {
                mSleepers.push_back(std::make_unique<Sleeper>());
                Sleeper* sleeper = mSleepers.back().get();
                mThreads.emplace_back([this, sleeper] { Run(*sleeper); });
            }
            catch (const std::exception&)
            {
                break;
            }
        }
    }

    bool HasThreads() const { return !mThreads.empty(); }

    ~WorkerPool()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
            WakeAllWaiting();
        }
        for (std::thread& thread : mThreads)
            thread.join();
    }

    // Queues the task. When the queue finds no memory, std::bad_alloc with the task left as
    // it was: its entry is made empty first and takes the task only once it is there.
    void Post(std::function<void()>& task)
    {
        Sleeper* woken = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (TakeFailingPostForTests())
                throw std::bad_alloc();
            mTasks.emplace_back();
            mTasks.back().swap(task);
            // One waiting thread is woken, through a condition variable of its own: none of them
            // is woken twice before it has run, so the signal never waits for an earlier waiter
            // still waiting for a processor (a signal shared by all does, and on a busy machine
            // that held the posting thread longer than its own work). A thread woken but not yet
            // running takes the later tasks too before it waits again.
            if (!mWaiting.empty())
            {
                woken = mWaiting.back();
                mWaiting.pop_back();
                woken->woken = true;
            }
        }
        if (woken != nullptr)
            woken->wake.notify_one();
    }

    // Before a fork: waits until every thread has started and none runs a task, and keeps
    // them all waiting for the queue (holding its mutex) until ResumeAfterFork. No thread is
    // then inside the allocator or another lock the child would inherit held.
    void HoldForFork()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mForking = true;
        mIdle.wait(lock, [this] { return mStarted == mThreads.size() && mRunning == 0; });
        lock.release();
    }

    // In the parent after the fork.
    void ResumeAfterFork()
    {
        mForking = false;
        WakeAllWaiting();
        mMutex.unlock();
    }

private:
    // A thread waiting for a task: its own condition variable and whether it was woken.
    struct Sleeper
    {
        std::condition_variable wake;
        bool woken = false; // guarded by mMutex
    };

    // Wakes every waiting thread (to stop, or after a fork). Holds mMutex.
    void WakeAllWaiting()
    {
        for (Sleeper* sleeper : mWaiting)
        {
            sleeper->woken = true;
            sleeper->wake.notify_one();
        }
        mWaiting.clear();
    }

    void Run(Sleeper& me)
    {
        pthread_setname_np(pthread_self(), "file worker");
        std::unique_lock<std::mutex> lock(mMutex);
        ++mStarted;
        mIdle.notify_all();
        for (;;)
        {
            while (!mStopping && (mTasks.empty() || mForking))
            {
                me.woken = false;
                mWaiting.push_back(&me);
                me.wake.wait(lock, [&me] { return me.woken; });
            }
            // Tasks posted before the stop still run: their callers wait for them.
            if (mTasks.empty())
                return;
            std::function<void()> task = std::move(mTasks.front());
            mTasks.pop_front();
            ++mRunning;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            if (--mRunning == 0)
                mIdle.notify_all();
        }
    }

    std::mutex mMutex;
    std::condition_variable mIdle;
    // One per thread, made before it starts; the threads waiting for a task and not yet woken.
    std::vector<std::unique_ptr<Sleeper>> mSleepers;
    std::vector<Sleeper*> mWaiting;
    std::deque<std::function<void()>> mTasks;
    bool mStopping = false;
    bool mForking = false;
    int mRunning = 0;         // threads running a task
    std::size_t mStarted = 0; // threads that reached their loop
    std::vector<std::thread> mThreads;
};

// The pool of this process, made by the first Post. A fork waits until its threads run no
// task (none may hold a lock the child inherits), and the child forgets the parent's pool (its
// threads do not exist there, and its mutexes were held at the fork): the child's own is made
// when it first posts, the parent's copy left unused.
std::mutex sPoolMutex;
WorkerPool* sPool = nullptr;
bool sAtForkRegistered = false;

void HoldPoolForFork()
{
    sPoolMutex.lock();
    if (sPool != nullptr)
        sPool->HoldForFork();
}

void ResumePoolAfterFork()
{
    if (sPool != nullptr)
        sPool->ResumeAfterFork();
    sPoolMutex.unlock();
}

void ForgetPoolInChild()
{
    new (&sPoolMutex) std::mutex();
    sPool = nullptr;
}

// Stops the threads when the process exits (after main returns: no call runs any more).
struct PoolStopper
{
    ~PoolStopper()
    {
        std::lock_guard<std::mutex> lock(sPoolMutex);
        delete sPool;
        sPool = nullptr;
    }
} sPoolStopper;

// The count a test set, or -1.
std::atomic<int> sCountForTests{-1};
} // namespace

int FileWorkers::GetCount()
{
    const int forced = sCountForTests.load(std::memory_order_relaxed);
    if (forced >= 0)
        return forced;
    static const int sCount = CountForCores(static_cast<int>(std::thread::hardware_concurrency()));
    return sCount;
}

int FileWorkers::CountForCores(int cores)
{
    // Two even on one or two cores: a call whose files the workers write walks each folder
    // once and takes no lock or mode change per file, where a call that writes them itself
    // does; on one or two cores such a call took 1.5 to 1.8 times as long.
    return std::min(kMaxWorkers, std::max(2, cores - 1));
}

void FileWorkers::SetCountForTests(int count)
{
    sCountForTests.store(count, std::memory_order_relaxed);
}

void FileWorkers::FailPostsForTests(int count)
{
    sFailingPostsForTests.store(count, std::memory_order_relaxed);
}

void FileWorkers::Post(std::function<void()> task)
{
    try
    {
        std::lock_guard<std::mutex> lock(sPoolMutex);
        if (!sAtForkRegistered)
        {
            ::pthread_atfork(HoldPoolForFork, ResumePoolAfterFork, ForgetPoolInChild);
            sAtForkRegistered = true;
        }
        if (sPool == nullptr)
        {
            auto pool = std::make_unique<WorkerPool>(std::max(1, GetCount()));
            if (pool->HasThreads())
                sPool = pool.release();
        }
        if (sPool != nullptr)
        {
            sPool->Post(task);
            return;
        }
    }
    catch (const std::exception&)
    {
        // No memory for the pool or for the task's place in the queue; the task is still here.
    }
    // No thread could be started, or the task could not be queued (a later post tries again):
    // the poster's wait for the task would never end, so it runs here.
    task();
}

FileWorkGroup::~FileWorkGroup()
{
    Wait();
}

void FileWorkGroup::Add(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mRunning;
    mBytes += bytes;
}

void FileWorkGroup::Post(std::function<void()> task, std::size_t bytes)
{
    Add(bytes);
    FileWorkers::Post(std::move(task));
}

void FileWorkGroup::Done(std::size_t bytes)
{
    // Notified under the lock: the waiter may free the group as soon as it sees the count.
    std::lock_guard<std::mutex> lock(mMutex);
    --mRunning;
    mBytes -= bytes;
    mChanged.notify_all();
}

void FileWorkGroup::Wait()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mRunning == 0; });
}

void FileWorkGroup::WaitUntilAtMost(std::size_t bytes)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this, bytes] { return mBytes <= bytes; });
}
} // namespace Calliven
