// The one clock and sleeper of the restore steps: pacing pauses of the checksum reader and
// the fixed waits of validation and installation go through it, so tests and the
// benchmark replace real time with a virtual clock. The product uses GetRealTime().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Calliven::Common
{
class RestoreSleeper
{
public:
    virtual ~RestoreSleeper() = default;

    /** Waits `milliseconds` (nothing for 0 or less). When `abort` is given, the wait ends
        early once it reads true. Returns false when the abort flag ended the wait, else true.
        Any thread. */
    virtual bool Sleep(int64_t milliseconds, const std::atomic<bool>* abort = nullptr) = 0;

    /** Milliseconds of a monotonic clock; only differences mean anything. Any thread. */
    virtual int64_t GetMilliseconds() = 0;

    /** The sleeper of the product: real time, the abort flag polled every 10 ms. */
    static RestoreSleeper& GetRealTime();
};

/** A sleeper that never waits: each Sleep advances a virtual clock and is recorded.
    Tests and the benchmark use it; thread-safe. */
class VirtualSleeper : public RestoreSleeper
{
public:
    bool Sleep(int64_t milliseconds, const std::atomic<bool>* abort = nullptr) override;
    int64_t GetMilliseconds() override;

    /** Sum of all requested sleeps, in milliseconds. */
    int64_t GetTotalSleptMilliseconds() const;
    /** Number of Sleep calls with a positive duration. */
    int GetSleepCount() const;
    /** The durations of the sleeps, oldest first (at most the first 4096 are kept). */
    std::vector<int64_t> GetSleeps() const;

private:
    mutable std::mutex mLock;
    int64_t mNow = 0;
    int64_t mTotal = 0;
    int mCount = 0;
    std::vector<int64_t> mSleeps;
};
} // namespace Calliven::Common
