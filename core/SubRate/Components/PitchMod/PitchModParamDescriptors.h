// The descriptors of pitch modulation: octave, transpose and tune (cents, with its control
// taper and the tapered intensity descriptor of its routings), the pitch slope and the
// pitch-bend range. All are file-level statics, registered before main and never owned by a
// parameter.
#pragma once

#include "Parameter/BasicParameterDescriptor.h"
#include "Parameter/DecimalNumberParameterTextConverter.h"
#include "Parameter/Descriptors/ExtendedModulationScaledValueParameterDescriptor.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

#include <memory>

namespace Calliven
{
/** The intensity range of tune routings, with a control taper that spends most of the
    control's travel on small intensities. Taper kind 1 has no taper. */
class PitchTuneModulationIntensityParameterDescriptor : public ModulationIntensityParameterDescriptor
{
public:
    PitchTuneModulationIntensityParameterDescriptor(const IntParameterDescriptor* target, int rangeLimit,
                                                    int taperKind);

    const ParameterControlTaper* GetControlTaper() const override { return mHasTaper ? &mControlTaper : nullptr; }

    /** Fills a taper for intensities up to maximum: the pair (0.4, 200) when maximum is above
        200 and (maximum - 200) / 0.3 above 1000; the pair (w, 1200) with a detent of 0.02 when
        maximum is above 1200, w = max(0.8, (0.42 maximum + 476) / (maximum - 200)); always the
        pair (1.0, maximum); quantization steps 1, 5, 10, 50, 100 and 1200. */
    static void BuildControlTaper(PiecewiseLinearParameterControlTaper& taper, int maximum);

private:
    PiecewiseLinearParameterControlTaper mControlTaper;
    bool mHasTaper;
};

/** A tune in cents shown in semitones (value / 100, two decimals), with a modulation range of
    its own; when it can modulate it owns a PitchTuneModulationIntensityParameterDescriptor. */
template <int N>
class PitchTuneParameterDescriptorTemplate : public ExtendedModulationScaledValueParameterDescriptor<N>
{
public:
    /** intensityLimit <= 0: the intensity range follows the modulation range. */
    PitchTuneParameterDescriptorTemplate(const char* name, int min, int max, int minForModulation,
                                         int maxForModulation, bool canModulate, int intensityLimit,
                                         int intensityTaperKind);

    bool CanModulate() const override { return mIntensityDescriptor != nullptr; }
    const ModulationIntensityParameterDescriptor* GetModulationIntensityDescriptor() const override
    {
        return mIntensityDescriptor.get();
    }
    std::string GetUnitText() const override { return "semitones"; }
    int GetCoarseChangeMultiplier() const override { return 100; }

private:
    DecimalNumberParameterTextConverter mSemitoneText;
    std::unique_ptr<PitchTuneModulationIntensityParameterDescriptor> mIntensityDescriptor;
};

extern template class PitchTuneParameterDescriptorTemplate<1>;

/** "Pitch Mod Tune": -1200..1200 cents, routings -7200..7200, with its control taper. */
class TuneParameterDescriptor : public PitchTuneParameterDescriptorTemplate<1>
{
public:
    class ControlTaper : public PiecewiseLinearParameterControlTaper
    {
    public:
        /** Pairs about the centre: +-20 cents at width 0.4, 100 at 0.6, 400, 500 and 700 at
            0.75, 0.82 and 0.9 (detent 0.02), the maximum at 1.0. */
        explicit ControlTaper(int maximum);
    };

    TuneParameterDescriptor(const char* name, int min, int max, int minForModulation, int maxForModulation,
                            bool canModulate, int intensityLimit, int intensityTaperKind);

    const ParameterControlTaper* GetControlTaper() const override { return &mControlTaper; }

private:
    ControlTaper mControlTaper;
};

/** "Pitch Octave": -2..2, signed, octaves. */
class TransposeOctaveParameterDescriptor : public BasicParameterDescriptor
{
public:
    TransposeOctaveParameterDescriptor();
    std::string GetUnitText() const override { return "octaves"; }
};

/** "Pitch Transpose": -12..12 (or the range given), signed, semitones, coarse step 2. */
class TransposeSemitonesParameterDescriptor : public BasicParameterDescriptor
{
public:
    TransposeSemitonesParameterDescriptor();
    TransposeSemitonesParameterDescriptor(int min, int max);
    std::string GetUnitText() const override { return "semitones"; }
    int GetCoarseChangeMultiplier() const override { return 2; }
};

struct PitchModParamDescriptors
{
    static TransposeOctaveParameterDescriptor Octave;
    static TransposeSemitonesParameterDescriptor Transpose;
    static TuneParameterDescriptor Tune;
};

/** "Pitch Slope": -1.00..2.00 held x 100, "+" before positive values, smoothed. */
class SlopeParameterDescriptor : public ScaledValueParameterDescriptor<100>
{
public:
    SlopeParameterDescriptor();
    static SlopeParameterDescriptor Instance;
};

/** "Pitch Bend Range": -60..60 semitones, signed, not modulatable. */
class PitchBendRangeSemitonesParameterDescriptor : public BasicParameterDescriptor
{
public:
    PitchBendRangeSemitonesParameterDescriptor();
    std::string GetUnitText() const override { return "semitones"; }
    static PitchBendRangeSemitonesParameterDescriptor Instance;
};
} // namespace Calliven
