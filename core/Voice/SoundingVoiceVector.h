// Calliven::SoundingVoiceVector: four voices computed together on one synthesis thread.
//
// So far it carries what the cost budget and the synthesis threads need: the index of the
// synthesis thread it runs on, its cost, and its link in that thread's cost-ordered list.
// Changed only under the real-time allocation mutex (DelayedActivationBase).
#pragma once

#include "Engine/LinkedList.h"

namespace Calliven
{
class SoundingVoiceVector
{
public:
    SoundingVoiceVector() : mLink(this) {}
    SoundingVoiceVector(const SoundingVoiceVector&) = delete;
    SoundingVoiceVector& operator=(const SoundingVoiceVector&) = delete;

    /** The synthesis thread it runs on; -1 (or any index the thread manager does not have)
        means none. */
    int GetSynthesisThreadIndex() const { return mSynthesisThreadIndex; }
    void SetSynthesisThreadIndex(int index) { mSynthesisThreadIndex = index; }

    int GetCost() const { return mCost; }
    void SetCost(int cost) { mCost = cost; }
    /** The key of the synthesis threads' ordered lists: the cost. */
    int GetSortKeyVectorCost() const { return mCost; }

    ListLink<SoundingVoiceVector>& GetLink() { return mLink; }
    const ListLink<SoundingVoiceVector>& GetLink() const { return mLink; }

private:
    int mSynthesisThreadIndex = -1;
    int mCost = 0;
    ListLink<SoundingVoiceVector> mLink;
};
} // namespace Calliven
