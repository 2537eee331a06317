// A program patch's modulator slots on a soak's context: they tick once per step and change
// type every few hundred steps (a shuffled step sequencer every few changes, taking rows from
// the pool the soak's blocks use and reserving its fixed cost from the soak's budget). Shared by
// the voice pool tests and the voice pool benchmark; no test framework here, so it reports the
// first output that was no number as text.
#pragma once

#include "ModulatorListTestSupport.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.h"
#include "TimingLaneSupport.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace Calliven::Testing
{
class ModulatorSlotChurn
{
  public:
    static constexpr int kNumSlots = 3;
    /** Steps between two type changes. */
    static constexpr int kChangeEvery = 150;

    ModulatorSlotChurn(Context& context, std::uint32_t seed)
        : mRoot(context, "Root"), mPatch(context, &mRoot), mData(&context), mRandom(seed * 7919u + 1u)
    {
        mRoot.AddChildObject(&mPatch);
        mData.SetClocksPerTick(0.25);
        List().SetActiveData(&mData);
        List().CreateChildObjectsAt(0, kNumSlots, Object::InternalImmediate);
    }
    ~ModulatorSlotChurn()
    {
        Finish();
        mRoot.RemoveChildObject(mRoot.GetIndexOfChildObject(&mPatch), 1, false);
    }
    ModulatorSlotChurn(const ModulatorSlotChurn&) = delete;
    ModulatorSlotChurn& operator=(const ModulatorSlotChurn&) = delete;

    /** One tick of every slot, after a type change every kChangeEvery steps. Returns false
        (with the problem set) when a slot output something that is no finite number. */
    bool Step()
    {
        if (mSteps++ % kChangeEvery == 0)
            ChangeAType();
        mData.Advance();
        List().ProcessSubRate();
        for (int index = 0; index < kNumSlots; ++index)
            for (int output = 0; output < 4; ++output)
            {
                const FloatVectorBase value = mPatch.Slot(index).GetValueVector(&mData, output);
                for (int lane = 0; lane < 4; ++lane)
                    if (!std::isfinite(value.GetLane(lane)))
                    {
                        mProblem = "step " + std::to_string(mSteps) + ": slot " + std::to_string(index) +
                                   " (type " +
                                   std::to_string(mPatch.Slot(index).GetTypeParameter().GetRawValue()) +
                                   ") output " + std::to_string(output) + " lane " + std::to_string(lane) +
                                   " is " + std::to_string(value.GetLane(lane));
                        return false;
                    }
            }
        return true;
    }

    /** Deactivates the list and deletes its slots: their blocks go and give their rows back. */
    void Finish()
    {
        List().Deactivate();
        List().DeleteChildObjects(0, List().GetNumChildObjects(), Object::InternalImmediate);
    }

    const std::string& GetProblem() const { return mProblem; }
    int GetNumTypeChanges() const { return mTypeChanges; }
    int GetNumStepSequencerStarts() const { return mStepSequencerStarts; }

  private:
    CommonModulatorList& List() { return mPatch.GetModulatorList(); }
    int Below(int n) { return static_cast<int>(mRandom() % static_cast<std::uint32_t>(n)); }
    static void Set(Object& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }

    void ChangeAType()
    {
        DynamicCommonModulator& slot = mPatch.Slot(Below(kNumSlots));
        const int type = Below(3) == 0 ? CommonModulatorTypeStepSequencer : Below(kNumCommonModulatorTypes);
        Set(slot.GetTypeParameter(), type);
        ++mTypeChanges;
        if (auto* steps = dynamic_cast<StepSequencer*>(slot.GetModulator()))
        {
            TimingLane& timing = steps->GetTimingLane();
            Set(timing.GetMode(), TimingStepLane::ModeTime);
            const int count = 2 + Below(12);
            timing.GetStepList().SetNumChildObjects(count);
            for (int i = 0; i < count; ++i)
                Set(timing.GetStepList().GetStep(i)->GetDurationTime(), 1 + Below(4));
            SequenceControl& control = timing.GetSequenceControl();
            Set(control.GetEndStep(), count - 1);
            Set(control.GetStartStep(), 0);
            Set(control.GetLoopEndStep(), count - 1);
            Set(control.GetLoopStartStep(), 0);
            Set(control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
            Set(control.GetRandomization(), 1);
            ++mStepSequencerStarts;
        }
        slot.SetActivationState(3);
        if (slot.IsActivationDelayComplete())
            slot.CompleteActivation();
    }

    TestContextRoot mRoot;
    ListTestPatch mPatch;
    TempoVoices mData;
    std::mt19937 mRandom;
    std::string mProblem;
    int mSteps = 0;
    int mTypeChanges = 0;
    int mStepSequencerStarts = 0;
};
} // namespace Calliven::Testing
