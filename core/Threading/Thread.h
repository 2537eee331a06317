// Thread helpers of the platform and the base of its long-running threads.
//
// GetCurrentThreadID and Sleep are the two calls the engine's queues use to compare and
// pause threads. A Thread object owns one native thread that runs Run() until asked to
// stop; the engine's edit and sub-rate threads and the background loader derive from it.
#pragma once

#include <atomic>
#include <pthread.h>
#include <string>
#include <thread>

namespace Calliven
{
class Thread
{
public:
    using ThreadID = pthread_t;

    explicit Thread(std::string name);
    /** Stops and joins the thread when it still runs (a subclass should call StopThread in
        its own destructor, before its members go away). */
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /** The calling thread's id (pthread_self), comparable with GetThreadID(). Any thread. */
    static ThreadID GetCurrentThreadID();

    /** Blocks the caller for the given milliseconds (nothing for 0 or less). Any thread. */
    static void Sleep(int milliseconds);

    /** Starts Run() on a new thread named after this object; false when it already runs.
        Call from the owning thread. */
    bool StartThread();

    /** Asks Run() to return (ShouldStop() becomes true) and joins the thread. Returns at
        once when no thread runs. Never call from the thread itself. */
    void StopThread();

    /** True while a native thread started by StartThread has not been joined. */
    bool IsThreadRunning() const { return mRunning.load(std::memory_order_acquire); }

    /** Id of the running thread; meaningless while none runs. */
    ThreadID GetThreadID() const { return mThreadID.load(std::memory_order_acquire); }

    const std::string& GetThreadName() const { return mName; }

protected:
    /** The thread's body; returns when ShouldStop() becomes true. */
    virtual void Run() = 0;

    /** Called by StopThread after the stop flag is set, before joining: wake Run() here
        when it may be blocked. Runs on the stopping thread. */
    virtual void HandleStopRequested() {}

    bool ShouldStop() const { return mShouldStop.load(std::memory_order_acquire); }

private:
    const std::string mName;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mShouldStop{false};
    std::atomic<ThreadID> mThreadID{};
};
} // namespace Calliven
