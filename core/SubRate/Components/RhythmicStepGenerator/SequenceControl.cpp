// Sequence control: start, next and look-ahead steps, loops, shuffled orders, note-on
// advance, the edit rules of its step indexes, and its stored form.
#include "SubRate/Components/RhythmicStepGenerator/SequenceControl.h"

#include "Engine/Context.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/ParameterValue.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControlledStepList.h"

#include <algorithm>
#include <climits>

namespace Calliven
{
// Walks a position over a list of steps, repeating part of it forward, backward or both ways, and
// can swap steps for entries of a shuffled row. Positions hold plain step numbers; shuffling
// touches returned values only, through rows taken from a pool. GetStartStepIndex gives the first
// step, GetNextStepIndex then moves the caller's position, and GetLookAheadOneStepIndex answers
// without moving it. PreStartPrep moves a position owned by the control, which GetStartStepIndex
// reads while Note On Advance is on. Two handlers keep edited steps in order and raise the restart
// flag that PreStartPrep consumes.
const char* const LoopTypeNames[3] = {"Forward", "Backward/Forward", "Backward"};

const ParameterDescriptorLoopType::StorageConverter ParameterDescriptorLoopType::sStorageConverter{0, 1, 2};

ParameterDescriptorLoopType::ParameterDescriptorLoopType()
    : FixedStringListParameterDescriptor("Loop Types", LoopTypeNames, 3, &sStorageConverter, false, 0)
{
}

LoopCountParameterDescriptor sLoopRepeatParamDesc("Loop Repeat", 0, SequenceControl::kEndlessLoopCount, true, true);
ParameterDescriptorLoopType sParamDescLoopType;
// -1 stands for no solo step; GetSoloStepIndex lowers larger values to the last existing step.
BasicParameterDescriptor soloStepIndexParameterDescriptor("Solo Step Index", -1, 64,
                                                          &IntegerNumberParameterTextConverter<true>::Instance,
                                                          ParameterDescriptor::TypeNumericInt, nullptr, false, false);

namespace
{
/** Lane i (0..3) of a parameter's value with its modulations for the data. */
int SequenceVoiceValue(const ModulatableIntParameterBase& parameter, const ModulationSourceData* data, int lane)
{
    // The mask keeps the index within the four lanes whatever is passed in: lane 5 reads lane 1.
    return parameter.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)];
}

/** Counts a loop down without running past the smallest integer. */
void CountLoopDown(LaneSequencePositionData& position)
{
    // The count may drop below zero, so its readers test for <= 0; stopping at INT_MIN avoids
    // signed overflow, which is undefined.
    if (position.mLoopsRemaining > INT_MIN)
        --position.mLoopsRemaining;
}

/** The entry of a row for step, or step when the row is missing or does not cover it. */
int LookUpMappedStep(const RhythmicStepGeneratorStepListMapPool* pool, int row, int step)
{
    if (pool == nullptr)
        return step;
    const RhythmicStepGeneratorStepListMapPool::Row* entry = pool->GetRow(row);
    if (entry == nullptr)
        return step;
    // A row covers consecutive steps from mStartStep. With mStartStep 4 and four entries, step 6
    // reads entry 2, while steps 3 and 8 fall outside and come back unchanged.
    const long offset = static_cast<long>(step) - entry->mStartStep;
    if (offset < 0 || offset >= static_cast<long>(entry->mMap.size()))
        return step;
    return entry->mMap[static_cast<std::size_t>(offset)];
}
} // namespace

// --- step index ---------------------------------------------------------------------------

SequenceControlStepIndex::SequenceControlStepIndex(const char* name, bool fixedRange)
    : DynamicallyNullableObjectIndex(name, nullptr), mFixedRange(fixedRange)
{
    // The base set -1 while only its own range was known.
    if (mFixedRange)
        SetIndexValue(0);
}

// A fixed range begins at 0, so -1 (none) exists only for an index that takes its range from the
// base class.
int SequenceControlStepIndex::GetMinValue() const
{
    return mFixedRange ? 0 : DynamicallyNullableObjectIndex::GetMinValue();
}

int SequenceControlStepIndex::GetMaxValue() const
{
    return mFixedRange ? kFixedRangeMax : DynamicallyNullableObjectIndex::GetMaxValue();
}

// --- construction and storage ---------------------------------------------------------------

SequenceControl::SequenceControl(const char* name, int positionSlot, bool fixedRange, bool noStartAndEnd)
    : StorableServerObject(name),
      mStartStep("Start Step", fixedRange),
      mEndStep("End Step", fixedRange),
      mLoopStartStep("Loop Start Step", fixedRange),
      mLoopEndStep("Loop End Step", fixedRange),
      mLoopRepeatCount("Loop Repeat Count"),
      mLoopType("Loop Type"),
      mNoteOnAdvance("Note On Advance"),
      mRandomization("Randomization"),
      mSoloStepIndex("Solo Step Index"),
      mPositionSlot(positionSlot),
      mNoStartAndEnd(noStartAndEnd)
{
    for (SequenceControlStepIndex* index : {&mStartStep, &mEndStep, &mLoopStartStep, &mLoopEndStep})
        index->EnableModulation();
    // Without a start and end of its own, the control leaves these two unregistered and the loop
    // steps take over their role in GetStartValue and GetEndValue.
    if (!mNoStartAndEnd)
    {
        RegisterParameter(mStartStep);
        RegisterParameter(mEndStep);
    }
    RegisterParameter(mLoopStartStep);
    RegisterParameter(mLoopEndStep);
    RegisterParameter(mLoopRepeatCount, "Loop Repeat Count", &sLoopRepeatParamDesc, ParameterValue(0), Enabled);
    RegisterParameter(mLoopType, "Loop Type", &sParamDescLoopType, ParameterValue(0), Enabled);
    RegisterParameter(mNoteOnAdvance, "Note On Advance", &BoolParameterDescriptor::ModulatableInstance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mRandomization, "Randomization", &BoolParameterDescriptor::ModulatableInstance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mSoloStepIndex, "Solo Step Index", &soloStepIndexParameterDescriptor, ParameterValue(-1),
                      Enabled);
}

SequenceControl::~SequenceControl()
{
    // The members leave first: a step index that is taken apart still changes its value, and
    // its siblings are gone by then, so the edit rules must not hear of it.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void SequenceControl::AssociateStepListGroup(Object* stepGroup)
{
    // GetNumSteps counts the children of this group from now on; a null group sends it back to the
    // distance between the raw step values.
    mStepGroup = stepGroup;
    mLoopStartStep.SetGroupObject(stepGroup);
    mLoopEndStep.SetGroupObject(stepGroup);
    if (!mNoStartAndEnd)
    {
        mStartStep.SetGroupObject(stepGroup);
        mEndStep.SetGroupObject(stepGroup);
    }
}

void SequenceControl::AssociateStepList(SequenceControlledStepList* stepList)
{
    mStepList = stepList;
    AssociateStepListGroup(stepList != nullptr ? stepList->GetDynamicSizedGroupObject() : nullptr);
}

// The solo step is left out. A control without start and end writes its loop steps into the start
// and end fields as well, and Recall then reads only the loop fields.
void SequenceControl::Store(VellProtocolMessage::SequenceControlParams& message) const
{
    // number_of_steps is never written: the step list's size is stored with its steps.
    (mNoStartAndEnd ? mLoopStartStep : mStartStep).StoreParameter(message.mutable_start_step());
    (mNoStartAndEnd ? mLoopEndStep : mEndStep).StoreParameter(message.mutable_end_step());
    mLoopStartStep.StoreParameter(message.mutable_loop_start_step());
    mLoopEndStep.StoreParameter(message.mutable_loop_end_step());
    mLoopRepeatCount.StoreParameter(message.mutable_loop_repeat_count());
    mLoopType.StoreParameter(message.mutable_loop_type());
    mNoteOnAdvance.StoreParameter(message.mutable_note_on_advance());
    mRandomization.StoreParameter(message.mutable_randomization());
}

void SequenceControl::Recall(const VellProtocolMessage::SequenceControlParams& message)
{
    // Solo is not part of the stored form, so a recall switches it off instead of keeping the
    // previous choice.
    mSoloStepIndex.SetValue(ParameterValue(-1), InternalImmediate);
    // The edit rules keep each recalled step in order with the others; lowering the starts
    // first means they compare against the stored steps only, never against the steps this
    // control held before.
    if (!mNoStartAndEnd)
        mStartStep.SetValue(ParameterValue(mStartStep.GetMinValue()), InternalImmediate);
    mLoopStartStep.SetValue(ParameterValue(mLoopStartStep.GetMinValue()), InternalImmediate);
    if (!mNoStartAndEnd)
    {
        // The end goes first because a start is capped at the current end: a stored start of 6
        // recalled while the old end is still 3 would be cut to 3.
        mEndStep.RecallParameter(message.end_step());
        mStartStep.RecallParameter(message.start_step());
    }
    mLoopEndStep.RecallParameter(message.loop_end_step());
    mLoopStartStep.RecallParameter(message.loop_start_step());
    if (!mNoStartAndEnd)
    {
        // Caps both loop steps at the recalled end: with end 5, a loop end of 7 becomes 5. An end
        // of -1 sets no limit.
        const int end = mEndStep.GetRawValue();
        if (end != -1)
        {
            if (mLoopStartStep.GetRawValue() != -1 && mLoopStartStep.GetRawValue() > end)
                mLoopStartStep.SetValue(ParameterValue(end), InternalImmediate);
            if (mLoopEndStep.GetRawValue() != -1 && mLoopEndStep.GetRawValue() > end)
                mLoopEndStep.SetValue(ParameterValue(end), InternalImmediate);
        }
    }
    mLoopRepeatCount.RecallParameter(message.loop_repeat_count());
    mLoopType.RecallParameter(message.loop_type());
    mNoteOnAdvance.RecallParameter(message.note_on_advance());
    mRandomization.RecallParameter(message.randomization());
}

// --- edit rules -------------------------------------------------------------------------------

void SequenceControl::HandleChildValueAboutToChange(Object* child, ParameterValue& newValue)
{
    // Corrects the edited step before it is stored and leaves its siblings alone; moving siblings
    // along is left to HandleChildValueChanged.
    const bool isStart = child == &mStartStep, isEnd = child == &mEndStep;
    const bool isLoopStart = child == &mLoopStartStep, isLoopEnd = child == &mLoopEndStep;
    if (!isStart && !isEnd && !isLoopStart && !isLoopEnd)
        return;
    // A value of another type counts as 0 and is written back as an integer below, so a step index
    // receives an Int32 value from here.
    int value = newValue.GetType() == ParameterValue::Int32Type ? newValue.GetInt() : 0;
    if (value != -1)
    {
        // -1 (none) is never adjusted and never limits another step.
        const int start = mStartStep.GetRawValue(), end = mEndStep.GetRawValue();
        const int loopStart = mLoopStartStep.GetRawValue();
        if (isStart && end != -1 && value > end)
            value = end;
        else if (isEnd && start != -1 && value < start)
            value = start;
        else if (isLoopStart && !mNoStartAndEnd && end != -1 && value > end)
            value = end;
        else if (isLoopEnd)
        {
            // The end is applied before the loop start, so the loop start wins if the two
            // disagree. With loop start 3 and end 5, a loop end of 9 becomes 5 and one of 1
            // becomes 3.
            if (!mNoStartAndEnd && end != -1 && value > end)
                value = end;
            if (loopStart != -1 && value < loopStart)
                value = loopStart;
        }
    }
    newValue = ParameterValue(value);
}

void SequenceControl::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    // Comes before the InternalImmediate return, so internal changes of these two parameters also
    // make the next PreStartPrep begin again.
    if (child == &mNoteOnAdvance || child == &mLoopRepeatCount)
        mRestartPending.exchange(true, std::memory_order_acq_rel);
    // The corrections below use InternalImmediate themselves, so this return keeps one correction
    // from setting off another.
    if (changeType == InternalImmediate)
        return;
    if (child == &mEndStep)
    {
        const int end = mEndStep.GetRawValue();
        if (end == -1)
            return;
        // Lowering the end pulls the loop with it: loop 4..7 with a new end of 5 becomes 4..5, and
        // with a new end of 2 it becomes 2..2.
        if (mLoopStartStep.GetRawValue() > end)
            mLoopStartStep.SetValue(ParameterValue(end), InternalImmediate);
        if (mLoopEndStep.GetRawValue() > end)
            mLoopEndStep.SetValue(ParameterValue(end), InternalImmediate);
    }
    else if (child == &mLoopStartStep)
    {
        const int loopStart = mLoopStartStep.GetRawValue(), loopEnd = mLoopEndStep.GetRawValue();
        // The edited loop start wins and pushes the loop end up: start 6 against end 4 gives the
        // one-step loop 6..6.
        if (loopStart != -1 && loopEnd != -1 && loopStart > loopEnd)
            mLoopEndStep.SetValue(ParameterValue(loopStart), InternalImmediate);
    }
}

// --- quantities ---------------------------------------------------------------------------------

int SequenceControl::GetNumSteps() const
{
    // An attached group decides the count. Otherwise it comes from the raw values, without
    // modulation and with both ends included: 0..3 gives 4.
    if (mStepGroup != nullptr)
        return mStepGroup->GetNumChildObjects();
    if (mNoStartAndEnd)
        return mLoopEndStep.GetRawValue() - mLoopStartStep.GetRawValue() + 1;
    return mEndStep.GetRawValue() - mStartStep.GetRawValue() + 1;
}

// The result is not limited to the existing steps; callers take the smaller of it and
// GetNumSteps() - 1.
int SequenceControl::GetEndValue(const ModulationSourceData* data, int lane) const
{
    if (!mNoStartAndEnd)
        return SequenceVoiceValue(mEndStep, data, lane);
    // Here modulation can shorten the sequence but never lengthen it or push its end below the raw
    // loop start: for a raw loop 2..6, a modulated end of 9 gives 6 and one of 1 gives 2.
    const int modulated = std::min(SequenceVoiceValue(mLoopEndStep, data, lane), mLoopEndStep.GetRawValue());
    return std::max(modulated, mLoopStartStep.GetRawValue());
}

int SequenceControl::GetLoopEndValue(const ModulationSourceData* data, int lane) const
{
    // Without a separate end, both values are equal, so the walk has no stretch after the loop.
    return mNoStartAndEnd ? GetEndValue(data, lane) : SequenceVoiceValue(mLoopEndStep, data, lane);
}

int SequenceControl::GetStartValue(const ModulationSourceData* data, int lane) const
{
    if (!mNoStartAndEnd)
        return SequenceVoiceValue(mStartStep, data, lane);
    // Modulation can only move this start up: from a raw 2, a modulated 0 stays 2 and a modulated
    // 4 gives 4.
    return std::max(SequenceVoiceValue(mLoopStartStep, data, lane), mLoopStartStep.GetRawValue());
}

int SequenceControl::GetLoopTypeForVoice(const ModulationSourceData* data, int lane) const
{
    const int type = SequenceVoiceValue(mLoopType, data, lane);
    // A value that matches neither backward type is treated as forward, so callers deal with three
    // cases at most.
    return type == LoopBackwardForward || type == LoopBackward ? type : LoopForward;
}

int SequenceControl::GetLoopStartStepIndex(const ModulationSourceData* data, int lane) const
{
    const int n = GetNumSteps();
    if (n < 2)
        return 0;
    int loopStart = std::clamp(SequenceVoiceValue(mLoopStartStep, data, lane), 0, n - 1);
    // Modulation can carry the loop start past the loop end. It is pulled back then: start 6 with
    // loop end 4 gives a one-step loop at 4.
    loopStart = std::min(loopStart, std::min(GetLoopEndValue(data, lane), n - 1));
    if (mNoStartAndEnd)
        loopStart = std::max(loopStart, mLoopStartStep.GetRawValue());
    return loopStart;
}

RhythmicStepGeneratorStepListMapPool* SequenceControl::GetMapPool() const
{
    // Without a context there is no pool, and callers then leave the order unshuffled.
    Context* context = GetContext();
    return context != nullptr ? &context->GetStepListMapPool() : nullptr;
}

// --- start, next, look-ahead ------------------------------------------------------------------------

int SequenceControl::GetStartStepIndex(const ModulationSourceData* data, int lane,
                                       RhythmicStepGeneratorSubRateParams* state, int* mapRow,
                                       bool ignoreNoteOnAdvance, int* unmappedStart, int* end) const
{
    const int n = GetNumSteps();
    // With one step or none the start is 0, and *end is not written, so a caller that reads it has
    // to set it beforehand.
    if (n <= 1)
    {
        if (unmappedStart != nullptr)
            *unmappedStart = 0;
        return 0;
    }
    int start = std::clamp(GetStartValue(data, lane), 0, n - 1);
    const int last = std::min(GetEndValue(data, lane), n - 1);
    if (end != nullptr)
        *end = last;
    // Note On Advance replaces the start parameter by the step PreStartPrep last moved to.
    // PreStartPrep passes ignoreNoteOnAdvance when it restarts, or it would get its old position
    // back.
    if (!ignoreNoteOnAdvance && SequenceVoiceValue(mNoteOnAdvance, data, lane) != 0)
        start = mOwnPosition.mStepIndex;
    // The lower bound is applied last, so an end of -1 still yields step 0.
    start = std::max(std::min(start, last), 0);
    // With repeats set, a start behind the loop would miss it. Start 6 with loop end 4 therefore
    // becomes 4, while with a repeat count of 0 it stays 6.
    if (SequenceVoiceValue(mLoopRepeatCount, data, lane) != 0)
        start = std::min(start, std::min(GetLoopEndValue(data, lane), n - 1));
    if (unmappedStart != nullptr)
        *unmappedStart = start;
    // MappedStepListIndex calls back into this method for the range, but with a null mapRow, so
    // the recursion ends after one level.
    return mapRow != nullptr ? MappedStepListIndex(start, data, lane, state, mapRow) : start;
}

void SequenceControl::RenewShuffle(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                                   int* mapRow, int end) const
{
    // A row of -1 has not been drawn yet; MappedStepListIndex draws it on first use, so there is
    // nothing to renew.
    if (mapRow == nullptr || *mapRow == -1 || state == nullptr)
        return;
    RhythmicStepGeneratorStepListMapPool* pool = GetMapPool();
    if (pool == nullptr)
        return;
    // The null mapRow asks for the plain start, since a row is described by unshuffled bounds.
    const int start = GetStartStepIndex(data, lane, state, nullptr, false, nullptr, nullptr);
    pool->RandomizeStepList(&state->mRandomGenerator, *mapRow, start, end);
}

int SequenceControl::GetNextStepIndex(const ModulationSourceData* data, int lane,
                                      RhythmicStepGeneratorSubRateParams* state, LaneSequencePositionData* position,
                                      int* mapRow) const
{
    // Changes the caller's position in place, so it must not be null. Forward over steps 0..5 with
    // loop 1..3 and one loop remaining, the walk from 0 gives 1, 2, 3, 1, 2, 3, 4, 5 and clears
    // mRunning on reaching 5.
    LaneSequencePositionData& p = *position;
    const int n = GetNumSteps();
    if (n <= 1)
    {
        // Tested before the count drops: with 3 loops remaining, the third call is the one that
        // stops.
        const bool lastLoop = p.mLoopsRemaining <= 1;
        CountLoopDown(p);
        if (lastLoop)
        {
            p.mRunning = false;
            p.mInLoop = false;
        }
        return 0;
    }
    // A classic vector envelope holds its step 3 once no loops remain.
    if (state != nullptr && state->mGeneratorType == 1 && p.mLoopsRemaining <= 0 && p.mStepIndex == 3)
        return 3;

    const int endLimit = std::min(GetEndValue(data, lane), n - 1);
    int loopEnd = std::min(GetLoopEndValue(data, lane), n - 1);
    int loopStart = GetLoopStartStepIndex(data, lane);
    int start = mNoStartAndEnd ? loopStart : GetStartValue(data, lane);
    start = std::min(std::max(start, 0), endLimit);
    // The loop may not reach past the end, so a modulated end that falls inside the loop shortens
    // it.
    loopEnd = std::min(loopEnd, endLimit);
    const int end = std::max(endLimit, 0);
    loopEnd = std::max(loopEnd, 0);
    loopStart = std::max(loopStart, 0);
    const int type = GetLoopTypeForVoice(data, lane);
    const bool bounces = type == LoopBackwardForward || type == LoopBackward;

    // Re-align a position that a moved loop left behind.
    if (p.mInLoop)
    {
        if (p.mStepIndex > loopEnd)
        {
            if (bounces)
            {
                // Loop start together with mBackward looks like a finished downward pass, so the
                // loop-start branch below makes the turn in this same call.
                p.mStepIndex = loopStart;
                p.mBackward = true;
            }
            else
                p.mStepIndex = loopEnd;
        }
        else if (p.mStepIndex < loopStart)
        {
            if (type == LoopBackwardForward)
            {
                // Placed at the loop end facing upwards, the position turns down in this call if
                // loops remain, and otherwise walks on past the loop.
                p.mStepIndex = loopEnd;
                p.mBackward = false;
            }
            else if (type == LoopBackward)
            {
                p.mStepIndex = loopStart;
                p.mBackward = true;
            }
            else
                p.mStepIndex = loopEnd;
        }
        else
            p.mInLoop = p.mLoopsRemaining != 0;
    }

    // Requires the end to lie past the loop. If both are the same step, this must stay false so
    // that the loop-end branch can still turn there.
    if (p.mStepIndex >= end && end > loopEnd)
    {
        // The end lies past the loop and has been reached.
        p.mStepIndex = end;
        p.mRunning = false;
    }
    else
    {
        if (p.mStepIndex == loopStart && p.mBackward)
        {
            if (p.mLoopsRemaining > 0)
            {
                p.mInLoop = true;
                if (type == LoopBackwardForward)
                {
                    p.mBackward = false;
                    // The loop start has just been given out, so the upward walk resumes one step
                    // above it and does not repeat it.
                    p.mStepIndex = loopStart < loopEnd ? loopStart + 1 : loopEnd;
                }
                else if (type == LoopBackward)
                {
                    CountLoopDown(p);
                    // A backward loop begins its next pass here, so its new order is drawn here,
                    // and the loop-end branch skips the draw for this type.
                    RenewShuffle(data, lane, state, mapRow, end);
                    p.mStepIndex = loopEnd;
                }
                else
                    p.mBackward = false;
            }
            else
            {
                // No loops are left. Forward and backward motion climbs through the loop once
                // more, whereas a backward loop has already covered it and jumps behind it: from
                // loop 1..3 it goes on at 4.
                p.mInLoop = false;
                p.mBackward = false;
                if (type == LoopBackwardForward)
                    p.mStepIndex = loopStart < loopEnd ? loopStart + 1 : loopEnd;
                else if (type == LoopBackward)
                    p.mStepIndex = loopEnd + 1;
                // Leaving the loop can overshoot when it ends on the last step: loop end 5 with
                // end 5 gives 6, which is cut to 5 and stops the walk.
                if (p.mStepIndex >= end)
                {
                    p.mStepIndex = end;
                    p.mRunning = false;
                }
            }
        }
        else if (p.mStepIndex == loopEnd && (p.mLoopsRemaining > 0 || p.mBackward))
        {
            // Moving backward is enough to get here, even with no loops remaining: a backward loop
            // jumps to its loop end after its count was lowered and still has to walk down. The
            // count can turn negative at this point.
            p.mInLoop = true;
            CountLoopDown(p);
            if (type != LoopBackward)
                RenewShuffle(data, lane, state, mapRow, end);
            if (bounces)
            {
                // Goes down one step but not below the loop start, so a one-step loop stays where
                // it is.
                p.mStepIndex = p.mStepIndex - 1 <= loopStart ? loopStart : p.mStepIndex - 1;
                p.mBackward = true;
            }
            else
            {
                p.mBackward = false;
                p.mStepIndex = loopStart < loopEnd ? loopStart : loopEnd;
            }
            if (p.mStepIndex >= end)
            {
                p.mStepIndex = end;
                // A loop sitting on the end step, such as 5..5 with end 5, comes through here on
                // every pass and must keep running until its count is used up.
                if (p.mLoopsRemaining <= 0)
                    p.mRunning = false;
            }
        }
        else if (loopStart < p.mStepIndex && p.mStepIndex < loopEnd && p.mBackward)
        {
            p.mInLoop = true;
            --p.mStepIndex;
        }
        else
        {
            if (loopStart < p.mStepIndex && p.mStepIndex < loopEnd)
                p.mInLoop = true;
            ++p.mStepIndex;
            // Reaching the end stops the walk only when no loops remain. With loop 0..3 and end 3,
            // the position stays running on 3 so that the next call can turn there.
            if (p.mStepIndex >= end)
            {
                p.mStepIndex = end;
                if (p.mLoopsRemaining <= 0)
                    p.mRunning = false;
            }
        }
        // Marks a position that has just entered the loop, which turns on the re-alignment in the
        // next call; a stopped walk is not marked.
        if (loopStart <= p.mStepIndex && p.mStepIndex <= loopEnd && p.mRunning)
            p.mInLoop = true;
    }

    // Lifts the returned step to the lower of start and loop start when these have moved above the
    // position: position 1 with start 3 and loop start 4 returns 3. The position itself keeps 1.
    const int result = std::max(std::min(start, loopStart), p.mStepIndex);
    return mapRow != nullptr ? MappedStepListIndex(result, data, lane, state, mapRow) : result;
}

int SequenceControl::GetLookAheadOneStepIndex(int current, const ModulationSourceData* data, int lane,
                                              RhythmicStepGeneratorSubRateParams* state, int* mapRow,
                                              const LaneSequencePositionData* position) const
{
    // Neither the position nor its loop count changes here. current has to be a plain step number,
    // not a shuffled one, because it is compared with the loop bounds. The cases mirror
    // GetNextStepIndex, so a change to the turning rules belongs in both.
    const int n = GetNumSteps();
    if (n < 2)
        return 0;
    if (state != nullptr && state->mGeneratorType == 1 && position->mLoopsRemaining <= 0 && current == 3)
        return 3;
    const int loopEnd = std::min(GetLoopEndValue(data, lane), n - 1);
    const int end = std::min(GetEndValue(data, lane), n - 1);
    const int lastInLoop = std::min(loopEnd, end);
    int next;
    // Same rule as in GetNextStepIndex: an end behind the loop is held once it is reached.
    if (current >= end && end > loopEnd)
        next = end;
    else
    {
        const int loopStart = std::clamp(SequenceVoiceValue(mLoopStartStep, data, lane), 0, n - 1);
        const int type = GetLoopTypeForVoice(data, lane);
        if (current == loopStart && position->mBackward)
        {
            // The walk turns one step up; a loop of one step stays where it is.
            if (type == LoopBackwardForward)
                next = current == lastInLoop ? current : (current < end ? current + 1 : end);
            else if (type == LoopBackward)
                next = position->mLoopsRemaining >= 1 ? lastInLoop : (end <= loopEnd ? end : lastInLoop + 1);
            else
                next = current;
        }
        else if (current == lastInLoop && (position->mLoopsRemaining > 0 || position->mBackward))
        {
            // The walk turns at the loop end while loops remain, and also on the last repeat of a
            // backward loop, which arrives here moving downwards with none left.
            if (type == LoopForward)
                next = std::min(loopStart, current);
            else
                next = std::max(current - 1, loopStart);
        }
        else if (current >= lastInLoop || current <= loopStart)
            next = current < end ? current + 1 : end;
        else
            next = position->mBackward ? current - 1 : current + 1;
    }
    return mapRow != nullptr ? MappedStepListIndex(next, data, lane, state, mapRow) : next;
}

// --- mapping ------------------------------------------------------------------------------------------

int SequenceControl::MappedStepListIndex(int step, const ModulationSourceData* data, int lane,
                                         RhythmicStepGeneratorSubRateParams* state, int* mapRow) const
{
    // The pool is reached through the parents: only when a row is read.
    if (state != nullptr && state->FollowsStartedReference())
    {
        // A follower reads the row of the reference's position in the same slot, so both get the
        // same order and no row is drawn for the follower.
        const LaneSequencePositionData* reference = state->mReferenceState->GetPosition(mPositionSlot);
        return reference != nullptr ? LookUpMappedStep(GetMapPool(), reference->mMapRow, step) : step;
    }
    if (SequenceVoiceValue(mRandomization, data, lane) == 0)
        return step;
    RhythmicStepGeneratorStepListMapPool* pool = GetMapPool();
    // The range leaves Note On Advance out. Otherwise the start would shift as the control's own
    // position advances, and the range check below would redraw the row each time.
    const int start = GetStartStepIndex(data, lane, state, nullptr, true, nullptr, nullptr);
    const int end = std::min(GetEndValue(data, lane), GetNumSteps() - 1);
    // Steps outside the shuffled range keep their number, and so does any step when there is no
    // pool, no random generator or no place to remember the row.
    if (step < start || step > end || pool == nullptr || state == nullptr || mapRow == nullptr)
        return step;
    // The row is drawn on first use. If none can be had, *mapRow stays -1, the plain step is
    // returned and the next call tries again.
    if (*mapRow == -1)
    {
        *mapRow = pool->Acquire(&state->mRandomGenerator, start, end);
        if (*mapRow == -1)
            return step;
        // The block gives the row back to this pool when it goes.
        state->mMapPool = pool;
    }
    const RhythmicStepGeneratorStepListMapPool::Row* row = pool->GetRow(*mapRow);
    // A row drawn for another range no longer fits. If the end moves from 7 to 5, the old row
    // could still return 6 or 7, so it is drawn again for the new range.
    if (row != nullptr && (row->mStartStep != start || row->mEndStep != end))
        pool->RandomizeStepList(&state->mRandomGenerator, *mapRow, start, end);
    return LookUpMappedStep(pool, *mapRow, step);
}

int SequenceControl::MappedStepListIndexLookupOnly(int step, const ModulationSourceData* data, int lane, int mapRow,
                                                   const RhythmicStepGeneratorSubRateParams* state) const
{
    // Reads an existing row only: it neither takes one from the pool nor redraws one whose range
    // has changed, which lets it work on a const state.
    if (SequenceVoiceValue(mRandomization, data, lane) == 0)
        return step;
    int row = mapRow;
    if (state != nullptr && state->FollowsStartedReference())
    {
        const LaneSequencePositionData* reference = state->mReferenceState->GetPosition(mPositionSlot);
        row = reference != nullptr ? reference->mMapRow : -1;
    }
    return LookUpMappedStep(GetMapPool(), row, step);
}

// --- note-on advance, solo, looped back ----------------------------------------------------------------

void SequenceControl::PreStartPrep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    const bool followsReference = state != nullptr && state->mReferenceState != nullptr;
    if (mRestartPending.load(std::memory_order_acquire))
    {
        // A state with a reference leaves the control's position alone. The flag stays set, so the
        // next caller without a reference performs the restart.
        if (followsReference)
            return;
        // Cleared before the parameters are read, so an edit arriving during the restart sets the
        // flag again and is picked up by a later call.
        mRestartPending.exchange(false, std::memory_order_acq_rel);
        mOwnPosition.mStepIndex = GetStartStepIndex(data, lane, state, nullptr, true, nullptr, nullptr);
        mOwnPosition.mLoopsRemaining = LoopCountToLoopsRemaining(SequenceVoiceValue(mLoopRepeatCount, data, lane));
        mOwnPosition.mBackward = false;
        return;
    }
    // The null mapRow keeps this walk in plain step numbers and draws no row; GetStartStepIndex
    // applies the shuffle when the position is used.
    if (!followsReference)
        GetNextStepIndex(data, lane, state, &mOwnPosition, nullptr);
    // The end step is still used this time, and the restart follows on the next call: with end 3
    // and no loops, the starts run 0, 1, 2, 3, 0.
    if (mOwnPosition.mStepIndex >= std::min(GetEndValue(data, lane), GetNumSteps() - 1) &&
        mOwnPosition.mLoopsRemaining <= 0)
        mRestartPending.exchange(true, std::memory_order_acq_rel);
}

int SequenceControl::GetSoloStepIndex() const
{
    const int solo = mSoloStepIndex.GetRawValue();
    if (solo == -1)
        return -1;
    // With 8 steps a solo step of 10 gives 7. An empty list gives -1, the same answer as no solo.
    return std::min(solo, GetNumSteps() - 1);
}

bool SequenceControl::HasLoopedBackToStep(int step, int loopsRemainingMark, const LaneSequencePositionData* position,
                                          const ModulationSourceData*, int) const
{
    // Outside the loop or after a stop, the walk will not come round again, so the answer is
    // already yes.
    if (!position->mInLoop || !position->mRunning)
        return true;
    // Loops counted since the mark was taken. Two or more must have passed the step, none cannot
    // have, and exactly one is settled by position and direction: mark 4, 3 remaining, step 2,
    // moving up gives false at 1 and true at 2.
    const long passes = static_cast<long>(loopsRemainingMark) - position->mLoopsRemaining;
    if (passes >= 2)
        return true;
    if (passes <= 0)
        return false;
    return position->mBackward ? position->mStepIndex <= step : position->mStepIndex >= step;
}

float SequenceControl::GetChildValueWithModulationsAsControlPosition(const Object* child,
                                                                     const ModulationSourceData* data, int lane) const
{
    // Step controls show the limited step that the walk would use, not the bare modulated value.
    // The start leaves Note On Advance out, so its display does not wander with the control's own
    // position.
    int shown;
    if (child == &mStartStep)
        shown = GetStartStepIndex(data, lane, nullptr, nullptr, true, nullptr, nullptr);
    else if (child == &mEndStep)
        shown = std::min(GetEndValue(data, lane), GetNumSteps() - 1);
    else if (child == &mLoopStartStep)
        shown = GetLoopStartStepIndex(data, lane);
    else if (child == &mLoopEndStep)
        shown = std::min(GetLoopEndValue(data, lane), GetNumSteps() - 1);
    else
        return ServerObject::GetChildValueWithModulationsAsControlPosition(child, data, lane);
    return child->GetParameterDescriptor()->TransformValueToControlPosition(ParameterValue(shown));
}
} // namespace Calliven
