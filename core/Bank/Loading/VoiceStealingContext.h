// Calliven::VoiceStealingContext: one request to release voices, as the dying-sound manager
// builds it: who asks, the note that asks, and what must be freed.
#pragma once

#include "MIDI/MidiMessage.h"

#include <cstdint>

namespace Calliven
{
struct VoiceStealingContext
{
    /** The allocator that asks for voices; null when nobody does (a dying-sound steal). */
    void* mRequestingAllocator = nullptr;
    /** The note that asks for voices. */
    MidiMessage mMessage;
    /** What the steal must free: synthesis cost and number of voices. */
    std::int32_t mCostTarget = 0;
    std::int32_t mVoiceTarget = 0;
};
} // namespace Calliven
