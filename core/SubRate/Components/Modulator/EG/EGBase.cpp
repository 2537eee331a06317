// The envelope engine: parameters and resets, stage planning, triggers, the tick, note-off,
// and the built-in use count.
#include "SubRate/Components/Modulator/EG/EGBase.h"

#include "Engine/Context.h"
#include "SubRate/Modulation/ModulationSourceData.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Calliven
{
namespace
{
/** v within -1..1; no finite number (NaN or an infinity) counts as 0. */
float ClampUnit(float v)
{
    // The finiteness test has to come first: std::clamp hands a NaN straight back, because both
    // its comparisons are false for it. 1.7 gives 1, while an infinity gives 0 and not 1.
    return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
}

/** A level from parameters and routings as a stage may aim for it: no finite number (NaN or
    an infinity) counts as 0, so that one bad routing value never sticks in the stage's start,
    step or target. */
float SoundLevel(float v)
{
    // Finite values beyond full scale pass unchanged, unlike in ClampUnit; Trigger and
    // MoveToNextEGStage limit what they write to the output.
    return std::isfinite(v) ? v : 0.0f;
}

// Phase step per tick that spreads a whole stage over the given ticks; 0 ticks count as 1, so the
// phase reaches its end in a single tick. The division rounds down: with a stage end of 2^31, 3
// ticks give 715827882 and sum to 2 short of the end. ProcessSubRate therefore counts elapsed
// ticks as well as watching the phase.
std::uint32_t PhaseIncrementFor(int ticks)
{
    return EGBase::kStageEnd / static_cast<std::uint32_t>(std::max(ticks, 1));
}
} // namespace

// --- state block ---------------------------------------------------------------------------------

void EGSubRateParams::ClearEnvelopeLane(int lane)
{
    // Leaves the lane idle with no stage planned. The outputs and the trigger state are not
    // touched here, so a caller that needs them reset has to see to it separately.
    mTargetLevel[lane] = 0.0f;
    mPlannedTicks[lane] = 0;
    mReleaseTimeAdjust[lane] = 0.0f;
    mStageTicks[lane] = 0;
    mElapsedTicks[lane] = 0;
    mPhaseIncrement[lane] = 0;
    mStagePhase[lane] = 0;
    mStartLevel[lane] = 0.0f;
    mLevelDelta[lane] = 0.0f;
    mCurve[lane] = 0;
    mState[lane] = EGStateIdle;
    mInstantStage[lane] = 0;
    mEndTime[lane] = 0;
}

// The trigger and output state is copied by the base for whatever kind of source. The pointer form
// of dynamic_cast gives null for a block of another kind, and then the envelope fields of the
// target lane stay as they were.
void EGSubRateParams::CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source)
{
    ModulatorWithTriggerBaseSubRateParams::CopyLane(toLane, fromLane, source);
    const auto* from = dynamic_cast<const EGSubRateParams*>(&source);
    if (from == nullptr)
        return;
    mTargetLevel[toLane] = from->mTargetLevel[fromLane];
    mPlannedTicks[toLane] = from->mPlannedTicks[fromLane];
    mReleaseTimeAdjust[toLane] = from->mReleaseTimeAdjust[fromLane];
    mStageTicks[toLane] = from->mStageTicks[fromLane];
    mElapsedTicks[toLane] = from->mElapsedTicks[fromLane];
    mPhaseIncrement[toLane] = from->mPhaseIncrement[fromLane];
    mStagePhase[toLane] = from->mStagePhase[fromLane];
    mStartLevel[toLane] = from->mStartLevel[fromLane];
    mLevelDelta[toLane] = from->mLevelDelta[fromLane];
    mCurve[toLane] = from->mCurve[fromLane];
    mState[toLane] = from->mState[fromLane];
    // Rebuilt as a full mask and not copied raw: the tick ANDs this word with float bits, so a
    // value such as 1 would let a single bit of the jump through.
    mInstantStage[toLane] = from->mInstantStage[fromLane] != 0 ? 0xFFFFFFFFu : 0u;
    mEndTime[toLane] = from->mEndTime[fromLane];
}

// --- construction and parameters -----------------------------------------------------------------

EGBase::EGBase(const char* name, ServerObject* owner, int subRateModulo, bool bipolar, bool triggerNoteOnOption)
    : ModulatorWithTriggerBase<EGSubRateParams>(name, owner, subRateModulo, triggerNoteOnOption, true),
      mBipolar(bipolar), mTimeDescriptor(subRateModulo, 90.0f), mReleaseTimeDescriptor(subRateModulo, 11.0f),
      mStartLevel("Start Level", GetEGLevelDescriptor(bipolar), 0),
      mAttackTime("Attack Time", &mTimeDescriptor, 0),
      mAttackCurve("Attack Curve", &ParameterDescriptorEGCurve::Instance, 0),
      mAttackLevel("Attack Level", GetEGLevelDescriptor(bipolar), 100),
      mDecayTime("Decay Time", &mTimeDescriptor, static_cast<int>(EGTimeParameterDescriptor::TickRate(subRateModulo))),
      mDecayCurve("Decay Curve", &ParameterDescriptorEGCurve::Instance, 0),
      mBreakLevel("Break Level", GetEGLevelDescriptor(bipolar), 100),
      mSlopeTime("Slope Time", &mTimeDescriptor, static_cast<int>(EGTimeParameterDescriptor::TickRate(subRateModulo))),
      mSlopeCurve("Slope Curve", &ParameterDescriptorEGCurve::Instance, 0),
      mSustainLevel("Sustain Level", GetEGLevelDescriptor(bipolar), 100),
      mReleaseTime("Release Time", &mReleaseTimeDescriptor,
                   static_cast<int>(std::rint(0.05f * EGTimeParameterDescriptor::TickRate(subRateModulo)))),
      mReleaseCurve("Release Curve", &ParameterDescriptorEGCurve::Instance, 0),
      mReleaseLevel("Release Level", GetEGLevelDescriptor(bipolar), 0)
{
}

// The parameters are members, and members are destroyed before the base class that keeps the child
// list. They are taken out of the list here, while they still exist, so that the base is not left
// with entries for dead objects.
EGBase::~EGBase()
{
    for (IntParameter* parameter :
         {&mStartLevel, static_cast<IntParameter*>(&mAttackTime), &mAttackCurve, &mAttackLevel,
          static_cast<IntParameter*>(&mDecayTime), &mDecayCurve, &mBreakLevel, static_cast<IntParameter*>(&mSlopeTime),
          &mSlopeCurve, &mSustainLevel, static_cast<IntParameter*>(&mReleaseTime), &mReleaseCurve, &mReleaseLevel})
    {
        // A parameter that was not registered has no index and is passed over; the constructor
        // registers none itself, so the set can differ between envelopes.
        const int index = GetIndexOfChildObject(parameter);
        if (index >= 0)
            RemoveChildObject(index, 1, false);
    }
}

// Registers in the order of the list. The base constructor does not call this, so which parameters
// become children, and in what order, is decided by the caller.
void EGBase::RegisterParameters(std::initializer_list<IntParameter*> parameters)
{
    for (IntParameter* parameter : parameters)
        RegisterParameter(*parameter);
}

// Besides setting the value this deletes the child objects of the parameter, so nothing attached
// to it survives a reset. The deletion is skipped when there are none.
void EGBase::ResetParameter(IntParameter& parameter, int value)
{
    parameter.SetValue(ParameterValue(value), InternalImmediate);
    if (const int n = parameter.GetNumChildObjects(); n > 0)
        parameter.DeleteChildObjects(0, n, InternalImmediate);
}

// Plain zeros for all three, unlike ResetParamValues, which gives decay and slope one second and
// curve 6.
void EGBase::EGStageParams::Reset()
{
    ResetParameter(mTime, 0);
    ResetParameter(mCurve, 0);
    ResetParameter(mLevel, 0);
}

// Stage numbers run 0 attack, 1 decay, 2 slope, and any other number gives release. The level of a
// stage is the one it ends at, so decay pairs with the break level and slope with the sustain
// level.
EGBase::EGStageParams EGBase::GetStageParams(int stage)
{
    switch (stage)
    {
    case 0: return {mAttackTime, mAttackCurve, mAttackLevel};
    case 1: return {mDecayTime, mDecayCurve, mBreakLevel};
    case 2: return {mSlopeTime, mSlopeCurve, mSustainLevel};
    default: return {mReleaseTime, mReleaseCurve, mReleaseLevel};
    }
}

// Of the levels only the start level is reset here; attack, break, sustain and release level keep
// their values and whatever is attached to them.
void EGBase::ResetParamValues()
{
    if (ModulatorTrigger* trigger = GetTrigger())
        trigger->ResetParamValues();
    // Times are held as tick counts, so one second is as many ticks as the tick rate, which
    // depends on the sub-rate modulo. At 750 ticks per second, for example, decay and slope become
    // 750 and the 0.05 s release becomes 37.5, rounded to 38.
    const float rate = EGTimeParameterDescriptor::TickRate(GetSubRateModulo());
    ResetParameter(mStartLevel, 0);
    ResetParameter(mAttackTime, 0);
    ResetParameter(mAttackCurve, 0);
    ResetParameter(mDecayTime, static_cast<int>(rate));
    ResetParameter(mDecayCurve, 6);
    ResetParameter(mSlopeTime, static_cast<int>(rate));
    ResetParameter(mSlopeCurve, 6);
    ResetParameter(mReleaseTime, static_cast<int>(std::rint(0.05f * rate)));
    ResetParameter(mReleaseCurve, 6);
}

// Sustain shares the slope parameters here and in the two lookups below. States not named, such as
// finished, fall through to release; ModulatedTimeTicks sorts states the same way to pick the
// descriptor, so the two must stay in step.
const IntParameter& EGBase::TimeParameterOf(EGState stage) const
{
    switch (stage)
    {
    case EGSubRateParams::EGStateAttack: return mAttackTime;
    case EGSubRateParams::EGStateDecay: return mDecayTime;
    case EGSubRateParams::EGStateSlope:
    case EGSubRateParams::EGStateSustain: return mSlopeTime;
    default: return mReleaseTime;
    }
}

// The level is the one a stage heads for, not the one it starts from. Sustain and slope give the
// same parameter, so the output does not jump when slope runs into sustain.
const IntParameter& EGBase::LevelParameterOf(EGState stage) const
{
    switch (stage)
    {
    case EGSubRateParams::EGStateAttack: return mAttackLevel;
    case EGSubRateParams::EGStateDecay: return mBreakLevel;
    case EGSubRateParams::EGStateSlope:
    case EGSubRateParams::EGStateSustain: return mSustainLevel;
    default: return mReleaseLevel;
    }
}

// Curves are looked up only when a stage is planned, so a curve changed in mid-stage takes effect
// with the next planned stage.
const IntParameter& EGBase::CurveParameterOf(EGState stage) const
{
    switch (stage)
    {
    case EGSubRateParams::EGStateAttack: return mAttackCurve;
    case EGSubRateParams::EGStateDecay: return mDecayCurve;
    case EGSubRateParams::EGStateSlope:
    case EGSubRateParams::EGStateSustain: return mSlopeCurve;
    default: return mReleaseCurve;
    }
}

ModulatorBaseSubRateParams* EGBase::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<Params>(memory);
}

// --- levels and times ----------------------------------------------------------------------------

bool EGBase::IsVoiceVector(const ModulationSourceData* data)
{
    // Tells data of sounding voices from other modulation data. For voices the release comes
    // through ProcessNoteOff; for other data it comes from the trigger during the tick.
    return data != nullptr && data->GetVoiceVectorModulationValues() != nullptr;
}

// One value for the whole vector: there is no lane argument, and the entry picks the same element
// for all four lanes. Data without voices, a missing run or an entry past the end gives 0, which
// means no adjustment.
float EGBase::GetMacroModifier(const ModulationSourceData* data, EGVoiceVectorData::MacroModifier which) const
{
    const auto* voices = dynamic_cast<const EGVoiceVectorData*>(data);
    if (voices == nullptr)
        return 0.0f;
    const float* run = voices->GetMacroModifiers(which);
    const int entry = voices->GetMacroModifierEntry();
    // Each run holds kNumMacroModifierEntries values: an entry past them reads nothing.
    if (run == nullptr || entry >= EGVoiceVectorData::kNumMacroModifierEntries)
        return 0.0f;
    return ClampUnit(run[entry]);
}

namespace
{
// Only the attack-time run is examined, and its presence answers for all of them. GetMacroModifier
// still checks the run it reads.
bool HasMacroModifiers(const ModulationSourceData* data)
{
    const auto* voices = dynamic_cast<const EGVoiceVectorData*>(data);
    return voices != nullptr && voices->GetMacroModifiers(EGVoiceVectorData::MacroModifierAttackTime) != nullptr;
}
} // namespace

// Without ready-made sums the descriptor evaluates the routings itself on each call; the tick
// hands in sums to avoid doing that once per lane.
int EGBase::GetModulatedTimeTicks(EGState stage, const ModulationSourceData* data, const Params& params,
                                  int lane) const
{
    return ModulatedTimeTicks(stage, data, params, lane, nullptr);
}

// Starts from the raw tick count and goes through the descriptor only when an adjustment or a
// routing is present. The sums, when given, must be those of this same stage's time parameter,
// since only the lane is picked from them here.
int EGBase::ModulatedTimeTicks(EGState stage, const ModulationSourceData* data, const Params& params, int lane,
                               const FloatVectorBase* sums) const
{
    const IntParameter& parameter = TimeParameterOf(stage);
    const bool macro = IsMacroControlled() && HasMacroModifiers(data);
    // Release is found by exclusion, so every state outside attack, decay, slope and sustain uses
    // the release descriptor, matching the fallback of TimeParameterOf.
    const bool release = stage != EGSubRateParams::EGStateAttack && stage != EGSubRateParams::EGStateDecay &&
                         stage != EGSubRateParams::EGStateSlope && stage != EGSubRateParams::EGStateSustain;
    float adjust = 0.0f;
    bool fadeModulation = false;
    if (stage == EGSubRateParams::EGStateAttack)
    {
        if (macro)
        {
            // Attack is the one stage that may also ask for its modulation to be faded by the
            // adjustment; for the others the flag stays false.
            adjust = GetMacroModifier(data, EGVoiceVectorData::MacroModifierAttackTime);
            fadeModulation = ShouldAttackTimeModAdjustModulation();
        }
    }
    else if (!release)
    {
        if (macro)
            adjust = GetMacroModifier(data, EGVoiceVectorData::MacroModifierDecayTime);
    }
    else
    {
        // The lane's own release adjustment applies even without macro control. The macro part is
        // added before the limit, so 0.7 and 0.6 give 1.0 and not 1.3.
        adjust = params.mReleaseTimeAdjust[lane];
        if (macro)
            adjust += GetMacroModifier(data, EGVoiceVectorData::MacroModifierReleaseTime);
        adjust = ClampUnit(adjust);
    }
    int ticks = parameter.GetRawValue();
    // With nothing to apply, the raw count is used as it is, and no rounding through float can
    // alter it.
    if (adjust != 0.0f || parameter.HasRoutings())
    {
        const EGTimeParameterDescriptor& descriptor = release ? mReleaseTimeDescriptor : mTimeDescriptor;
        const float t =
            sums != nullptr
                ? descriptor.GetParameterValueWithModulationSumsWithTimeAdjust(parameter, *sums, lane, adjust,
                                                                               fadeModulation)
                : descriptor.GetParameterValueWithModulationsWithTimeAdjust(parameter, data, lane, adjust,
                                                                            fadeModulation);
        // Casting a float outside the int range is undefined, so the value is limited first.
        // 2147483520 is the largest float below 2^31; the largest int itself would round up to
        // 2^31 as a float and overflow. A result that is not finite becomes 0 ticks.
        ticks = std::isfinite(t) ? static_cast<int>(std::clamp(t, 0.0f, 2147483520.0f)) : 0;
    }
    // The damper step comes last, so it sees the release time with modulation and adjustment
    // already in it.
    if (release)
        ticks = CalculateReleaseHalfDamperTimeTicks(data, params, ticks, lane);
    // Callers compare with exactly 0 to find a stage without length, so a negative count must not
    // get out.
    return std::max(ticks, 0);
}

// Takes one of three ways: plain parameter and routings without macro control, the attack level's
// own calculation, or the relative macro adjustment for the other stages.
float EGBase::GetModulatedLevel(EGState stage, const ModulationSourceData* data, int lane) const
{
    const IntParameter& parameter = LevelParameterOf(stage);
    if (!(IsMacroControlled() && HasMacroModifiers(data)))
    {
        if (!parameter.HasRoutings())
            return parameter.GetNormalizedValue();
        return SoundLevel(
            parameter.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f)).GetLane(lane));
    }
    // The macro modifiers have no influence on the attack level; it is the same with and without
    // macro control.
    if (stage == EGSubRateParams::EGStateAttack)
        return CalculateAttackLevel(data, lane);
    float m = 0.0f;
    // Only the sustain level has a modifier. Break and release level go through the same adjusted
    // calculation with a modifier of 0.
    if (stage == EGSubRateParams::EGStateSlope || stage == EGSubRateParams::EGStateSustain)
        m = GetMacroModifier(data, EGVoiceVectorData::MacroModifierSustainLevel);
    return SoundLevel(parameter.GetRelativeAdjustedValueWithModulationsNormalized(data, m).GetLane(lane));
}

// Read once, at the trigger; a routing that moves later does not shift a stage already under way.
float EGBase::CalculateStartLevel(const ModulationSourceData* data, int lane) const
{
    if (!mStartLevel.HasRoutings())
        return mStartLevel.GetNormalizedValue();
    return SoundLevel(
        mStartLevel.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f)).GetLane(lane));
}

// Also the path of GetModulatedLevel under macro control, so a change here reaches both the attack
// target and the start of a decay that follows a skipped attack.
float EGBase::CalculateAttackLevel(const ModulationSourceData* data, int lane) const
{
    if (!mAttackLevel.HasRoutings())
        return mAttackLevel.GetNormalizedValue();
    return SoundLevel(
        mAttackLevel.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f)).GetLane(lane));
}

// --- stages --------------------------------------------------------------------------------------

void EGBase::PlanStage(const ModulationSourceData* data, Params& params, int lane) const
{
    // Plans whatever state the lane already has, starting from the level now on its output.
    // Callers must therefore set the state, and the output where it changes, before calling.
    const EGState stage = params.mState[lane];
    const int ticks = GetModulatedTimeTicks(stage, data, params, lane);
    const float target = GetModulatedLevel(stage, data, lane);
    const IntParameter& curve = CurveParameterOf(stage);
    // A routed curve is evaluated for all four lanes at once and only this lane's number is taken.
    const int c = curve.HasRoutings() ? curve.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane)]
                                      : curve.GetRawValue();
    const float start = params.mOutputs[0].mValue.GetLane(lane);
    // The number picks a row of CurveTable in the tick without a further check, so modulation must
    // not carry it outside the table.
    params.mCurve[lane] = std::clamp(c, 0, kNumCurves - 1);
    params.mElapsedTicks[lane] = 0;
    params.mStageTicks[lane] = ticks;
    // Two lengths are kept: mStageTicks is the length of the running piece, mPlannedTicks the
    // stage time last computed. They are equal here and part when a moved target re-plans the rest
    // of the stage.
    params.mPlannedTicks[lane] = ticks;
    params.mPhaseIncrement[lane] = PhaseIncrementFor(ticks);
    // A zero-length stage still takes one tick, in which it reaches its target; the mask makes
    // that tick report the jump as its step.
    params.mInstantStage[lane] = ticks == 0 ? 0xFFFFFFFFu : 0u;
    params.mStagePhase[lane] = 0;
    params.mStartLevel[lane] = start;
    // Stored as a difference so that the tick only scales it by the curve value; start plus delta
    // is the exact end that MoveToNextEGStage writes.
    params.mLevelDelta[lane] = target - start;
    params.mTargetLevel[lane] = target;
}

// Starts the lane at its first stage with a length. With attack 0, decay 0 and slope 100 ticks it
// begins in slope at the break level; with all three at 0 it begins at the sustain level and goes
// on to sustain or release at once.
void EGBase::Trigger(const ModulationSourceData* data, Params& params, int lane)
{
    // This flag is also the lane's running flag: the tick moves only lanes that have it, and it
    // goes down when the release ends.
    params.mTrigger.mFired.SetLane(lane, true);
    int state = EGSubRateParams::EGStateAttack;
    // Zero-time attack, decay and slope are passed over; the state may reach sustain.
    while (GetModulatedTimeTicks(static_cast<EGState>(state), data, params, lane) == 0)
    {
        const int old = state++;
        // Leaves the loop with the state at sustain. Without it the sustain state would be tested
        // too, find the same zero slope time and be passed over.
        if (old >= EGSubRateParams::EGStateSlope)
            break;
    }
    params.mState[lane] = static_cast<EGState>(state);
    // A skipped stage counts as completed, so the start is the level the stage before would have
    // ended at; the start level is used only when attack really runs.
    const float start = state == EGSubRateParams::EGStateAttack
                            ? CalculateStartLevel(data, lane)
                            : GetModulatedLevel(static_cast<EGState>(state - 1), data, lane);
    params.mOutputs[0].mValue.SetLane(lane, ClampUnit(start));
    params.mOutputs[0].mSecondValue.SetLane(lane, 0.0f);
    params.mTargetLevel[lane] = start;
    // Sustain has no length to plan; it holds, or hands over to release, which then plans itself
    // from the output just set.
    if (state == EGSubRateParams::EGStateSustain)
        MoveToSustainOrRelease(data, params, lane);
    else
        PlanStage(data, params, lane);
}

// Called when a moving lane has reached the end of its stage. A following stage is planned here
// but first advances at the next tick, so one of zero length takes a tick of its own.
void EGBase::MoveToNextEGStage(const ModulationSourceData* data, Params& params, int lane)
{
    // The output is put on the exact end of the stage first, because the last tick may have
    // stopped slightly short of it and PlanStage takes its start from the output.
    params.mOutputs[0].mValue.SetLane(lane, ClampUnit(params.mStartLevel[lane] + params.mLevelDelta[lane]));
    switch (params.mState[lane])
    {
    case EGSubRateParams::EGStateAttack:
    case EGSubRateParams::EGStateDecay:
        // Relies on attack, decay and slope being consecutive values of the enum.
        params.mState[lane] = static_cast<EGState>(params.mState[lane] + 1);
        PlanStage(data, params, lane);
        break;
    case EGSubRateParams::EGStateSlope: MoveToSustainOrRelease(data, params, lane); break;
    case EGSubRateParams::EGStateRelease:
    {
        params.mState[lane] = EGSubRateParams::EGStateFinished;
        // Without data or context the count is taken as 0, and the end time is then just one
        // period of this envelope.
        const Context* context = data != nullptr ? data->GetContext() : nullptr;
        const std::uint32_t now = context != nullptr ? context->GetSubrateTickCount() : 0u;
        // Added as unsigned, so a tick count that wraps around is well defined.
        params.mEndTime[lane] = static_cast<std::int32_t>(now + static_cast<std::uint32_t>(GetSubRateModulo()));
        // The lane stops running but its state stays finished, and the tick keeps putting out the
        // release level for it until a new trigger.
        params.mTrigger.mFired.SetLane(lane, false);
        break;
    }
    default: break;
    }
}

// Decides what follows the slope. Voices are asked about their key; any other data, or a lane
// without a voice, simply sustains until a release arrives.
void EGBase::MoveToSustainOrRelease(const ModulationSourceData* data, Params& params, int lane)
{
    const auto* voices = IsVoiceVector(data) ? dynamic_cast<const EGVoiceVectorData*>(data) : nullptr;
    bool keyReleased = false;
    bool held = false;
    if (voices == nullptr || !voices->GetLaneVoice(lane, keyReleased, held))
    {
        params.mState[lane] = EGSubRateParams::EGStateSustain;
        return;
    }
    ModulatorTrigger* trigger = GetTrigger();
    // With the note-on option present and switched off, the envelope does not wait at sustain.
    // ProcessNoteOff tests the same setting and ignores the key, so the two conditions have to
    // change together.
    const bool runThrough = trigger != nullptr && trigger->HasTriggerAtNoteOnParameter() &&
                            trigger->GetTriggerAtNoteOn().GetRawValue() == 0;
    // A lane triggered after its key went up has no later note-off to end it, so it must go to
    // release by itself, unless the voice is held.
    if ((keyReleased && !held) || runThrough)
    {
        // MoveToRelease only leaves a state up to sustain.
        params.mState[lane] = EGSubRateParams::EGStateSustain;
        MoveToRelease(data, params, lane);
    }
    else
        params.mState[lane] = EGSubRateParams::EGStateSustain;
}

// May be called from any stage, and the release begins at the level reached so far. A lane already
// releasing or finished is left alone, so a second note-off does not restart the release.
void EGBase::MoveToRelease(const ModulationSourceData* data, Params& params, int lane)
{
    if (params.mState[lane] > EGSubRateParams::EGStateSustain)
        return;
    params.mState[lane] = EGSubRateParams::EGStateRelease;
    PlanStage(data, params, lane);
}

// Must list every level and time the tick reads, because a false answer lets one lane's value
// serve all four. Curves are left out: they are read per lane in PlanStage and not shared.
bool EGBase::HasAnyRouting() const
{
    for (const IntParameter* parameter :
         {&mStartLevel, static_cast<const IntParameter*>(&mAttackTime), &mAttackLevel,
          static_cast<const IntParameter*>(&mDecayTime), &mBreakLevel, static_cast<const IntParameter*>(&mSlopeTime),
          &mSustainLevel, static_cast<const IntParameter*>(&mReleaseTime), &mReleaseLevel})
        if (parameter->HasRoutings())
            return true;
    return false;
}

// --- per-voice processing ------------------------------------------------------------------------

void EGBase::DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& base, int lane)
{
    // Cleared before the base start, so that a stage planned during that start is not wiped again.
    static_cast<Params&>(base).ClearEnvelopeLane(lane);
    ModulatorWithTriggerBase<EGSubRateParams>::DoStartProcessing(data, base, lane);
}

// The key matters only when the note-on option is absent or on; with it off the envelope runs
// through to its release unaided.
void EGBase::ProcessNoteOff(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base)
{
    ModulatorTrigger* trigger = GetTrigger();
    if (trigger != nullptr && trigger->HasTriggerAtNoteOnParameter() && trigger->GetTriggerAtNoteOn().GetRawValue() == 0)
        return;
    MoveToRelease(voice.GetSoundingVoiceVectorData(), static_cast<Params&>(base), voice.GetLane());
}

// One tick for four lanes: triggers and releases, then targets and times, then one joint step
// along the curves, and stage ends last. A lane triggered in this tick is set aside with its start
// level on the output and first moves at the next tick.
void EGBase::ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& base,
                            BoolVectorBase activeLanes)
{
    Params& params = static_cast<Params&>(base);
    // 1. Triggers, and releases of data that is not a voice vector; those lanes are done.
    int doneBits = 0;
    if (ModulatorTrigger* trigger = GetTrigger())
    {
        BoolVectorBase triggerLanes(false);
        BoolVectorBase releaseLanes(false);
        trigger->ProcessSubRateShouldTriggerOrRelease(data, params.mTrigger, triggerLanes, releaseLanes, activeLanes);
        const int triggerBits = triggerLanes.GetBits();
        // For voices the trigger's release lanes are dropped, since their releases come through
        // ProcessNoteOff, which also respects the note-on option.
        const int releaseBits = releaseLanes.AreAllFalse() || IsVoiceVector(data) ? 0 : releaseLanes.GetBits();
        if ((triggerBits | releaseBits) != 0)
            for (int lane = 0; lane < 4; ++lane)
            {
                const int bit = 1 << lane;
                // A trigger takes precedence over a release arriving in the same tick. A lane in
                // release or finished restarts only if AllowTriggerInReleaseState permits it.
                if ((triggerBits & bit) != 0 &&
                    (params.mState[lane] < EGSubRateParams::EGStateRelease || AllowTriggerInReleaseState()))
                {
                    Trigger(data, params, lane);
                    doneBits |= bit;
                }
                else if ((releaseBits & bit) != 0)
                {
                    MoveToRelease(data, params, lane);
                    doneBits |= bit;
                }
            }
    }

    // Without routings on any level or time and without macro control, a stage's level and
    // time are the same in every lane: each state asks once per tick.
    const bool laneIndependent = !IsMacroControlled() && !HasAnyRouting();
    // Indexed by state and left uninitialised; an entry is valid only once its bit in the matching
    // known mask is set, so states must stay below 8.
    float levelOfState[8];
    int timeOfState[8];
    // A routed time's modulation sums, read once per state for all four lanes (each lane's
    // time then differs only by its own sum and release adjustment).
    alignas(16) float sumsOfState[8][4];
    int levelKnown = 0;
    int timeKnown = 0;
    int sumsKnown = 0;
    const auto levelFor = [&](EGState state, int lane) {
        if (!laneIndependent)
            return GetModulatedLevel(state, data, lane);
        if ((levelKnown & (1 << state)) == 0)
        {
            // The first lane that needs this state's level computes it, and the others in the same
            // state reuse it.
            levelOfState[state] = GetModulatedLevel(state, data, lane);
            levelKnown |= 1 << state;
        }
        return levelOfState[state];
    };
    // Gives a time in one of three ways: shared by all lanes, per lane from routing sums read
    // once, or per lane without routings. Release stays per lane even when nothing is routed.
    const auto timeFor = [&](EGState state, int lane) {
        // The release time has a per-lane adjustment.
        if (!laneIndependent || state >= EGSubRateParams::EGStateRelease)
        {
            const IntParameter& time = TimeParameterOf(state);
            if (!time.HasRoutings())
                return GetModulatedTimeTicks(state, data, params, lane);
            if ((sumsKnown & (1 << state)) == 0)
            {
                time.GetModulationsSumNormalized(data).StoreAligned(sumsOfState[state]);
                sumsKnown |= 1 << state;
            }
            const FloatVectorBase sums = FloatVectorBase::LoadAligned(sumsOfState[state]);
            return ModulatedTimeTicks(state, data, params, lane, &sums);
        }
        if ((timeKnown & (1 << state)) == 0)
        {
            timeOfState[state] = GetModulatedTimeTicks(state, data, params, lane);
            timeKnown |= 1 << state;
        }
        return timeOfState[state];
    };

    // 2. Running, holding and moving lanes. A finished lane holds its final level even
    //    though its running flag is down.
    const int laneBits = activeLanes.GetBits() & ~doneBits;
    const int runningBits = laneBits & params.mTrigger.mFired.GetBits();
    alignas(16) float values[4];
    alignas(16) float steps[4];
    // Loaded after the triggers have run, so the start levels they set are carried through and not
    // overwritten when the arrays go back to the outputs.
    params.mOutputs[0].mValue.StoreAligned(values);
    params.mOutputs[0].mSecondValue.StoreAligned(steps);
    float targets[4] = {};
    int holdingBits = 0;
    int movingBits = 0;
    for (int lane = 0; lane < 4; ++lane)
    {
        const int bit = 1 << lane;
        if ((laneBits & bit) == 0)
            continue;
        const EGState state = params.mState[lane];
        if (state == EGSubRateParams::EGStateFinished)
        {
            targets[lane] = params.mTargetLevel[lane];
            holdingBits |= bit;
        }
        else if ((runningBits & bit) == 0)
            continue;
        else if (state == EGSubRateParams::EGStateSustain)
        {
            // Read again on each tick, so a sustain level that is turned or modulated shows on the
            // output at once, without a glide.
            targets[lane] = levelFor(state, lane);
            holdingBits |= bit;
        }
        else
        {
            targets[lane] = levelFor(state, lane);
            movingBits |= bit;
        }
    }

    for (int lane = 0; lane < 4; ++lane)
    {
        const int bit = 1 << lane;
        if ((laneBits & bit) == 0)
            continue;
        // A lane that is not moving has no jump to report, so a flag left from an earlier plan is
        // dropped.
        if ((movingBits & bit) == 0)
            params.mInstantStage[lane] = 0;
        if ((holdingBits & bit) != 0)
        {
            values[lane] = targets[lane];
            steps[lane] = 0.0f;
        }
        else if ((movingBits & bit) == 0)
        {
            // Lanes neither holding nor moving are not running, and are put to silence.
            values[lane] = 0.0f;
            steps[lane] = 0.0f;
        }
    }
    // With no lane on a curve the phase and table work can be skipped; the held and zeroed lanes
    // still have to be written back.
    if (movingBits == 0)
    {
        params.mOutputs[0].mValue = FloatVectorBase::LoadAligned(values);
        params.mOutputs[0].mSecondValue = FloatVectorBase::LoadAligned(steps);
        return;
    }

    for (int lane = 0; lane < 4; ++lane)
    {
        if ((movingBits & (1 << lane)) == 0)
            continue;
        // 4. A moved target re-plans the rest of the stage; a changed time rescales it.
        const EGState state = params.mState[lane];
        // The time is computed again on each tick so that turning a knob or a routing changes a
        // stage already running.
        const int ticks = timeFor(state, lane);
        const int previousTicks = params.mPlannedTicks[lane];
        params.mPlannedTicks[lane] = ticks;
        // An exact comparison is enough, as an unmoved target gives the same number again. A
        // routed level is kept finite by SoundLevel; a NaN would differ from itself and re-plan
        // the stage on every tick.
        if (targets[lane] != params.mTargetLevel[lane])
        {
            // The rest of the stage, at the time computed now: a time that changes in the same
            // tick scales the rest (a stage planned with no length takes the whole new time).
            int remaining = std::max(params.mStageTicks[lane] - params.mElapsedTicks[lane], 0);
            // Example: 40 of 100 ticks are done and the time drops to 50 in the same tick, so the
            // 60 remaining become 30. The lower bound of min(ticks, 1) keeps at least one tick
            // while the new time is not 0.
            if (ticks != previousTicks)
                remaining = previousTicks > 0 ? std::max(static_cast<int>(std::lround(static_cast<double>(remaining) *
                                                                                       ticks / previousTicks)),
                                                         std::min(ticks, 1))
                                              : ticks;
            params.mStageTicks[lane] = remaining;
            params.mElapsedTicks[lane] = 0;
            params.mPhaseIncrement[lane] = PhaseIncrementFor(remaining);
            params.mInstantStage[lane] = ticks == 0 ? 0xFFFFFFFFu : 0u;
            params.mStagePhase[lane] = 0;
            // The new piece starts at the present output, so the level stays continuous; the curve
            // shape begins again from its start.
            params.mStartLevel[lane] = values[lane];
            params.mLevelDelta[lane] = targets[lane] - values[lane];
            params.mTargetLevel[lane] = targets[lane];
        }
        else if (ticks != previousTicks)
        {
            // The time is compared with the time last computed, not with the running length:
            // after a re-plan the running stage is only the rest of the planned one, and is
            // scaled by the same ratio as the time.
            const int old = params.mStageTicks[lane];
            // Example: a stage planned at 100 ticks has been re-planned to a rest of 60, and the
            // time doubles to 200, so the piece becomes 120. When the running length still equals
            // the planned one, the new time is taken directly, without rounding.
            const int length =
                previousTicks > 0 && old != previousTicks
                    ? static_cast<int>(std::lround(static_cast<double>(old) * ticks / previousTicks))
                    : ticks;
            // Only the speed changes; the phase and the start level stay, so the level does not
            // jump. The elapsed ticks below are scaled to match, for example 30 of 60 becomes 60
            // of 120.
            params.mPhaseIncrement[lane] = PhaseIncrementFor(length);
            params.mInstantStage[lane] = length == 0 ? 0xFFFFFFFFu : 0u;
            // A stage planned with no length has nothing elapsed to carry over (and 0 / 0
            // would be no number at all).
            params.mElapsedTicks[lane] =
                old > 0 ? static_cast<int>(static_cast<float>(length) * static_cast<float>(params.mElapsedTicks[lane]) /
                                           static_cast<float>(old))
                        : 0;
            params.mStageTicks[lane] = length;
        }

        params.mTargetLevel[lane] = targets[lane];
    }

    // 5. and 6. The four lanes advance together along their curves (31-bit phase, table with
    //    linear interpolation); moving lanes output the level, and a stage planned with no
    //    length reports its jump as the step.
    const __m128i moving = _mm_castps_si128(BoolVectorBase(movingBits & 1, movingBits & 2, movingBits & 4,
                                                           movingBits & 8).GetNative());
    const __m128i oldPhase = _mm_load_si128(reinterpret_cast<const __m128i*>(params.mStagePhase));
    // A moving lane's phase is below 2^31 and its increment at most 2^31: the sum fits 32 bits,
    // and it has reached the end exactly when its sign bit is set.
    const __m128i sum = _mm_add_epi32(oldPhase, _mm_load_si128(reinterpret_cast<const __m128i*>(params.mPhaseIncrement)));
    // The arithmetic shift copies the sign bit into all 32 bits, which makes a mask of the lanes
    // that have reached their end.
    const __m128i ended = _mm_srai_epi32(sum, 31);
    // Ended lanes are pinned to exactly 2^31. That keeps the table index in range and lets the
    // stage-end test below compare for equality.
    const __m128i advanced = _mm_or_si128(_mm_andnot_si128(ended, sum), _mm_and_si128(ended, _mm_set1_epi32(INT32_MIN)));
    const __m128i phase = _mm_or_si128(_mm_and_si128(moving, advanced), _mm_andnot_si128(moving, oldPhase));
    _mm_store_si128(reinterpret_cast<__m128i*>(params.mStagePhase), phase);
    alignas(16) std::int32_t index[4];
    // The top bits choose the table entry: 2^31 shifted by 21 is 1024, so the index runs 0..1024.
    // The entry after it is read as well, so each curve row needs at least 1026 values. The shift
    // is logical because the pinned phase is negative as a signed number.
    _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_srli_epi32(phase, 21));
    const FloatVectorBase fraction(
        _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(phase, _mm_set1_epi32(0x1FFFFF))), _mm_set1_ps(1.0f / 2097152.0f)));
    // The four table rows, read straight into registers (no store and reload).
    const float* c0 = CurveTable[params.mCurve[0]] + index[0];
    const float* c1 = CurveTable[params.mCurve[1]] + index[1];
    const float* c2 = CurveTable[params.mCurve[2]] + index[2];
    const float* c3 = CurveTable[params.mCurve[3]] + index[3];
    const FloatVectorBase y0(_mm_setr_ps(c0[0], c1[0], c2[0], c3[0]));
    const FloatVectorBase y1(_mm_setr_ps(c0[1], c1[1], c2[1], c3[1]));
    // The low 21 bits give the position between two entries: a phase of 3 x 2^20 has index 1 and
    // fraction 0.5, so the result lies midway between entries 1 and 2.
    const FloatVectorBase y = y0 + fraction * (y1 - y0);
    const FloatVectorBase curveLevel = FloatVectorBase::LoadAligned(params.mStartLevel) +
                                       FloatVectorBase::LoadAligned(params.mLevelDelta) * y;
    // A stage whose start came in as no finite number (a lane copied from a bad block) heads for its
    // target instead.
    const FloatVectorBase level =
        FloatVectorBase::Select(curveLevel.GetAbs() <= FloatVectorBase(std::numeric_limits<float>::max()),
                                curveLevel, FloatVectorBase::LoadAligned(params.mTargetLevel));
    const FloatVectorBase previous = FloatVectorBase::LoadAligned(values);
    const __m128i instant =
        _mm_and_si128(moving, _mm_load_si128(reinterpret_cast<const __m128i*>(params.mInstantStage)));
    // Measured from the level before this tick, so a zero-length stage from 0.2 to 0.9 reports
    // 0.7.
    const FloatVectorBase jump = FloatVectorBase::Min(FloatVectorBase::Max(level - previous, FloatVectorBase(-1.0f)),
                                                      FloatVectorBase(1.0f));
    const __m128 movingMask = _mm_castsi128_ps(moving);
    const __m128 instantMask = _mm_castsi128_ps(instant);
    params.mOutputs[0].mValue = FloatVectorBase(
        _mm_or_ps(_mm_and_ps(movingMask, level.GetNative()), _mm_andnot_ps(movingMask, previous.GetNative())));
    const __m128 oldSteps = _mm_load_ps(steps);
    // Three cases come out of two masks: instant lanes get their jump, lanes not moving keep the
    // step prepared above, and a lane moving normally is covered by neither and gets 0.
    params.mOutputs[0].mSecondValue = FloatVectorBase(_mm_or_ps(
        _mm_and_ps(instantMask, jump.GetNative()),
        _mm_andnot_ps(movingMask, oldSteps)));
    // Elapsed ticks + 1 (a mask is -1); the instant flags of the lanes ticked go down (a lane
    // triggered in this tick keeps its flag for its first tick).
    const __m128i elapsed =
        _mm_sub_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(params.mElapsedTicks)), moving);
    _mm_store_si128(reinterpret_cast<__m128i*>(params.mElapsedTicks), elapsed);
    for (int lane = 0; lane < 4; ++lane)
        if ((laneBits & (1 << lane)) != 0)
            params.mInstantStage[lane] = 0;

    // 7. Stage ends, in lane order.
    const __m128i done = _mm_or_si128(
        _mm_cmpgt_epi32(elapsed, _mm_sub_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(params.mStageTicks)),
                                               _mm_set1_epi32(1))),
        _mm_cmpeq_epi32(phase, _mm_set1_epi32(INT32_MIN)));
    // Elapsed greater than length minus 1 means that the length is reached. Either test may fire
    // first: the rounded-down increment can leave the phase short, and the rounding of rescaled
    // ticks can leave the count short. Lanes that are not moving are masked out because their
    // counters may be stale.
    const int endBits = _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(done, moving)));
    // Runs after the outputs are stored, since MoveToNextEGStage overwrites the lane's level with
    // the exact end and the next stage is planned from it.
    if (endBits != 0)
        for (int lane = 0; lane < 4; ++lane)
            if ((endBits & (1 << lane)) != 0)
                MoveToNextEGStage(data, params, lane);
}

// --- built-in use --------------------------------------------------------------------------------

void EGBase::IncrementUsedAsBuiltInModulation()
{
    // Both directions go through the same helper on the same counter; the flag says whether a use
    // is added or taken away.
    ChangeBuiltInUseCount(*this, mBuiltInUseCount, true);
}

void EGBase::DecrementUsedAsBuiltInModulation()
{
    ChangeBuiltInUseCount(*this, mBuiltInUseCount, false);
}
} // namespace Calliven
