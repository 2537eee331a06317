/*
 * Builds the time descriptor for step durations and the control taper that belongs to it. The
 * constructor hands the range to its base class, then the taper derives five break points from
 * that base and the maximum in seconds. The points are whole ticks, so a control position maps to
 * a tick count and not to seconds. Two shared instances at the end differ in their maximum only.
 */
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorDurationParameterDescriptor.h"

#include <cmath>

namespace Calliven
{
namespace
{
/** floor(constant * M * q), every product rounded to single precision as it is formed. */
int DurationTaperPoint(float constant, float maximumSeconds, float valuesPerSecond)
{
    // The floor below turns a tiny shortfall into a whole lost tick, so the order of the products
    // matters. For 0.006, 10 s and 750 per second the result is 45.
    float product = constant * maximumSeconds;
    product = product * valuesPerSecond;
    return ParameterValue::SaturateFloatToInt32(std::floor(product));
}
} // namespace

// With a 10 s maximum at 750 values per second the upper four points are 45, 247, 1275 and 7500
// ticks: half the control's travel covers only about 0.33 s.
RhythmicStepGeneratorDurationParameterDescriptor::DurationTaper::DurationTaper(
    const QuantizedValueParameterDescriptor& descriptor, float maximumSeconds)
{
    const float q = descriptor.GetResolution();
    AddBreakPoint(0.0f, ParameterValue(descriptor.GetMinValue()), 0.0f);
    AddBreakPoint(0.25f, ParameterValue(DurationTaperPoint(0.006f, maximumSeconds, q)), 0.0f);
    AddBreakPoint(0.5f, ParameterValue(DurationTaperPoint(0.033f, maximumSeconds, q)), 0.0f);
    AddBreakPoint(0.75f, ParameterValue(DurationTaperPoint(0.17f, maximumSeconds, q)), 0.0f);
    AddBreakPoint(1.0f, ParameterValue(DurationTaperPoint(1.0f, maximumSeconds, q)), 0.0f);
}

// The taper reads the resolution and minimum through *this, which works because the base is
// constructed before mDurationTaper.
RhythmicStepGeneratorDurationParameterDescriptor::RhythmicStepGeneratorDurationParameterDescriptor(
    const char* name, float minimumSeconds, float maximumSeconds, float modulationMinimumSeconds,
    float modulationMaximumSeconds, float shortestModulatedSeconds, float valuesPerSecond, bool canModulate)
    : SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor(name, minimumSeconds, maximumSeconds,
                                                                       modulationMinimumSeconds,
                                                                       modulationMaximumSeconds,
                                                                       shortestModulatedSeconds, valuesPerSecond,
                                                                       canModulate),
      mDurationTaper(*this, maximumSeconds)
{
}

RhythmicStepGeneratorDurationParameterDescriptor sDefaultMaxTimingStepTimeParameterDescriptor("RSG Step Time", 0.0f,
                                                                                              10.0f, 0.0f, 10.0f,
                                                                                              0.001f, 750.0f, true);
// The taper scales with the maximum: the control's midpoint is 1485 ticks here, about 1.98 s.
RhythmicStepGeneratorDurationParameterDescriptor sVectorEGMaxTimingStepTimeParameterDescriptor("RSG Step Time", 0.0f,
                                                                                               60.0f, 0.0f, 60.0f,
                                                                                               0.001f, 750.0f, true);
} // namespace Calliven
