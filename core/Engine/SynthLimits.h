// Calliven::SynthLimits: the engine's fixed limits (voices, streaming buffers, notes of a
// fixed-polyphony patch), read from one static configuration record.
#pragma once

#include <array>

namespace Calliven
{
class SynthLimits
{
public:
    /** The configuration, set before the engine starts (tests set the fixed-polyphony note
        count); only the third, eighth and ninth entries are read here. */
    static std::array<int, 14> sConfiguration;

    static int GetMaxNumVoices() { return sConfiguration[2]; }
    static int GetMaxNumStreamingBuffers() { return sConfiguration[7]; }
    /** The ninth entry (the note count of fixed polyphony), or the voice limit when it is 0. */
    static int GetMaxNumNotesForFixedPoly()
    {
        return sConfiguration[8] != 0 ? sConfiguration[8] : GetMaxNumVoices();
    }
};
} // namespace Calliven
