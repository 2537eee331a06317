// Monotonic high-resolution counter; see TimeUtil.h. The counter is clock_gettime with
// CLOCK_MONOTONIC in nanoseconds, so its time base is 1 / 1.
#include "Util/TimeUtil.h"

#include <ctime>

namespace Calliven
{

const TimeUtil::HiResCounterHandler TimeUtil::hiResCounterHandler(1, 1);

uint64_t TimeUtil::GetHiResCounterTicks()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

double TimeUtil::ConvertTicksToMilliseconds(uint64_t ticks)
{
    return double(ticks) * hiResCounterHandler.millisecondsPerTick;
}

double TimeUtil::GetMillisecondCounterHiRes()
{
    return ConvertTicksToMilliseconds(GetHiResCounterTicks());
}

} // namespace Calliven
