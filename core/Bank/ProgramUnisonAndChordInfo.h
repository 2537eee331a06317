// Calliven::ProgramUnisonAndChordInfo: how many voices one played note of a program starts
// (unison voices, used chord notes). The voice allocation stores it with every cluster of
// voices and retriggers a cluster only while the program's current answer equals the stored
// one field by field; a voice's retrigger reads the unison count from it. Plain data.
#pragma once

#include <cstdint>

namespace Calliven
{
struct ProgramUnisonAndChordInfo
{
    std::int32_t mNumUnisonVoices = 1; ///< voices sounded per note in unison (1: no unison)
    std::int32_t mNumChordNotes = 0;   ///< used chord notes while the chord is on, else 0
    bool mChordOn = false;             ///< the program plays its chord

    bool operator==(const ProgramUnisonAndChordInfo& other) const
    {
        return mNumUnisonVoices == other.mNumUnisonVoices && mNumChordNotes == other.mNumChordNotes &&
               mChordOn == other.mChordOn;
    }
    bool operator!=(const ProgramUnisonAndChordInfo& other) const { return !(*this == other); }
};
} // namespace Calliven
