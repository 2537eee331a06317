// The step generator's per-voice order of work and what the timing lane calls back.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"

#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"

namespace Calliven
{
RhythmicStepGenerator::RhythmicStepGenerator(const char* name, bool noStartAndEnd)
    : ServerObject(name),
      mMasterControl("Master Control", noStartAndEnd),
      mTimingLane("Timing Lane", this, noStartAndEnd),
      mLaneList("Value Lanes", noStartAndEnd)
{
    RegisterParameter(mUseMaster, "Use Master", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0),
                      Enabled);
    AddChildObject(&mMasterControl);
    AddChildObject(&mTimingLane);
    AddChildObject(&mLaneList);
    OnStepGenModeChanged(mTimingLane.GetStepGenMode());
}

RhythmicStepGenerator::~RhythmicStepGenerator()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

const RhythmicStepGeneratorDurationParameterDescriptor*
RhythmicStepGenerator::GetMaxTimingStepTimeParameterDescriptor() const
{
    return &sDefaultMaxTimingStepTimeParameterDescriptor;
}

void RhythmicStepGenerator::PreStartPrep(const ModulationSourceData* data, int lane,
                                         RhythmicStepGeneratorSubRateParams* state)
{
    mMasterControl.GetSequenceControl().PreStartPrep(data, lane, state);
    mTimingLane.PreStartPrep(data, lane, state);
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.PreStartPrep(data, lane, state); });
}

void RhythmicStepGenerator::Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                                  bool reset)
{
    state->mGenerator = this;
    if (reset)
        for (int slot = 0; slot < RhythmicStepGeneratorSubRateParams::kNumPositionSlots; ++slot)
            state->GetPosition(slot)->mStarted = false;
    // The master sequence walks slot 6 over its fixed range.
    SequenceControl& master = mMasterControl.GetSequenceControl();
    LaneSequencePositionData& position = *state->GetPosition(RhythmicStepGeneratorSubRateParams::kMasterSlot);
    int unmapped = 0;
    master.GetStartStepIndex(data, lane, state, nullptr, false, &unmapped, nullptr);
    position.mStepIndex = unmapped;
    position.mLoopsRemaining = SequenceControl::LoopCountToLoopsRemaining(
        master.GetLoopRepeatCount().GetValueWithModulationsInteger(data)[std::size_t(lane & 3)]);
    position.mRunning = true;

    mTimingLane.Start(data, lane, state, reset);
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.Start(data, lane, state, reset); });
    state->mStarted = true;
}

void RhythmicStepGenerator::ProcessSubRate(const ModulationSourceData* data, int lane,
                                           RhythmicStepGeneratorSubRateParams* state)
{
    mTimingLane.ProcessSubRate(data, lane, state);
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.ProcessSubRate(data, lane, state); });
}

void RhythmicStepGenerator::AdvanceStep(const ModulationSourceData* data, int lane,
                                        RhythmicStepGeneratorSubRateParams* state)
{
    ForEachValueLane([&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.AdvanceStep(data, lane, state); });
}

int RhythmicStepGenerator::AdvanceStepMasterSeqControl(const ModulationSourceData* data, int lane,
                                                       RhythmicStepGeneratorSubRateParams* state, bool& flag)
{
    flag = false;
    return mMasterControl.GetSequenceControl().GetNextStepIndex(
        data, lane, state, state->GetPosition(RhythmicStepGeneratorSubRateParams::kMasterSlot), nullptr);
}

void RhythmicStepGenerator::DurationExpirationReset(const ModulationSourceData* data, int lane,
                                                    RhythmicStepGeneratorSubRateParams* state)
{
    if (!UsesMaster())
        return;
    state->mTiming.mStepTimeRemaining = 0.0;
    state->mTiming.mPosition.mStarted = false;
    mTimingLane.GetStepList().Start(data, lane, state);
    Start(data, lane, state, true);
}

void RhythmicStepGenerator::ForcePostAdvanceStep(const ModulationSourceData* data, int lane,
                                                 RhythmicStepGeneratorSubRateParams* state)
{
    mTimingLane.PostRSGAdvanceStep(data, lane, state);
}

int RhythmicStepGenerator::GetStepPulseWidth(const ModulationSourceData* data, int lane,
                                             RhythmicStepGeneratorSubRateParams* state) const
{
    for (int i = 0; i < RhythmicStepGeneratorLaneList::kMaxLanes; ++i)
    {
        const DynamicRhythmicStepGeneratorLane* slot = mLaneList.GetSlotForReading(i);
        if (slot == nullptr)
            break;
        // A slot's lane is replaced only while its sub-rate processing is paused.
        if (const auto* gate = dynamic_cast<const PulseWidthLane*>(slot->GetLaneForReading()))
            return gate->GetStepPulseWidth(data, lane, state);
    }
    return PulseWidthLane::kFullPulseWidth;
}

void RhythmicStepGenerator::OnPulseWidthElapsed(const ModulationSourceData* data, int lane,
                                                RhythmicStepGeneratorSubRateParams* state)
{
    ForEachValueLane(
        [&](RhythmicStepGeneratorLaneBase& valueLane) { valueLane.OnPulseWidthElapsed(data, lane, state); },
        true);
}

void RhythmicStepGenerator::OnStepGenModeChanged(int mode)
{
    const bool tempo = mode == TimingStepLane::ModeTempo;
    mMasterControl.GetMasterDurationTime().SetEnabled(!tempo);
    mMasterControl.GetMasterDurationNote().SetEnabled(tempo);
    mMasterControl.GetMasterDurationNoteMultiplier().SetEnabled(tempo);
    mTimingLane.OnStepGenModeChanged(mode);
}
} // namespace Calliven
