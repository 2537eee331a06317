// Waking a blocked thread: a thread waiting in select, poll or a sleep returns with EINTR when
// woken, long before its wait would end, and a thread that is busy rather than waiting just
// carries on.
#include "ThreadWake.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

using namespace Calliven::Platform;

namespace
{
// The longest wait a test thread blocks in: far beyond the time the tests allow for the wake.
constexpr int kBlockSeconds = 60 * PELVANA_TEST_TIME_FACTOR;

// A thread that names itself, runs `wait` once and keeps running until released, so it is
// alive whenever it is woken.
class WaitingThread
{
public:
    explicit WaitingThread(std::function<int()> wait)
        : mThread([this, wait = std::move(wait)] {
              mToken.store(GetCurrentThreadToken());
              const int result = wait();
              const int error = errno;
              {
                  std::lock_guard<std::mutex> lock(mLock);
                  mResult = result;
                  mError = error;
                  mReturned = true;
              }
              mChanged.notify_all();
              std::unique_lock<std::mutex> lock(mLock);
              mChanged.wait(lock, [this] { return mReleased; });
          })
    {
    }
    ~WaitingThread()
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mReleased = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

    // Wakes the thread again and again until its wait has returned or the deadline passes (a
    // wake that comes before the thread has entered its wait finds nothing to interrupt).
    bool WakeUntilReturned(std::chrono::steady_clock::duration limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(mLock);
        while (!mReturned && std::chrono::steady_clock::now() < deadline)
        {
            const uintptr_t token = mToken.load();
            if (token != 0)
                WakeThread(token);
            mChanged.wait_for(lock, std::chrono::milliseconds(10), [this] { return mReturned; });
        }
        return mReturned;
    }

    int Result()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mResult;
    }
    int Error()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mError;
    }

private:
    std::atomic<uintptr_t> mToken{0};
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mReturned = false;
    bool mReleased = false;
    int mResult = 0;
    int mError = 0;
    std::thread mThread; // last: starts once the members above exist
};

struct Pipe
{
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};
} // namespace

TEST(ThreadWake, BlockingWaitsReturnWithEintrWhenWoken)
{
    Pipe pipe; // never written: its read end never becomes readable
    const int readEnd = pipe.ends[0];
    const struct
    {
        const char* name;
        std::function<int()> wait;
    } waits[] = {
        {"select",
         [readEnd] {
             fd_set readable;
             FD_ZERO(&readable);
             FD_SET(readEnd, &readable);
             timeval timeout{kBlockSeconds, 0};
             return ::select(readEnd + 1, &readable, nullptr, nullptr, &timeout);
         }},
        {"poll",
         [readEnd] {
             pollfd entry{readEnd, POLLIN, 0};
             return ::poll(&entry, 1, kBlockSeconds * 1000);
         }},
        {"nanosleep",
         [] {
             const timespec duration{kBlockSeconds, 0};
             return ::nanosleep(&duration, nullptr);
         }},
    };
    for (const auto& wait : waits)
    {
        SCOPED_TRACE(wait.name);
        WaitingThread thread(wait.wait);
        ASSERT_TRUE(thread.WakeUntilReturned(std::chrono::seconds(10 * PELVANA_TEST_TIME_FACTOR)));
        // Cut short by the wake: a wait that ran out would return 0, not EINTR.
        EXPECT_EQ(thread.Result(), -1);
        EXPECT_EQ(thread.Error(), EINTR);
    }
}

// The wake is meant for a thread's blocking wait: one that reaches a thread at work (or the
// process, had the signal no handler) must neither end nor disturb it.
TEST(ThreadWake, BusyThreadCarriesOnWhenWoken)
{
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    WaitingThread thread([&] {
        while (!stop.load())
            rounds.fetch_add(1);
        return 0;
    });
    while (rounds.load() == 0)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread.WakeUntilReturned(std::chrono::milliseconds(100))); // many wakes, still running
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    const long before = rounds.load();
    while (rounds.load() == before)
        std::this_thread::yield();
    stop.store(true);
    EXPECT_TRUE(thread.WakeUntilReturned(std::chrono::seconds(10 * PELVANA_TEST_TIME_FACTOR)));
    EXPECT_EQ(thread.Result(), 0);
}
