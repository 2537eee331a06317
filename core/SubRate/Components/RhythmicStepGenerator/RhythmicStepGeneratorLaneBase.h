// Calliven::RhythmicStepGeneratorLaneBase: the base of every lane of a rhythmic step
// generator (the timing lane and the value lanes). A lane owns a "Sequence Control" that walks
// its position slot of each voice's state block; the generator calls the operations below per
// voice (data: the voice vector, lane: the voice's lane 0..3 in it, state: the generator's
// block). Lanes with steps derive from RhythmicStepGeneratorLaneWithStepList, which adds the
// "Step List" of up to 64 steps and the default step operations.
//
// Threads: the per-voice operations run on the sub-rate thread and allocate nothing; store,
// recall and edits run on the edit side (a lane is replaced as a whole only while its slot's
// sub-rate processing is paused).
#pragma once

#include "Object/ServerObject.h"
#include "Storage/KeptFields.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControl.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControlledStepList.h"

#include <string>

namespace Calliven
{
class ModulationSourceData;

class RhythmicStepGeneratorLaneBase : public ServerObject
{
  public:
    /** positionSlot: the voice state's position record the lane's sequence walks (0 to 5 for
        value lanes). noStartAndEnd: the sequence is bounded by its loop steps. "Sequence
        Control" (not modulatable) is the first child. Edit side. */
    RhythmicStepGeneratorLaneBase(const char* name, int positionSlot, bool noStartAndEnd);
    ~RhythmicStepGeneratorLaneBase() override;

    /** The prefix of the slot's default name, ending in a blank; empty here. */
    virtual std::string GetLaneTypeName() const { return {}; }

    // --- per-voice operations (sub-rate thread) -------------------------------------------------
    /** The sequence control's preparation before a note starts. */
    virtual void PreStartPrep(const ModulationSourceData* data, int lane,
                              RhythmicStepGeneratorSubRateParams* state);
    /** The step list's start, then OnStepChanged; reset is not used here. */
    virtual void Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                       bool reset);
    /** A voice that takes over a master voice's positions; nothing here. */
    virtual void SlaveStart(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams*) {}
    virtual void Stop() {}
    /** The step list's next playable step, then OnStepChanged. */
    virtual void AdvanceStep(const ModulationSourceData* data, int lane,
                             RhythmicStepGeneratorSubRateParams* state);
    /** The step list jumps to the step, then OnStepChanged. */
    virtual void GoToStep(const ModulationSourceData* data, int lane,
                          RhythmicStepGeneratorSubRateParams* state, int step);
    /** The step list's reset, then OnStepChanged. */
    virtual void ResetSequence(const ModulationSourceData* data, int lane,
                               RhythmicStepGeneratorSubRateParams* state);
    virtual void OnPulseWidthElapsed(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams*) {}
    virtual void ProcessSubRate(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams*) {}
    /** Where a lane applies its new step; nothing here. */
    virtual void OnStepChanged(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams*) {}
    /** Whether the generator's pitch lane may change the voice's pitch during this lane's
        current step; a sample lane answers for its steps, every other lane says yes. */
    virtual bool AllowPitchChangeDuringCurrentSampleStep(const ModulationSourceData*, int,
                                                         RhythmicStepGeneratorSubRateParams*) const
    {
        return true;
    }

    // --- edit side --------------------------------------------------------------------------------
    /** Raises the sequence control's restart request (the sub-rate side's next PreStartPrep
        takes it), then sets the step list's switch. */
    virtual void UseMasterSequenceControl(bool useMaster);
    /** The group of steps; null here. */
    virtual Object* GetStepListGroup() const { return nullptr; }
    virtual SequenceControlledStepList* GetSequenceControlledStepList() { return nullptr; }
    virtual const SequenceControlledStepList* GetSequenceControlledStepList() const { return nullptr; }
    virtual int GetNumSteps() const { return 0; }
    /** Hands the master control to the step list (nothing without one). */
    virtual void SetMasterSequenceControl(SequenceControl* control);

    SequenceControl& GetSequenceControl() { return mSequenceControl; }
    const SequenceControl& GetSequenceControl() const { return mSequenceControl; }
    int GetPositionSlot() const { return mSequenceControl.GetPositionSlot(); }

    /** The step the voice's position of this lane maps to (through the voice's shuffle); -1
        without a state. Sub-rate thread. */
    int GetCurrentMappedStep(const ModulationSourceData* data, int lane,
                             RhythmicStepGeneratorSubRateParams* state) const;
    /** The same, reading the voice's shuffle without taking, filling or reshuffling a row;
        for ticks. Sub-rate thread. */
    int GetCurrentMappedStepLookupOnly(const ModulationSourceData* data, int lane,
                                       const RhythmicStepGeneratorSubRateParams* state) const;

  protected:
    SequenceControl mSequenceControl;
};

/** A lane with a step list: "Sequence Control" first, "Step List" (StepList, a
    SequenceControlledStepListOf<step>) second, associated with each other. Message is the
    lane's stored form. */
template <typename StepList, typename Message>
class RhythmicStepGeneratorLaneWithStepList : public RhythmicStepGeneratorLaneBase
{
  public:
    using MessageType = Message;

    RhythmicStepGeneratorLaneWithStepList(const char* name, int positionSlot, bool noStartAndEnd)
        : RhythmicStepGeneratorLaneBase(name, positionSlot, noStartAndEnd), mStepList("Step List")
    {
        AddChildObject(&mStepList);
        mSequenceControl.AssociateStepList(&mStepList);
        mStepList.SetSequenceControl(&mSequenceControl);
    }
    ~RhythmicStepGeneratorLaneWithStepList() override
    {
        // The steps go with the list; the list leaves first, then the base detaches the rest.
        const int index = GetIndexOfChildObject(&mStepList);
        if (index >= 0)
            RemoveChildObject(index, 1, false);
    }

    Object* GetStepListGroup() const override { return const_cast<StepList*>(&mStepList); }
    SequenceControlledStepList* GetSequenceControlledStepList() override { return &mStepList; }
    const SequenceControlledStepList* GetSequenceControlledStepList() const override { return &mStepList; }
    int GetNumSteps() const override { return mStepList.GetNumChildObjects(); }

    StepList& GetStepList() { return mStepList; }
    const StepList& GetStepList() const { return mStepList; }

    virtual void Store(Message& message) const = 0;
    virtual void Recall(const Message& message) = 0;

  protected:
    /** The step at a mapped index; null for -1 or an index past the list. Sub-rate thread. */
    auto GetStepAtMapped(int step) const { return step >= 0 ? mStepList.GetStep(step) : nullptr; }

    /** The step list takes as many steps as entries (at most 64, created or deleted at the
        end); step i recalls entry i; then the control follows the list again. */
    template <typename Entries> void RecallSteps(const Entries& entries)
    {
        const int count = std::min(entries.size(), SequenceControlledStepList::kMaxNumSteps);
        mStepList.SetNumChildObjects(count);
        for (int i = 0; i < count && i < mStepList.GetNumChildObjects(); ++i)
            mStepList.GetStep(i)->Recall(entries.Get(i));
        mSequenceControl.AssociateStepList(&mStepList);
    }
    /** One entry per step, in order. */
    template <typename Entries> void StoreSteps(Entries& entries) const
    {
        for (int i = 0; i < mStepList.GetNumChildObjects(); ++i)
            mStepList.GetStep(i)->Store(*entries.Add());
    }

    StepList mStepList;
    /** What the lane's store leaves out of the message it was read from on its own (fields of
        other writers or later versions), which its Store adds back; inside an owner's recall
        the owner keeps it. Edit side. */
    UnwrittenFields mOwnFields;
};
} // namespace Calliven
