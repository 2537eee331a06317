// Calliven::Thread: a joinable POSIX thread with the platform's thread helpers: the calling
// thread's id (to compare threads), a millisecond sleep, and whether a thread is running.
// Life cycle: Start creates the thread, which runs the body once; Join (or the destructor)
// waits for it and clears the handle, after which Start may be called again.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>

namespace Calliven
{

class Thread
{
public:
    using ThreadID = pthread_t;

    // name: shown by debuggers and `top -H` (the first 15 characters).
    explicit Thread(std::string name = {});
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Joins the thread when it was started and not joined.
    virtual ~Thread();

    // The calling thread's pthread_self() value. Any thread.
    static ThreadID GetCurrentThreadID();

    // Blocks the caller for the given number of milliseconds (negative counts as 0); a
    // signal does not cut the sleep short. Any thread.
    static void Sleep(int milliseconds);

    // Starts the thread running body. Returns false (and runs nothing) when the thread is
    // already started or cannot be created. Call from the owning thread.
    bool Start(std::function<void()> body);

    // Waits for the body to return and clears the handle. Does nothing when not started;
    // must not be called from the thread itself. Call from the owning thread.
    void Join();

    // True while the native handle is set: from Start until Join. Any thread.
    bool IsThreadRunning() const { return mHandle.load() != ThreadID(); }

    const std::string& GetName() const { return mName; }

private:
    static void* ThreadEntry(void* self);

    std::string mName;
    std::function<void()> mBody;
    std::atomic<ThreadID> mHandle{ThreadID()};
};

} // namespace Calliven
