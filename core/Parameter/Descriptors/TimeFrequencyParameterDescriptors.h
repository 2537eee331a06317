// Shared descriptor classes of times and frequencies: the exponential control taper, linear
// frequencies (EQ, test signal, LFO), linear and lag times, quantized values, times that
// modulations multiply instead of shifting (with time adjust), and the exponential
// modulation intensities that carry those factors.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

#include <memory>

namespace Calliven
{
class ModulationContext;

/** Break points at 0, 25, 50, 75 and 100 % of the control, geometric in (value + 1) from min
    to max (display units; mirrored below zero). */
template <int N>
class ScaledValueParameterDescriptorSupport<N>::ExpPiecewiseControlTaper : public PiecewiseLinearParameterControlTaper
{
public:
    ExpPiecewiseControlTaper(const ParameterDescriptor& descriptor, float min, float max, float shape);
};

/** The break-point values of an exponential taper (shared by every N). */
void BuildExpPiecewiseControlTaper(PiecewiseLinearParameterControlTaper& taper, const ParameterDescriptor& descriptor,
                                   int scale, float min, float max, float shape);

template <int N>
ScaledValueParameterDescriptorSupport<N>::ExpPiecewiseControlTaper::ExpPiecewiseControlTaper(
    const ParameterDescriptor& descriptor, float min, float max, float shape)
{
    BuildExpPiecewiseControlTaper(*this, descriptor, N, min, max, shape);
}

template <int N>
class LinearFrequencyParameterDescriptor : public ScaledValueParameterDescriptor<N>
{
public:
    LinearFrequencyParameterDescriptor(const char* name, float minHz, float maxHz, bool plusSign, bool canModulate,
                                       bool smooth)
        : ScaledValueParameterDescriptor<N>(name, minHz, maxHz, plusSign, canModulate, smooth),
          mExpPiecewiseControlTaper(*this, minHz, maxHz, 3.0f)
    {
    }
    const ParameterControlTaper* GetControlTaper() const override { return &mExpPiecewiseControlTaper; }
    std::string GetUnitText() const override { return "Hz"; }

private:
    typename ScaledValueParameterDescriptorSupport<N>::ExpPiecewiseControlTaper mExpPiecewiseControlTaper;
};

template <int N>
class ScalableLinearLfoFrequencyParameterDescriptor : public LinearFrequencyParameterDescriptor<N>
{
public:
    /** Three decimals, "+" when the range reaches below zero; smoothed. */
    ScalableLinearLfoFrequencyParameterDescriptor(const char* name, float minHz, float maxHz, bool canModulate)
        : LinearFrequencyParameterDescriptor<N>(name, minHz, maxHz, minHz < 0.0f, canModulate, true)
    {
    }
};

template <int Base, int K>
class ExponentialModulationIntensityParameterDescriptor;

/** A frequency in hertz x N whose modulations and speed offset act exponentially: one unit of
    intensity is a thousandth of an octave. */
template <int N>
class ExponentialLfoFrequencyParameterDescriptor : public ScalableLinearLfoFrequencyParameterDescriptor<N>
{
public:
    /** With withModulation, modulations are thousandths of an octave (an exponential
        intensity descriptor over this one). */
    ExponentialLfoFrequencyParameterDescriptor(const char* name, float minHz, float maxHz, bool withModulation);
    ~ExponentialLfoFrequencyParameterDescriptor() override;

    /** Thousandths of an octave of the range's ends; ends at or below zero count as 1e-9 Hz. */
    int GetMinValueForModulation() const override;
    int GetMaxValueForModulation() const override;
    bool CanModulate() const override { return mIntensity != nullptr; }
    const ModulationIntensityParameterDescriptor* GetModulationIntensityDescriptor() const override;

    /** The four lanes' frequency (integer units): the value moved exponentially towards the
        maximum (speedOffset > 0) or the minimum (< 0) by the fraction |speedOffset| of the
        way, then times 2^(modulation / 1000), kept in range. Without modulations and offset
        the value itself, with no per-lane work. Sub-rate thread: allocates nothing. */
    FloatVectorBase GetValueWithModulations(const ModulatableIntParameterBase& parameter,
                                            const ModulationSourceData* sources, float speedOffset) const;
    /** One lane's modulated frequency (no offset), truncated, as a control position. */
    float GetValueWithModulationsAsControlPosition(const ModulatableIntParameterBase& parameter,
                                                   const ModulationSourceData* sources, int lane) const override;

private:
    /** value x 2^(units / 1000) per lane, units clamped to the intensity range. */
    FloatVectorBase Modulate(FloatVectorBase value, FloatVectorBase normalizedSum) const;

    float mLogMin;
    float mLogMax;
    std::unique_ptr<ExponentialModulationIntensityParameterDescriptor<2, 1000>> mIntensity;
};

class FrequencyParameterDescriptor : public LinearFrequencyParameterDescriptor<1>
{
public:
    using LinearFrequencyParameterDescriptor<1>::LinearFrequencyParameterDescriptor;
    int GetCoarseChangeMultiplier() const override { return 100; }
};

/** Seconds x N shown as " sec" from one second up, else " msec". */
template <int N>
class LinearTimeParameterDescriptor : public ScaledValueParameterDescriptor<N>
{
public:
    using ScaledValueParameterDescriptor<N>::ScaledValueParameterDescriptor;
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** The leading digits and points as seconds (milliseconds when "msec" follows), times
        N, truncated; clipped to the range. */
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    int GetMaxTextLength() const override { return 0; }
    std::string GetUnitText() const override { return ""; }
};

/** Milliseconds (seconds x 1000) with an exponential taper over the range; not smoothed. */
class LagTimeParameterDescriptor : public LinearTimeParameterDescriptor<1000>
{
public:
    LagTimeParameterDescriptor(const char* name, float minSeconds, float maxSeconds, bool canModulate);
    const ParameterControlTaper* GetControlTaper() const override { return &mExpPiecewiseControlTaper; }

private:
    ScaledValueParameterDescriptorSupport<1000>::ExpPiecewiseControlTaper mExpPiecewiseControlTaper;
};

class QuantizedValueParameterDescriptorSupport
{
public:
    /** v / r with the decimals the display resolution r needs. */
    class DefaultParameterTextConverter : public ParameterTextConverter
    {
    public:
        DefaultParameterTextConverter(float displayResolution, bool plusSign);
        std::string ConvertValueToText(int value) const override;
        int ConvertTextToValue(const std::string& text) const override;
        int GetNumDecimals() const { return mNumDecimals; }
        static int CountDecimals(float displayResolution);

    private:
        float mDisplayResolution;
        int mNumDecimals;
        bool mShowPlusSign;
    };

    /** v / resolution as a float; back with rint(f x resolution). */
    class StorageConverter : public ParameterStorageConverter
    {
    public:
        explicit StorageConverter(float resolution) : mResolution(resolution) {}
        ParameterValue ConvertValueToStorage(const ParameterDescriptor&, const ParameterValue& value) const override;
        ParameterValue ConvertValueFromStorage(const ParameterDescriptor&, const ParameterValue& stored) const override;

    private:
        float mResolution;
    };
};

/** Holds converters that the base descriptor points at, so they are built first. */
struct QuantizedValueConverterHolder
{
    QuantizedValueConverterHolder(float resolution, bool plusSign, std::unique_ptr<ParameterTextConverter> text)
        : mQuantizedStorageConverter(resolution), mDefaultTextConverter(resolution, plusSign), mOwnedTextConverter(std::move(text))
    {
    }
    QuantizedValueParameterDescriptorSupport::StorageConverter mQuantizedStorageConverter;
    QuantizedValueParameterDescriptorSupport::DefaultParameterTextConverter mDefaultTextConverter;
    std::unique_ptr<ParameterTextConverter> mOwnedTextConverter; // null: the default one
};

class QuantizedValueParameterDescriptor : private QuantizedValueConverterHolder,
                                          public BasicParameterDescriptor,
                                          public QuantizedValueParameterDescriptorSupport
{
public:
    /** min and max in display units; the integer range is floor(min x r) .. ceil(max x r).
        A null text converter means the default quantized one. */
    QuantizedValueParameterDescriptor(const char* name, float min, float max, float resolution,
                                      std::unique_ptr<ParameterTextConverter> text, bool canModulate);
    float GetResolution() const { return mResolution; }

private:
    float mResolution;
};

class MultiplicativelyModulatedTimeParameterDescriptorSupport
{
public:
    class SecondsTextConverter : public QuantizedValueParameterDescriptorSupport::DefaultParameterTextConverter
    {
    public:
        using DefaultParameterTextConverter::DefaultParameterTextConverter;
        std::string GetUnitText() const override { return "sec"; }
    };
    class MillisecondsTextConverter : public QuantizedValueParameterDescriptorSupport::DefaultParameterTextConverter
    {
    public:
        using DefaultParameterTextConverter::DefaultParameterTextConverter;
        std::string GetUnitText() const override { return "ms"; }
    };
    /** Seconds from a maximum of one second up, else milliseconds. */
    static std::unique_ptr<ParameterTextConverter> MakeTextConverter(float maximum, float resolution);
};

/** Intensities as factors: v means 2^(v / K). */
template <int Base, int K>
class ExponentialModulationIntensityParameterDescriptor : public ModulationIntensityParameterDescriptor
{
    static_assert(Base == 2 && (K == 100 || K == 1000), "octaves in hundredths or thousandths");

public:
    ExponentialModulationIntensityParameterDescriptor(const IntParameterDescriptor* target, float stepConstant)
        : ModulationIntensityParameterDescriptor(target, nullptr, nullptr, 0, 0), mStepConstant(stepConstant)
    {
    }
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** "x" and a factor; a factor that is not positive gives 0 (factor 1). */
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    ParameterValue ConvertValueToStorage(const ParameterValue& value) const override;
    /** A stored factor that is not a positive float gives 0 (factor 1). */
    ParameterValue ConvertValueFromStorage(const ParameterValue& stored) const override;
    int GetCoarseChangeMultiplier() const override { return K; }
    std::string GetUnitText() const override { return ""; }

private:
    ParameterValue ValueOfFactor(double factor) const;
    float mStepConstant;
};

extern template class ExponentialModulationIntensityParameterDescriptor<2, 100>;
extern template class ExponentialModulationIntensityParameterDescriptor<2, 1000>;

class MultiplicativelyModulatedTimeParameterDescriptor : public QuantizedValueParameterDescriptor,
                                                         public MultiplicativelyModulatedTimeParameterDescriptorSupport
{
public:
    /** All times in seconds. */
    MultiplicativelyModulatedTimeParameterDescriptor(const char* name, float minimum, float maximum, float adjustFloor,
                                                     float adjustCeiling, float modulationFloor, float resolution,
                                                     bool canModulate);
    ~MultiplicativelyModulatedTimeParameterDescriptor() override;

    bool ShouldSmooth() const override { return false; }
    bool CanModulate() const override { return mIntensity != nullptr; }
    const ModulationIntensityParameterDescriptor* GetModulationIntensityDescriptor() const override
    {
        return mIntensity.get();
    }
    /** Hundredths of an octave of the range's ends (not below the modulation floor). */
    int GetMinValueForModulation() const override;
    int GetMaxValueForModulation() const override;
    float GetValueWithModulationsAsControlPosition(const ModulatableIntParameterBase& parameter,
                                                   const ModulationSourceData* sources, int lane) const override;

    /** The value times 2^(modulation / 100) of one lane (0..3), kept in range. Sub-rate
        thread: allocates nothing. */
    virtual float GetParameterValueWithModulations(const ModulatableIntParameterBase& parameter,
                                                   const ModulationSourceData* sources, int lane) const;
    /** The same for four lanes. */
    FloatVectorBase GetParameterValueWithModulationsVector(const ModulatableIntParameterBase& parameter,
                                                           const ModulationSourceData* sources) const;

    float GetBaseFloor() const { return mBaseFloor; }
    float GetLogAdjustCeiling() const { return mLogAdjustCeiling; }

protected:
    /** Steps of the multiplication for a value and a normalised modulation m != 0. */
    float Multiply(float value, float m) const;
    virtual bool RoundsResults() const { return false; }

private:
    float mModulationFloor;
    float mBaseFloor;
    float mLogAdjustFloor;
    float mLogAdjustCeiling;
    std::unique_ptr<ExponentialModulationIntensityParameterDescriptor<2, 100>> mIntensity;
};

class MultiplicativelyModulatedQuantizedTimeParameterDescriptor : public MultiplicativelyModulatedTimeParameterDescriptor
{
public:
    using MultiplicativelyModulatedTimeParameterDescriptor::MultiplicativelyModulatedTimeParameterDescriptor;
    float GetParameterValueWithModulations(const ModulatableIntParameterBase& parameter,
                                           const ModulationSourceData* sources, int lane) const override;
    /** The time adjusted towards the adjust ceiling (adjust > 0) or 1 ms (adjust < 0) and
        modulated; with fadeModulation an adjust of 0.25 or more suppresses the modulation. */
    float GetParameterValueWithModulationsWithTimeAdjust(const ModulatableIntParameterBase& parameter,
                                                         const ModulationSourceData* sources, int lane, float adjust,
                                                         bool fadeModulation) const;
    /** The same from the parameter's modulation sums already read (GetModulationsSumNormalized
        of the same sources): a caller that needs several lanes reads the routings once. */
    float GetParameterValueWithModulationSumsWithTimeAdjust(const ModulatableIntParameterBase& parameter,
                                                            FloatVectorBase sums, int lane, float adjust,
                                                            bool fadeModulation) const;

protected:
    bool RoundsResults() const override { return true; }
    /** The time-adjust steps for a value, the lane's normalised modulation and the adjust. */
    float AdjustAndMultiply(float value, float m, float adjust, bool fadeModulation) const;
};

class SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor
    : public MultiplicativelyModulatedQuantizedTimeParameterDescriptor
{
public:
    using MultiplicativelyModulatedQuantizedTimeParameterDescriptor::MultiplicativelyModulatedQuantizedTimeParameterDescriptor;
};

/** A parameter that takes no per-voice modulation sources. */
class IntParameterExcludingVoiceModulation : public IntParameter
{
public:
    using IntParameter::IntParameter;
    /** The first context up the parents that is not voice-level; null when none is. */
    ModulationContext* GetModulationContext() const override;
};
} // namespace Calliven
