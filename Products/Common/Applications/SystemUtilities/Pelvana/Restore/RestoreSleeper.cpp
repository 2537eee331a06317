// Real-time and virtual sleepers of the restore steps.
#include "RestoreSleeper.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Calliven::Common
{
namespace
{
// Waits for the restore steps, either in real time or by moving a virtual clock forward without
// blocking. Both sleepers look at the abort flag before the duration, so a flag already set gives
// false even for a wait of 0. The real-time one keeps no state; the virtual one guards its clock
// and records with one mutex.
class RealTimeSleeper : public RestoreSleeper
{
public:
    bool Sleep(int64_t milliseconds, const std::atomic<bool>* abort) override
    {
        using Clock = std::chrono::steady_clock;
        // Fixed once, so slices that overrun do not add up; a negative wait counts as 0.
        const auto end = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0));
        for (;;)
        {
            if (abort != nullptr && abort->load())
                return false;
            const auto now = Clock::now();
            if (now >= end)
                return true;
            // Short slices keep Cancel and page destruction responsive during long waits.
            std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(10)));
        }
    }

    int64_t GetMilliseconds() override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};
} // namespace

RestoreSleeper& RestoreSleeper::GetRealTime()
{
    static RealTimeSleeper sRealTime;
    return sRealTime;
}

bool VirtualSleeper::Sleep(int64_t milliseconds, const std::atomic<bool>* abort)
{
    // An aborted sleep leaves the clock, total and count untouched.
    if (abort != nullptr && abort->load())
        return false;
    if (milliseconds <= 0)
        return true;
    std::lock_guard<std::mutex> lock(mLock);
    mNow += milliseconds;
    mTotal += milliseconds;
    ++mCount;
    // Only the list is capped: after 5000 sleeps mCount is 5000 and mSleeps holds 4096.
    if (mSleeps.size() < 4096)
        mSleeps.push_back(milliseconds);
    return true;
}

int64_t VirtualSleeper::GetMilliseconds()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mNow;
}

int64_t VirtualSleeper::GetTotalSleptMilliseconds() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mTotal;
}

int VirtualSleeper::GetSleepCount() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mCount;
}

std::vector<int64_t> VirtualSleeper::GetSleeps() const
{
    // Returns a copy made under the lock, so later sleeps do not change the caller's list.
    std::lock_guard<std::mutex> lock(mLock);
    return mSleeps;
}
} // namespace Calliven::Common
