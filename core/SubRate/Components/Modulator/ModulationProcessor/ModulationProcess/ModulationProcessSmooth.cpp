// The smooth process: its time descriptor and taper, the coefficient's power of two, the lag
// step and the stored form.

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessSmooth.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <limits>

namespace Calliven
{
namespace
{
/** floor(r x constant) with the product in single precision. */
int TaperPoint(float ticksPerSecond, float constant)
{
    // Rounds down to whole ticks: at 750 ticks per second 0.023 gives 17.25, hence 17.
    return ParameterValue::SaturateFloatToInt32(std::floor(ticksPerSecond * constant));
}
} // namespace

float SmoothTicksPerSecond(int subRateModulo)
{
    // Modulo 1 gives 750 ticks per second and modulo 4 gives 187.5. The lower bound of 1 keeps a
    // modulo of 0 from dividing by zero.
    return 48000.0f / (64.0f * static_cast<float>(std::max(subRateModulo, 1)));
}

// --- the time descriptor ---------------------------------------------------------------------

AttackDecayTimeParameterDescriptor::ControlTaper::ControlTaper(const QuantizedValueParameterDescriptor& descriptor)
{
    // At 750 ticks per second the five points are 0, 17, 146, 1177 and 7500 ticks, so half of the
    // control's travel covers only the first 0.2 seconds and short times get fine steps.
    const float r = descriptor.GetResolution();
    AddBreakPoint(0.0f, ParameterValue(descriptor.GetMinValue()), 0.0f);
    AddBreakPoint(0.25f, ParameterValue(TaperPoint(r, 0.023f)), 0.0f);
    AddBreakPoint(0.5f, ParameterValue(TaperPoint(r, 0.195f)), 0.0f);
    AddBreakPoint(0.75f, ParameterValue(TaperPoint(r, 1.57f)), 0.0f);
    AddBreakPoint(1.0f, ParameterValue(descriptor.GetMaxValue()), 0.0f);
}

// The taper reads the resolution and range from this object, so it can be built only after the
// base constructor has set them.
AttackDecayTimeParameterDescriptor::AttackDecayTimeParameterDescriptor(float ticksPerSecond)
    : SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor("Time", 0.0f, 10.0f, 0.0f, 10.0f, 0.001f,
                                                                       ticksPerSecond, false),
      mControlTaper(*this)
{
}

// --- state -----------------------------------------------------------------------------------

void ModulationProcessSmoothSubRateParams::CopyLane(int toLane, int fromLane,
                                                    const ModulationProcessBaseSubRateParams& source)
{
    // The cast is unchecked: source must be the state of a Smooth process. The masks keep both
    // lane numbers within 0..3.
    mLevel[toLane & 3] = static_cast<const ModulationProcessSmoothSubRateParams&>(source).mLevel[fromLane & 3];
}

// --- the process -----------------------------------------------------------------------------

ModulationProcessSmooth::ModulationProcessSmooth(int subRateModulo, const char* name)
    : StorableServerObject(name, ModulationProcessType::Smooth), mTimeDescriptor(SmoothTicksPerSecond(subRateModulo))
{
    // Both parameters point at the descriptor held in this object. It is declared before them, so
    // it is destroyed after them.
    RegisterParameter(mAttack, "Attack", &mTimeDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mDecay, "Decay", &mTimeDescriptor, ParameterValue(0), Enabled);
}

ModulationProcessSmooth::~ModulationProcessSmooth()
{
    // Done here because the parameters are members, already destroyed by the time the base
    // destructors run.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

ModulationProcessBaseSubRateParams* ModulationProcessSmooth::CreateProcessSubRateParams(void* place) const
{
    // The place must be aligned to 16 bytes, as Calculate loads and stores the levels with aligned
    // instructions.
    return ConstructModulationProcessSubRateParams<ModulationProcessSmoothSubRateParams>(place);
}

void ModulationProcessSmooth::Initialize(FloatVectorBase input, const ModulationSourceData*,
                                         ModulationProcessBaseSubRateParams* state, BoolVectorBase mask)
{
    auto* s = static_cast<ModulationProcessSmoothSubRateParams*>(state);
    // A start on no number starts at 0.
    const FloatVectorBase start = FiniteInputOr(input, FloatVectorBase(0.0f));
    // Lanes outside the mask keep their level, so a voice starting in one lane does not disturb
    // the lag of the others.
    for (int lane = 0; lane < 4; ++lane)
        if (mask.GetLane(lane))
            s->mLevel[lane] = static_cast<double>(start.GetLane(lane));
}

FloatVectorBase ModulationProcessSmooth::Calculate(FloatVectorBase input, const ModulationSourceData*,
                                                   ModulationProcessBaseSubRateParams* state, BoolVectorBase) const
{
    auto* s = static_cast<ModulationProcessSmoothSubRateParams*>(state);
    // Lane 0 the attack coefficient, lane 1 the decay one.
    const FloatVectorBase k = ComputeSmoothCoefficients(FloatVectorBase(
        static_cast<float>(mAttack.GetRawValue()), static_cast<float>(mDecay.GetRawValue()), 1.0f, 1.0f));
    // Only lanes 0 and 1 of k are used; the other two were computed from a filler time of 1. A
    // time of 0 gives k = 1, so the level reaches the input in one step; 100 ticks give about
    // 0.0314.
    const FloatVectorBase attack(k.GetLane(0));
    const FloatVectorBase decay(k.GetLane(1));

    // A register holds two doubles: low carries lanes 0 and 1, high lanes 2 and 3.
    __m128d low = _mm_load_pd(s->mLevel);
    __m128d high = _mm_load_pd(s->mLevel + 2);
    // The comparison is made on the level rounded to single precision.
    const FloatVectorBase level(_mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    // An input that is no finite number (NaN or an infinity) holds the level. A level that is
    // no finite number (a state copied in from elsewhere) takes the input at once.
    const FloatVectorBase target = FiniteInputOr(FiniteInputOr(input, level), FloatVectorBase(0.0f));
    const BoolVectorBase levelFinite = FiniteLanes(level);
    // A held lane has its own rounded level as target, so its step can move it only by the
    // rounding difference.
    const __m128 chosen =
        FloatVectorBase::Select(levelFinite, FloatVectorBase::Select(level <= target, attack, decay),
                                FloatVectorBase(1.0f))
            .GetNative();
    // Doubling each 32-bit mask covers a whole double and turns a level that is not finite into 0.
    // With the coefficient 1 chosen above, the step then lands on the target; without the masking
    // a NaN would stay for good.
    low = _mm_and_pd(_mm_castps_pd(_mm_unpacklo_ps(levelFinite.GetNative(), levelFinite.GetNative())), low);
    high = _mm_and_pd(_mm_castps_pd(_mm_unpackhi_ps(levelFinite.GetNative(), levelFinite.GetNative())), high);
    const __m128 x = target.GetNative();
    // From level 0 towards input 1 with k = 0.0314, the level becomes 0.0314, then about 0.0618.
    // Double precision keeps small steps that single precision would round away.
    low = _mm_add_pd(low, _mm_mul_pd(_mm_sub_pd(_mm_cvtps_pd(x), low), _mm_cvtps_pd(chosen)));
    // The conversion widens only the two lower floats, so lanes 2 and 3 are first moved down.
    high = _mm_add_pd(high, _mm_mul_pd(_mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), high),
                                       _mm_cvtps_pd(_mm_movehl_ps(chosen, chosen))));
    _mm_store_pd(s->mLevel, low);
    _mm_store_pd(s->mLevel + 2, high);
    return FloatVectorBase(_mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
}

void ModulationProcessSmooth::Store(VellProtocolMessage::ModulationProcessSmooth& message) const
{
    message.set_attack_secs(mAttack.GetValueForStorage().GetFloat());
    message.set_decay_secs(mDecay.GetValueForStorage().GetFloat());
}

void ModulationProcessSmooth::Recall(const VellProtocolMessage::ModulationProcessSmooth& message)
{
    // Seconds keep a time stable across sub-rates: 75 ticks at 750 per second are stored as 0.1
    // and recalled at 187.5 per second as 18.75, rounded to 19 ticks.
    mAttack.SetValueFromStorage(ParameterValue(message.attack_secs()));
    mDecay.SetValueFromStorage(ParameterValue(message.decay_secs()));
}
} // namespace Calliven
