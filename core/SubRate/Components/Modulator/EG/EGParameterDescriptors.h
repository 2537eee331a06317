// Descriptors of the envelope parameters: the curve numbers (whole numbers 0..10 with a shape
// hint, or tenths), the levels (unipolar with a widened modulation range, or bipolar) and the
// stage time, whose tick rate depends on the envelope's sub-rate modulo, so each envelope
// builds its own pair.
//
// The curve and level descriptors are shared statics, built before main.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

#include <string>

namespace Calliven
{
class ParameterDescriptorEGCurveSupport
{
public:
    virtual ~ParameterDescriptorEGCurveSupport() = default;
    /** Integer units per curve number: 1 or 10. */
    virtual float GetScale() const = 0;
};

/** A curve number 0..10 held at scale N; with ShapeHint the text names the two ends. */
template <int N, bool ShapeHint>
class ParameterDescriptorEGCurveBase : public ScaledValueParameterDescriptor<N>, public ParameterDescriptorEGCurveSupport
{
public:
    ParameterDescriptorEGCurveBase(const char* name, bool smooth)
        : ScaledValueParameterDescriptor<N>(name, 0.0f, 10.0f, false, true, smooth)
    {
    }

    float GetScale() const override { return static_cast<float>(N); }
    /** The number, then " (linear)" at 0 and below (or for a value that is no integer) and
        " (exp/log)" at 10 and above when ShapeHint is set. */
    std::string ConvertValueToText(const ParameterValue& value) const override
    {
        std::string text = ScaledValueParameterDescriptor<N>::ConvertValueToText(value);
        if (!ShapeHint)
            return text;
        if (value.GetType() != ParameterValue::Int32Type || value.GetInt() <= 0)
            return text + " (linear)";
        if (value.GetInt() >= 10)
            return text + " (exp/log)";
        return text;
    }
};

/** "EG Curve Integer": 0..10, not smoothed. */
class ParameterDescriptorEGCurve : public ParameterDescriptorEGCurveBase<1, true>
{
public:
    ParameterDescriptorEGCurve() : ParameterDescriptorEGCurveBase<1, true>("EG Curve Integer", false) {}
    static const ParameterDescriptorEGCurve Instance;
};

/** "EG Curve Tenths": 0.0..10.0 held as 0..100, smoothed. */
class ParameterDescriptorEGCurveTenths : public ParameterDescriptorEGCurveBase<10, false>
{
public:
    ParameterDescriptorEGCurveTenths() : ParameterDescriptorEGCurveBase<10, false>("EG Curve Tenths", true) {}
    static const ParameterDescriptorEGCurveTenths Instance;
};

/** A level in percent; one coarse step is 10 %. */
class ParameterDescriptorEGLevelBase : public ScaledValueParameterDescriptor<1>
{
public:
    using ScaledValueParameterDescriptor<1>::ScaledValueParameterDescriptor;
    int GetCoarseChangeMultiplier() const override { return 10; }
};

/** "EG Level Unipolar Extended": 0..100 %, routings may drive it by -150..150. */
class ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange : public ParameterDescriptorEGLevelBase
{
public:
    class EGUnipolarExtendedLevelModulationIntensityParameterDescriptor : public ModulationIntensityParameterDescriptor
    {
    public:
        explicit EGUnipolarExtendedLevelModulationIntensityParameterDescriptor(const IntParameterDescriptor* target)
            : ModulationIntensityParameterDescriptor(target, nullptr, nullptr, 0, 0)
        {
        }
        int GetMinValue() const override { return -150; }
        int GetMaxValue() const override { return 150; }
    };

    ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange();

    bool CanModulate() const override { return true; }
    const ModulationIntensityParameterDescriptor* GetModulationIntensityDescriptor() const override
    {
        return &mIntensity;
    }

    static const ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange Instance;

private:
    EGUnipolarExtendedLevelModulationIntensityParameterDescriptor mIntensity;
};

/** "EG Level Bipolar": -100..100 %, "+" above 0. */
class ParameterDescriptorEGBipolarLevel : public ParameterDescriptorEGLevelBase
{
public:
    ParameterDescriptorEGBipolarLevel() : ParameterDescriptorEGLevelBase("EG Level Bipolar", -100.0f, 100.0f, true, true, true)
    {
    }
    static const ParameterDescriptorEGBipolarLevel Instance;
};

/** The level descriptor of an envelope: "EG Level Bipolar", or "EG Level Unipolar Extended". */
inline const ParameterDescriptor* GetEGLevelDescriptor(bool bipolar)
{
    if (bipolar)
        return &ParameterDescriptorEGBipolarLevel::Instance;
    return &ParameterDescriptorEGUnipolarLevelWithExtendedModulationRange::Instance;
}

/** "EG Time": a stage time in sub-rate ticks (48000 / (64 x modulo) per second), 0..90 s,
    stored as seconds, modulated multiplicatively; a positive time adjustment moves it toward
    the adjustment ceiling given. */
class EGTimeParameterDescriptor : public SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor
{
public:
    /** Five break points: 0, 0.1 s (0.5 s from modulo 8 on), 1 s, 5 s and the maximum. */
    class ControlTaper : public PiecewiseLinearParameterControlTaper
    {
    public:
        ControlTaper(const EGTimeParameterDescriptor* descriptor, int modulo);
    };

    EGTimeParameterDescriptor(int subRateModulo, float adjustCeilingSeconds);

    const ParameterControlTaper* GetControlTaper() const override { return &mControlTaper; }

    /** Ticks per second at a sub-rate modulo. */
    static float TickRate(int subRateModulo);

private:
    ControlTaper mControlTaper;
};
} // namespace Calliven
