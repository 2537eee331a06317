// Calliven::TimeUtil: the high-resolution monotonic counter of the platform libraries and
// its conversion to milliseconds. The counter counts nanoseconds of CLOCK_MONOTONIC; the
// conversion is built before main from the counter's time base (numerator / denominator
// nanoseconds per tick) and only read afterwards, from any thread.
#pragma once

#include <cstdint>

namespace Calliven
{

class TimeUtil
{
public:
    // Milliseconds per tick of the counter, from a time base of n / d nanoseconds per tick:
    // numerator n / 1000000 and denominator d when n is a multiple of 1000000, else
    // numerator n and denominator d x 1000000; the ratio is numerator / denominator.
    struct HiResCounterHandler
    {
        // constexpr, so the shared instance is constant-initialised and valid for other
        // static constructors.
        constexpr HiResCounterHandler(uint64_t timeBaseNumerator, uint64_t timeBaseDenominator)
            : numerator(timeBaseNumerator % 1000000 == 0 ? timeBaseNumerator / 1000000 : timeBaseNumerator),
              denominator(timeBaseNumerator % 1000000 == 0 ? timeBaseDenominator : timeBaseDenominator * 1000000),
              millisecondsPerTick(double(numerator) / double(denominator))
        {
        }

        uint64_t numerator;
        uint64_t denominator;
        double millisecondsPerTick;
    };

    static const HiResCounterHandler hiResCounterHandler;

    // The counter now, in ticks (nanoseconds since an arbitrary start). Any thread.
    static uint64_t GetHiResCounterTicks();

    // Ticks converted to milliseconds.
    static double ConvertTicksToMilliseconds(uint64_t ticks);

    // The counter now in milliseconds. Any thread.
    static double GetMillisecondCounterHiRes();
};

} // namespace Calliven
