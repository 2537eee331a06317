// Calliven::SequenceControlledStepList: the part of a lane's step list that puts the lane's
// sequence in motion for one voice. It starts the sequence, advances it to the next step that
// may play (each step's "Probability" drawn against the voice's random generator, at most
// three candidates), jumps to a step and resets the sequence. Which step comes next is the
// lane's SequenceControl's decision; this adds the probability draw, the solo step and the
// bookkeeping of the voice's position record (the one of the control's position slot).
//
// Every lane's step list is a SequenceControlledStepListOf<Step>: the group of up to 64 steps
// first, this mix-in second.
//
// Threads: the per-voice operations run on the sub-rate thread for one voice at a time; they
// touch only that voice's state block, read parameters without a lock and allocate nothing
// (apart from a step-order row, which the engine's pool keeps reserved).
#pragma once

#include "Object/DynamicSizeObjectGroup.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"

namespace Calliven
{
class ModulationSourceData;
class SequenceControl;

class SequenceControlledStepList
{
public:
    /** The most steps a step list holds. */
    static constexpr int kMaxNumSteps = 64;
    /** Candidates a step change tries before it plays the last one anyway. */
    static constexpr int kMaxStepTries = 3;

    virtual ~SequenceControlledStepList() = default;

    /** Stores the switch; the operations below always walk the lane's own control. */
    virtual void UseMasterSequenceControl(bool useMaster) { mUseMaster = useMaster; }
    /** The group that holds the steps. */
    virtual Object* GetDynamicSizedGroupObject() const = 0;
    /** The step at the index; null when there is none. Sub-rate thread. */
    virtual const RhythmicStepGeneratorStepBase* GetStepAt(int index) const = 0;

    bool IsUsingMasterSequenceControl() const { return mUseMaster; }
    void SetSequenceControl(SequenceControl* control) { mSequenceControl = control; }
    SequenceControl* GetSequenceControl() const { return mSequenceControl; }
    void SetMasterSequenceControl(SequenceControl* control) { mMasterSequenceControl = control; }
    SequenceControl* GetMasterSequenceControl() const { return mMasterSequenceControl; }

    /** The number of steps in the list. */
    int GetNumSteps() const;

    // --- per-voice operations (sub-rate thread) -----------------------------------------------
    // Each takes the voice vector's data, the voice's lane 0..3 in it and the voice's state
    // block; without a sequence control or a state they do nothing and answer 0.

    /** Same as GetStartStepIndex. */
    int Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) const
    {
        return GetStartStepIndex(data, lane, state);
    }
    /** Starts the voice's sequence unless it is started, and returns the step to play first
        (mapped). A start step that fails its draw gives way to the next playable step after
        it; a started sequence returns its current step and draws nothing. */
    int GetStartStepIndex(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) const;
    /** Advances the voice's position to the next step that passes its draw (at most three
        candidates; the third plays whatever its draw) and returns it (mapped). */
    int GetNextNonSkippableStep(const ModulationSourceData* data, int lane,
                                RhythmicStepGeneratorSubRateParams* state) const;
    /** Puts the position on the step, lowered to the end step; reaching the end step ends the
        sequence. Nothing for an empty list. */
    void GoToStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                  int step) const;
    /** Puts the position back on the start step and reloads its loops remaining. */
    void ResetSequence(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) const;

private:
    /** The voice's position record of the control's slot; null without control or state. */
    LaneSequencePositionData* GetPosition(RhythmicStepGeneratorSubRateParams* state) const;
    /** The loop repeat count of the voice as loops remaining. */
    std::int32_t GetLoopsRemainingForVoice(const ModulationSourceData* data, int lane) const;
    /** Draws for the step at the index (a missing step counts as 100 %); a probability of 0
        or less fails without a draw unless alwaysDraw. */
    bool DrawStep(int step, const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams& state,
                  bool alwaysDraw) const;

    bool mUseMaster = false;
    SequenceControl* mSequenceControl = nullptr;
    SequenceControl* mMasterSequenceControl = nullptr;
};

/** A lane's step list: a group of up to 64 steps of the class Step (a step base) that is
    also its sequence-controlled step list. */
template <typename Step>
class SequenceControlledStepListOf : public DynamicSizeObjectGroup<Step, SequenceControlledStepList::kMaxNumSteps>,
                                     public SequenceControlledStepList
{
public:
    explicit SequenceControlledStepListOf(const char* name)
        : DynamicSizeObjectGroup<Step, SequenceControlledStepList::kMaxNumSteps>(name)
    {
    }

    Object* GetDynamicSizedGroupObject() const override { return const_cast<SequenceControlledStepListOf*>(this); }

    const RhythmicStepGeneratorStepBase* GetStepAt(int index) const override
    {
        // Every child of the group was built as a Step.
        return static_cast<const Step*>(this->GetMutableChildObject(index));
    }

    Step* GetStep(int index) const { return static_cast<Step*>(this->GetMutableChildObject(index)); }
};
} // namespace Calliven
