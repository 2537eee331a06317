// Calliven::ModulationProcessSmooth: process type 5 of a modulation processor's chain, a
// one-pole lag per voice lane with one time for rising or unchanged inputs ("Attack") and
// another for falling ones ("Decay"). Each evaluation of the chain moves a lane's level y
// (double precision) by (x - y) k towards the input x, where a time of N ticks gives
// k = 1 - 2^(-4.6051702 / N): after N ticks a step is followed to within about 4.1 %.
//
// The times are ticks of the owning processor's sub-rate (48000 / (64 x modulo) per second)
// and are stored as seconds. The power of two is a single-precision rational approximation
// (ApproximatePowerOfTwo) computed for both times on every evaluation; no tables.
//
// A decaying level keeps shrinking towards 0 in double precision; the sub-rate thread runs
// with denormals flushed to zero (ScopedFlushDenormalsToZero) so such a lane costs no more
// than any other.
#pragma once

#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessSmooth.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessBase.h"

#include <emmintrin.h>

namespace Calliven
{
/** 2^e per lane for e in -127..128, in single precision: h = e rounded (halves away from
    zero), g = e - h, 2^g = 1 + 2P / (Q - P) with P = g (1513.9069 + g^2 (20.202066 +
    0.023093348 g^2)) and Q = 4368.2114 + 233.1842 g^2, the division by a reciprocal estimate
    and one Newton step; 2^h from h + 127 in the exponent bits (so e = -127 gives 0). The
    estimate's last bits differ between processor makers. Any thread, no allocation. */
inline FloatVectorBase ApproximatePowerOfTwo(FloatVectorBase e)
{
    const __m128 x = e.GetNative();
    // h: e plus 0.49999997 with e's sign, truncated: halves away from zero.
    const __m128 sign = _mm_and_ps(x, _mm_set1_ps(-0.0f));
    const __m128i h = _mm_cvttps_epi32(_mm_add_ps(x, _mm_or_ps(sign, _mm_set1_ps(0.49999997f))));
    const FloatVectorBase g = e - FloatVectorBase(_mm_cvtepi32_ps(h));
    const FloatVectorBase g2 = g * g;
    const FloatVectorBase p = g * (FloatVectorBase(1513.9069f) + g2 * (FloatVectorBase(20.202066f) +
                                                                    FloatVectorBase(0.023093348f) * g2));
    const FloatVectorBase q = FloatVectorBase(4368.2114f) + FloatVectorBase(233.1842f) * g2;
    const FloatVectorBase d = q - p;
    FloatVectorBase r = d.GetReciprocalEstimate();
    r = r * (FloatVectorBase(2.0f) - d * r);
    const FloatVectorBase twoToG = FloatVectorBase(1.0f) + FloatVectorBase(2.0f) * p * r;
    const __m128 twoToH = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(h, _mm_set1_epi32(127)), 23));
    return twoToG * FloatVectorBase(twoToH);
}

/** k = 1 - 2^e with e = -4.6051702 / N clamped to -127..128, per lane, for times of N ticks
    (N = 0 gives 1). Any thread, no allocation. */
inline FloatVectorBase ComputeSmoothCoefficients(FloatVectorBase ticks)
{
    // N = 0 gives minus infinity, clamped to -127.
    const FloatVectorBase e = FloatVectorBase::Clamp(FloatVectorBase(-4.6051702f) / ticks, FloatVectorBase(-127.0f),
                                                     FloatVectorBase(128.0f));
    return FloatVectorBase(1.0f) - ApproximatePowerOfTwo(e);
}

/** Sub-rate ticks per second at the modulo: 48000 / (64 x modulo); a modulo below 1 counts
    as 1. */
float SmoothTicksPerSecond(int subRateModulo);

/** "Time": 0 to 10 seconds held as ticks at r ticks per second (0 to ceil(10 r)), shown in
    seconds, stored as seconds (recalled as seconds x r rounded half to even), smoothed, not
    modulatable. One instance per Smooth process, built for its rate. */
class AttackDecayTimeParameterDescriptor : public SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor
{
public:
    /** Break points at control 0, 0.25, 0.5, 0.75 and 1: the minimum, floor(0.023 r),
        floor(0.195 r), floor(1.57 r) and the maximum, each product in single precision. */
    class ControlTaper : public PiecewiseLinearParameterControlTaper
    {
    public:
        explicit ControlTaper(const QuantizedValueParameterDescriptor& descriptor);
    };

    explicit AttackDecayTimeParameterDescriptor(float ticksPerSecond);

    bool ShouldSmooth() const override { return true; }
    const ParameterControlTaper* GetControlTaper() const override { return &mControlTaper; }

private:
    ControlTaper mControlTaper;
};

/** The level of each lane; 0 when built. */
class ModulationProcessSmoothSubRateParams : public ModulationProcessBaseSubRateParams
{
public:
    void CopyLane(int toLane, int fromLane, const ModulationProcessBaseSubRateParams& source) override;

    alignas(16) double mLevel[4] = {};
};

class ModulationProcessSmooth
    : public StorableServerObject<VellProtocolMessage::ModulationProcessSmooth, ModulationProcessBase, false>
{
public:
    /** subRateModulo: that of the processor owning the slot; it fixes the times' rate. */
    ModulationProcessSmooth(int subRateModulo, const char* name);
    ~ModulationProcessSmooth() override;

    ModulationProcessBaseSubRateParams* CreateProcessSubRateParams(void* place) const override;
    /** The level of each lane in the mask becomes that lane's input. Sub-rate thread. */
    void Initialize(FloatVectorBase input, const ModulationSourceData* data, ModulationProcessBaseSubRateParams* state,
                    BoolVectorBase mask) override;
    /** One step of every lane: "Attack" when float(level) <= input, else "Decay"; returns the
        new levels in single precision. Sub-rate thread. */
    FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData* data,
                              ModulationProcessBaseSubRateParams* state, BoolVectorBase mask) const override;

    void Store(VellProtocolMessage::ModulationProcessSmooth& message) const override;
    /** "Attack", then "Decay", from storage as internal changes (clipped to the range). */
    void Recall(const VellProtocolMessage::ModulationProcessSmooth& message) override;

    const AttackDecayTimeParameterDescriptor& GetTimeDescriptor() const { return mTimeDescriptor; }

private:
    AttackDecayTimeParameterDescriptor mTimeDescriptor;

public:
    IntParameter mAttack{"Attack"};
    IntParameter mDecay{"Decay"};
};
} // namespace Calliven
