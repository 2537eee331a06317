// Calliven::VoiceStealingContext: one request to release voices: who asks, the note that asks,
// what must be freed, and what the stealing has done so far. The requester fills it; the voice
// pool and the dying-sound manager lower the remaining amounts (never below 0) and count what
// they stole.
#pragma once

#include "MIDI/MidiMessage.h"

#include <cstdint>

namespace Calliven
{
class ProgramPatchBase;
class TimbreVoiceAllocator;

/** A patch of the requesting program and the number of voices it is about to start. */
struct VoiceStealingPatchNeed
{
    const ProgramPatchBase* mPatch = nullptr;
    std::int32_t mNumVoices = 0;
};

struct VoiceStealingContext
{
    /** The allocator that asks for voices; null when nobody does (a cost or dying-sound steal). */
    TimbreVoiceAllocator* mRequestingAllocator = nullptr;
    /** The note that asks for voices (its note is the request note). */
    MidiMessage mMessage;
    /** The requesting program's patches with their voice needs; null when there are none. */
    const VoiceStealingPatchNeed* mPatchNeeds = nullptr;
    std::int32_t mNumPatchNeeds = 0;
    /** Stop after this many voices were stolen; 0: no voice target. */
    std::int32_t mVoiceTarget = 0;
    /** A cluster of the requesting allocator may be restarted for the note instead of stolen. */
    std::uint8_t mRetriggerAllowed = 0;
    /** Remaining amounts: synthesis cost, voice vectors and streaming buffers still to free. */
    std::int32_t mCostToFree = 0;
    std::int32_t mVectorsToFree = 0;
    std::int32_t mStreamingBuffersToFree = 0;
    /** Voices stolen for this request. */
    std::int32_t mVoicesStolen = 0;
    /** Set when a cluster was restarted for the request. */
    std::uint8_t mDone = 0;

    /** Whether nothing more needs stealing: done, the voice target reached, or no cost,
        vector or streaming buffer left to free (a patch whose live voices leave room in a
        partly used vector needs one vector less). Changes nothing. */
    bool IsStealingComplete() const;
};
} // namespace Calliven
