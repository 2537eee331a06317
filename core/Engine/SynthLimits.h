// Calliven::SynthLimits: the engine's fixed limits (voices, streaming buffers, notes of a
// fixed-polyphony patch), read from one static configuration record.
#pragma once

#include <array>

namespace Calliven
{
class SynthLimits
{
public:
    /** The configuration; only the third, eighth and ninth entries are read here. */
    static constexpr std::array<int, 14> sConfiguration{4, 1, 96, 1, 4, 3, 14, 96, 0, 3, 0, 0, 0, 0};

    static constexpr int GetMaxNumVoices() { return sConfiguration[2]; }
    static constexpr int GetMaxNumStreamingBuffers() { return sConfiguration[7]; }
    /** The ninth entry, or the voice limit when it is 0. */
    static constexpr int GetMaxNumNotesForFixedPoly()
    {
        return sConfiguration[8] != 0 ? sConfiguration[8] : GetMaxNumVoices();
    }
};
} // namespace Calliven
