// Native thread handling behind the engine's threads (std::thread over pthreads).
#include "Engine/EngineThread.h"


namespace Calliven
{
EngineThread::EngineThread(std::string name) : mName(std::move(name)) {}

EngineThread::~EngineThread()
{
    StopThread();
}

bool EngineThread::StartThread()
{
    if (mRunning.load(std::memory_order_acquire))
        return false;
    mShouldStop.store(false, std::memory_order_release);
    mRunning.store(true, std::memory_order_release);
    try
    {
        mThread = std::thread([this] {
            // Known from the thread's first instruction on: its owner stores the id only once
            // the thread may already run (and ask whether it is itself).
            mThreadID.store(pthread_self(), std::memory_order_release);
            // Linux limits thread names to 15 characters.
            pthread_setname_np(pthread_self(), mName.substr(0, 15).c_str());
            Run();
        });
    }
    catch (...)
    {
        // No thread: not running, so a later start tries again.
        mRunning.store(false, std::memory_order_release);
        throw;
    }
    mThreadID.store(mThread.native_handle(), std::memory_order_release);
    return true;
}

void EngineThread::StopThread()
{
    if (!mThread.joinable())
        return;
    mShouldStop.store(true, std::memory_order_release);
    HandleStopRequested();
    mThread.join();
    mRunning.store(false, std::memory_order_release);
}
} // namespace Calliven
