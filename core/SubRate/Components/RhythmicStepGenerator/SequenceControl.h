// Calliven::SequenceControl: decides which step of a step list plays next.
//
// Every lane of a rhythmic step generator owns one, and the generator's master control one
// more. It holds the start, end, loop start and loop end steps, the loop repeat count and
// type, the note-on advance and randomisation switches and a solo step, and computes for one
// voice at a time the start step, the next step, a one-step look-ahead and the loop start,
// walking that voice's position record (RhythmicStepGeneratorSubRateParams). With
// "Randomization" on, steps are mapped through a per-voice shuffled order taken from the
// engine context's RhythmicStepGeneratorStepListMapPool.
//
// Threads: the step computations run on the sub-rate thread, read parameter values without a
// lock and allocate nothing (except when a pool row first grows past its reserve). Edits run
// on the edit side; a change of "Note On Advance" or "Loop Repeat Count" sets the restart
// flag by atomic exchange, and the sub-rate thread's PreStartPrep reads and clears it.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/Descriptors/LoopCountParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ObjectIndex.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"

#include <atomic>

namespace Calliven
{
class ModulationSourceData;
class RhythmicStepGeneratorStepListMapPool;
class SequenceControlledStepList;

/** A step index of a sequence control: follows the step list's group of steps (-1, "None",
    while it is empty), or with a fixed range always 0 .. 63 whatever the number of steps. */
class SequenceControlStepIndex : public DynamicallyNullableObjectIndex
{
public:
    SequenceControlStepIndex(const char* name, bool fixedRange);

    bool HasFixedRange() const { return mFixedRange; }
    int GetMinValue() const override;
    int GetMaxValue() const override;

    static constexpr int kFixedRangeMax = 63;

private:
    bool mFixedRange;
};

/** The three loop directions (the stored LoopType numbers are the same). */
class ParameterDescriptorLoopType : public FixedStringListParameterDescriptor
{
public:
    ParameterDescriptorLoopType();

    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::SequenceControlParams::LoopType, int, 3, 0>;
    static const StorageConverter sStorageConverter;
};

extern const char* const LoopTypeNames[3];
/** "Loop Repeat": 0 ("Off") to 101 ("Inf"), modulatable. */
extern LoopCountParameterDescriptor sLoopRepeatParamDesc;
/** "Loop Types": "Forward", "Backward/Forward", "Backward". */
extern ParameterDescriptorLoopType sParamDescLoopType;
/** "Solo Step Index": -1 to 64, "+" before positive numbers. */
extern BasicParameterDescriptor soloStepIndexParameterDescriptor;

class SequenceControl
    : public StorableServerObject<VellProtocolMessage::SequenceControlParams, ServerObject, false>
{
public:
    enum LoopType
    {
        LoopForward = 0,
        LoopBackwardForward = 1,
        LoopBackward = 2,
    };

    /** The largest loop repeat count; it and anything above it loop without end. */
    static constexpr int kEndlessLoopCount = 101;
    /** Loops remaining of an endless loop. */
    static constexpr std::int32_t kEndlessLoopsRemaining = 2147483647;

    /** positionSlot: the voice state's position record this control walks (0 to 5 value
        lanes, 6 the master control, 7 the timing lane). fixedRange: the four step indexes
        take 0 .. 63. noStartAndEnd: the loop start and end are the sequence's ends ("Start
        Step" and "End Step" are not children). Restart is pending. Edit side. */
    SequenceControl(const char* name, int positionSlot, bool fixedRange, bool noStartAndEnd);
    ~SequenceControl() override;

    void Store(VellProtocolMessage::SequenceControlParams& message) const override;
    void Recall(const VellProtocolMessage::SequenceControlParams& message) override;

    /** Follows the step list's group of steps (null: none): the loop steps, and the start and
        end steps unless the control has none, follow it, and its child count is the number
        of steps. The lane calls it after construction and after every recall of its steps.
        Edit side. */
    void AssociateStepListGroup(Object* stepGroup);
    Object* GetStepListGroup() const { return mStepGroup; }
    /** Orders the step list (null: none): follows its group of steps as above. Edit side. */
    void AssociateStepList(SequenceControlledStepList* stepList);
    SequenceControlledStepList* GetStepList() const { return mStepList; }

    // --- per-voice operations (sub-rate thread) -----------------------------------------------
    // Each takes the voice vector's data, the voice's lane 0..3 in it and the voice's state
    // (may be null: no shuffle, no reference voice, not a kind-1 generator).

    /** Before a note starts: resets the shared note-on-advance position when a restart is
        pending, else advances it (unless the voice follows a reference voice). */
    void PreStartPrep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);

    /** The step a sequence starts on, mapped through the voice's shuffle when mapRow is
        given. unmappedStart and end (may be null) receive the unmapped start and the end. */
    int GetStartStepIndex(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                          int* mapRow, bool ignoreNoteOnAdvance, int* unmappedStart, int* end) const;

    /** Advances the record one step; returns the step to play, mapped when mapRow is given.
        After the end it keeps returning the end step. */
    int GetNextStepIndex(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                         LaneSequencePositionData* position, int* mapRow) const;

    /** The step that would follow current (mapped when mapRow is given); the record is only
        read. */
    int GetLookAheadOneStepIndex(int current, const ModulationSourceData* data, int lane,
                                 RhythmicStepGeneratorSubRateParams* state, int* mapRow,
                                 const LaneSequencePositionData* position) const;

    /** The effective loop start for the voice. */
    int GetLoopStartStepIndex(const ModulationSourceData* data, int lane) const;

    /** The step to play in place of step (unmapped): through the started reference voice's
        order, or through the voice's own row (taken from the pool or refilled when its range
        changed). Step itself when "Randomization" is off, the step lies outside start .. end
        or the pool has no row to give. */
    int MappedStepListIndex(int step, const ModulationSourceData* data, int lane,
                            RhythmicStepGeneratorSubRateParams* state, int* mapRow) const;

    /** As MappedStepListIndex, reading the given row (or the started reference voice's) and
        never taking, filling or reshuffling one. */
    int MappedStepListIndexLookupOnly(int step, const ModulationSourceData* data, int lane, int mapRow,
                                      const RhythmicStepGeneratorSubRateParams* state) const;

    /** The solo step limited to the last step; -1 when no solo step is set. */
    int GetSoloStepIndex() const;

    /** Whether the position has come back to step since loopsRemainingMark was noted. */
    bool HasLoopedBackToStep(int step, int loopsRemainingMark, const LaneSequencePositionData* position,
                             const ModulationSourceData* data, int lane) const;

    /** Start, end and loop steps show the positions the voice really uses (start and loop
        start as computed, end and loop end limited to the last step); other children as
        ServerObject shows them. */
    float GetChildValueWithModulationsAsControlPosition(const Object* child, const ModulationSourceData* data,
                                                        int lane) const override;

    /** The number of steps: the step group's children, else the unmodulated span of start
        (loop start) to end (loop end). */
    int GetNumSteps() const;
    int GetPositionSlot() const { return mPositionSlot; }
    bool HasNoStartAndEnd() const { return mNoStartAndEnd; }
    bool IsRestartPending() const { return mRestartPending.load(std::memory_order_acquire); }
    /** Makes the next PreStartPrep restart the shared position. Any thread. */
    void RequestRestart() { mRestartPending.exchange(true, std::memory_order_acq_rel); }
    const LaneSequencePositionData& GetOwnPosition() const { return mOwnPosition; }

    /** A loop repeat count as loops remaining (101 and above: endless). */
    static std::int32_t LoopCountToLoopsRemaining(int count)
    {
        return count >= kEndlessLoopCount ? kEndlessLoopsRemaining : count;
    }

    SequenceControlStepIndex& GetStartStep() { return mStartStep; }
    SequenceControlStepIndex& GetEndStep() { return mEndStep; }
    SequenceControlStepIndex& GetLoopStartStep() { return mLoopStartStep; }
    SequenceControlStepIndex& GetLoopEndStep() { return mLoopEndStep; }
    IntParameter& GetLoopRepeatCount() { return mLoopRepeatCount; }
    IntParameter& GetLoopTypeParameter() { return mLoopType; }
    BoolParameter& GetNoteOnAdvance() { return mNoteOnAdvance; }
    BoolParameter& GetRandomization() { return mRandomization; }
    IntParameter& GetSoloStepIndexParameter() { return mSoloStepIndex; }

protected:
    void HandleChildValueAboutToChange(Object* child, ParameterValue& newValue) override;
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    // The quantities of one voice.
    int GetEndValue(const ModulationSourceData* data, int lane) const;
    int GetLoopEndValue(const ModulationSourceData* data, int lane) const;
    int GetStartValue(const ModulationSourceData* data, int lane) const;
    int GetLoopTypeForVoice(const ModulationSourceData* data, int lane) const;
    /** Refills the voice's row for its current range (nothing without a row or pool). */
    void RenewShuffle(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                      int* mapRow, int end) const;
    RhythmicStepGeneratorStepListMapPool* GetMapPool() const;

    SequenceControlStepIndex mStartStep;
    SequenceControlStepIndex mEndStep;
    SequenceControlStepIndex mLoopStartStep;
    SequenceControlStepIndex mLoopEndStep;
    IntParameter mLoopRepeatCount;
    IntParameter mLoopType;
    BoolParameter mNoteOnAdvance;
    BoolParameter mRandomization;
    IntParameter mSoloStepIndex;
    int mPositionSlot;
    Object* mStepGroup = nullptr;
    SequenceControlledStepList* mStepList = nullptr;
    bool mNoStartAndEnd;
    /** The note-on-advance position every voice of the control shares (sub-rate thread). */
    LaneSequencePositionData mOwnPosition;
    std::atomic<bool> mRestartPending{true};
};
} // namespace Calliven
