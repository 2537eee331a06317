// The pitch modulation descriptors and their tapers.
#include "SubRate/Components/PitchMod/PitchModParamDescriptors.h"

#include "Parameter/IntegerNumberParameterTextConverter.h"

#include <algorithm>

namespace Calliven
{
// Taper kind 1 leaves mControlTaper empty, and GetControlTaper() then returns null. With another
// kind the taper ends at GetMaxValue(), the range the base class settled on, not at the raw
// rangeLimit.
PitchTuneModulationIntensityParameterDescriptor::PitchTuneModulationIntensityParameterDescriptor(
    const IntParameterDescriptor* target, int rangeLimit, int taperKind)
    : ModulationIntensityParameterDescriptor(target, nullptr, nullptr, 0, rangeLimit), mHasTaper(taperKind != 1)
{
    // Built from the owner's constructor body, where its modulation range is already final.
    if (mHasTaper)
        BuildControlTaper(mControlTaper, GetMaxValue());
}

void PitchTuneModulationIntensityParameterDescriptor::BuildControlTaper(PiecewiseLinearParameterControlTaper& taper,
                                                                        int maximum)
{
    const float m = static_cast<float>(maximum);
    // In effect this asks for a maximum above about 500: 1200 gives 1000 / 0.3 = 3333 and gets the
    // pair, 400 gives 667 and does not.
    if (maximum > 200 && (m - 200.0f) / 0.3f > 1000.0f)
        taper.AddSymmetricCenteredBreakPoints(0.4f, ParameterValue(200), 0.0f);
    if (maximum > 1200)
    {
        // The quotient equals 0.42 + 0.56 * 1000 / (m - 200), so 1200 sits in proportion between
        // 200 and the maximum, with 0.04 of the width kept for the detent. A maximum of 1300 gives
        // 1022 / 1100 = 0.93; 7200 gives 0.5, which is raised to 0.8. Above 1200 the result stays
        // below 1.0, so the next pair still lies further out.
        const float width = std::max(0.8f, (0.42f * m + 476.0f) / (m - 200.0f));
        taper.AddSymmetricCenteredBreakPoints(width, ParameterValue(1200), 0.02f);
    }
    taper.AddSymmetricCenteredBreakPoints(1.0f, ParameterValue(maximum), 0.0f);
    for (int step : {1, 5, 10, 50, 100, 1200})
        taper.AddQuantizationStep(step);
}

// Limits come in as stored integers and are divided by N for the scaled base class. A negative
// modulation minimum also turns on the flag given to the text converter.
template <int N>
PitchTuneParameterDescriptorTemplate<N>::PitchTuneParameterDescriptorTemplate(
    const char* name, int min, int max, int minForModulation, int maxForModulation, bool canModulate,
    int intensityLimit, int intensityTaperKind)
    : ExtendedModulationScaledValueParameterDescriptor<N>(
          name, static_cast<float>(min) / N, static_cast<float>(max) / N, static_cast<float>(minForModulation) / N,
          static_cast<float>(maxForModulation) / N, minForModulation < 0, false, true),
      mSemitoneText(100, minForModulation < 0)
{
    // The converter is a member, built only after the base class, so it can't be handed to the
    // base constructor.
    this->SetTextConverter(&mSemitoneText);
    // This pointer alone decides CanModulate(): when it stays null, the tune offers no intensity
    // descriptor.
    if (canModulate)
        mIntensityDescriptor = std::make_unique<PitchTuneModulationIntensityParameterDescriptor>(
            this, intensityLimit, intensityTaperKind);
}

// The template's constructor is defined in this source file, so another N needs its own
// instantiation here.
template class PitchTuneParameterDescriptorTemplate<1>;

// Widths and values both rise from pair to pair, which needs a maximum above 700. With 1200, the
// last tenth of the width covers 700 to 1200.
TuneParameterDescriptor::ControlTaper::ControlTaper(int maximum)
{
    AddSymmetricCenteredBreakPoints(0.4f, ParameterValue(20), 0.0f);
    AddSymmetricCenteredBreakPoints(0.6f, ParameterValue(100), 0.0f);
    AddSymmetricCenteredBreakPoints(0.75f, ParameterValue(400), 0.02f);
    AddSymmetricCenteredBreakPoints(0.82f, ParameterValue(500), 0.02f);
    AddSymmetricCenteredBreakPoints(0.9f, ParameterValue(700), 0.02f);
    AddSymmetricCenteredBreakPoints(1.0f, ParameterValue(maximum), 0.0f);
}

// The taper spans the tune's own range (max), not the wider modulation range.
TuneParameterDescriptor::TuneParameterDescriptor(const char* name, int min, int max, int minForModulation,
                                                 int maxForModulation, bool canModulate, int intensityLimit,
                                                 int intensityTaperKind)
    : PitchTuneParameterDescriptorTemplate<1>(name, min, max, minForModulation, maxForModulation, canModulate,
                                              intensityLimit, intensityTaperKind),
      mControlTaper(max)
{
}

TransposeOctaveParameterDescriptor::TransposeOctaveParameterDescriptor()
    : BasicParameterDescriptor("Pitch Octave", -2, 2, &IntegerNumberParameterTextConverter<true>::Instance,
                               TypeNumericInt, nullptr, true, false)
{
}

TransposeSemitonesParameterDescriptor::TransposeSemitonesParameterDescriptor()
    : TransposeSemitonesParameterDescriptor(-12, 12)
{
}

TransposeSemitonesParameterDescriptor::TransposeSemitonesParameterDescriptor(int min, int max)
    : BasicParameterDescriptor("Pitch Transpose", min, max, &IntegerNumberParameterTextConverter<true>::Instance,
                               TypeNumericInt, nullptr, true, false)
{
}

SlopeParameterDescriptor::SlopeParameterDescriptor()
    : ScaledValueParameterDescriptor<100>("Pitch Slope", -1.0f, 2.0f, true, true, true)
{
}

PitchBendRangeSemitonesParameterDescriptor::PitchBendRangeSemitonesParameterDescriptor()
    : BasicParameterDescriptor("Pitch Bend Range", -60, 60, &IntegerNumberParameterTextConverter<true>::Instance,
                               TypeNumericInt, nullptr, false, false)
{
}

TransposeOctaveParameterDescriptor PitchModParamDescriptors::Octave;
TransposeSemitonesParameterDescriptor PitchModParamDescriptors::Transpose;
// Intensity limit 0 lets the intensity range follow the -7200..7200 modulation range, and taper
// kind 0 gives it a taper.
TuneParameterDescriptor PitchModParamDescriptors::Tune("Pitch Mod Tune", -1200, 1200, -7200, 7200, true, 0, 0);
SlopeParameterDescriptor SlopeParameterDescriptor::Instance;
PitchBendRangeSemitonesParameterDescriptor PitchBendRangeSemitonesParameterDescriptor::Instance;
} // namespace Calliven
