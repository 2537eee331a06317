// Base of the engine's long-running threads (edit thread, sub-rate thread).
//
// An EngineThread owns one native thread that runs Run() until asked to stop. Start and
// stop come from the owner; HandleStopRequested lets a subclass wake a blocked loop.
#pragma once

#include <atomic>
#include <pthread.h>
#include <string>
#include <thread>

namespace Calliven
{
class EngineThread
{
public:
    using ThreadID = pthread_t;

    explicit EngineThread(std::string name);
    /** Stops and joins the thread when it still runs (a subclass should call StopThread in
        its own destructor, before its members go away). */
    virtual ~EngineThread();

    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    /** Starts Run() on a new thread named after this object; false when it already runs.
        When no thread can be made, rethrows (std::system_error) and stays stopped, startable
        again. Call from the owning thread. */
    bool StartThread();

    /** Asks Run() to return (ShouldStop() becomes true) and joins the thread. Returns at
        once when no thread runs. Never call from the thread itself. */
    void StopThread();

    /** True from the moment StopThread asks the thread to end until StartThread runs it again.
        Any thread. */
    bool IsStopRequested() const { return ShouldStop(); }

    /** True while a native thread started by StartThread has not been joined. */
    bool IsThreadRunning() const { return mRunning.load(std::memory_order_acquire); }

    /** Id of the running thread (compare with pthread_self()), on that thread from its first
        instruction on; meaningless while none runs. */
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
