// The peak resident memory of the test process, for tests that bound what handling a hostile
// input costs: a parse that builds what the input describes before refusing it shows as a peak
// of many megabytes, however fast or slow the machine runs it.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Calliven::Testing
{
/** Peak resident memory of this process in bytes (VmHWM of /proc/self/status). Any thread. */
inline int64_t ReadPeakMemory()
{
    const auto status = juce::File("/proc/self/status").loadFileAsString();
    const auto line = status.fromFirstOccurrenceOf("VmHWM:", false, false).upToFirstOccurrenceOf("\n", false, false);
    return line.trim().getLargeIntValue() * 1024;
}

/** Starts a new peak at the current use. Any thread. */
inline void ResetPeakMemory()
{
    juce::File("/proc/self/clear_refs").replaceWithText("5");
}
} // namespace Calliven::Testing
