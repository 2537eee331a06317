// What a voice vector answers its voices' modulation sources, envelopes and LFOs.
#include "Voice/SoundingVoiceVector.h"

#include "Bank/VoiceVariationSettings.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"
#include "Voice/Voice.h"

namespace Calliven
{
// Answers questions about the four voices of a vector by walking from the program patch to its
// program, to that program's sounding track data and on to the value asked for. A missing link
// anywhere on that path gives null, zero or false, so callers can ask while the vector has no
// patch. Per-lane answers come from the voice in the lane and its start record instead. State
// blocks of modulators are entered in a table by list position, and another vector's voice can
// read them there when it names one of this vector's voices as its reference.
PatchProgram* SoundingVoiceVector::GetProgram() const
{
    return mProgramPatch != nullptr ? mProgramPatch->GetProgram() : nullptr;
}

PatchSoundingTrackData* SoundingVoiceVector::GetSoundingTrackData() const
{
    PatchProgram* program = GetProgram();
    return program != nullptr ? program->GetSoundingTrackData() : nullptr;
}

void SoundingVoiceVector::InitializePolyAftertouchSmoother(int lane, int note)
{
    // Wraps the lane into 0..3, so 5 means lane 1; the writes below then stay inside the four-lane
    // arrays.
    lane &= 3;
    float value = 0.0f;
    // The lane's active flag has to be set before this call, otherwise the smoother starts at 0
    // even if the note has aftertouch.
    if (mLaneActive[lane] != 0 && note >= 0 && note <= 127)
        if (const PatchSoundingTrackData* track = GetSoundingTrackData())
            value = static_cast<float>(track->GetPolyAftertouch(note));
    // The output and the double state get the same start value, so nothing of the lane's previous
    // voice carries over into the smoothing.
    mSubRateParams.mPolyAftertouch[lane] = value;
    mSubRateParams.mPolyAftertouchSecond[lane] = 1.0f;
    mSubRateParams.mPolyAftertouchState[lane] = value;
}

const ChannelValues* SoundingVoiceVector::GetChannelValues() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetChannelValues() : nullptr;
}

std::int32_t SoundingVoiceVector::GetNumSoundingVoices() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetNumSoundingVoices() : 0;
}

const PerformanceModulationData* SoundingVoiceVector::GetPerformance() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetPerformanceModulationData() : nullptr;
}

const VoiceVariationSettings* SoundingVoiceVector::GetVoiceVariationSettings() const
{
    return mProgramPatch != nullptr ? mProgramPatch->GetVoiceVariationSettings() : nullptr;
}

float SoundingVoiceVector::GetSoundingTrackTune() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetTune() : 0.0f;
}

const VoiceModifiers* SoundingVoiceVector::GetVoiceModifiers() const
{
    const PatchSoundingTrackData* track = GetSoundingTrackData();
    return track != nullptr ? track->GetVoiceModifiers() : nullptr;
}

void SoundingVoiceVector::SetModulatorBlock(int position, ModulatorBaseSubRateParams* block)
{
    if (position < 0 || position >= VoiceSubRateParams::kNumTableEntries)
        return;
    VoiceVectorTableEntry& entry = mSubRateParams.mTable[position];
    // Index and pointer change together: a null block resets the entry to -1 and null, the same as
    // an idle one.
    entry.mIndex = block != nullptr ? position : -1;
    entry.mPointer = block;
}

ModulatorBlockEntry SoundingVoiceVector::GetModulatorBlock(int position) const
{
    ModulatorBlockEntry entry;
    if (position < 0 || position >= VoiceSubRateParams::kNumTableEntries)
        return entry;
    const VoiceVectorTableEntry& stored = mSubRateParams.mTable[position];
    // The pointer decides whether the position is filled; an empty one answers with the default
    // entry.
    if (stored.mPointer == nullptr)
        return entry;
    entry.mIndex = stored.mIndex;
    // The table keeps untyped pointers, so this cast holds only because SetModulatorBlock stores
    // exactly this type.
    entry.mBlock = static_cast<const ModulatorBaseSubRateParams*>(stored.mPointer);
    return entry;
}

bool SoundingVoiceVector::GetLaneVoice(int lane, bool& keyReleased, bool& held) const
{
    const Voice* voice = mVoices[lane & 3];
    // On false neither output is written, so the caller must not read them.
    if (voice == nullptr || voice->GetState() == Voice::kFree)
        return false;
    const VoiceInitialState* record = voice->GetInitialState();
    // A voice without a start record counts as not released.
    keyReleased = record != nullptr && record->mKeyState == 2;
    held = voice->ShouldHold();
    return true;
}

namespace
{
/** An amount in its own unit: with routings the normalised value with modulations times the
    intensity's range, else the plain value. */
float VariationAmountValue(const IntParameter& parameter, const ModulationSourceData* channel)
{
    if (channel == nullptr || !parameter.HasRoutings())
        return static_cast<float>(parameter.GetRawValue());
    const ModulationIntensityParameterDescriptor* intensity =
        parameter.GetParameterDescriptor()->GetModulationIntensityDescriptor();
    // Without an intensity descriptor the range is 0, and so is the amount. With a magnitude of
    // 100, a modulated value of 0.5 gives 50.
    const float range = intensity != nullptr ? static_cast<float>(intensity->GetMagnitude()) : 0.0f;
    return parameter.GetValueWithModulationsNormalized(channel, FloatVectorBase(1.0f)).GetLane(0) * range;
}

/** An amount normalised (0..1), with its routings when it has any. */
float VariationAmountNormalized(const IntParameter& parameter, const ModulationSourceData* channel)
{
    if (channel == nullptr || !parameter.HasRoutings())
        return parameter.GetNormalizedValue();
    return parameter.GetValueWithModulationsNormalized(channel, FloatVectorBase(1.0f)).GetLane(0);
}
} // namespace

bool SoundingVoiceVector::GetVoiceVariationAmounts(float& master, float& lfo) const
{
    const VoiceVariationSettings* settings = GetVoiceVariationSettings();
    // Both amounts stay unwritten here.
    if (settings == nullptr)
        return false;
    // Program-level amounts: evaluated on the channel, lane 0.
    const ModulationSourceData* channel = GetChannelValues();
    // The two amounts differ in scale: the master is in its parameter's own unit, the LFO amount
    // is normalised.
    master = VariationAmountValue(settings->GetMaster(), channel);
    lfo = VariationAmountNormalized(settings->GetLfo(), channel);
    return true;
}

bool SoundingVoiceVector::GetReferenceVoiceEntry(int lane, int position, ModulatorBlockEntry& entry,
                                                 int& referenceLane) const
{
    const Voice* voice = mVoices[lane & 3];
    const VoiceInitialState* record = voice != nullptr ? voice->GetInitialState() : nullptr;
    const Voice* reference = record != nullptr && record->mSeedLink != nullptr ? record->mSeedLink->mVoice : nullptr;
    // A voice naming itself is no reference, and a free one no longer counts as in use; both
    // outputs then keep their old contents.
    if (reference == nullptr || reference == voice || reference->GetState() == Voice::kFree)
        return false;
    // The entry can still be empty (-1 and null) although the answer is true, so callers check the
    // block as well.
    entry = reference->GetVector()->GetModulatorBlock(position);
    // The reference may sit in a different lane from the asking voice: voice 6 is lane 2 of vector
    // 1, so its values are read from lane 2 of that block.
    referenceLane = reference->GetLane();
    return true;
}
} // namespace Calliven
