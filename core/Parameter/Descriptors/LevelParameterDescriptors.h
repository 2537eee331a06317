// Shared descriptors of levels and balances: the minus-infinity decibel gain (taper, text,
// storage, and the four-lane linear gain every amplifier reads), volume and EQ trim/Q/gain,
// pan, the percent family and the wet/dry balance. All hold integers; see the classes for
// the units. The instances are static objects built before main.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"
#include "Util/VectorKernel.h"

namespace Calliven
{
template <int N>
class LinearFrequencyParameterDescriptor;

/** Break points of a gain fader: -40 dB at 15 % and -6 dB at 85 % for a maximum of at most
    3 dB; -24 dB at 14 %, -6 dB at 50 % and 0 dB at 71 % above. */
class GainControlTaper : public PiecewiseLinearParameterControlTaper
{
public:
    GainControlTaper(const ParameterDescriptor& descriptor, float maxDb);
};

/** Tenths of a dB: "-Inf" at -850 and below, else one decimal with "+" before positive
    values. Parses "-inf" (any case, trimmed) as -850 and decimals as rint(10 x number). */
class GainParameterTextConverter : public DecimalNumberParameterTextConverter
{
public:
    constexpr GainParameterTextConverter() : DecimalNumberParameterTextConverter(10, true) {}
    std::string ConvertValueToText(int value) const override;
    int ConvertTextToValue(const std::string& text) const override;
};

/** Float dB; minus infinity (-850 and below) is stored as -1000.0. */
class GainStorageConverter : public ParameterStorageConverter
{
public:
    constexpr GainStorageConverter() = default;
    ParameterValue ConvertValueToStorage(const ParameterDescriptor& descriptor,
                                         const ParameterValue& value) const override;
    ParameterValue ConvertValueFromStorage(const ParameterDescriptor& descriptor,
                                           const ParameterValue& stored) const override;
};

/** A scaled N = 10 value in dB. */
class GainDecibelParameterDescriptorBase : public ScaledValueParameterDescriptor<10>
{
public:
    using ScaledValueParameterDescriptor<10>::ScaledValueParameterDescriptor;
    std::string GetUnitText() const override { return "dB"; }
};

/** -18.0..+18.0 dB style gains (no minus infinity). */
class GainDecibelParameterDescriptor : public GainDecibelParameterDescriptorBase
{
public:
    using GainDecibelParameterDescriptorBase::GainDecibelParameterDescriptorBase;
};

class MinusInfinityGainDecibelParameterDescriptor : public GainDecibelParameterDescriptorBase
{
public:
    static constexpr int kMinusInfinity = -850;
    static constexpr int kMinValueForModulation = -1000;

    /** -850 .. rint(10 x maxDb), smoothed. */
    MinusInfinityGainDecibelParameterDescriptor(const char* name, float maxDb, bool canModulate);

    const ParameterControlTaper* GetControlTaper() const override { return &mGainControlTaper; }
    int GetMinValueForModulation() const override { return kMinValueForModulation; }

    /** The linear gain of the level with the routings of each voice lane; 0.0 at minus
        infinity. Sub-rate thread: allocates nothing. */
    template <typename Vector, typename SourceData>
    static Vector GetLevelWithModulationsImp(const ModulatableIntParameterBase& parameter, const SourceData* sources);
    /** The same for a level and its normalised modulation sum under a descriptor. */
    template <typename Vector>
    static Vector GetLevelWithModulationSum(const ParameterDescriptor& descriptor, int level, const Vector& modulation);

private:
    GainControlTaper mGainControlTaper;
    GainParameterTextConverter mGainParameterTextConverter;
    GainStorageConverter mGainStorageConverter;
    DecimalNumberParameterTextConverter mIntensityTextConverter{10, true};
};

class VolumeParameterDescriptor : public MinusInfinityGainDecibelParameterDescriptor
{
public:
    using MinusInfinityGainDecibelParameterDescriptor::MinusInfinityGainDecibelParameterDescriptor;
    static VolumeParameterDescriptor Instance; // "Volume Decibel"
};

struct EQMajorParameterDescriptors
{
    class QParameterDescriptor : public ScaledValueParameterDescriptor<10>
    {
    public:
        using ScaledValueParameterDescriptor<10>::ScaledValueParameterDescriptor;
    };

    static MinusInfinityGainDecibelParameterDescriptor TrimInstance;
    static MinusInfinityGainDecibelParameterDescriptor NonModulatableTrimInstance;
    static QParameterDescriptor QInstance;
    static QParameterDescriptor NonModulatableQInstance;
    static GainDecibelParameterDescriptor GainInstance;
    static GainDecibelParameterDescriptor NonModulatableGainInstance;
    // Defined with the frequency descriptors.
    static LinearFrequencyParameterDescriptor<1> FreqInstance;
    static LinearFrequencyParameterDescriptor<1> NonModulatableFreqInstance;
};

/** "L50", "C0", "R25". */
class PanParameterTextConverter : public ParameterTextConverter
{
public:
    constexpr PanParameterTextConverter() = default;
    std::string ConvertValueToText(int value) const override;
    int ConvertTextToValue(const std::string& text) const override;
};

class PanParameterDescriptor : public BasicParameterDescriptor
{
public:
    explicit PanParameterDescriptor(bool canModulate);
    int GetCoarseChangeMultiplier() const override { return 10; }
    int GetMaxTextLength() const override { return 4; }

    static const PanParameterTextConverter sParameterTextConverter;
    static PanParameterDescriptor Instance;
    static PanParameterDescriptor NonModulatableInstance;
};

template <int N>
class PercentParameterDescriptorBase : public ScaledValueParameterDescriptor<N>
{
public:
    using ScaledValueParameterDescriptor<N>::ScaledValueParameterDescriptor;
    int GetCoarseChangeMultiplier() const override { return N == 100 ? 100 : 10; }
    std::string GetUnitText() const override { return "%"; }
};

#define CALLIVEN_PERCENT_DESCRIPTOR(ClassName, N)                                                                      \
    class ClassName : public PercentParameterDescriptorBase<N>                                                        \
    {                                                                                                                  \
    public:                                                                                                            \
        using PercentParameterDescriptorBase<N>::PercentParameterDescriptorBase;                                       \
        static ClassName SignedInstance;                                                                               \
        static ClassName SignedNonModulatableInstance;                                                                 \
        static ClassName UnsignedInstance;                                                                             \
        static ClassName UnsignedNonModulatableInstance;                                                               \
    };
CALLIVEN_PERCENT_DESCRIPTOR(PercentParameterDescriptor, 1)
CALLIVEN_PERCENT_DESCRIPTOR(PercentTenthsParameterDescriptor, 10)
CALLIVEN_PERCENT_DESCRIPTOR(PercentHundredthsParameterDescriptor, 100)
#undef CALLIVEN_PERCENT_DESCRIPTOR

class WetDryPercentParameterDescriptor : public BasicParameterDescriptor
{
public:
    /** "Wet", "Dry", "-Wet", else "30:70"; parses the leading integer, 50 without one. */
    class WetDryPercentParameterTextConverter : public ParameterTextConverter
    {
    public:
        constexpr WetDryPercentParameterTextConverter() = default;
        std::string ConvertValueToText(int value) const override;
        int ConvertTextToValue(const std::string& text) const override;
    };

    WetDryPercentParameterDescriptor(const char* name, int min, int max);
    int GetCoarseChangeMultiplier() const override { return 10; }

    static const WetDryPercentParameterTextConverter sParameterTextConverter;
    static const ScaledFloatParameterStorageConverter<1> sParameterStorageConverter;
    static WetDryPercentParameterDescriptor UnipolarInstance;
    static WetDryPercentParameterDescriptor BipolarInstance;
};

template <typename Vector, typename SourceData>
Vector MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationsImp(
    const ModulatableIntParameterBase& parameter, const SourceData* sources)
{
    return GetLevelWithModulationSum<Vector>(*parameter.GetParameterDescriptor(), parameter.GetRawValue(),
                                             parameter.GetModulationsSumNormalized(sources));
}

template <typename Vector>
Vector MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationSum(const ParameterDescriptor& descriptor,
                                                                              int level, const Vector& modulation)
{
    const Vector zero(0.0f);
    if (!(modulation != zero).IsAnyTrue())
    {
        if (level <= kMinusInfinity)
            return zero;
        return Vector(std::exp(static_cast<float>(level) * 0.011512926f));
    }
    const ModulationIntensityParameterDescriptor* intensity = descriptor.GetModulationIntensityDescriptor();
    const float magnitude = intensity != nullptr ? static_cast<float>(intensity->GetMagnitude()) : 0.0f;
    const Vector tenths = modulation * Vector(magnitude);
    const Vector start = level <= kMinusInfinity
                             ? Vector::Select(tenths > zero, Vector(static_cast<float>(kMinValueForModulation)),
                                              Vector(static_cast<float>(level)))
                             : Vector(static_cast<float>(level));
    const Vector clamped = Vector::Clamp(start + tenths, Vector(static_cast<float>(descriptor.GetMinValue())),
                                         Vector(static_cast<float>(descriptor.GetMaxValue())));
    const Vector gain = VectorMath::VectorKernel::Exp2<4>(clamped * Vector(0.011512926f / 0.6931472f));
    return Vector::Select(clamped > Vector(static_cast<float>(kMinusInfinity)), gain, zero);
}
} // namespace Calliven
