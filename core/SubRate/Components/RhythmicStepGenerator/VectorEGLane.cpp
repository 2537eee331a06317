// The vector lane: its position descriptor, its steps, the glide between steps and the four
// outputs.
#include "SubRate/Components/RhythmicStepGenerator/VectorEGLane.h"

#include "MIDI/ControlChangeDescriptorTable.h"
#include "SubRate/Modulation/ChannelValues.h"

#include <algorithm>
#include <cmath>

namespace Calliven
{
// Moves a point between X/Y steps and writes it as four modulation outputs for the voice being
// processed. OnStepChanged saves the step's position in mVectorStartPosition and the index of the
// following step in mLookAheadStepIndex. ProcessSubRate then interpolates between the two with
// mTiming.mGateProgress, adds the controller offset and writes the outputs. The start is a
// whole-number snapshot kept in the voice state, while the target is evaluated again with its
// modulations on each call. ProcessSubRate therefore depends on a step change or a jump having
// filled that state first.
VectorEGPositionParamDesc::VectorEGPositionParamDesc()
    : BasicParameterDescriptor("Position", -127, 127, &IntegerNumberParameterTextConverter<true>::Instance,
                               TypeNumericInt, nullptr, true, true)
{
}

const VectorEGPositionParamDesc vectorEGPositionParamDesc;

namespace
{
constexpr int kControllerX = 16;
constexpr int kControllerY = 17;

/** A point's coordinate as a whole position, truncated; no finite number (NaN or an
    infinity) gives 0. */
std::int32_t TruncatePosition(float value)
{
    // std::clamp passes NaN through, and converting NaN to an integer is undefined, so the test
    // has to come before the cast.
    if (!std::isfinite(value))
        return 0;
    // Clamping first keeps the cast in range. The cast drops the fraction towards zero: 12.9 gives
    // 12 and -12.9 gives -12.
    return static_cast<std::int32_t>(std::clamp(value, -VectorEGLane::kPositionLimit, VectorEGLane::kPositionLimit));
}

/** The controller's current value on the 0..127 scale: the fine value once received, else
    its resting value (the centre for the vector controller). */
double ControllerValue(const ModulationSourceData* data, int controller)
{
    const ChannelValues* channel = data != nullptr ? data->GetChannelValues() : nullptr;
    if (channel != nullptr && channel->HasReceivedController(controller))
    {
        // A negative slot means there is no high-resolution value for this controller, so its
        // plain value is returned.
        const int slot = ChannelValues::GetHighResolutionSlot(controller);
        return slot >= 0 ? channel->GetHighResolutionValue(slot) : channel->GetControllerValue(controller);
    }
    // The lane made the table when it was built: this is one atomic load, never a creation.
    const ControlChangeDescriptorTable* table = ControlChangeDescriptorTable::GetInstanceIfExists();
    // The fallback of 64 becomes an offset of 0 in ControllerOffset, so a missing table leaves the
    // point where the steps put it.
    return table != nullptr ? table->GetDescriptor(controller).mDefaultValue : 64.0;
}
} // namespace

// --- the step -----------------------------------------------------------------------------------

VectorEGStep::VectorEGStep(const char* name) : StorableServerObject(name)
{
    RegisterParameter(mXPosition, "X Position", &vectorEGPositionParamDesc, ParameterValue(0), Enabled);
    RegisterParameter(mYPosition, "Y Position", &vectorEGPositionParamDesc, ParameterValue(0), Enabled);
}

VectorEGStep::~VectorEGStep()
{
    // The position parameters are members and are destroyed before the base class, so the child
    // list is emptied while they still exist.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void VectorEGStep::GetPositionForVoice(const ModulationSourceData* data, int lane, std::int32_t position[2]) const
{
    // The mask keeps the index within 0 to 3: lane 5 reads entry 1.
    const std::size_t l = static_cast<std::size_t>(lane & 3);
    position[0] = mXPosition.GetValueWithModulationsInteger(data)[l];
    position[1] = mYPosition.GetValueWithModulationsInteger(data)[l];
}

void VectorEGStep::Store(VellProtocolMessage::VectorEGStep& message) const
{
    // The mutable accessors create the field even for a value of 0, so a stored step has its
    // probability present when Recall tests for it.
    mXPosition.StoreParameter(message.mutable_x_position());
    mYPosition.StoreParameter(message.mutable_y_position());
    mProbability.StoreParameter(message.mutable_probability_unsigned_percent());
    mOwnFields.AddTo(message);
}

void VectorEGStep::Recall(const VellProtocolMessage::VectorEGStep& message)
{
    mOwnFields.Recalling(message);
    mXPosition.RecallParameter(message.x_position());
    mYPosition.RecallParameter(message.y_position());
    // A protobuf getter returns the shared default instance for an unset submessage, so comparing
    // addresses recognises a step that was not in the message. The probability then keeps its
    // present value.
    if (&message != &VellProtocolMessage::VectorEGStep::default_instance() &&
        message.has_probability_unsigned_percent())
        mProbability.RecallParameter(message.probability_unsigned_percent());
}

// --- the lane -----------------------------------------------------------------------------------

VectorEGLane::VectorEGLane(const char* name, int positionSlot, bool noStartAndEnd)
    : StorableServerObject(name, positionSlot, noStartAndEnd)
{
    mStepList.SetNumChildObjects(kNewLaneSteps);
    mSequenceControl.AssociateStepList(&mStepList);
    // The controllers' resting values, made here so that the sub-rate thread only reads them.
    ControlChangeDescriptorTable::GetInstance();
}

float VectorEGLane::ControllerOffset(double value)
{
    // The factor is 127 / 63, so 96 gives 32 x 2.015873, about 64.5. Without the floor of -63, a
    // value of 0 would give about -129 and the range would not be symmetrical.
    return std::max(-63.0f, static_cast<float>(value) - 64.0f) * 2.015873f;
}

void VectorEGLane::WriteOutputs(RhythmicStepGeneratorSubRateParams* state, float x, float y)
{
    // The sum of glide and controller offset can leave the range: 100 + 64.5 is clamped to 127,
    // which gives outputs of 1 and -1.
    x = std::clamp(x, -kPositionLimit, kPositionLimit);
    y = std::clamp(y, -kPositionLimit, kPositionLimit);
    const float values[kNumModulatorOutputs] = {x / kPositionLimit, x / -kPositionLimit, y / kPositionLimit,
                                                y / -kPositionLimit};
    for (int i = 0; i < kNumModulatorOutputs; ++i)
    {
        // The voice lane has already been resolved to plain x and y by the callers, so the result
        // goes to lane 0 whichever voice is processed.
        state->mOutputs[i].mValue.SetLane(0, values[i]);
        state->mOutputs[i].mSecondValue.SetLane(0, 0.0f);
    }
}

void VectorEGLane::OutputWithControllerOffset(const ModulationSourceData* data,
                                              RhythmicStepGeneratorSubRateParams* state, float x, float y)
{
    // The offset is added only on the way out. The saved start position stays free of it, so a
    // controller move shifts the point at once and is not accumulated.
    WriteOutputs(state, x + ControllerOffset(ControllerValue(data, kControllerX)),
                 y + ControllerOffset(ControllerValue(data, kControllerY)));
}

void VectorEGLane::OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    const VectorEGStep* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state));
    LaneSequencePositionData* position = state->GetPosition(GetPositionSlot());
    if (step == nullptr || position == nullptr)
        return;
    // The target is chosen once per step and stored, so the whole glide heads for the same step
    // even though its position is read again on each call.
    position->mLookAheadStepIndex = mSequenceControl.GetLookAheadOneStepIndex(position->mStepIndex, data, lane, state,
                                                                              &position->mMapRow, position);
    // Later modulation changes do not move this start point; it holds until the next step change
    // or jump.
    step->GetPositionForVoice(data, lane, state->mVectorStartPosition);
    OutputWithControllerOffset(data, state, static_cast<float>(state->mVectorStartPosition[0]),
                               static_cast<float>(state->mVectorStartPosition[1]));
}

void VectorEGLane::CurrentPoint(const ModulationSourceData* data, int lane,
                                const RhythmicStepGeneratorSubRateParams* state, float& x, float& y) const
{
    const LaneSequencePositionData* position = state->GetPosition(GetPositionSlot());
    const VectorEGStep* target = position != nullptr ? GetStepAtMapped(position->mLookAheadStepIndex) : nullptr;
    // Without a target the point is the centre, not the saved start, and only the controllers can
    // move the outputs.
    if (target == nullptr)
    {
        x = y = 0.0f;
        return;
    }
    std::int32_t to[2];
    target->GetPositionForVoice(data, lane, to);
    const std::int32_t* from = state->mVectorStartPosition;
    const float g = state->mTiming.mGateProgress;
    // Progress 0 gives the start and 1 the target: from -100 to 100 at 0.25 gives -100 + 0.25 x
    // 200 = -50.
    x = static_cast<float>(from[0]) + g * static_cast<float>(to[0] - from[0]);
    y = static_cast<float>(from[1]) + g * static_cast<float>(to[1] - from[1]);
}

void VectorEGLane::ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    float x, y;
    CurrentPoint(data, lane, state, x, y);
    OutputWithControllerOffset(data, state, x, y);
}

int VectorEGLane::GetLastStepIndex() const
{
    // The parameter accessors are called on a non-const control; the values are only read here.
    SequenceControl& control = const_cast<SequenceControl&>(mSequenceControl);
    const int end = control.HasNoStartAndEnd() ? control.GetLoopEndStep().GetRawValue()
                                               : control.GetEndStep().GetRawValue();
    const int count = mStepList.GetNumChildObjects();
    // An end beyond the list is cut to the last existing step: end 7 with five steps gives 4. An
    // empty list gives -1.
    return end < count ? end : count - 1;
}

void VectorEGLane::GoToStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                            int target)
{
    LaneSequencePositionData* position = state->GetPosition(GetPositionSlot());
    if (target != GetLastStepIndex() || position == nullptr)
    {
        RhythmicStepGeneratorLaneWithStepList::GoToStep(data, lane, state, target);
        return;
    }
    // The point travels on from where it is instead of jumping to the last step.
    float x, y;
    // The point must be taken before the look-ahead index is overwritten below, or it would be
    // interpolated towards the last step instead of the old target.
    CurrentPoint(data, lane, state, x, y);
    mStepList.GoToStep(data, lane, state, target);
    // The target is the last step itself, not the step after it as in OnStepChanged, so the rest
    // of the glide ends on the last step.
    position->mLookAheadStepIndex = target;
    // CurrentPoint leaves the controller offset out, and it must stay out of the saved start
    // because ProcessSubRate adds it again. Truncation makes a point at 37.8 resume from 37.
    state->mVectorStartPosition[0] = TruncatePosition(x);
    state->mVectorStartPosition[1] = TruncatePosition(y);
}

void VectorEGLane::ApplyInitialVectorEGValues(const ModulationSourceData* data, int lane,
                                              RhythmicStepGeneratorSubRateParams* state)
{
    if (mStepList.GetNumChildObjects() == 0 || state == nullptr)
        return;
    const VectorEGStep* step = GetStepAtMapped(mStepList.GetStartStepIndex(data, lane, state));
    if (step == nullptr)
        return;
    // Only the start point and the outputs are set. mLookAheadStepIndex is left alone, so the
    // glide's target still has to come from OnStepChanged or GoToStep.
    step->GetPositionForVoice(data, lane, state->mVectorStartPosition);
    OutputWithControllerOffset(data, state, static_cast<float>(state->mVectorStartPosition[0]),
                               static_cast<float>(state->mVectorStartPosition[1]));
}

void VectorEGLane::Store(VellProtocolMessage::VectorEGLane& message) const
{
    // mutable_steps() creates the submessage even when the lane is empty, so a stored lane has the
    // field present.
    StoreSteps(*message.mutable_steps());
    mOwnFields.AddTo(message);
}

void VectorEGLane::Recall(const VellProtocolMessage::VectorEGLane& message)
{
    mOwnFields.Recalling(message);
    RecallSteps(message.steps());
}
} // namespace Calliven
