// The step-sequence lane: value modes, its descriptors, its steps and the per-voice output.
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Calliven
{
namespace
{
/** v when it is a number (an infinity as the largest finite value of its sign), else
    fallback: a step value that is no number for one tick never sticks in the held value. */
float FiniteStepValueOr(float v, float fallback)
{
    // NaN has to be caught before the clamp: every comparison with it is false, so std::clamp
    // would hand it straight back.
    if (std::isnan(v))
        return fallback;
    const float largest = std::numeric_limits<float>::max();
    return std::clamp(v, -largest, largest);
}
} // namespace

// In list order: a name's position is the index that the parameter holds and that Store and Recall
// convert to and from the message's enum.
const char* const StepSeqStep::ValueModeNames[4] = {"Value + Continuous Mod", "Value * Random +/-",
                                                    "Value * Random +", "Value + S & H Mod"};
const ParameterDescriptorValueMode::StorageConverter ParameterDescriptorValueMode::sStorageConverter{
    VellProtocolMessage::StepSeqStep::VALUE_MODE_VALUE, VellProtocolMessage::StepSeqStep::VALUE_MODE_RANDOM,
    VellProtocolMessage::StepSeqStep::VALUE_MODE_RANDOM_UNIPOLAR,
    VellProtocolMessage::StepSeqStep::VALUE_MODE_SAMPLE_HOLD};

ParameterDescriptorValueMode::ParameterDescriptorValueMode()
    : FixedStringListParameterDescriptor("Value Mode", StepSeqStep::ValueModeNames, 4, &sStorageConverter, false, 0)
{
}

const char* const StepTransitionTypeParameterDescriptor::StepTransitionTypeNames[kNumTypes] = {"Step", "Linear",
                                                                                               "Exp", "Log"};
const StepTransitionTypeParameterDescriptor::StorageConverter StepTransitionTypeParameterDescriptor::sStorageConverter{
    0, 1, 2, 3};

StepTransitionTypeParameterDescriptor::StepTransitionTypeParameterDescriptor()
    : FixedStringListParameterDescriptor("Types", StepTransitionTypeNames, kNumTypes, &sStorageConverter, false, 0)
{
}

// Every step registers pointers to these two objects, so they must outlive all steps. They stand
// below the name lists and converters that their constructors refer to.
const ParameterDescriptorValueMode sParamDescValueMode;
const StepTransitionTypeParameterDescriptor sParamDescStepTransitionType;

namespace
{
constexpr int kDefaultStepValue = 100;

/** Output 0 as the lane writes it: the value in its first element, no increment. */
void SetOutput(RhythmicStepGeneratorSubRateParams* state, float value)
{
    state->mOutputs[0].mValue.SetLane(0, value);
    state->mOutputs[0].mSecondValue.SetLane(0, 0.0f);
}
void KeepPreviousOutputs(RhythmicStepGeneratorSubRateParams* state)
{
    // Has to run before SetOutput, otherwise the previous outputs would already hold the new
    // value.
    for (int i = 0; i < kNumModulatorOutputs; ++i)
        state->mPreviousOutputs[i] = state->mOutputs[i];
}
} // namespace

// --- the step -----------------------------------------------------------------------------------

StepSeqStep::StepSeqStep(const char* name) : StorableServerObject(name)
{
    RegisterParameter(mValueMode, "Value Mode", &sParamDescValueMode, ParameterValue(ValueContinuous), Enabled);
    RegisterParameter(mStepValue, "Step Value", &PercentParameterDescriptor::SignedInstance,
                      ParameterValue(kDefaultStepValue), Enabled);
    RegisterParameter(mStepTransitionType, "Step Transition Type", &sParamDescStepTransitionType, ParameterValue(0),
                      Enabled);
}

StepSeqStep::~StepSeqStep()
{
    // Done here because the step's own members are still alive in this body; they are destroyed
    // before the base class destructor runs.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void StepSeqStep::Store(VellProtocolMessage::StepSeqStep& message) const
{
    // The mode is stored as its list index; a stored mode it cannot hold reads as index 0.
    int mode = mValueMode.GetRawValue();
    double read = 0.0;
    // Only index 0 asks for the number noted by Recall. If there is one it replaces the 0, so
    // storing a recalled step writes that number back.
    if (mode == 0 && mValueMode.GetRecalledStoredValue(read))
        mode = static_cast<int>(read);
    message.set_value_mode(static_cast<VellProtocolMessage::StepSeqStep::ValueMode>(mode));
    mStepValue.StoreParameter(message.mutable_value_signed_percent());
    mProbability.StoreParameter(message.mutable_probability_unsigned_percent());
    mStepTransitionType.StoreParameter(message.mutable_step_transition_type());
    mOwnFields.AddTo(message);
}

void StepSeqStep::Recall(const VellProtocolMessage::StepSeqStep& message)
{
    mOwnFields.Recalling(message);
    // The list index itself; the parameter keeps an out-of-range number inside its range.
    mValueMode.SetValue(ParameterValue(static_cast<int>(message.value_mode())), InternalImmediate);
    // Notes the number as the message carries it, before any range limit, for Store to find.
    mValueMode.NoteRecalledStoredValue(message.value_mode());
    mStepValue.RecallParameter(message.value_signed_percent());
    // Protobuf returns this shared instance for a submessage that was never set, so comparing
    // addresses recognises it. Mode and value have taken its defaults by now; probability and
    // transition type stay as they are.
    if (&message == &VellProtocolMessage::StepSeqStep::default_instance())
        return;
    if (message.has_probability_unsigned_percent())
        mProbability.RecallParameter(message.probability_unsigned_percent());
    if (message.has_step_transition_type())
        mStepTransitionType.RecallParameter(message.step_transition_type());
}

bool StepSeqStep::DoRecallDefaultSettings()
{
    if (StorableServerObject::DoRecallDefaultSettings())
        return true;
    // The value, mode and transition defaults repeat those registered in the constructor; change
    // both places together.
    ResetToDefault(mStepValue, kDefaultStepValue, true);
    ResetToDefault(mValueMode, ValueContinuous, false);
    ResetToDefault(mStepTransitionType, 0, false);
    ResetToDefault(mProbability, 100, true);
    return true;
}

// --- the lane -----------------------------------------------------------------------------------

StepSeqLane::StepSeqLane(const char* name, int positionSlot, bool noStartAndEnd)
    : StorableServerObject(name, positionSlot, noStartAndEnd)
{
    RegisterParameter(mUseShape, "Use Shape", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0),
                      Enabled);
}

// Starts a step: reopens the gate, makes the step's one random draw if its mode needs it, and
// leaves the factor in mRandomFactor. ProcessSubRate reuses that factor on later ticks, so this
// must run first for each step.
void StepSeqLane::OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    if (LaneSequencePositionData* position = state->GetPosition(GetPositionSlot()))
        position->mGateEnded = false;
    const StepSeqStep* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state));
    if (step == nullptr)
        return;
    KeepPreviousOutputs(state);
    // Sample and hold keeps what it held when the new value is no number; the other modes
    // take 0.
    const bool sampleAndHold = step->GetValueModeIndex() == StepSeqStep::ValueSampleAndHold;
    // With 0.4 held, a sample and hold step whose value is NaN plays 0.4 again. The held number is
    // whatever the previous step left in mRandomFactor, which after a random step is its factor.
    float value = FiniteStepValueOr(step->GetValueForVoice(data, lane),
                                    sampleAndHold ? FiniteStepValueOr(state->mRandomFactor, 0.0f) : 0.0f);
    float factor = value;
    switch (step->GetValueModeIndex())
    {
    // Example: the draw 0xC0000000 reads as -1073741824, giving the factor -0.5, so a step value
    // of 0.8 becomes -0.4.
    case StepSeqStep::ValueRandomBipolar:
        // -1 .. 1 from the draw read as a signed number.
        factor = static_cast<float>(static_cast<std::int32_t>(state->mRandomGenerator.Next(0))) * 0x1p-31f;
        value *= factor;
        break;
    // The same draw 0xC0000000 gives -0.25 + 0.5 = 0.25 here, so 0.8 becomes 0.2.
    case StepSeqStep::ValueRandomUnipolar:
        // 0 .. 1: the signed draw halved, moved up by one half.
        factor = static_cast<float>(static_cast<std::int32_t>(state->mRandomGenerator.Next(0))) * 0x1p-32f + 0.5f;
        value *= factor;
        break;
    default: break;
    }
    // Kept without the shape level, which ProcessSubRate applies afresh on each tick; storing the
    // scaled value would apply it twice in sample and hold mode.
    state->mRandomFactor = factor;
    if (UsesShape())
        value *= FiniteStepValueOr(state->mShapeLevel, 0.0f);
    // A product of two finite numbers can still overflow to infinity, so the result is limited
    // once more.
    SetOutput(state, FiniteStepValueOr(value, 0.0f));
}

// Recomputes the output from the current step value and shape level without drawing a random
// number, so the randomness stays fixed within a step.
void StepSeqLane::ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    const StepSeqStep* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, lane, state));
    const LaneSequencePositionData* position = state->GetPosition(GetPositionSlot());
    // After the pulse width has elapsed the output stays 0 until OnStepChanged clears the flag. A
    // lane without position data has no flag and plays on.
    if (step == nullptr || (position != nullptr && position->mGateEnded))
    {
        SetOutput(state, 0.0f);
        return;
    }
    float value;
    switch (step->GetValueModeIndex())
    {
    case StepSeqStep::ValueRandomBipolar:
    case StepSeqStep::ValueRandomUnipolar:
        // The step value is read again, so modulation still moves it under the fixed factor: with
        // -0.5, a change from 0.8 to 0.5 moves the output from -0.4 to -0.25.
        value = FiniteStepValueOr(step->GetValueForVoice(data, lane), 0.0f) * state->mRandomFactor;
        break;
    case StepSeqStep::ValueSampleAndHold:
        // The step value is deliberately not read: only the shape level can move the output during
        // the step.
        value = FiniteStepValueOr(state->mRandomFactor, 0.0f);
        break;
    default:
        value = FiniteStepValueOr(step->GetValueForVoice(data, lane), 0.0f);
        break;
    }
    if (UsesShape())
        value *= FiniteStepValueOr(state->mShapeLevel, 0.0f);
    SetOutput(state, FiniteStepValueOr(value, 0.0f));
}

void StepSeqLane::OnPulseWidthElapsed(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams* state)
{
    KeepPreviousOutputs(state);
    SetOutput(state, 0.0f);
    // Without this flag the next ProcessSubRate would overwrite the 0 with the step's value.
    if (LaneSequencePositionData* position = state->GetPosition(GetPositionSlot()))
        position->mGateEnded = true;
}

void StepSeqLane::Store(VellProtocolMessage::StepSeqLane& message) const
{
    mUseShape.StoreParameter(message.mutable_use_shape());
    StoreSteps(*message.mutable_steps());
    mOwnFields.AddTo(message);
}

void StepSeqLane::Recall(const VellProtocolMessage::StepSeqLane& message)
{
    mOwnFields.Recalling(message);
    // There is no presence check, so a message without this field recalls the protobuf default
    // instead of keeping the current setting.
    mUseShape.RecallParameter(message.use_shape());
    RecallSteps(message.steps());
}
} // namespace Calliven
