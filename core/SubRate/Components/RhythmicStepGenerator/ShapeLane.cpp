// The shape lane: its descriptors, its steps and the per-voice shape level.
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

namespace Calliven
{
const ShapeTables ShapeLane::sShapeTables;

// List index -> stored Shape number.
const ParameterDescriptorShape::StorageConverter ParameterDescriptorShape::sStorageConverter{
    4,  0,  1,  3,  2,  20, 21, 22, 23, 5,  6,  7,  8,  9,  10, 11, 12, 13, 16, 14, 15, 17, 18, 19, 24, 25, 27, 28,
    29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 99};

// List order and stored numbers differ: index 0 is stored as 4 and index 5 as 20. An insertion or
// reorder in ShapeNames therefore needs the same change in the converter table, or saved steps
// recall a different curve.
ParameterDescriptorShape::ParameterDescriptorShape()
    : FixedStringListParameterDescriptor("Shape", ShapeNames, ShapeTables::kNumShapes, &sStorageConverter, false, 0)
{
}

const ParameterDescriptorShape sParamDescShape;
// The parameters hold whole hundredths: -1.0 .. 1.0 here is a raw -100 .. 100, which Scale divides
// by 100 again.
const ShapeOffsetAndLevelParameterDescriptor sShapeOffsetDescriptor("Shape Offset", -1.0f, 1.0f, true, true, true);
const ShapeOffsetAndLevelParameterDescriptor sShapeLevelDescriptor("Shape Level", -2.0f, 2.0f, true, true, true);

namespace
{
// A raw value in hundredths, so 100 is a factor of 1.00. Construction and DoRecallDefaultSettings
// share it and so agree on the default.
constexpr int kDefaultLevel = 100;
constexpr bool kDefaultScaleByGate = true;
} // namespace

// --- the step -----------------------------------------------------------------------------------

ShapeStep::ShapeStep(const char* name) : StorableServerObject(name)
{
    RegisterParameter(mShape, "Shape", &sParamDescShape, ParameterValue(0), Enabled);
    RegisterParameter(mOffset, "Offset", &sShapeOffsetDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mLevel, "Level", &sShapeLevelDescriptor, ParameterValue(kDefaultLevel), Enabled);
    // The signed instance lets the raw phase be negative; GetStartPhaseForVoice brings it into the
    // positive turn that the curve lookup works with.
    RegisterParameter(mStartPhase, "Start Phase", &PhaseDegreesParameterDescriptorTemplate<1>::SignedInstance(),
                      ParameterValue(0), Enabled);
    RegisterParameter(mScaleByGate, "Scale by Gate", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(kDefaultScaleByGate ? 1 : 0), Enabled);
}

ShapeStep::~ShapeStep()
{
    // The parameters are members of this class and are destroyed before the base class destructor
    // runs, so they leave the child list here, while they still exist.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// The offset is added before the level multiplies, so the level scales the offset too, and a
// negative level inverts both. Point 0.5 with offset 25 and level -200 gives (0.5 + 0.25) x -2 =
// -1.5. The result is not clamped.
float ShapeStep::Scale(float point, const ModulationSourceData* data, int lane) const
{
    const float offset = GetValueForVoice(mOffset, data, lane) / 100.0f;
    const float level = GetValueForVoice(mLevel, data, lane) / 100.0f;
    return (point + offset) * level;
}

float ShapeStep::GetStartPhaseForVoice(const ModulationSourceData* data, int lane) const
{
    const float phase = GetValueForVoice(mStartPhase, data, lane);
    // A single turn is added, which covers phases down to -360: -90 becomes 270.
    return phase < 0.0f ? phase + 360.0f : phase;
}

void ShapeStep::Store(VellProtocolMessage::ShapeStep& message) const
{
    mShape.StoreParameter(message.mutable_shape());
    mOffset.StoreParameter(message.mutable_offset());
    mLevel.StoreParameter(message.mutable_level());
    mStartPhase.StoreParameter(message.mutable_start_phase_degrees());
    // The mutable accessor marks the field present even when its value is 0, so a stored step
    // passes the presence tests in Recall.
    mProbability.StoreParameter(message.mutable_probability_unsigned_percent());
    mScaleByGate.StoreParameter(message.mutable_scale_by_gate());
    mOwnFields.AddTo(message);
}

void ShapeStep::Recall(const VellProtocolMessage::ShapeStep& message)
{
    mOwnFields.Recalling(message);
    mShape.RecallParameter(message.shape());
    mOffset.RecallParameter(message.offset());
    mLevel.RecallParameter(message.level());
    mStartPhase.RecallParameter(message.start_phase_degrees());
    if (&message == &VellProtocolMessage::ShapeStep::default_instance())
        return;
    // An absent field leaves the current value alone. Reading it as 0 would make the step fail
    // each of its probability draws.
    if (message.has_probability_unsigned_percent())
        mProbability.RecallParameter(message.probability_unsigned_percent());
    if (message.has_scale_by_gate())
        mScaleByGate.RecallParameter(message.scale_by_gate());
}

bool ShapeStep::DoRecallDefaultSettings()
{
    if (StorableServerObject::DoRecallDefaultSettings())
        return true;
    // The last argument is false for "Shape" and "Scale by Gate", which cannot be modulated.
    ResetToDefault(mShape, 0, false);
    ResetToDefault(mOffset, 0, true);
    ResetToDefault(mLevel, kDefaultLevel, true);
    ResetToDefault(mStartPhase, 0, true);
    ResetToDefault(mScaleByGate, kDefaultScaleByGate ? 1 : 0, false);
    ResetToDefault(mProbability, 100, true);
    return true;
}

// --- the lane -----------------------------------------------------------------------------------

ShapeLane::ShapeLane(const char* name, int positionSlot, bool noStartAndEnd)
    : StorableServerObject(name, positionSlot, noStartAndEnd)
{
}

// Needs a non-null state. The start phase is latched here for the whole step, while ProcessSubRate
// reads offset and level afresh on each call, so only those two follow their modulation within a
// step.
void ShapeLane::ApplyStep(const ShapeStep& step, const ModulationSourceData* data, int lane,
                          RhythmicStepGeneratorSubRateParams* state) const
{
    const float* table = sShapeTables.GetTable(step.GetShape().GetRawValue());
    state->mShapeLevel = step.Scale(table[0], data, lane);
    state->mStartPhase = step.GetStartPhaseForVoice(data, lane);
}

void ShapeLane::OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    // Cleared even when no step is found below. Left set, it would hold a step with "Scale by
    // Gate" at 0 for its whole length.
    if (LaneSequencePositionData* position = state->GetPosition(GetPositionSlot()))
        position->mGateEnded = false;
    if (const ShapeStep* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state)))
        ApplyStep(*step, data, lane, state);
}

void ShapeLane::ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    const ShapeStep* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, lane, state));
    if (step == nullptr)
    {
        // Lanes multiply by the shape level, so 1 leaves their values unchanged.
        state->mShapeLevel = 1.0f;
        return;
    }
    const bool byGate = step->ScalesByGate();
    const LaneSequencePositionData* position = state->GetPosition(GetPositionSlot());
    // Without "Scale by Gate" the curve runs on past the end of the gate, and the 0 written by
    // OnPulseWidthElapsed lasts only until this method next runs.
    if (byGate && position != nullptr && position->mGateEnded)
    {
        state->mShapeLevel = 0.0f;
        return;
    }
    const float progress = byGate ? state->mTiming.mGateProgress : state->mTiming.mStepProgress;
    // Progress 0.5 with start phase 270 gives 179.5 + 270 = 449.5, wrapped to 89.5. With progress
    // at most 1 and a start phase below 360 the sum stays under 720, so one subtraction is enough.
    float phase = progress * 359.0f + state->mStartPhase;
    if (phase >= 360.0f)
        phase -= 360.0f;
    const float point = ShapeTables::Read(sShapeTables.GetTable(step->GetShape().GetRawValue()), phase);
    state->mShapeLevel = step->Scale(point, data, lane);
}

void ShapeLane::OnPulseWidthElapsed(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams* state)
{
    // Set at once, so the level is already 0 before the next ProcessSubRate; the flag below is
    // what keeps it there.
    state->mShapeLevel = 0.0f;
    if (LaneSequencePositionData* position = state->GetPosition(GetPositionSlot()))
        position->mGateEnded = true;
}

void ShapeLane::ApplyInitialShapeLaneOffset(const ModulationSourceData* data, int lane,
                                            RhythmicStepGeneratorSubRateParams* state)
{
    if (mStepList.GetNumChildObjects() == 0 || state == nullptr)
        return;
    // The generator never makes a lane follow a master start step here, so the lane's own
    // start step is the one that plays.
    const int start = mStepList.GetStartStepIndex(data, lane, state);
    // The start index is already mapped through the shuffle and has passed over a start step that
    // failed its draw, so it is looked up directly.
    if (const ShapeStep* step = GetStepAtMapped(start))
        ApplyStep(*step, data, lane, state);
}

void ShapeLane::Store(VellProtocolMessage::ShapeLane& message) const
{
    StoreSteps(*message.mutable_steps());
    mOwnFields.AddTo(message);
}

void ShapeLane::Recall(const VellProtocolMessage::ShapeLane& message)
{
    mOwnFields.Recalling(message);
    RecallSteps(message.steps());
}
} // namespace Calliven
