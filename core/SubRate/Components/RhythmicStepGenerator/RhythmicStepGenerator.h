// Calliven::RhythmicStepGenerator: a modulator that plays steps. It owns "Use Master", the
// "Master Control", the "Timing Lane" (which decides when steps begin and end) and the
// "Value Lanes" (up to six lanes that give each step its values). For each voice it runs on
// that voice's state block: on a tick the timing lane first, then the value lanes in the
// list's execution order; when the timing lane ends a step the generator advances the value
// lanes.
//
// This holds what the timing lane calls; the generator's stored form, trigger and copy of a
// master voice's lanes come with the rest of the generator.
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; edits
// run on the edit side.
#pragma once

#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneList.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorMasterControl.h"
#include "SubRate/Components/RhythmicStepGenerator/TimingLane.h"

namespace Calliven
{
class RhythmicStepGenerator : public ServerObject
{
  public:
    /** "Use Master" off, "Master Control", "Timing Lane", "Value Lanes". Edit side. */
    RhythmicStepGenerator(const char* name, bool noStartAndEnd);
    ~RhythmicStepGenerator() override;

    /** The descriptor of the timing steps' "Duration Time" ("RSG Step Time" here). */
    virtual const RhythmicStepGeneratorDurationParameterDescriptor* GetMaxTimingStepTimeParameterDescriptor() const;
    /** Whether the voice is releasing; never in this generator. */
    virtual bool IsReleasing(const RhythmicStepGeneratorSubRateParams*) const { return false; }

    // --- per-voice operations (sub-rate thread) --------------------------------------------
    /** The master sequence, the timing lane (once per start) and the value lanes prepare. */
    void PreStartPrep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** Starts the master sequence, the timing lane and the value lanes; reset clears every
        position's started flag first. The state runs afterwards. */
    void Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state, bool reset);
    /** The timing lane, then the value lanes in execution order. */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** The value lanes advance one step, in execution order. */
    void AdvanceStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** Advances the master position (slot 6) and returns its step; flag is cleared. */
    int AdvanceStepMasterSeqControl(const ModulationSourceData* data, int lane,
                                    RhythmicStepGeneratorSubRateParams* state, bool& flag);
    /** With "Use Master": the timing sequence starts over and the generator restarts,
        keeping the master duration's remainder. Nothing otherwise. */
    void DurationExpirationReset(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** The timing lane's gate set-up. */
    void ForcePostAdvanceStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** The first gate lane's pulse width for the voice in percent; 100 without one. */
    int GetStepPulseWidth(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) const;
    /** Every value lane whose type is not Off hears that the step's gate ended. */
    void OnPulseWidthElapsed(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** Silences the sample lane's voices during a delayed start; there is no sample lane
        kind yet, so nothing. */
    void SilenceForDelayedStart(RhythmicStepGeneratorSubRateParams*) {}

    // --- edit side -----------------------------------------------------------------------------
    /** The master control's time or note enables, then the timing lane's steps. */
    void OnStepGenModeChanged(int mode);

    bool UsesMaster() const { return mUseMaster.GetRawValue() != 0; }
    BoolParameter& GetUseMaster() { return mUseMaster; }
    RhythmicStepGeneratorMasterControl& GetMasterControl() { return mMasterControl; }
    TimingLane& GetTimingLane() { return mTimingLane; }
    RhythmicStepGeneratorLaneList& GetLaneList() { return mLaneList; }

  private:
    /** Calls fn with each slot's lane in the published execution order (without Off slots
        when skipOff). Sub-rate thread. */
    template <typename Fn> void ForEachValueLane(Fn&& fn, bool skipOff = false) const
    {
        const RhythmicStepGeneratorLaneList::ExecutionOrder order = mLaneList.GetExecutionOrder();
        for (int i = 0; i < order.mCount; ++i)
        {
            const DynamicRhythmicStepGeneratorLane* slot =
                mLaneList.GetSlotForReading(order.mSlots[static_cast<std::size_t>(i)]);
            if (slot == nullptr || (skipOff && slot->GetDynamicType() == LaneTypeOff))
                continue;
            if (RhythmicStepGeneratorLaneBase* valueLane = slot->GetLaneForReading())
                fn(*valueLane);
        }
    }

    BoolParameter mUseMaster{"Use Master"};
    RhythmicStepGeneratorMasterControl mMasterControl;
    TimingLane mTimingLane;
    RhythmicStepGeneratorLaneList mLaneList;
};
} // namespace Calliven
