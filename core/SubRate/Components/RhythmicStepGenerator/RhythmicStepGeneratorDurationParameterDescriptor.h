// Calliven::RhythmicStepGeneratorDurationParameterDescriptor: the time descriptor of step and
// master durations of a rhythmic step generator. Values are sub-rate ticks (750 per second),
// stored as seconds, modulated multiplicatively; its control taper (DurationTaper) spends most
// of the control's travel on short times.
//
// The shared instances are file-level statics built before main and never owned by a
// parameter; they are only read afterwards (any thread).
#pragma once

#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

namespace Calliven
{
class RhythmicStepGeneratorDurationParameterDescriptor : public SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor
{
public:
    /** Five break points for a maximum of M seconds, q = the descriptor's values per second:
        control 0 the descriptor's minimum, 0.25 floor(0.006 M q), 0.5 floor(0.033 M q), 0.75
        floor(0.17 M q), 1 floor(M q), each product formed in single precision. */
    class DurationTaper : public PiecewiseLinearParameterControlTaper
    {
    public:
        DurationTaper(const QuantizedValueParameterDescriptor& descriptor, float maximumSeconds);
    };

    /** Times in seconds: the range, the range for modulation, the shortest modulated time,
        values per second and whether the descriptor can be modulated (with an exponential
        intensity). The taper is built for maximumSeconds. */
    RhythmicStepGeneratorDurationParameterDescriptor(const char* name, float minimumSeconds, float maximumSeconds,
                                                     float modulationMinimumSeconds, float modulationMaximumSeconds,
                                                     float shortestModulatedSeconds, float valuesPerSecond,
                                                     bool canModulate);

    const ParameterControlTaper* GetControlTaper() const override { return &mDurationTaper; }

private:
    DurationTaper mDurationTaper;
};

/** "RSG Step Time", 0 to 10 s: the duration time of timing steps of a generator that names
    no descriptor of its own. */
extern RhythmicStepGeneratorDurationParameterDescriptor sDefaultMaxTimingStepTimeParameterDescriptor;
/** "RSG Step Time", 0 to 60 s: the duration time of the classic vector envelope's timing
    steps. */
extern RhythmicStepGeneratorDurationParameterDescriptor sVectorEGMaxTimingStepTimeParameterDescriptor;
} // namespace Calliven
