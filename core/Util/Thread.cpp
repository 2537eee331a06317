// POSIX thread wrapper and thread helpers; see Thread.h.
#include "Util/Thread.h"

#include <cerrno>
#include <ctime>

namespace Calliven
{

Thread::Thread(std::string name) : mName(std::move(name))
{
}

Thread::~Thread()
{
    // ThreadEntry reaches mBody through this object, so the thread must have finished before the
    // members are destroyed.
    Join();
}

Thread::ThreadID Thread::GetCurrentThreadID()
{
    return pthread_self();
}

void Thread::Sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec request;
    request.tv_sec = milliseconds / 1000;
    request.tv_nsec = long(milliseconds % 1000) * 1000000L;
    timespec remaining;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

bool Thread::Start(std::function<void()> body)
{
    if (IsThreadRunning() || !body)
        return false;
    // Stored before pthread_create, because the new thread may call mBody before that call
    // returns.
    mBody = std::move(body);
    pthread_t handle;
    if (pthread_create(&handle, nullptr, &Thread::ThreadEntry, this) != 0)
    {
        mBody = nullptr;
        return false;
    }
    // Linux rejects names longer than 15 characters plus the terminator, hence the cut.
    if (!mName.empty())
        pthread_setname_np(handle, mName.substr(0, 15).c_str());
    mHandle.store(handle);
    return true;
}

void Thread::Join()
{
    const ThreadID handle = mHandle.load();
    if (handle == ThreadID() || pthread_equal(handle, pthread_self()))
        return;
    pthread_join(handle, nullptr);
    // Cleared only after the join, so IsThreadRunning stays true until the body has returned;
    // dropping mBody then releases whatever it captured.
    mHandle.store(ThreadID());
    mBody = nullptr;
}

void* Thread::ThreadEntry(void* self)
{
    static_cast<Thread*>(self)->mBody();
    return nullptr;
}

} // namespace Calliven
