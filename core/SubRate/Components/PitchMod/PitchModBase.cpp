// PitchModBase and VoicePitchMod: the per-tick pitch arithmetic.
#include "SubRate/Components/PitchMod/PitchModBase.h"

#include "Bank/VoiceVariationSettings.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "SubRate/Components/PitchMod/PitchModParamDescriptors.h"
#include "SubRate/Components/PitchMod/SystemMasterTune.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/Modulation.h"

#include <cmath>

namespace Calliven
{
namespace
{
/** The normalisation bound of a parameter's routings (its value unit per normalised 1.0). */
float PitchIntensityBound(const ModulatableIntParameterBase& parameter)
{
    // The descriptor may be null or carry no modulation intensity part, and then the bound is 0. A
    // caller multiplies a normalised value by this bound, so the product is 0 as well.
    const ParameterDescriptor* descriptor = parameter.GetParameterDescriptor();
    const ModulationIntensityParameterDescriptor* intensity =
        descriptor != nullptr ? descriptor->GetModulationIntensityDescriptor() : nullptr;
    return intensity != nullptr ? static_cast<float>(intensity->GetMagnitude()) : 0.0f;
}

bool PitchHasRoutings(const ModulatableIntParameterBase& parameter)
{
    return parameter.HasRoutings();
}

/** The value with routings as integers, in floats; the plain value without routings. */
FloatVectorBase PitchIntegerLanes(const ModulatableIntParameterBase& parameter, const ModulationSourceData* data)
{
    // Without routings all four lanes hold the same raw value and the voice data is not read.
    if (!PitchHasRoutings(parameter))
        return FloatVectorBase(static_cast<float>(parameter.GetRawValue()));
    const IntLanes lanes = parameter.GetValueWithModulationsInteger(data);
    return FloatVectorBase::FromInt32(lanes.data());
}

/** Where a variation position reads a table: entry i, and the fraction toward entry i + 1.
    Positions outside 0..1 (or NaN) would read past the table's end or before its start. */
struct PitchVariationPoint
{
    int mIndex = 0;
    float mFraction = 0.0f;
};

// Scales the position to nine steps and splits it: 0.5 gives 4.5, so entry 4 and fraction 0.5.
// Position 1.0 gives entry 9 with fraction 0, which makes 9 the highest index ReadPitchVariation
// can see.
PitchVariationPoint GetPitchVariationPoint(float position)
{
    float x = 9.0f * position;
    // Written as a negated comparison so that NaN, which fails every ordered comparison, also ends
    // up at 0 before the conversion to int.
    if (!(x >= 0.0f))
        x = 0.0f;
    else if (x > 9.0f)
        x = 9.0f;
    PitchVariationPoint point;
    point.mIndex = static_cast<int>(x);
    point.mFraction = x - static_cast<float>(point.mIndex);
    return point;
}

/** The interpolated entry in units of 2^-14 semitone; 0 for a table too short to read. */
float ReadPitchVariation(const PitchVariationTable& table, const PitchVariationPoint& point)
{
    // The interpolation reads entry i + 1 even when the fraction is 0, so index 9 touches entry
    // 10. A table has to reach that far before it is read.
    if (table.mEntries == nullptr || table.mNumEntries < PitchVariationTable::kMinNumEntries)
        return 0.0f;
    const float lower = static_cast<float>(table.mEntries[point.mIndex]);
    const float upper = static_cast<float>(table.mEntries[point.mIndex + 1]);
    // With a lower entry of 0, an upper of 16384 and a fraction of 0.25 the result is 4096, a
    // quarter of a semitone once the caller divides by 16384.
    return lower + (upper - lower) * point.mFraction;
}

/** k of the voice variation: Pitch% (normalised) x Master% x 0.0002, channel-wide. */
float VoiceVariationCoefficient(const PitchModVoiceData* data)
{
    if (data == nullptr)
        return 0.0f;
    const VoiceVariationSettings* settings = data->GetVoiceVariationSettings();
    if (settings == nullptr)
        return 0.0f;
    const ChannelValues* channel = data->GetChannelValues();
    const IntParameter& master = settings->GetMaster();
    const IntParameter& pitch = settings->GetPitch();
    // The two factors use different scales: master stays in its raw units, pitch is normalised.
    // The routed branches below must keep to these scales, or the factor 0.0002 no longer fits.
    float m = static_cast<float>(master.GetRawValue());
    float n = pitch.GetNormalizedValue();
    // Routings read the channel as their voice data; without a channel only the values count.
    // Without routings the normalised value is already the result (it lies within its bounds).
    if (channel != nullptr)
    {
        // The modulated value comes back normalised, so the bound turns it back into raw units.
        // Lane 0 is enough because the channel is passed as the source data, and one coefficient
        // serves all four voices.
        if (PitchHasRoutings(master))
            m = master.GetValueWithModulationsNormalized(channel, FloatVectorBase(1.0f)).GetLane(0) *
                PitchIntensityBound(master);
        if (PitchHasRoutings(pitch))
            n = pitch.GetValueWithModulationsNormalized(channel, FloatVectorBase(1.0f)).GetLane(0);
    }
    // A normalised pitch of 1.0 and a master of 100 give 0.02. The voices differ only through the
    // variation value this is later multiplied with.
    return n * m * 0.0002f;
}
} // namespace

// --- PitchModBase ---------------------------------------------------------------------------

PitchModBase::PitchModBase(const char* name)
    : ServerObject(name), mOctave("Octave"), mTranspose("Transpose"), mTune("Tune")
{
    // The order and number of these registrations matter: they take child positions 0 to 2, and
    // the destructor of VoicePitchMod starts removing at 3. A parameter added here has to move
    // that start as well.
    RegisterParameter(mOctave, "Octave", &PitchModParamDescriptors::Octave, ParameterValue(0), Enabled);
    RegisterParameter(mTranspose, "Transpose", &PitchModParamDescriptors::Transpose, ParameterValue(0), Enabled);
    RegisterParameter(mTune, "Tune", &PitchModParamDescriptors::Tune, ParameterValue(0), Enabled);
}

PitchModBase::~PitchModBase()
{
    // The parameters are members and are destroyed after this body but before the ServerObject
    // part, so they are detached while both sides still exist. A derived class has already removed
    // its own children by now.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

FloatVectorBase PitchModBase::GetTuneModulationIntensityVariationFactor(const PitchModVoiceData* data,
                                                                        const FloatVectorBase& variation) const
{
    // With k = 0.02, a lane variation of 1 gives 1.02 and one of -1 gives 0.98. When k is 0 the
    // factor is 1, which leaves modulation depths unchanged.
    return FloatVectorBase(VoiceVariationCoefficient(data)) * variation + FloatVectorBase(1.0f);
}

FloatVectorBase PitchModBase::GetPitchModInterval(const PitchModVoiceData* data,
                                                  const FloatVectorBase& variation) const
{
    return DoGetPitchModInterval(data, GetTuneModulationIntensityVariationFactor(data, variation));
}

FloatVectorBase PitchModBase::DoGetPitchModInterval(const PitchModVoiceData* data, const FloatVectorBase& factor) const
{
    // Octave and transpose are read as integers, so their routings move the pitch in whole octaves
    // and semitones. The variation factor does not reach them.
    const FloatVectorBase octave = PitchIntegerLanes(mOctave, data);
    const FloatVectorBase transpose = PitchIntegerLanes(mTranspose, data);
    FloatVectorBase cents(static_cast<float>(mTune.GetRawValue()));
    // The routed value is normalised with the factor applied to its modulation, then brought back
    // to cents by the bound. Without routings the raw cents stand and the factor has no effect.
    if (PitchHasRoutings(mTune))
        cents = mTune.GetValueWithModulationsNormalized(data, factor) * FloatVectorBase(PitchIntensityBound(mTune));
    // Tune 50, octave 1 and transpose -5 give 0.5 + 12 - 5 = 7.5 semitones.
    return cents * FloatVectorBase(0.01f) + (octave * FloatVectorBase(12.0f) + transpose);
}

ModulationValue PitchModBase::CalculateModulatedPitch(const PitchModVoiceData* data,
                                                      const PitchModBaseSubRateParams* params,
                                                      const ModulationValue& pitch) const
{
    // The parameter block is read without a null check, so it must exist even when there is no
    // voice data.
    return DoCalculateModulatedPitch(data, GetTuneModulationIntensityVariationFactor(data, params->mVoiceVariation),
                                     pitch);
}

ModulationValue PitchModBase::DoCalculateModulatedPitch(const PitchModVoiceData* data, const FloatVectorBase& factor,
                                                        const ModulationValue& pitch) const
{
    ModulationValue result;
    // The upper limit is applied last and wins if the two limits ever cross. With the default
    // maximum of 72, a pitch of 70 plus an interval of 7.5 ends at 72.
    result.mValue = FloatVectorBase::Min(
        FloatVectorBase::Max(DoGetPitchModInterval(data, factor) + pitch.mValue, FloatVectorBase(kMinPitch)),
        FloatVectorBase(mMaxPitch));
    // The second component passes through with neither interval nor clamp.
    result.mSecondValue = pitch.mSecondValue;
    return result;
}

// --- VoicePitchMod --------------------------------------------------------------------------

VoicePitchMod::VoicePitchMod(const char* name)
    : PitchModBase(name), mSlope("Slope"), mPitchBendRangeUp("Pitch Bend Range Up"),
      mPitchBendRangeDown("Pitch Bend Range Down")
{
    RegisterParameter(mSlope, "Slope", &SlopeParameterDescriptor::Instance, ParameterValue(100), Enabled);
    RegisterParameter(mPitchBendRangeUp, "Pitch Bend Range Up", &PitchBendRangeSemitonesParameterDescriptor::Instance,
                      ParameterValue(2), Enabled);
    // The downward range is stored as a negative number, and DoCalculateVoicePitch negates it
    // before use.
    RegisterParameter(mPitchBendRangeDown, "Pitch Bend Range Down",
                      &PitchBendRangeSemitonesParameterDescriptor::Instance, ParameterValue(-2), Enabled);
}

VoicePitchMod::~VoicePitchMod()
{
    // Only this class's parameters; the base detaches its own.
    RemoveChildObject(3, GetNumChildObjects() - 3, false);
}

// Keeps bare pointers without taking ownership, so both modulations must outlive their use here.
// The first one is the switch: while it is null, the second is ignored too.
void VoicePitchMod::SetBuiltInModulations(const ModulationBase* first, const ModulationBase* second)
{
    mBuiltInModulations[0] = first;
    mBuiltInModulations[1] = second;
}

// Gives the table's full variation, without the amount percentage that DoCalculateVoicePitch
// applies.
float VoicePitchMod::GetPitchVariation(const PitchVariationTable& table, float position)
{
    return ReadPitchVariation(table, GetPitchVariationPoint(position)) * (1.0f / 16384.0f);
}

ModulationValue VoicePitchMod::CalculateModulatedPitch(const PitchModVoiceData* data,
                                                       const PitchModBaseSubRateParams* params,
                                                       const ModulationValue& pitch) const
{
    return DoCalculateVoicePitch(data, GetTuneModulationIntensityVariationFactor(data, params->mVoiceVariation),
                                 pitch);
}

ModulationValue VoicePitchMod::DoCalculateVoicePitch(const PitchModVoiceData* data, const FloatVectorBase& factor,
                                                     const ModulationValue& pitch) const
{
    // Both tunes are added to the pitch as semitones, unscaled by the variation factor.
    const float tune = GetSystemMasterTune(data != nullptr ? data->GetContext() : nullptr) +
                       (data != nullptr ? data->GetSoundingTrackTune() : 0.0f);

    FloatVectorBase variation;
    const VoiceModifiers* modifiers = data != nullptr ? data->GetVoiceModifiers() : nullptr;
    // An amount of 0 skips the table reads. Non-null modifiers imply non-null voice data, so the
    // block uses the data unchecked. An interpolated entry of 8192 at 50 percent becomes 8192 x 50
    // / 1638400 = 0.25 semitones.
    if (modifiers != nullptr && modifiers->mPitchVariationAmountPercent != 0)
    {
        // One position for the track: the same entries of each voice's own table.
        const PitchVariationPoint point = GetPitchVariationPoint(modifiers->mVariationPosition);
        // Built from registers: four stores and one wide load would stall store forwarding.
        variation = FloatVectorBase(ReadPitchVariation(data->GetVoicePitchVariationTable(0), point),
                                    ReadPitchVariation(data->GetVoicePitchVariationTable(1), point),
                                    ReadPitchVariation(data->GetVoicePitchVariationTable(2), point),
                                    ReadPitchVariation(data->GetVoicePitchVariationTable(3), point)) *
                    FloatVectorBase(static_cast<float>(modifiers->mPitchVariationAmountPercent) *
                                    (1.0f / (100.0f * 16384.0f)));
    }

    ModulationValue result;
    result.mValue = pitch.mValue + FloatVectorBase(tune) + variation * factor;
    result.mSecondValue = pitch.mSecondValue;
    if (mBuiltInModulations[0] != nullptr)
    {
        // The built-in modulations target Tune, so their normalised results take its bound in
        // cents, and 0.01 turns that into semitones: a bound of 1200 would make 1.0 worth 12
        // semitones.
        const FloatVectorBase toSemitones(PitchIntensityBound(GetTune()) * 0.01f);
        for (const ModulationBase* builtIn : mBuiltInModulations)
        {
            if (builtIn == nullptr)
                continue; // a missing second modulation adds nothing
            const ModulationValue r = builtIn->CalculateModulationValue(&GetTune(), data, factor);
            result.mValue += r.mValue * toSemitones;
            result.mSecondValue += r.mSecondValue * toSemitones;
        }
        const ChannelValues* channel = data != nullptr ? data->GetChannelValues() : nullptr;
        const float bend = channel != nullptr ? static_cast<float>(channel->GetPitchBend()) : 0.0f;
        // The sign of the bend picks the range, and the range itself comes out positive for a
        // negative setting. With the default -2, a bend of -0.5 gives -0.5 x 2 = -1 semitone.
        const float range = bend >= 0.0f ? static_cast<float>(mPitchBendRangeUp.GetRawValue())
                                         : -static_cast<float>(mPitchBendRangeDown.GetRawValue());
        result.mValue += factor * FloatVectorBase(bend * range);
    }
    // Octave, transpose and tune are added here and the clamp follows, so it limits the sum of all
    // contributions and not each one alone.
    return DoCalculateModulatedPitch(data, factor, result);
}

void VoicePitchMod::ProcessSubRate(const PitchModVoiceData* data, VoicePitchModSubRateParams* params,
                                   const BoolVectorBase& laneMask) const
{
    // One variation factor serves the whole tick.
    const FloatVectorBase factor = GetTuneModulationIntensityVariationFactor(data, params->mVoiceVariation);
    ModulationValue in;
    // The second input enters here and is cleared at the end of the tick, so a value fed in counts
    // for one tick only.
    in.mValue = params->mBasePitch + params->mPitchOffset;
    in.mSecondValue = params->mSecondInput;
    const ModulationValue out = DoCalculateVoicePitch(data, factor, in);
    // The step generator's offset is added after the clamp, so the stored pitch can lie outside
    // the clamp range. Lanes outside the mask get their old pitch back.
    params->mPitch = FloatVectorBase::Select(laneMask, out.mValue + factor * params->mStepGeneratorPitchOffset,
                                             params->mPitch);
    params->mPitchSecond = FloatVectorBase::Select(laneMask, out.mSecondValue, params->mPitchSecond);
    // Cleared only in the mask, so a lane that was not processed keeps its input for its own next
    // tick.
    params->mSecondInput = FloatVectorBase::Select(laneMask, FloatVectorBase(0.0f), params->mSecondInput);
}

void VoicePitchMod::ApplyRSGPitchOffset(const PitchModVoiceData* data, VoicePitchModSubRateParams* params,
                                        const BoolVectorBase& laneMask) const
{
    // Adds to the pitch already stored, so each call shifts the masked lanes once more, on top of
    // the offset ProcessSubRate has included. The sum is not clamped and the second component is
    // untouched.
    const FloatVectorBase factor = GetTuneModulationIntensityVariationFactor(data, params->mVoiceVariation);
    params->mPitch = FloatVectorBase::Select(laneMask, params->mPitch + factor * params->mStepGeneratorPitchOffset,
                                             params->mPitch);
}
} // namespace Calliven
