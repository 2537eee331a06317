// Native thread handling behind Calliven::Thread (std::thread over pthreads).
#include "Threading/Thread.h"

#include <cerrno>
#include <ctime>

namespace Calliven
{
Thread::Thread(std::string name) : mName(std::move(name)) {}

Thread::~Thread()
{
    StopThread();
}

Thread::ThreadID Thread::GetCurrentThreadID()
{
    return pthread_self();
}

void Thread::Sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    // Sleep the whole time even when a signal interrupts us.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR)
    {
    }
}

bool Thread::StartThread()
{
    if (mRunning.load(std::memory_order_acquire))
        return false;
    mShouldStop.store(false, std::memory_order_release);
    mRunning.store(true, std::memory_order_release);
    mThread = std::thread([this] {
        // Linux limits thread names to 15 characters.
        pthread_setname_np(pthread_self(), mName.substr(0, 15).c_str());
        Run();
    });
    mThreadID.store(mThread.native_handle(), std::memory_order_release);
    return true;
}

void Thread::StopThread()
{
    if (!mThread.joinable())
        return;
    mShouldStop.store(true, std::memory_order_release);
    HandleStopRequested();
    mThread.join();
    mRunning.store(false, std::memory_order_release);
}
} // namespace Calliven
