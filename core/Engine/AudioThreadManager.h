// Calliven::AudioThreadManager and Calliven::SynthesisThread: the voice vectors of each
// synthesis thread, kept in lists ordered by ascending cost, and the thread totals.
//
// A voice vector names its thread by index; an index the manager does not have (the debug
// setting "Synthesis Thread" allows -1) reaches no thread: the vector's own cost still changes.
// Every operation runs under DelayedActivationBase::sRealTimeResourceAllocationMutex and
// allocates nothing. The two changed-flags are atomics: the balancing that reads and clears
// them may run on another thread.
#pragma once

#include "Engine/LinkedList.h"
#include "Voice/SoundingVoiceVector.h"

#include <array>
#include <atomic>

namespace Calliven
{
class SynthesisThread
{
public:
    using VoiceVectorList = LinkedList<ListLink<SoundingVoiceVector>, SoundingVoiceVector>;

    /** Adds delta to the vector's cost (a vector joining this list brings its whole new cost
        to the total), and moves the vector to its place in the ordered list
        (before the first vector whose cost is not below its own, else at the tail). A vector
        on another list leaves that list. */
    void AdjustSoundingVoiceVectorCost(SoundingVoiceVector* vector, int delta);
    /** Takes the vector off this thread's list and its cost off the total; a vector that is
        not on this list changes nothing. Returns whether it was removed. */
    bool RemoveSoundingVoiceVector(SoundingVoiceVector* vector);

    const VoiceVectorList& GetVoiceVectors() const { return mVoiceVectors; }
    /** The sum of the listed vectors' costs (clamped to the int range). Summed when asked, so
        a vector that leaves the list by any way, its destruction included, takes its cost
        with it. */
    int GetTotalCost() const;

private:
    VoiceVectorList mVoiceVectors;
};

class AudioThreadManager
{
public:
    static constexpr int kNumSynthesisThreads = 3;

    /** The thread's vector moves by its new cost; then the voice cost counts as changed.
        A vector still listed on another thread leaves it (with its cost) first. A vector
        whose index names no thread leaves any list it is on and otherwise only changes its
        own cost. */
    void AdjustVoiceVectorCost(SoundingVoiceVector* vector, int delta);
    /** The vector leaves the thread list it is on (found by its link, whatever its index
        says); then the voice cost counts as changed. A vector on no list changes nothing. */
    void RemoveVoiceVectorFromSynthesisThread(SoundingVoiceVector* vector);

    /** The thread of an index, or null for an index outside 0 .. kNumSynthesisThreads - 1. */
    SynthesisThread* GetSynthesisThread(int index);

    void SetFixedCostChanged() { mFixedCostChanged.store(true, std::memory_order_release); }
    /** Reads and clears the flags. Any thread. */
    bool TakeFixedCostChanged() { return mFixedCostChanged.exchange(false, std::memory_order_acq_rel); }
    bool TakeVoiceCostChanged() { return mVoiceCostChanged.exchange(false, std::memory_order_acq_rel); }

private:
    /** Takes the vector off the list of any thread other than keep (null: any thread), with
        its cost. Returns whether it was on one. */
    bool LeaveOtherThreads(SoundingVoiceVector* vector, const SynthesisThread* keep);

    std::atomic<bool> mFixedCostChanged{false};
    std::atomic<bool> mVoiceCostChanged{false};
    std::array<SynthesisThread, kNumSynthesisThreads> mSynthesisThreads;
};
} // namespace Calliven
