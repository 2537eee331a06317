// The part of the synthesis limits that the voice assignment settings read: the largest note
// count of fixed polyphony, from the static synthesis configuration.
#pragma once

namespace Calliven
{
class SynthLimits
{
public:
    static constexpr int kNumConfigurationValues = 14;
    /** The static synthesis configuration; the third value is the voice count, the ninth the
        note count of fixed polyphony (0: not configured). Set before the engine starts. */
    static int sConfiguration[kNumConfigurationValues];

    /** The maximum number of voices (96). */
    static int GetMaxNumVoices() { return sConfiguration[2]; }
    /** The configured note count of fixed polyphony, or the voice count when none is. */
    static int GetMaxNumNotesForFixedPoly()
    {
        const int notes = sConfiguration[8];
        return notes != 0 ? notes : GetMaxNumVoices();
    }
};
} // namespace Calliven
