// What the value lane tests share: the timing lane rig (a real generator under a real engine
// context, Time mode, 100-tick steps, endless loop) with value lanes added to its lane list,
// and a wave sequencer's block for the lanes that act on voices.
#pragma once

#include "TimingLaneSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VectorEGLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VolumeLane.h"

#include <stdexcept>
#include <string>

namespace Calliven::Testing
{
struct ValueLaneRig : TimingRig
{
    /** timingSteps steps of 100 ticks each; every lane type may be added. */
    explicit ValueLaneRig(int timingSteps = 2) : TimingRig(timingSteps, TimingStepLane::ModeTime)
    {
        for (int i = 0; i < timingSteps; ++i)
            Set(Step(i).GetDurationTime(), 100);
        RhythmicStepGeneratorLaneList::Limits limits{};
        limits.fill(2);
        limits[LaneTypeOff] = 0;
        generator.GetLaneList().SetAllowedLanes(limits);
    }

    /** Appends a slot of the type; its lane, of class L. */
    template <typename L> L& AddLane(int type)
    {
        RhythmicStepGeneratorLaneList& list = generator.GetLaneList();
        list.CreateChildObjectsAt(-1, 1, Object::InternalImmediate);
        DynamicRhythmicStepGeneratorLane& slot = *list.GetSlot(list.GetNumChildObjects() - 1);
        slot.GetTypeParameter().SetValue(ParameterValue(type), Object::InternalImmediate);
        list.UpdateActiveValueLaneExecutionOrderList();
        L* lane = dynamic_cast<L*>(slot.GetLane());
        if (lane == nullptr)
            throw std::logic_error("no lane of the class for type " + std::to_string(type));
        return *lane;
    }

    /** A gate lane of one step of the width. */
    PulseWidthLane& AddGate(int width)
    {
        PulseWidthLane& gate = AddLane<PulseWidthLane>(LaneTypeGate);
        gate.GetStepList().SetNumChildObjects(1);
        Set(gate.GetStepList().GetStep(0)->GetStepValue(), width);
        return gate;
    }

    /** Sets the lane's sequence to walk its count steps endlessly. */
    static void WalkAll(RhythmicStepGeneratorLaneBase& lane, int count)
    {
        SequenceControl& control = lane.GetSequenceControl();
        Set(control.GetEndStep(), count - 1);
        Set(control.GetStartStep(), 0);
        Set(control.GetLoopEndStep(), count - 1);
        Set(control.GetLoopStartStep(), 0);
        Set(control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
    }

    /** A 60 % gate lane and one lane of each value kind, all moving: four shapes, eight
        step-sequence steps through the four modes with "Use Shape", five vector positions
        and four volume steps with "Use Shape". */
    void AddEveryValueLane()
    {
        AddGate(60);
        ShapeLane& shape = AddLane<ShapeLane>(LaneTypeShape);
        shape.GetStepList().SetNumChildObjects(4);
        WalkAll(shape, 4);
        for (int i = 0; i < 4; ++i)
            Set(shape.GetStepList().GetStep(i)->GetShape(), 1 + 13 * i);
        StepSeqLane& steps = AddLane<StepSeqLane>(LaneTypeStepSequencer);
        steps.GetStepList().SetNumChildObjects(8);
        WalkAll(steps, 8);
        for (int i = 0; i < 8; ++i)
            Set(steps.GetStepList().GetStep(i)->GetValueMode(), i % 4);
        Set(steps.GetUseShape(), 1);
        VectorEGLane& vector = AddLane<VectorEGLane>(LaneTypeVectorEG);
        WalkAll(vector, 5);
        for (int i = 0; i < 5; ++i)
            Set(vector.GetStepList().GetStep(i)->GetXPosition(), 127 - 50 * i);
        VolumeLane& volume = AddLane<VolumeLane>(LaneTypeVolume);
        volume.GetStepList().SetNumChildObjects(4);
        WalkAll(volume, 4);
        Set(volume.GetUseShape(), 1);
    }

    /** Runs the generator on a wave sequencer's block playing the voice (its amplitude
        state: amp) instead of the plain block. */
    void UseWaveBlock(int voiceIndex)
    {
        wave.mCurrentVoiceIndex = voiceIndex;
        wave.mCurrentVoiceAmp = &amp;
        block = &wave;
    }
    /** The voice starts on the block. */
    void Begin()
    {
        generator.PreStartPrep(&voices, 0, block);
        generator.Start(&voices, 0, block, false);
    }
    /** One tick on the block. */
    void Next()
    {
        voices.Advance();
        generator.ProcessSubRate(&voices, 0, block);
        ++ticks;
    }

    /** Output i's first element. */
    float Output(int i) const { return block->mOutputs[i].mValue.GetLane(0); }

    WaveSequencerSubRateParams wave;
    WaveSeqVoiceAmpSubRateParams amp;
    RhythmicStepGeneratorSubRateParams* block = &state;
};
} // namespace Calliven::Testing
