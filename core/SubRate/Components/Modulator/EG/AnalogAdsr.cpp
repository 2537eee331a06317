// The analog-style ADSR: descriptors, parameters and presets, voice variation, start,
// trigger, retrigger and note-off, the tick, and the stored form.
#include "SubRate/Components/Modulator/EG/AnalogAdsr.h"

#include "Bank/VoiceVariationSettings.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/Modulator/EG/EGBase.h"
#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "SubRate/Components/PitchMod/PitchModVoiceData.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/ModulationSourceData.h"
#include "Util/PearsonHashGenerator.h"
#include "Util/VectorKernel.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <limits>

namespace Calliven
{
namespace
{
// Shortest delay or hold that gets a countdown, shared by StartDelay and the tick so that both
// draw the line at the same length. At 750 ticks per second it is about 0.67 ms: a time of 0 ms is
// skipped, and one of 1 ms still takes a tick.
constexpr float kHalfTick = 0.5f * AnalogAdsrSubRateParams::kTickDuration;
/** The minimum gate in milliseconds' worth of phase: one unit lasts 1 ms. */
constexpr float kMinGateStep = AnalogAdsrSubRateParams::kTickDuration / 0.001f;

// The position is the parameter's value: the constructor's default of 1 selects "Current Value",
// so the order must stay.
const char* const kStartFromNames[2] = {"Zero", "Current Value"};

// Tells the two gate regimes apart. With voices, notes open and close the gate; without them (also
// for null data) the trigger does both in ProcessSubRate.
bool IsVoiceVector(const ModulationSourceData* data)
{
    return data != nullptr && data->GetVoiceVectorModulationValues() != nullptr;
}

/** The normalised value with its routings; without routings the stored normalised value. */
FloatVectorBase NormalizedWithModulations(const ModulatableIntParameterBase& parameter,
                                          const ModulationSourceData* data)
{
    // The shortcut spares the modulation sum, and the one stored value fills the four lanes.
    if (!parameter.HasRoutings())
        return FloatVectorBase(parameter.GetNormalizedValue());
    return parameter.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f));
}

/** The value in its own unit with its routings (normalised value times the intensity's
    range); without routings the value itself. */
FloatVectorBase ValueWithModulations(const ModulatableIntParameterBase& parameter, const ModulationSourceData* data)
{
    if (!parameter.HasRoutings())
        return FloatVectorBase(static_cast<float>(parameter.GetRawValue()));
    const ModulationIntensityParameterDescriptor* intensity =
        parameter.GetParameterDescriptor()->GetModulationIntensityDescriptor();
    // The modulated value comes back normalised and the intensity's magnitude scales it to the
    // parameter's unit: 0.3 with a magnitude of 100 gives 30. Without an intensity descriptor the
    // range, and so the result, is 0.
    const float range = intensity != nullptr ? static_cast<float>(intensity->GetMagnitude()) : 0.0f;
    return parameter.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f)) * FloatVectorBase(range);
}

/** Seconds of four lanes from a time parameter in milliseconds and the lanes' variation
    factors (for the countdowns). */
FloatVectorBase SegmentSeconds(const AnalogAdsrTimeParameterDescriptor& descriptor, const IntParameter& parameter,
                               const ModulationSourceData* data, const float (&variation)[4], float amount)
{
    const FloatVectorBase ms = descriptor.GetParameterValueWithModulationsVector(parameter, data);
    // The factor stretches or shortens the time per lane: 200 ms with variation 0.5 and amount 0.1
    // gives 0.2 * 1.05 = 0.21 s. The variation array must be 16-byte aligned for the load.
    return ms * FloatVectorBase(0.001f) *
           (FloatVectorBase(1.0f) + FloatVectorBase(amount) * FloatVectorBase::LoadAligned(variation));
}

/** Milliseconds of four lanes with their routings. */
FloatVectorBase SegmentMilliseconds(const AnalogAdsrTimeParameterDescriptor& descriptor, const IntParameter& parameter,
                                    const ModulationSourceData* data)
{
    return descriptor.GetParameterValueWithModulationsVector(parameter, data);
}

/** 2^x of four lanes in double precision, x clamped to [-127, 128] (two lanes per SSE2
    register): the per-tick factors of long segments lie within 1e-5 of 1, where a
    single-precision factor would lose most of its distance from 1 and move the segment's end
    by many ticks. n = x rounded to nearest, f = x - n in [-0.5, 0.5], 2^f = e^(f ln 2) from
    its Taylor series to the 10th power (relative error below 1e-11 at |f| = 0.5, far less
    near 0, where long segments' factors lie), evaluated by Estrin's scheme for both registers
    side by side; 2^n placed into the exponent bits. */
void Exp2Double(const double (&exponent)[4], double (&result)[4])
{
    __m128i n[2];
    __m128d t[2];
    for (int h = 0; h < 2; ++h)
    {
        const __m128d x = _mm_loadu_pd(exponent + 2 * h);
        // The maximum comes first with x as its first operand: SSE2 then returns the second
        // operand for a NaN, so a NaN exponent turns into -127 instead of reaching the integer
        // conversion.
        const __m128d clamped = _mm_min_pd(_mm_max_pd(x, _mm_set1_pd(-127.0)), _mm_set1_pd(128.0));
        n[h] = _mm_cvtpd_epi32(clamped); // round to nearest (the default mode)
        // Splits the exponent and scales the rest for the e-series: -1.3 gives n = -1 and f =
        // -0.3, so t = -0.3 * ln 2, about -0.208.
        t[h] = _mm_mul_pd(_mm_sub_pd(clamped, _mm_cvtepi32_pd(n[h])), _mm_set1_pd(0.69314718055994531));
    }
    const auto term = [](__m128d x, double a, double b) {
        return _mm_add_pd(_mm_set1_pd(a), _mm_mul_pd(x, _mm_set1_pd(b)));
    };
    // One pass per register. The passes share nothing, so the processor can overlap their
    // multiplications.
    for (int h = 0; h < 2; ++h)
    {
        const __m128d x = t[h];
        const __m128d x2 = _mm_mul_pd(x, x);
        const __m128d x4 = _mm_mul_pd(x2, x2);
        const __m128d x8 = _mm_mul_pd(x4, x4);
        // 1 + x + ... + x^10 / 10!, grouped by powers of x^2, x^4 and x^8.
        const __m128d p01 = term(x, 1.0, 1.0);
        const __m128d p23 = term(x, 1.0 / 2.0, 1.0 / 6.0);
        const __m128d p45 = term(x, 1.0 / 24.0, 1.0 / 120.0);
        const __m128d p67 = term(x, 1.0 / 720.0, 1.0 / 5040.0);
        const __m128d p89 = term(x, 1.0 / 40320.0, 1.0 / 362880.0);
        const __m128d p10 = _mm_set1_pd(1.0 / 3628800.0);
        // Estrin's scheme joins neighbouring pairs with x^2, then x^4, then x^8. This gives a
        // shorter chain of dependent operations than Horner's, which would need ten steps in
        // sequence.
        const __m128d p0123 = _mm_add_pd(p01, _mm_mul_pd(x2, p23));
        const __m128d p4567 = _mm_add_pd(p45, _mm_mul_pd(x2, p67));
        const __m128d p8910 = _mm_add_pd(p89, _mm_mul_pd(x2, p10));
        const __m128d p = _mm_add_pd(_mm_add_pd(p0123, _mm_mul_pd(x4, p4567)), _mm_mul_pd(x8, p8910));
        // Pairs the two 32-bit integers with their sign words to widen them to 64 bits, then adds
        // the exponent bias of a double. n = -3 gives 1020, which shifted by 52 bits is the double
        // 2^-3. With n in [-127, 128] the field stays between 896 and 1151, so the result is a
        // normal number.
        const __m128i biased =
            _mm_add_epi64(_mm_unpacklo_epi32(n[h], _mm_srai_epi32(n[h], 31)), _mm_set1_epi64x(1023));
        _mm_storeu_pd(result + 2 * h, _mm_mul_pd(p, _mm_castsi128_pd(_mm_slli_epi64(biased, 52))));
    }
}

std::uint32_t MaskOf(bool on)
{
    return on ? 0xFFFFFFFFu : 0u;
}
} // namespace

// --- descriptors ---------------------------------------------------------------------------------

const char* const AnalogAdsr::EGPresetNames[AnalogAdsr::kNumEGPresets] = {
    "Custom", "Talvo", "Dravik EG 1", "Dravik EG 2", "Bremtor ADSR", "Bremtor AR", "Fethra", "Jossel", "Linear"};

// One number per entry of EGPresetNames, in the same order. The numbers skip 2, and the last two
// are swapped against the list: 9 stands at Jossel and 8 at Linear. A new or moved preset needs
// its number moved along with it.
const ParameterDescriptorEGPreset::StorageConverter ParameterDescriptorEGPreset::sStorageConverter{0, 1, 3, 4, 5,
                                                                                                   6, 7, 9, 8};
const ParameterDescriptorEGStartFrom::StorageConverter ParameterDescriptorEGStartFrom::sStorageConverter{0, 1};

// Hands the base the address of the converter, which is defined above the static descriptors of
// AnalogAdsr. Statics of one source file are initialised in order of definition, so the converter
// exists before sPresetDescriptor is built.
ParameterDescriptorEGPreset::ParameterDescriptorEGPreset()
    : FixedStringListParameterDescriptor("EG Preset", AnalogAdsr::EGPresetNames, AnalogAdsr::kNumEGPresets,
                                         &sStorageConverter, false, 0)
{
}

ParameterDescriptorEGStartFrom::ParameterDescriptorEGStartFrom()
    : FixedStringListParameterDescriptor("EG Start From", kStartFromNames, 2, &sStorageConverter, false, 0)
{
}

// The lower limit is the one thing that differs between segment and delay times; the upper limit
// is 90 s for both. The base class is built before mControlTaper, so the taper's constructor can
// already ask this descriptor for its limits.
AnalogAdsrTimeParameterDescriptor::AnalogAdsrTimeParameterDescriptor(float minimumSeconds)
    : MultiplicativelyModulatedTimeParameterDescriptor("Analog ADSR Time", minimumSeconds, 90.0f, minimumSeconds,
                                                       90.0f, 0.001f, 1000.0f, true),
      mControlTaper(this)
{
}

// Maps the control's travel to milliseconds in four unequal parts, so that short times get much of
// the travel: the first quarter ends at 100 ms, the middle is 1000 ms, three quarters are 5000 ms.
// The two ends come from the descriptor, so the same taper serves both lower limits.
AnalogAdsrTimeParameterDescriptor::ControlTaper::ControlTaper(const AnalogAdsrTimeParameterDescriptor* descriptor)
{
    AddBreakPoint(0.0f, ParameterValue(descriptor->GetMinValue()), 0.0f);
    AddBreakPoint(0.25f, ParameterValue(100), 0.0f);
    AddBreakPoint(0.5f, ParameterValue(1000), 0.0f);
    AddBreakPoint(0.75f, ParameterValue(5000), 0.0f);
    AddBreakPoint(1.0f, ParameterValue(descriptor->GetMaxValue()), 0.0f);
}

const ParameterDescriptorEGPreset AnalogAdsr::sPresetDescriptor;
const ParameterDescriptorEGStartFrom AnalogAdsr::sStartFromDescriptor;
// Attack, decay and release last at least 1 ms, while delay and hold, which use the descriptor
// below, may be 0 and are then skipped.
const AnalogAdsrTimeParameterDescriptor AnalogAdsr::sSegmentTimeDescriptor(0.001f);
const AnalogAdsrTimeParameterDescriptor AnalogAdsr::sDelayTimeDescriptor(0.0f);
// In percent above full level: the tick turns 20 into an attack target of 1.2.
const ParameterDescriptorEGLevelBase AnalogAdsr::sAttackOvershootDescriptor("Analog ADSR Attack Overshoot", 0.0f,
                                                                            20.0f, false, true, true);

// --- state block ---------------------------------------------------------------------------------

void AnalogAdsrSubRateParams::CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source)
{
    // The base copies its share first. A source block of another type then ends the copy there,
    // and this class's fields keep what the lane held before.
    ModulatorWithTriggerBaseSubRateParams::CopyLane(toLane, fromLane, source);
    const auto* from = dynamic_cast<const AnalogAdsrSubRateParams*>(&source);
    if (from == nullptr)
        return;
    // Masks hold their four lanes in one vector, so the target lane has to be merged in, while the
    // arrays below take a plain assignment per lane. A new per-lane field must be added here too,
    // or a copied voice goes on with the old lane's value.
    mOneShot = CopyNormalizedMaskLane(mOneShot, toLane, from->mOneShot, fromLane);
    mDelayTimeVariation[toLane] = from->mDelayTimeVariation[fromLane];
    mAttackTimeVariation[toLane] = from->mAttackTimeVariation[fromLane];
    mHoldTimeVariation[toLane] = from->mHoldTimeVariation[fromLane];
    mDecayTimeVariation[toLane] = from->mDecayTimeVariation[fromLane];
    mReleaseTimeVariation[toLane] = from->mReleaseTimeVariation[fromLane];
    mPreviousNoteOffReleases =
        CopyNormalizedMaskLane(mPreviousNoteOffReleases, toLane, from->mPreviousNoteOffReleases, fromLane);
    mPreviousLoop = CopyNormalizedMaskLane(mPreviousLoop, toLane, from->mPreviousLoop, fromLane);
    mGate = CopyNormalizedMaskLane(mGate, toLane, from->mGate, fromLane);
    mStage[toLane] = from->mStage[fromLane];
    mMinGateTime[toLane] = from->mMinGateTime[fromLane];
    mMinimumDelay[toLane] = from->mMinimumDelay[fromLane];
    mDelayPhase[toLane] = from->mDelayPhase[fromLane];
    mHoldPhase[toLane] = from->mHoldPhase[fromLane];
    // Copied in double precision, so a long segment goes on from exactly the point reached.
    mLevel[toLane] = from->mLevel[fromLane];
}

// --- construction and parameters -----------------------------------------------------------------

AnalogAdsr::AnalogAdsr(ServerObject* owner, bool triggerNoteOnOption, const char* name, bool unipolar)
    : StorableServerObject<MessageType, ModulatorWithTriggerBase<Params>>(name, owner, 1, triggerNoteOnOption, true),
      mUnipolar(unipolar), mPreset("Preset"), mLoop("Loop"), mStartFrom("Start From"), mDelayTime("Delay Time"),
      mAttackTime("Attack Time"), mHoldTime("Hold Time"), mDecayTime("Decay Time"), mSustainLevel("Sustain Level"),
      mReleaseTime("Release Time"), mReleaseLevel("Release Level"), mAttackCurve("Attack Curve"),
      mDecayCurve("Decay Curve"), mReleaseCurve("Release Curve"), mAttackOvershoot("Attack Overshoot")
{
    // The same flag picks the level range and, further down, decides whether the release level is
    // registered.
    const ParameterDescriptor* level = GetEGLevelDescriptor(!unipolar);
    const ParameterDescriptor* curve = &ParameterDescriptorEGCurveTenths::Instance;
    // The preset must stay the first parameter registered: the destructor finds this class's
    // children by its index and removes from there to the end.
    RegisterParameter(mPreset, "Preset", &sPresetDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mLoop, "Loop", &BoolParameterDescriptor::ModulatableInstance, ParameterValue(0), Enabled);
    RegisterParameter(mStartFrom, "Start From", &sStartFromDescriptor, ParameterValue(1), Enabled);
    RegisterParameter(mDelayTime, "Delay Time", &sDelayTimeDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mAttackTime, "Attack Time", &sSegmentTimeDescriptor, ParameterValue(1), Enabled);
    RegisterParameter(mHoldTime, "Hold Time", &sDelayTimeDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mDecayTime, "Decay Time", &sSegmentTimeDescriptor, ParameterValue(1), Enabled);
    RegisterParameter(mSustainLevel, "Sustain Level", level, ParameterValue(100), Enabled);
    RegisterParameter(mReleaseTime, "Release Time", &sSegmentTimeDescriptor, ParameterValue(1), Enabled);
    if (!unipolar)
        RegisterParameter(mReleaseLevel, "Release Level", level, ParameterValue(0), Enabled);
    else
        // Unregistered, it still answers with its descriptor's normalised 0.
        mReleaseLevel.SetParameterDescriptor(level);
    // Curves are kept in tenths: 30 is curve 3.0 and 100 is curve 10.0, the top of the range the
    // tick uses.
    RegisterParameter(mAttackCurve, "Attack Curve", curve, ParameterValue(30), Enabled);
    RegisterParameter(mDecayCurve, "Decay Curve", curve, ParameterValue(100), Enabled);
    RegisterParameter(mReleaseCurve, "Release Curve", curve, ParameterValue(100), Enabled);
    RegisterParameter(mAttackOvershoot, "Attack Overshoot", &sAttackOvershootDescriptor, ParameterValue(0), Enabled);
    // The parameters were registered as enabled, so the curves' state has to be matched to the
    // initial preset once by hand.
    UpdateCurveEnablement();
}

AnalogAdsr::~AnalogAdsr()
{
    // The parameters are members and are destroyed after this body but before the base classes.
    // Detaching them here keeps the base from holding children that no longer exist. A negative
    // index means the preset is not among the children, and there is nothing to detach.
    const int first = GetIndexOfChildObject(&mPreset);
    if (first >= 0)
        RemoveChildObject(first, GetNumChildObjects() - first, false);
}

ModulatorBaseSubRateParams* AnalogAdsr::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<Params>(memory);
}

void AnalogAdsr::UpdateCurveEnablement()
{
    // GetCurves reads the three curve parameters for the custom preset and uses fixed curves for
    // the named ones, so under those the controls would have no effect. Their values are left
    // alone and apply again on return to Custom.
    const bool custom = mPreset.GetRawValue() == EGPresetCustom;
    mAttackCurve.SetEnabled(custom);
    mDecayCurve.SetEnabled(custom);
    mReleaseCurve.SetEnabled(custom);
}

void AnalogAdsr::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    // The base handles the change first; after that, a change of the preset alone touches the
    // curves.
    StorableServerObject<MessageType, ModulatorWithTriggerBase<Params>>::HandleChildValueChanged(child, changeType);
    if (child == &mPreset)
        UpdateCurveEnablement();
}

// --- curves and variation ------------------------------------------------------------------------

AnalogAdsr::Curves AnalogAdsr::GetCurves(const ModulationSourceData* data) const
{
    // Curves are returned on a scale of 0 to 10, which the tick multiplies by 10 to index the
    // overshoot table. Named presets ignore the curve parameters and their routings. Custom, and a
    // value without a case of its own, falls through to the parameters below.
    const FloatVectorBase ten(10.0f);
    switch (mPreset.GetRawValue())
    {
    case EGPresetTalvo: return {FloatVectorBase(1.3f), ten, ten};
    case EGPresetDravikEG1: return {ten, ten, ten};
    case EGPresetDravikEG2: return {FloatVectorBase(1.2f), ten, ten};
    case EGPresetBremtorADSR: return {FloatVectorBase(3.0f), ten, ten};
    case EGPresetBremtorAR: return {ten, ten, ten};
    // The one preset whose attack depends on the range: 1.8 for a unipolar envelope, 1.2 for a
    // bipolar one.
    case EGPresetFethra: return {FloatVectorBase(mUnipolar ? 1.8f : 1.2f), ten, ten};
    case EGPresetJossel: return {FloatVectorBase(2.2f), ten, ten};
    case EGPresetLinear: return {FloatVectorBase(0.0f), FloatVectorBase(0.0f), FloatVectorBase(0.0f)};
    default: break;
    }
    // The parameters count tenths, so a value of 30 becomes curve 3.0. Routings can give the four
    // lanes different curves.
    const FloatVectorBase tenth(0.1f);
    return {ValueWithModulations(mAttackCurve, data) * tenth, ValueWithModulations(mDecayCurve, data) * tenth,
            ValueWithModulations(mReleaseCurve, data) * tenth};
}

float AnalogAdsr::GetVariationAmount(const ModulationSourceData* data) const
{
    // The cast gives null for null data and for data without pitch voices. Either way the amount
    // is 0 and the segment times stay as set.
    const auto* voices = dynamic_cast<const PitchModVoiceData*>(data);
    const VoiceVariationSettings* settings = voices != nullptr ? voices->GetVoiceVariationSettings() : nullptr;
    if (settings == nullptr)
        return 0.0f;
    // Program-level amounts: evaluated on the channel, lane 0.
    const ModulationSourceData* channel = data->GetChannelValues();
    const float envelope = NormalizedWithModulations(settings->GetEnvelope(), channel).GetLane(0);
    const float master = ValueWithModulations(settings->GetMaster(), channel).GetLane(0);
    // Envelope is normalised and master is in its own unit: 0.5 and 100 give 0.1, so a variation
    // factor of 1 lengthens a time by 10 %.
    const float amount = envelope * master * 0.002f;
    // An infinite or NaN amount would spread into the delay, hold and segment times of the lanes,
    // so it counts as no variation.
    return std::isfinite(amount) ? amount : 0.0f;
}

void AnalogAdsr::InitializeVoiceVariation(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base,
                                          int variation) const
{
    // A voice that carries no hash leaves the factors as they are.
    const auto* hashed = dynamic_cast<const LfoVoice*>(&voice);
    if (hashed == nullptr)
        return;
    Params& params = static_cast<Params&>(base);
    const auto& t = PearsonHashGenerator::DefaultTable;
    const int lane = voice.GetLane();
    // Mixes the low 8 bits of the variation number with the voice's hash through the permutation
    // table. Nothing random enters, so the same voice and variation number get the same factors
    // again.
    const unsigned h = t[t[(static_cast<unsigned>(variation) & 255u) ^ t[hashed->GetVoiceHash()]]];
    float* const factors[5] = {params.mDelayTimeVariation, params.mAttackTimeVariation, params.mHoldTimeVariation,
                               params.mDecayTimeVariation, params.mReleaseTimeVariation};
    // Changing the low bits of h with j = 0 to 4 reads five different table entries, so one voice
    // may have a longer attack and a shorter release. The order of the factors array decides which
    // time gets which entry.
    for (unsigned j = 0; j < 5; ++j)
        factors[j][lane] = AnalogAdsrVariationTable[t[h ^ j]];
}

// --- start, trigger, retrigger, note-off ---------------------------------------------------------

float AnalogAdsr::GetDelaySeconds(const ModulationSourceData* data, const Params& params, int lane,
                                  float amount) const
{
    // The single-lane counterpart of SegmentSeconds. Both must use the same formula, because
    // StartDelay decides with this one whether a countdown starts and the tick runs the countdown
    // with the other.
    const float ms = sDelayTimeDescriptor.GetParameterValueWithModulations(mDelayTime, data, lane);
    return (1.0f + amount * params.mDelayTimeVariation[lane]) * ms * 0.001f;
}

void AnalogAdsr::StartDelay(const ModulationSourceData* data, Params& params, int lane, float amount) const
{
    params.mMinimumDelay[lane] = 0.0f;
    const float delay = std::max(GetDelaySeconds(data, params, lane, amount), params.mMinimumDelay[lane]);
    // A NaN delay fails this test as well and goes straight to the attack.
    if (delay >= kHalfTick)
    {
        // The stage is left as it is: until the countdown ends, a releasing lane goes on releasing
        // and an idle one stays idle. The tick moves the lane to the attack when the phase reaches
        // 0.
        params.mDelayPhase[lane] = 1.0f;
        return;
    }
    params.mDelayPhase[lane] = 0.0f;
    params.mStage[lane] = Params::StageAttack;
}

void AnalogAdsr::Trigger(const ModulationSourceData* data, Params& params, int lane, bool)
{
    // The loop restart in the tick asks for this flag, so a lane that has not been triggered does
    // not begin to loop.
    params.mTrigger.mFired.SetLane(lane, true);
    StartDelay(data, params, lane, GetVariationAmount(data));
    // Every attack starts from the level reached.
    params.mOutputs[0].mValue.SetLane(lane, std::min(static_cast<float>(params.mLevel[lane]), 1.0f));
    // The level is capped at 1 for the output because an overshooting attack can leave mLevel
    // above it; mLevel itself is not touched.
    params.mOutputs[0].mSecondValue.SetLane(lane, 0.0f);
}

void AnalogAdsr::DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& base, int lane)
{
    Params& params = static_cast<Params&>(base);
    // The lane's fields are cleared before the base's start is called. Clearing them afterwards
    // would wipe a stage or delay set during that call.
    params.mOneShot.SetLane(lane, false);
    params.mPreviousNoteOffReleases.SetLane(lane, false);
    params.mPreviousLoop.SetLane(lane, false);
    params.mGate.SetLane(lane, false);
    params.mStage[lane] = Params::StageIdle;
    params.mMinGateTime[lane] = 0.0f;
    params.mMinimumDelay[lane] = 0.0f;
    params.mDelayPhase[lane] = 0.0f;
    params.mHoldPhase[lane] = 0.0f;
    params.mLevel[lane] = 0.0;
    ModulatorWithTriggerBase<Params>::DoStartProcessing(data, params, lane);
    if (IsVoiceVector(data))
    {
        bool keyReleased = false;
        bool held = false;
        // A voice whose key is already up and not held will get no further note-off to wait for.
        // It is marked as one-shot, so the envelope runs through attack, decay and release without
        // stopping at the sustain level.
        const auto* voices = dynamic_cast<const EGVoiceVectorData*>(data);
        if (voices != nullptr && voices->GetLaneVoice(lane, keyReleased, held))
            params.mOneShot.SetLane(lane, keyReleased && !held);
        // The gate opens even for a one-shot voice, and the minimum gate keeps a very early
        // note-off from closing it before the first tick has seen it.
        params.mGate.SetLane(lane, true);
        // At 750 ticks per second half a tick is always within a millisecond.
        params.mMinGateTime[lane] = 1.0f;
    }
    // The current modes are noted as the previous ones, so the first tick finds no mode change.
    // Left at false, the note-off mode would look newly switched on and trigger the envelope a
    // second time.
    const ModulatorTrigger* trigger = GetTrigger();
    params.mPreviousNoteOffReleases.SetLane(
        lane, !trigger->HasTriggerAtNoteOnParameter() || GetTrigger()->GetTriggerAtNoteOn().GetRawValue() != 0);
    params.mPreviousLoop.SetLane(lane, mLoop.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane)] != 0);
}

void AnalogAdsr::Retrigger(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base, bool flag)
{
    Params& params = static_cast<Params&>(base);
    const int lane = voice.GetLane();
    // With the flag set, the gate is merely reopened and the envelope goes on where it is.
    // Otherwise the fired mark is cleared and the trigger decides whether this note starts a new
    // attack.
    if (!flag)
    {
        const ModulationSourceData* data = voice.GetSoundingVoiceVectorData();
        params.mTrigger.mFired.SetLane(lane, false);
        if (GetTrigger()->ProcessNoteOnShouldTrigger(data, lane))
            Trigger(data, params, lane, true);
    }
    params.mGate.SetLane(lane, true);
    params.mMinGateTime[lane] = 1.0f;
}

void AnalogAdsr::ProcessNoteOff(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base)
{
    // Closes the gate and nothing more. The next tick works out the release from it, so that the
    // minimum gate, loops, one-shots and the trigger mode can hold the release back.
    static_cast<Params&>(base).mGate.SetLane(voice.GetLane(), false);
}

// --- the tick ------------------------------------------------------------------------------------

void AnalogAdsr::ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& base,
                                BoolVectorBase lanes)
{
    // The tick first settles modes, triggers and releases, which fix the stage of each lane. From
    // the stage it derives target, time and curve, moves the level one exponential step, and last
    // runs the countdowns and picks the stage for the next tick. Lanes outside the mask keep their
    // state throughout.
    Params& params = static_cast<Params&>(base);
    ModulatorTrigger& trigger = *GetTrigger();
    const bool voiceVector = IsVoiceVector(data);
    const int processed = lanes.GetBits();

    // Kept countdowns run from 1 to 0. One that is no number or below 0 (a lane copied from a
    // bad block) ends with this tick, and one above 1 starts again from 1, so that no lane
    // waits for good in a delay or hold.
    for (int lane = 0; lane < 4; ++lane)
        if (((processed >> lane) & 1) != 0)
            for (float* phase :
                 {&params.mDelayPhase[lane], &params.mHoldPhase[lane], &params.mMinGateTime[lane]})
                if (!(*phase >= 0.0f && *phase <= 1.0f))
                    *phase = *phase > 1.0f ? 1.0f : std::numeric_limits<float>::min();

    // Modes.
    const IntLanes loopValues = mLoop.GetValueWithModulationsInteger(data);
    const BoolVectorBase loop(loopValues[0] != 0, loopValues[1] != 0, loopValues[2] != 0, loopValues[3] != 0);
    // True when the trigger has a note-on switch and it is off: the trigger's source alone then
    // starts the envelope, and a closing gate does not release it.
    const bool triggerSourceMode =
        trigger.HasTriggerAtNoteOnParameter() && trigger.GetTriggerAtNoteOn().GetRawValue() == 0;
    const bool noteOffReleases = !triggerSourceMode;
    // These lanes do not wait at the sustain level. The mask is used three times: a closed gate
    // does not release them, their decay is made to reach its target, and at the target they go on
    // to release.
    const BoolVectorBase runThrough = params.mOneShot | loop | BoolVectorBase(triggerSourceMode);

    // Triggers, gates and releases.
    BoolVectorBase triggered;
    BoolVectorBase releasedByTrigger;
    trigger.ProcessSubRateShouldTriggerOrRelease(data, params.mTrigger, triggered, releasedByTrigger, lanes);
    // Taken before the branch below can reload the countdown; the voice branch needs the state
    // from the start of the tick.
    const BoolVectorBase minGateRunning = FloatVectorBase::LoadAligned(params.mMinGateTime) > FloatVectorBase(0.0f);
    if (!voiceVector)
    {
        for (int lane = 0; lane < 4; ++lane)
            if (triggered.GetLane(lane))
                params.mMinGateTime[lane] = 1.0f;
        // Without voices the trigger plays the part of the key. A release in the same tick as a
        // trigger closes the gate, and lanes outside the mask keep theirs.
        params.mGate = ((params.mGate | triggered) & !releasedByTrigger & lanes) | (params.mGate & !lanes);
    }
    else
    {
        // For voices a trigger counts while the key is down or the minimum gate runs, unless
        // triggers during the release are allowed. Releases reported by the trigger are dropped,
        // since the note-off decides.
        if (!AllowTriggerInReleaseState())
            triggered &= params.mGate | minGateRunning;
        releasedByTrigger = BoolVectorBase();
    }
    // Read again from the array, because a trigger without voices has just set the minimum gate.
    const BoolVectorBase gateOpen =
        params.mGate | (FloatVectorBase::LoadAligned(params.mMinGateTime) > FloatVectorBase(0.0f));
    // If the loop is switched off, or note-off mode switched on, while a key is held, the lane may
    // already be past its sustain. The restart brings it back to a stage in which it can wait for
    // the note-off.
    const BoolVectorBase modeChangeRestart =
        (params.mPreviousLoop & !loop) | (noteOffReleases ? !params.mPreviousNoteOffReleases : BoolVectorBase());
    if (noteOffReleases)
        triggered |= lanes & gateOpen & !params.mOneShot & modeChangeRestart;

    std::uint32_t idleOrReleasingWithoutDelay[4];
    for (int lane = 0; lane < 4; ++lane)
    {
        const std::int32_t stage = params.mStage[lane];
        // A lane in release whose delay is running has been triggered again, so it does not count
        // as quiet. If its gate closes before the delay is over, the release below cancels the
        // pending attack.
        idleOrReleasingWithoutDelay[lane] =
            MaskOf((stage == Params::StageIdle || stage == Params::StageRelease) && params.mDelayPhase[lane] <= 0.0f);
    }
    const BoolVectorBase quiet(idleOrReleasingWithoutDelay[0] != 0, idleOrReleasingWithoutDelay[1] != 0,
                               idleOrReleasingWithoutDelay[2] != 0, idleOrReleasingWithoutDelay[3] != 0);
    // For a closed gate this holds until the lane is in release; from then on quiet keeps it from
    // being released anew on later ticks.
    const BoolVectorBase released = releasedByTrigger | (lanes & !(quiet | gateOpen | runThrough));
    // Stored after the comparison above, or a mode change would go unnoticed.
    params.mPreviousNoteOffReleases =
        (BoolVectorBase(noteOffReleases) & lanes) | (params.mPreviousNoteOffReleases & !lanes);
    params.mPreviousLoop = (loop & lanes) | (params.mPreviousLoop & !lanes);

    // Loop restart at the release level.
    const FloatVectorBase releaseLevel =
        HasReleaseLevel() ? NormalizedWithModulations(mReleaseLevel, data) : FloatVectorBase(0.0f);
    for (int lane = 0; lane < 4; ++lane)
    {
        if (((processed >> lane) & 1) == 0 || !gateOpen.GetLane(lane) || !loop.GetLane(lane) ||
            !params.mTrigger.mFired.GetLane(lane) || params.mStage[lane] != Params::StageRelease ||
            params.mDelayPhase[lane] > 0.0f)
            continue;
        // The exact comparison works because the step clamps the level to its target, so the end
        // of a release is hit exactly. The restart goes through StartDelay, so the delay is part
        // of every round of the loop.
        if (static_cast<float>(params.mLevel[lane]) == releaseLevel.GetLane(lane))
            triggered.SetLane(lane, true);
    }

    // The amount matters only to lanes with variation factors (voices with a hash).
    const FloatVectorBase zero(0.0f);
    // With factors of 0 the amount is multiplied away, so the modulated settings need not be
    // evaluated.
    const bool varied = ((FloatVectorBase::LoadAligned(params.mDelayTimeVariation) != zero) |
                         (FloatVectorBase::LoadAligned(params.mAttackTimeVariation) != zero) |
                         (FloatVectorBase::LoadAligned(params.mHoldTimeVariation) != zero) |
                         (FloatVectorBase::LoadAligned(params.mDecayTimeVariation) != zero) |
                         (FloatVectorBase::LoadAligned(params.mReleaseTimeVariation) != zero))
                            .IsAnyTrue();
    const float amount = varied ? GetVariationAmount(data) : 0.0f;
    // mLevel stays, so the attack continues from the level reached. Unlike in Trigger, the outputs
    // need no setting here, as they are written at the end of the tick.
    for (int lane = 0; lane < 4; ++lane)
        if (triggered.GetLane(lane))
        {
            params.mTrigger.mFired.SetLane(lane, true);
            StartDelay(data, params, lane, amount);
        }
    // Runs after the triggers so that a release wins when both fall on the same tick, and also
    // drops a delay that was just started.
    for (int lane = 0; lane < 4; ++lane)
        if (released.GetLane(lane))
        {
            params.mDelayPhase[lane] = 0.0f;
            params.mStage[lane] = Params::StageRelease;
        }

    // Target, time and aim offset by stage.
    const FloatVectorBase attackTarget =
        FloatVectorBase(1.0f) + ValueWithModulations(mAttackOvershoot, data) * FloatVectorBase(0.01f);
    const FloatVectorBase sustain = NormalizedWithModulations(mSustainLevel, data);
    // Only the times of stages that a processed lane is in are read.
    bool inAttack = false;
    bool inDecay = false;
    bool inRelease = false;
    bool delayRunning = false;
    for (int lane = 0; lane < 4; ++lane)
    {
        if (((processed >> lane) & 1) == 0)
            continue;
        const std::int32_t stage = params.mStage[lane];
        // Hold counts with attack, since it keeps aiming at the attack target and needs both the
        // attack time and the hold time. The check runs after triggers and releases, so it sees
        // the stages used in this tick.
        inAttack = inAttack || stage == Params::StageAttack || stage == Params::StageHold;
        inDecay = inDecay || stage == Params::StageDecay;
        inRelease = inRelease || stage == Params::StageRelease;
        delayRunning = delayRunning || params.mDelayPhase[lane] > 0.0f;
    }
    const FloatVectorBase attackMs =
        inAttack ? SegmentMilliseconds(sSegmentTimeDescriptor, mAttackTime, data) : FloatVectorBase(0.0f);
    const FloatVectorBase decayMs =
        inDecay ? SegmentMilliseconds(sSegmentTimeDescriptor, mDecayTime, data) : FloatVectorBase(0.0f);
    const FloatVectorBase releaseMs =
        inRelease ? SegmentMilliseconds(sSegmentTimeDescriptor, mReleaseTime, data) : FloatVectorBase(0.0f);
    const Curves curves = GetCurves(data);
    const float* const overshoot = EGBase::OvershootAmountTable;
    // Per-lane reads below come from arrays: one store per vector.
    alignas(16) float attackTargets[4], sustains[4], releaseLevels[4];
    alignas(16) float attackMsLanes[4], decayMsLanes[4], releaseMsLanes[4];
    alignas(16) float attackCurves[4], decayCurves[4], releaseCurves[4];
    attackTarget.StoreAligned(attackTargets);
    sustain.StoreAligned(sustains);
    releaseLevel.StoreAligned(releaseLevels);
    attackMs.StoreAligned(attackMsLanes);
    decayMs.StoreAligned(decayMsLanes);
    releaseMs.StoreAligned(releaseMsLanes);
    curves.mAttack.StoreAligned(attackCurves);
    curves.mDecay.StoreAligned(decayCurves);
    curves.mRelease.StoreAligned(releaseCurves);
    const int runThroughBits = runThrough.GetBits();

    alignas(16) float target[4];
    double ticks[4];
    alignas(16) float ratio[4];
    double aimOffset[4];
    for (int lane = 0; lane < 4; ++lane)
    {
        // An unprocessed lane is computed as idle with harmless values; the loop that writes the
        // results skips it.
        const std::int32_t stage = ((processed >> lane) & 1) != 0 ? params.mStage[lane] : Params::StageIdle;
        float ms = 0.0f;
        float variation = 0.0f;
        float curve = 0.0f;
        target[lane] = 0.0f;
        switch (stage)
        {
        case Params::StageAttack:
        // During the hold the level already sits at this target, so the step leaves it there, and
        // it follows if the overshoot is modulated.
        case Params::StageHold:
            target[lane] = attackTargets[lane];
            ms = attackMsLanes[lane];
            variation = params.mAttackTimeVariation[lane];
            curve = attackCurves[lane];
            break;
        case Params::StageDecay:
            target[lane] = sustains[lane];
            ms = decayMsLanes[lane];
            variation = params.mDecayTimeVariation[lane];
            curve = decayCurves[lane];
            break;
        case Params::StageRelease:
            target[lane] = releaseLevels[lane];
            ms = releaseMsLanes[lane];
            variation = params.mReleaseTimeVariation[lane];
            curve = releaseCurves[lane];
            break;
        default: break;
        }
        // The table's last two entries are 0: index 100 (curve 10) interpolates within it.
        const float position = std::isfinite(curve) ? std::clamp(curve * 10.0f, 0.0f, 100.0f) : 0.0f;
        // Linear interpolation between two table entries: curve 1.25 gives position 12.5, halfway
        // between entries 12 and 13.
        const int index = static_cast<int>(position);
        const float fraction = position - static_cast<float>(index);
        float d = overshoot[index] + (overshoot[index + 1] - overshoot[index]) * fraction;
        // With an aim offset of 0 the level would creep up to its target without a defined
        // arrival. The stages that wait for an exact hit therefore get at least 0.001. A decay
        // that rests at the sustain level may approach it endlessly.
        if (!(stage == Params::StageDecay && ((runThroughBits >> lane) & 1) == 0))
            d = std::max(d, 0.001f);
        aimOffset[lane] = d;
        // The curve aims d beyond the target, so over a distance of 1 the distance to the aim
        // shrinks from 1 + d to d: d = 0.25 gives 0.2. The floor of 0.01 keeps the logarithm
        // finite for d = 0. With d = 0.001 it leaves the level about 0.009 short at the set time,
        // and the target is reached after about 1.5 times that time.
        ratio[lane] = std::max(0.01f, d) / (1.0f + d);
        // Ticks in double precision: 40 ms are exactly 30 ticks.
        const double time = static_cast<double>(ms) * (1.0 + static_cast<double>(amount) * variation);
        ticks[lane] = std::isfinite(time) ? std::max(time, 0.0) * (AnalogAdsrSubRateParams::kTickRate / 1000.0) : 0.0;
    }

    // Exponential step: one vector logarithm and one vector power of two for the four lanes.
    alignas(16) float logRatio[4];
    // The factor per tick is ratio^(1/ticks). For a ratio of 0.2 over 30 ticks, log2 is -2.322,
    // the exponent -0.0774 and the factor about 0.948.
    VectorMath::VectorKernel::Log2<4>(FloatVectorBase::LoadAligned(ratio)).StoreAligned(logRatio);
    double exponent[4];
    for (int lane = 0; lane < 4; ++lane)
        // A time of 0 takes the lowest exponent: the target in one tick, with no division by 0.
        exponent[lane] = ticks[lane] > 0.0 ? std::clamp(static_cast<double>(logRatio[lane]) / ticks[lane],
                                                        -127.0, 128.0)
                                           : -127.0;
    double factor[4];
    Exp2Double(exponent, factor);

    // Countdowns need the delay time while a delay runs and the hold time in attack and hold
    // (a phase at 0 stays 0 whatever the time).
    const FloatVectorBase delayTime =
        delayRunning ? SegmentSeconds(sDelayTimeDescriptor, mDelayTime, data, params.mDelayTimeVariation, amount)
                     : FloatVectorBase(0.0f);
    const FloatVectorBase holdTime =
        inAttack ? SegmentSeconds(sDelayTimeDescriptor, mHoldTime, data, params.mHoldTimeVariation, amount)
                 : FloatVectorBase(0.0f);
    alignas(16) float delays[4], holds[4], outputs[4];
    delayTime.StoreAligned(delays);
    holdTime.StoreAligned(holds);
    // Loaded first so that lanes outside the mask are written back unchanged.
    params.mOutputs[0].mValue.StoreAligned(outputs);

    for (int lane = 0; lane < 4; ++lane)
    {
        if (((processed >> lane) & 1) == 0)
            continue;
        const double goal = target[lane];
        // A kept level that is no number a float holds (a lane copied from a bad block) heads
        // for its target from the target itself, so it never sticks.
        const double kept = params.mLevel[lane];
        // Written so that a NaN fails the comparison and takes the goal as well.
        const double level =
            std::abs(kept) <= static_cast<double>(std::numeric_limits<float>::max()) ? kept : goal;
        // The aim lies beyond the goal as seen from the level: going from 0 up to 1 with an offset
        // of 0.25 it is 1.25, going down from 1 to 0 it is -0.25.
        const double aim = level < goal ? goal + aimOffset[lane] : goal - aimOffset[lane];
        double next = (level - aim) * factor[lane] + aim;
        // Stops the step at the goal. With aim 1.25 and factor 0.8 a level of 0 moves to 0.25,
        // while 0.95 would move to 1.01 and is set to exactly 1. The stage changes below rely on
        // that exact value.
        next = level < goal ? std::clamp(next, level, goal) : std::clamp(next, goal, level);
        params.mLevel[lane] = next;
        const float out = static_cast<float>(next);
        // The cap applies to the output alone; the kept level and the comparison with the target
        // use the uncapped value.
        outputs[lane] = std::min(out, 1.0f);

        // One step is about 1.33 at 750 ticks per second, so a fresh minimum gate is used up by
        // the tick that first processes it.
        params.mMinGateTime[lane] = std::max(params.mMinGateTime[lane] - kMinGateStep, 0.0f);

        // A delay or hold shorter than half a tick has no countdown: it ends at once.
        const float delay = std::max(delays[lane], params.mMinimumDelay[lane]);
        const float oldDelayPhase = params.mDelayPhase[lane];
        // The phase is the share of the delay still to go: 100 ms are 75 ticks, so each takes
        // 1/75. The time is read anew on each tick, so a change stretches or shortens the rest
        // without a restart.
        const float delayPhase =
            delay >= kHalfTick ? std::max(oldDelayPhase - AnalogAdsrSubRateParams::kTickDuration / delay, 0.0f) : 0.0f;
        params.mDelayPhase[lane] = delayPhase;
        // True on the one tick in which the phase arrives at 0. A phase already at 0 must not
        // count, or the attack would be started over and over.
        const bool delayEnded = oldDelayPhase > 0.0f && delayPhase == 0.0f;

        const std::int32_t stage = params.mStage[lane];
        // Uses the uncapped value, since an overshooting attack ends above 1.
        const bool attackDone = stage == Params::StageAttack && out == target[lane];
        const float hold = holds[lane];
        const float oldHoldPhase = params.mHoldPhase[lane];
        float holdPhase = 0.0f;
        // A finished attack loads the countdown, which then starts to run with the next tick.
        if (attackDone)
            holdPhase = hold >= kHalfTick ? 1.0f : 0.0f;
        else if (hold >= kHalfTick)
            holdPhase = std::max(oldHoldPhase - AnalogAdsrSubRateParams::kTickDuration / hold, 0.0f);
        params.mHoldPhase[lane] = holdPhase;
        // Without a usable hold time the finished attack counts as the end of the hold too, so the
        // decay follows without a tick in between.
        const bool holdEnded = ((stage == Params::StageHold && oldHoldPhase > 0.0f) || attackDone) && holdPhase == 0.0f;

        // The tests build on one another and the last that applies wins, so their order matters.
        // An attack that ends without a hold passes through hold to decay in one tick. If it is a
        // run-through lane and the sustain equals the level reached, it goes on to release. The
        // new stage first shapes the level on the next tick.
        std::int32_t newStage = stage;
        if (delayEnded)
            newStage = Params::StageAttack;
        if (attackDone)
            newStage = Params::StageHold;
        if (holdEnded)
            newStage = Params::StageDecay;
        // Other lanes stay in the decay stage at the sustain level, which also serves as the
        // sustain: a changed sustain level is approached with the decay time.
        if (newStage == Params::StageDecay && out == sustains[lane] && ((runThroughBits >> lane) & 1) != 0)
            newStage = Params::StageRelease;
        params.mStage[lane] = newStage;
    }
    params.mOutputs[0].mValue = FloatVectorBase::LoadAligned(outputs);
    // Cleared for the processed lanes; the others keep theirs.
    params.mOutputs[0].mSecondValue =
        FloatVectorBase::Select(lanes, FloatVectorBase(0.0f), params.mOutputs[0].mSecondValue);
}

// --- stored form ---------------------------------------------------------------------------------

void AnalogAdsr::Store(MessageType& message) const
{
    GetTrigger()->Store(*message.mutable_trigger());
    mPreset.StoreParameter(message.mutable_preset());
    mLoop.StoreParameter(message.mutable_loop());
    mStartFrom.StoreParameter(message.mutable_start_from());
    mDelayTime.StoreParameter(message.mutable_delay_time_secs());
    mAttackTime.StoreParameter(message.mutable_attack_time_secs());
    mHoldTime.StoreParameter(message.mutable_hold_time_secs());
    mDecayTime.StoreParameter(message.mutable_decay_time_secs());
    mSustainLevel.StoreParameter(message.mutable_sustain_level_percent());
    mReleaseTime.StoreParameter(message.mutable_release_time_secs());
    // A unipolar envelope has no registered release level, so its message field stays absent.
    // Recall makes the same distinction.
    if (HasReleaseLevel())
        mReleaseLevel.StoreParameter(message.mutable_release_level_percent());
    mAttackCurve.StoreParameter(message.mutable_attack_curve());
    mDecayCurve.StoreParameter(message.mutable_decay_curve());
    mReleaseCurve.StoreParameter(message.mutable_release_curve());
    mAttackOvershoot.StoreParameter(message.mutable_attack_overshoot_percent());
}

void AnalogAdsr::Recall(const MessageType& message)
{
    GetTrigger()->Recall(message.trigger());
    mPreset.RecallParameter(message.preset());
    mLoop.RecallParameter(message.loop());
    // A message without this field, or the default instance, falls back to the constructor's
    // default instead of going through RecallParameter.
    if (&message == &MessageType::default_instance() || !message.has_start_from())
    {
        mStartFrom.SetValue(ParameterValue(static_cast<int>(MessageType::START_FROM_CURRENT_VALUE)), InternalImmediate);
        // Setting the value does not touch the parameter's child objects, so those from before the
        // recall have to be removed here. The list is tested first, and an empty one is left
        // alone.
        if (const int n = mStartFrom.GetNumChildObjects(); n > 0)
            mStartFrom.DeleteChildObjects(0, n, InternalImmediate);
    }
    else
        mStartFrom.RecallParameter(message.start_from());
    mDelayTime.RecallParameter(message.delay_time_secs());
    mAttackTime.RecallParameter(message.attack_time_secs());
    mHoldTime.RecallParameter(message.hold_time_secs());
    mDecayTime.RecallParameter(message.decay_time_secs());
    mSustainLevel.RecallParameter(message.sustain_level_percent());
    mReleaseTime.RecallParameter(message.release_time_secs());
    // Must follow the same condition as Store, since the parameter of a unipolar envelope is not
    // registered.
    if (HasReleaseLevel())
        mReleaseLevel.RecallParameter(message.release_level_percent());
    mAttackCurve.RecallParameter(message.attack_curve());
    mDecayCurve.RecallParameter(message.decay_curve());
    mReleaseCurve.RecallParameter(message.release_curve());
    mAttackOvershoot.RecallParameter(message.attack_overshoot_percent());
}
} // namespace Calliven
