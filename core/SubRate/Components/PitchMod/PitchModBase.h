// Per-voice pitch at control rate, four voices at a time, in semitones.
//
// PitchModBase holds what every pitch modulator shares (octave, transpose and a modulatable
// tune in cents) and turns it into an interval, scaling the tune's routings by the program's
// voice variation. VoicePitchMod is the pitch modulator of a voice model: it adds the master
// tune, the track's tune, each voice's pitch variation, two built-in tune modulations and
// pitch bend, clamps the result and applies the step generator's pitch offset.
//
// Threads: parameters are edited on the edit side; every calculation runs on the sub-rate
// thread for one voice vector, reads parameter atomics, routings and the voice data, writes
// only that voice vector's parameter block, and takes no lock and allocates nothing.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/PitchMod/PitchModVoiceData.h"
#include "SubRate/Modulation/ModulationSource.h"
#include "Util/BoolVectorBase.h"
#include "Util/FloatVectorBase.h"

namespace Calliven
{
class ModulationBase;

/** The per-voice state of a pitch modulator: the voice-variation value of each lane. */
struct alignas(16) PitchModBaseSubRateParams
{
    FloatVectorBase mVoiceVariation;
};

/** The per-voice state of a voice's pitch: the result and its inputs. */
struct alignas(16) VoicePitchModSubRateParams : PitchModBaseSubRateParams
{
    FloatVectorBase mPitch;              // the result, semitones
    FloatVectorBase mPitchSecond;        // the result's second component
    FloatVectorBase mBasePitch;          // the note's pitch
    FloatVectorBase mPitchOffset;        // added to the base pitch
    FloatVectorBase mSecondInput;        // second component fed in, consumed by each tick
    FloatVectorBase mStepGeneratorPitchOffset;
};

class PitchModBase : public ServerObject
{
public:
    static constexpr float kMinPitch = -59.0f;

    explicit PitchModBase(const char* name);
    ~PitchModBase() override;

    /** k x v + 1 per lane, with k = Pitch% x Master% x 0.0002 of the program's voice
        variation (channel-wide routings), or 0 without voice data or settings. */
    FloatVectorBase GetTuneModulationIntensityVariationFactor(const PitchModVoiceData* data,
                                                              const FloatVectorBase& variation) const;
    /** tune / 100 + octave x 12 + transpose, with routings; the variation factor scales the
        tune's routings only. */
    FloatVectorBase GetPitchModInterval(const PitchModVoiceData* data, const FloatVectorBase& variation) const;
    /** The interval added to the pitch, clamped to kMinPitch..the maximum pitch. */
    ModulationValue CalculateModulatedPitch(const PitchModVoiceData* data, const PitchModBaseSubRateParams* params,
                                            const ModulationValue& pitch) const;

    IntParameter& GetOctave() { return mOctave; }
    IntParameter& GetTranspose() { return mTranspose; }
    IntParameter& GetTune() { return mTune; }
    const IntParameter& GetTune() const { return mTune; }

    float GetMaxPitch() const { return mMaxPitch; }
    /** The upper clamp of the result, set by the owner before sounding. */
    void SetMaxPitch(float maxPitch) { mMaxPitch = maxPitch; }

protected:
    /** GetPitchModInterval with the variation factor already known. */
    FloatVectorBase DoGetPitchModInterval(const PitchModVoiceData* data, const FloatVectorBase& factor) const;
    /** PitchModBase::CalculateModulatedPitch with the variation factor already known. */
    ModulationValue DoCalculateModulatedPitch(const PitchModVoiceData* data, const FloatVectorBase& factor,
                                              const ModulationValue& pitch) const;

private:
    IntParameter mOctave;
    IntParameter mTranspose;
    IntParameter mTune;
    float mMaxPitch = 72.0f;
};

class VoicePitchMod : public PitchModBase
{
public:
    explicit VoicePitchMod(const char* name);
    ~VoicePitchMod() override;

    /** Master and track tune, per-voice variation, the built-in modulations and pitch bend
        (only with the first built-in modulation), then PitchModBase's interval and clamp. */
    ModulationValue CalculateModulatedPitch(const PitchModVoiceData* data, const PitchModBaseSubRateParams* params,
                                            const ModulationValue& pitch) const;
    /** The tick: pitch and its second component of the lanes in the mask from the base pitch,
        offset and second input (which it clears), then the step generator's offset. */
    void ProcessSubRate(const PitchModVoiceData* data, VoicePitchModSubRateParams* params,
                        const BoolVectorBase& laneMask) const;
    /** Adds the step generator's pitch offset, scaled by the variation factor, in the mask. */
    void ApplyRSGPitchOffset(const PitchModVoiceData* data, VoicePitchModSubRateParams* params,
                             const BoolVectorBase& laneMask) const;

    /** The two built-in tune modulations (owned elsewhere, targeting Tune), or null. Edit
        side, with the sub-rate processing of the owner paused. */
    void SetBuiltInModulations(const ModulationBase* first, const ModulationBase* second);

    IntParameter& GetSlope() { return mSlope; }
    IntParameter& GetPitchBendRangeUp() { return mPitchBendRangeUp; }
    IntParameter& GetPitchBendRangeDown() { return mPitchBendRangeDown; }

    /** The interpolated entry at 9 x position (clamped to 0..9, NaN as 0), in semitones;
        0 for a table of fewer than 11 entries. */
    static float GetPitchVariation(const PitchVariationTable& table, float position);

private:
    /** CalculateModulatedPitch with the variation factor already known (one per tick). */
    ModulationValue DoCalculateVoicePitch(const PitchModVoiceData* data, const FloatVectorBase& factor,
                                          const ModulationValue& pitch) const;

    IntParameter mSlope;
    IntParameter mPitchBendRangeUp;
    IntParameter mPitchBendRangeDown;
    const ModulationBase* mBuiltInModulations[2] = {nullptr, nullptr};
};
} // namespace Calliven
