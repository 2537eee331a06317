// What the fixed-mod lane tests share: the value lane rig running its generator on a
// multi-lane step sequencer's block (the block's self pointer designates it), and sequence
// lanes of given step values.
#pragma once

#include "ValueLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/FixedModLaneGlide.h"
#include "SubRate/Components/RhythmicStepGenerator/FixedModSequenceLanes.h"
#include "SubRate/Components/RhythmicStepGenerator/MultiLaneStepSequencerSubRateParams.h"

#include <vector>

namespace Calliven::Testing
{
using Glide = FixedModLaneGlide::Transition;
constexpr int kUseStepsSetting = LaneLevelStepTransitionTypeParameterDescriptor::kUseStepsSetting;

struct FixedModRig : ValueLaneRig
{
    explicit FixedModRig(int timingSteps = 2) : ValueLaneRig(timingSteps)
    {
        host.mSelf = &host;
        block = &host;
    }

    /** A lane of class L (type) with one step per value (percent) in the mode, walking them
        all endlessly, smoothing as given, writing the slot. */
    template <typename L>
    L& AddSequence(int type, const std::vector<int>& values, int mode, int smoothing, int slot = 0)
    {
        L& lane = AddLane<L>(type);
        const int count = static_cast<int>(values.size());
        lane.GetStepList().SetNumChildObjects(count);
        WalkAll(lane, count);
        for (int i = 0; i < count; ++i)
        {
            Set(lane.GetStepList().GetStep(i)->GetValueMode(), mode);
            Set(lane.GetStepList().GetStep(i)->GetStepValue(), values[static_cast<std::size_t>(i)]);
        }
        Set(lane.GetStepSmoothing(), smoothing);
        lane.SetOutputSlot(slot);
        return lane;
    }
    FixedModStepSeqLane& AddSeq(const std::vector<int>& values, int mode, int smoothing, int slot = 0)
    {
        return AddSequence<FixedModStepSeqLane>(LaneTypeFixedModStepSequencer, values, mode, smoothing, slot);
    }
    FixedModZel4100SeqLane& AddZel(const std::vector<int>& values, int smoothing, int slot = 0)
    {
        return AddSequence<FixedModZel4100SeqLane>(LaneTypeFixedModZel4100Sequencer, values,
                                                   StepSeqStep::ValueContinuous, smoothing, slot);
    }

    /** Runs ticks until the timing lane has set up another step (at most 10000). */
    void NextStep()
    {
        const int before = block->mStepChangeCount;
        for (int i = 0; i < 10000 && block->mStepChangeCount == before; ++i)
            Next();
    }

    float Slot(int slot, int lane = 0) const { return host.mSlotOutputs[slot][lane]; }

    MultiLaneStepSequencerSubRateParams host;
};
} // namespace Calliven::Testing
