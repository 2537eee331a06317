// Calliven::RhythmicStepGenerator: a modulator that plays steps. It owns "Use Master", the
// "Master Control", the "Timing Lane" (which decides when steps begin and end) and the
// "Value Lanes" (up to six lanes that give each step its values). For each voice it runs on
// that voice's state block: on a tick the timing lane first, then the value lanes in the
// list's execution order; when the timing lane ends a step the generator advances the value
// lanes. The kinds (step sequencer, classic vector envelope) derive from it through the
// database mix-in and say what they are (GetDatabaseType, GetRSGType).
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; edits,
// store and recall run on the edit side. A recall changes the lanes with the generator's own
// sub-rate processing paused (the per-voice tick does nothing while it or any lane slot is
// paused), so no tick walks a lane that the recall deletes.
#pragma once

#include "Engine/SubratePauser.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneList.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorMasterControl.h"
#include "SubRate/Components/RhythmicStepGenerator/TimingLane.h"

namespace Calliven
{
class RhythmicStepGenerator : public ModulatorWithTriggerBase<RhythmicStepGeneratorSubRateParams>
{
  public:
    using Params = RhythmicStepGeneratorSubRateParams;
    using ModulatorWithTriggerBase<Params>::Trigger;

    /** owner: the slot the generator will live in (its trigger's modulation context);
        triggerDefault: the trigger has "Trigger At Note-On"; withTrigger: the child
        "Trigger" is built (the vector tick needs it); noStartAndEnd: the sequences are
        bounded by their loop steps. Children: "Trigger", "Use Master" off, "Master
        Control", "Timing Lane", "Value Lanes". Edit side. */
    RhythmicStepGenerator(const char* name, ServerObject* owner, int subRateModulo, bool triggerDefault,
                          bool withTrigger, bool noStartAndEnd);
    ~RhythmicStepGenerator() override;

    // --- ModulatorBase -----------------------------------------------------------------------
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    ModulationSourceCategory GetModulationSourceCategory() const override { return ModulationSourceCategoryEG; }
    /** For each active voice lane: the trigger's test, then Trigger or (running) the tick. */
    void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                        BoolVectorBase activeLanes) override;
    int GetSubRateCost() const override { return 1000; }

    /** The kind's note-off (JumpAtNoteOff), deferred to the next vector tick while the
        generator is paused. */
    void ProcessNoteOff(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params) override;

    // --- ModulatorWithTriggerBase --------------------------------------------------------------
    /** The lane runs from now on; PreStartPrep, then Start without reset (deferred to the
        next vector tick while the generator is paused). */
    void Trigger(const ModulationSourceData* data, Params& params, int lane) override;

    /** The sound database type of the kind (10 step sequencer, 11 vector envelope). */
    virtual int GetDatabaseType() const = 0;
    /** A kind's associated database types: its own type, then 0. */
    template <int Type> static const VellProtocolMessage::SoundDatabase::DataType* DatabaseTypeList()
    {
        static const VellProtocolMessage::SoundDatabase::DataType types[] = {
            static_cast<VellProtocolMessage::SoundDatabase::DataType>(Type),
            static_cast<VellProtocolMessage::SoundDatabase::DataType>(0)};
        return types;
    }
    /** 1 the classic vector envelope, 2 the step sequencer. */
    virtual int GetRSGType() const = 0;
    /** The descriptor of the timing steps' "Duration Time" ("RSG Step Time", 10 s here). */
    virtual const RhythmicStepGeneratorDurationParameterDescriptor* GetMaxTimingStepTimeParameterDescriptor() const;
    /** Whether the generator's outputs sound for the voice; always here. Sub-rate thread. */
    virtual bool OutputEnabled(const ModulationSourceData*, int) const { return true; }
    /** Whether the voice is releasing; never in this generator. */
    virtual bool IsReleasing(const RhythmicStepGeneratorSubRateParams*) const { return false; }
    /** Hook before the value lanes advance; nothing here. */
    virtual void PreAdvanceStep(RhythmicStepGeneratorSubRateParams*) {}
    static constexpr double kMaxTimingStepSizeSeconds = 10.0;

    // --- per-voice operations (sub-rate thread) --------------------------------------------
    /** The master sequence, the timing lane (once per block) and the value lanes prepare. */
    void PreStartPrep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** Follows a started master block of this generator when there is one (and not reset);
        else starts the master sequence, the value lanes and the timing lane; reset clears
        every position's started flag first. The state runs afterwards. */
    void Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state, bool reset);
    /** Copies the running sequence of the state's master block (see the source). */
    static void MasterToSlaveCopy(RhythmicStepGeneratorSubRateParams& state);
    /** Nothing while a lane slot or the generator is paused; else the timing lane, then the
        value lanes in execution order. */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** PreAdvanceStep, then the value lanes advance one step, in execution order. */
    void AdvanceStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** Every value lane, then the timing lane, moves to the step; the timing lane sets it up. */
    void GoToStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state, int step);
    /** Advances the master position (slot 6) and returns its step; flag is cleared. */
    int AdvanceStepMasterSeqControl(const ModulationSourceData* data, int lane,
                                    RhythmicStepGeneratorSubRateParams* state, bool& flag);
    /** With "Use Master": the whole sequence restarts from its start steps. Nothing otherwise. */
    void DurationExpirationReset(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** The timing lane's gate set-up. */
    void ForcePostAdvanceStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** The first gate lane's (list order) pulse width for the voice in percent; 100 without one. */
    int GetStepPulseWidth(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) const;
    /** Every value lane whose type is not Off hears that the step's gate ended. */
    void OnPulseWidthElapsed(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** Silences the voices of the first sample lane (in list order) during a delayed start;
        nothing without one. */
    void SilenceForDelayedStart(RhythmicStepGeneratorSubRateParams* state);
    /** Never: lanes use their own start step. */
    bool GetMasterStartStepIndex(int&, const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams*, bool) const
    {
        return false;
    }

    // --- edit side -----------------------------------------------------------------------------
    /** Appends a slot of the type (3 to 13; anything else does nothing) and hands its lane
        the master sequence control. */
    void AddLane(RhythmicStepGeneratorLaneType type);
    /** The lane of the first slot (list order) of the type; null when there is none. */
    RhythmicStepGeneratorLaneBase* FindLane(int type) const;
    const RhythmicStepGeneratorLaneBase* FindConstLane(int type) const { return FindLane(type); }
    /** The same from the sub-rate thread: reads the slot and lane lists the tick reads. */
    const RhythmicStepGeneratorLaneBase* FindConstLaneForReading(int type) const;

    /** The master control's time or note enables, then the timing lane's steps. */
    void OnStepGenModeChanged(int mode);

    void Store(VellProtocolMessage::RhythmicStepGenerator& message) const;
    /** The whole recall runs with the generator's sub-rate processing paused. */
    void Recall(const VellProtocolMessage::RhythmicStepGenerator& message);

    void PauseSubrateWhileRunningTask(const std::function<void()>& task) override;
    bool CanPerformEditWithoutPausingSubrate() const override;
    int GetSubratePauseCount() const { return mPauser.GetPauseCount(); }

    bool UsesMaster() const { return mUseMaster.GetRawValue() != 0; }
    BoolParameter& GetUseMaster() { return mUseMaster; }
    RhythmicStepGeneratorMasterControl& GetMasterControl() { return mMasterControl; }
    TimingLane& GetTimingLane() { return mTimingLane; }
    RhythmicStepGeneratorLaneList& GetLaneList() { return mLaneList; }

  protected:
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;
    /** Tells the lane slots that the recall, with whatever the owner adjusts after the
        generator's own (Recall calls it too), is done: see
        DynamicRhythmicStepGeneratorLane::OwnerRecallEnded. Edit side. */
    void LaneRecallEnded();
    /** What a note-off does to a running voice; nothing here. Sub-rate thread. */
    virtual void JumpAtNoteOff(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams*) {}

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
    /** Whether the generator or any lane slot has its sub-rate processing paused. */
    bool IsPaused() const;
    /** The per-voice tick without the pause test (the caller made it). */
    void RunVoiceTick(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    /** The timing lane's step list and every lane that is not Off get the master control. */
    void HandOutMasterSequenceControl();

    BoolParameter mUseMaster{"Use Master"};
    RhythmicStepGeneratorMasterControl mMasterControl;
    TimingLane mTimingLane;
    RhythmicStepGeneratorLaneList mLaneList;
    SubratePauser<RhythmicStepGenerator> mPauser{this};
};
} // namespace Calliven
