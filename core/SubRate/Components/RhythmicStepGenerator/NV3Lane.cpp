// The sample lane: its steps' multisample selection and start-data uses, and the per-voice
// step change, crossfade and silencing on the wave sequencer's voice pair.
#include "SubRate/Components/RhythmicStepGenerator/NV3Lane.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "Bank/PCM/SampleBankBase.h"
#include "Bank/PCM/SampleBase.h"
#include "Bank/PCM/SampleDataSourceBase.h"
#include "Bank/PCM/SampleReferenceUtil.h"
#include "Engine/Context.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"
#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchLane.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"
#include "SubRate/Components/RhythmicStepGenerator/TimingLane.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/WaveSequenceVoiceBlocks.h"
#include "Util/UuidUtil.h"
#include "Voice/SoundingVoiceVector.h"
#include "Voice/Voice.h"

#include <cstring>

namespace Calliven
{
// Swaps the multisample of a pair of voices step by step and keeps the sample data that each step
// needs in use. On the edit side a step resolves its UUID to a multisample, publishes the pointer
// atomically and counts its uses of the sample data; the old data is released only after the
// running sub-rate tick has ended. On the sub-rate side the lane reads that pointer at a step
// change, gathers the step's settings into overrides and restarts the current voice's oscillator
// with them. Ticks in between only move the crossfade levels of the two voices.
CentsParameterDescriptorTemplate<1> ParamDescNV3StepTune("NV3 Step Tune", -99.0f, 99.0f, true, false, true);
TransposeSemitonesParameterDescriptor ParamDescNV3Transpose;

const char* const FixedPitchSelectNames[4] = {"Original", "Off", "On", "On + Pitch Lane"};

// The stored values stand in the same order as the names above, so a new choice has to be inserted
// at the same place in both lists.
const ParameterDescriptorFixedPitchSelect::StorageConverter ParameterDescriptorFixedPitchSelect::sStorageConverter{
    VellProtocolMessage::FIXED_PITCH_ORIGINAL, VellProtocolMessage::FIXED_PITCH_OFF, VellProtocolMessage::FIXED_PITCH_ON,
    VellProtocolMessage::FIXED_PITCH_ON_PLUS_PITCH_LANE};

ParameterDescriptorFixedPitchSelect::ParameterDescriptorFixedPitchSelect()
    : FixedStringListParameterDescriptor("Fixed Pitch Select", FixedPitchSelectNames, 4, &sStorageConverter, false, 0)
{
}

ParameterDescriptorFixedPitchSelect sParamDescFixedPitchSelect;

namespace
{
/** Calls f(sample) for the sample of every key zone that has one. */
template <typename Function>
void ForEachZoneSample(const MultiSampleBase& multiSample, Function&& f)
{
    // Multisamples may have empty zones, so a null zone or a zone without a sample is passed over.
    for (int i = 0; i < multiSample.GetNumKeyZones(); ++i)
    {
        MultiSampleKeyZoneBase* zone = multiSample.GetZone(i);
        if (zone != nullptr && zone->mSample != nullptr)
            f(*zone, *zone->mSample);
    }
}

int NumChannels(SampleBase& sample)
{
    // A sample without a data source counts as having 0 channels and so does not qualify as
    // stereo.
    const SampleDataSourceBase* source = sample.GetMutableSampleDataSource();
    return source != nullptr ? source->GetNumChannels() : 0;
}
} // namespace

// --- the step -----------------------------------------------------------------------------------

NV3Step::NV3Step(const char* name)
    : StorableServerObject(name), mMultiSampleDescriptor(this),
      mStartOffsetDescriptor("MultiSample Set Velocity Zone Start Offset")
{
    RegisterParameter(mMultiSample, "MultiSample", &mMultiSampleDescriptor, ParameterValue(Poco::UUID()), Enabled);
    // Channel select starts enabled but FillOverrides heeds it only through mChannelSelectEnabled,
    // which is worked out anew whenever a multisample is set up.
    RegisterParameter(mChannelSelect, "Channel Select", &StereoChannelSelectParameterDescriptor::Instance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mStartOffset, "Start Offset", &mStartOffsetDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mReverse, "Reverse One-Shot", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(0), Disabled);
    RegisterParameter(mOctave, "Octave", &PitchModParamDescriptors::Octave, ParameterValue(0), Enabled);
    RegisterParameter(mTranspose, "Transpose", &ParamDescNV3Transpose, ParameterValue(0), Enabled);
    RegisterParameter(mTune, "Tune", &ParamDescNV3StepTune, ParameterValue(0), Enabled);
    RegisterParameter(mTrim, "Trim", &VolumeParameterDescriptor::Instance, ParameterValue(0), Enabled);
    RegisterParameter(mHasReverseSample, "Has Reverse Sample", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(0), Disabled);
    RegisterParameter(mFixedPitch, "Fixed Pitch", &sParamDescFixedPitchSelect, ParameterValue(0), Enabled);
}

NV3Step::~NV3Step()
{
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // The data goes back while the parameters still hold the start offset and direction it was
        // requested with. The last argument marks this release as final.
        DropMultiSample(mStartOffset.GetRawValue(), mReverse.GetRawValue() != 0, true);
    }
    // Done outside the mutex, which the manager's callback SampleBankAboutToBeDeleted takes as
    // well. The pointer is null if the step never looked up a multisample.
    if (mListenedManager != nullptr)
        mListenedManager->RemoveListener(this);
    RemoveChildObject(0, GetNumChildObjects(), false);
}

int NV3Step::GetPcmUseCount() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mPcmUseCount;
}

bool NV3Step::ShouldManagePcm() const
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mShouldManagePcm;
}

SampleBankManager* NV3Step::GetSampleBankManager()
{
    // Set up on first use, because a step may not have a context yet when it is constructed.
    // Without one the function returns null and the next call tries again.
    if (mListenedManager == nullptr)
    {
        Context* context = GetContext();
        if (context == nullptr)
            return nullptr;
        mContext = context;
        mListenedManager = &context->GetSampleBankManager();
        // Listening starts before the first lookup, so a bank deleted after it is seen.
        mListenedManager->AddListener(this);
    }
    return mListenedManager;
}

void NV3Step::WaitForSubrateToPass()
{
    // On the sub-rate thread itself the wait could not end, since the transaction runs between
    // that thread's ticks. Without a context the step has not looked up a multisample, so there is
    // nothing to wait for.
    if (mContext == nullptr || mContext->IsSubrateThread())
        return;
    // The transaction does nothing. Its completion shows that the tick which might have read the
    // old pointer is over.
    mContext->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks([] {});
}

// Gives back one use. The start offset and direction are passed in, not read from the parameters,
// because the caller may already have changed those, and the release has to name the same start as
// the request.
void NV3Step::ReleasePcm(MultiSampleBase* multiSample, int startOffset, bool reverse, bool final)
{
    // With no use outstanding nothing is released, which keeps the count from going negative when
    // a drop follows a selection that never requested data.
    if (multiSample == nullptr || !mShouldManagePcm || mPcmUseCount <= 0)
        return;
    ForEachZoneSample(*multiSample, [&](MultiSampleKeyZoneBase&, SampleBase& sample) {
        sample.ReleasePcmForStart(mContext, startOffset, startOffset, reverse, final);
    });
    --mPcmUseCount;
}

void NV3Step::DropMultiSample(int startOffset, bool reverse, bool final)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // The order matters: the pointer is cleared first so that no new tick can pick the multisample
    // up, then the running tick is waited for, and only then is the data released.
    MultiSampleBase* old = mCurrentMultiSample.exchange(nullptr, std::memory_order_acq_rel);
    if (old != nullptr)
    {
        // The sub-rate side may still be restarting a voice with the old multisample; its
        // data goes back only once that tick is over.
        WaitForSubrateToPass();
        ReleasePcm(old, startOffset, reverse, final);
    }
    // The descriptor is reset even if there was no multisample, so it does not keep a pointer that
    // may go stale.
    mStartOffsetDescriptor.UpdateMultiSample(nullptr);
}

void NV3Step::BeginUpdateMultiSampleSelection()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    SampleBankManager* manager = GetSampleBankManager();
    MultiSampleBase* found = manager != nullptr ? manager->GetMultiSample(mMultiSample.GetRawValue()) : nullptr;
    // Publishes the new multisample before waiting, so later ticks already see it. The old one's
    // data is not released here; edits and Recall run DropMultiSample beforehand.
    MultiSampleBase* old = mCurrentMultiSample.exchange(found, std::memory_order_acq_rel);
    if (old != nullptr && old != found)
        WaitForSubrateToPass();
    mStartOffsetDescriptor.UpdateMultiSample(found);
}

// Second half of a selection change: checks that the bank is still registered, adapts the
// dependent parameters to the samples found, and requests the sample data if the patch is already
// in use. Expects BeginUpdateMultiSampleSelection to have published the multisample.
void NV3Step::CompleteUpdateMultiSampleSelection()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    MultiSampleBase* multiSample = GetCurrentMultiSample();
    // The bank must still be registered: while this mutex is held a bank that is being
    // deleted waits in its notification, so a bank found here stays alive.
    SampleBankBase* bank = nullptr;
    if (multiSample != nullptr && mListenedManager != nullptr)
        bank = mListenedManager->GetBank(
            SampleBankManager::GetBankKey(SampleBankManager::GetVellUuidForUuid(mMultiSample.GetRawValue())));
    // A registered bank with the same key is not enough: it has to be the very object the
    // multisample belongs to. Otherwise the selection is dropped and the reverse-sample flag
    // cleared.
    if (multiSample == nullptr || bank == nullptr || bank != multiSample->GetBank())
    {
        if (multiSample != nullptr)
            DropMultiSample(mStartOffset.GetRawValue(), mReverse.GetRawValue() != 0, false);
        mHasReverseSample.SetValue(ParameterValue(0), InternalImmediate);
        return;
    }

    // Setting the start offset below would otherwise reach the child handlers, which would drop
    // the multisample and start this update over again.
    mRecalling = true;
    // Samples of a bank whose cache is preloaded need no use counting, so the use, release and
    // suggest functions then return early.
    mShouldManagePcm = !bank->IsSampleCachePreloaded();
    UpdateShouldManagePcmReferenceCounts();

    // The descriptor has to know the multisample before the validity test, because the valid
    // offsets depend on it. An offset the new multisample lacks falls back to 0.
    mStartOffsetDescriptor.UpdateMultiSample(multiSample);
    if (!mStartOffsetDescriptor.IsValidValue(mStartOffset.GetValue()))
        mStartOffset.SetValue(ParameterValue(0), InternalImmediate);

    bool anyForward = false;
    bool anyReverse = false;
    bool anySelectableStereo = false;
    ForEachZoneSample(*multiSample, [&](MultiSampleKeyZoneBase& zone, SampleBase& sample) {
        // A multisample can mix samples that are always played in reverse with others, so the two
        // flags are kept separately and both may end up true.
        if (sample.GetAlwaysReverse())
            anyReverse = true;
        else
            anyForward = true;
        // Choosing a channel makes sense only for a two-channel sample whose zone leaves the
        // choice open. One such zone is enough to enable the parameter.
        if (NumChannels(sample) == 2 && zone.GetChannelSelect() == PcmOscChannelSelectType::kSampleChannels)
            anySelectableStereo = true;
    });
    // The offset can be edited only if the multisample has offsets, reverse is off and at least
    // one sample plays forward.
    mStartOffset.SetEnabled(multiSample->GetValidStartOffsets() > 0 && mReverse.GetRawValue() == 0 && anyForward);
    SetChannelSelectEnabled(anySelectableStereo);
    mHasReverseSample.SetValue(ParameterValue(anyReverse ? 1 : 0), InternalImmediate);
    mRecalling = false;

    auto* patch = dynamic_cast<ProgramPatchBase*>(FindParentPatch());
    if (patch == nullptr)
        return;
    const int state = patch->GetActivationState();
    // Sample data is requested here only in activation states 2 and 3, and only with a sounding
    // track, whose listener is handed the load status. Otherwise the selection is complete without
    // any data in use.
    if (state != 2 && state != 3)
        return;
    const PatchSoundingTrackData* sounding = patch->GetSoundingInstrumentTrackData();
    const PatchInstrumentTrack* track = sounding != nullptr ? sounding->GetInstrumentTrack() : nullptr;
    if (track != nullptr)
        UsePcmForMultiSample(track->GetLoadStatusListener());
}

void NV3Step::UsePcmForMultiSample(PoolObject::LoadStatusListener* listener)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    MultiSampleBase* multiSample = GetCurrentMultiSample();
    if (multiSample == nullptr || !mShouldManagePcm)
        return;
    // Each request adds one to the count that ReleasePcm takes down again. The offset and
    // direction read below must also be used for that release.
    ++mPcmUseCount;
    const int startOffset = mStartOffset.GetRawValue();
    const bool reverse = mReverse.GetRawValue() != 0;
    ForEachZoneSample(*multiSample, [&](MultiSampleKeyZoneBase&, SampleBase& sample) {
        sample.UsePcmForStart(mContext, startOffset, startOffset, reverse, listener);
    });
}

void NV3Step::ReleasePcmForMultiSample(int startOffset, bool reverse, bool final)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ReleasePcm(GetCurrentMultiSample(), startOffset, reverse, final);
}

// Passes the current start to the samples as a hint. The use count is not touched, so no release
// has to match it.
void NV3Step::SuggestMultiSample()
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    MultiSampleBase* multiSample = GetCurrentMultiSample();
    if (multiSample == nullptr || !mShouldManagePcm)
        return;
    const int startOffset = mStartOffset.GetRawValue();
    const bool reverse = mReverse.GetRawValue() != 0;
    ForEachZoneSample(*multiSample, [&](MultiSampleKeyZoneBase&, SampleBase& sample) {
        sample.SuggestPcmForStart(startOffset, startOffset, reverse);
    });
}

void NV3Step::SampleBankAboutToBeDeleted(SampleBankManager*, const VellUuid& bankUuid)
{
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    MultiSampleBase* multiSample = GetCurrentMultiSample();
    // Bank keys are compared rather than the UUIDs themselves, as in the lookup of
    // CompleteUpdateMultiSampleSelection. Deletions of other banks leave the step alone.
    if (multiSample == nullptr || multiSample->GetBank() == nullptr ||
        SampleBankManager::GetBankKey(multiSample->GetBank()->GetBankUuid()) != SampleBankManager::GetBankKey(bankUuid))
        return;
    // The bank is still alive here: its data goes back and the sub-rate side lets go of it
    // before it is destroyed.
    DropMultiSample(mStartOffset.GetRawValue(), mReverse.GetRawValue() != 0, false);
    mHasReverseSample.SetValue(ParameterValue(0), InternalImmediate);
}

void NV3Step::SetChannelSelectEnabled(bool enabled)
{
    // Written twice for two readers: the atomic copy is for FillOverrides on the sub-rate side,
    // the parameter's own state for the edit side.
    mChannelSelectEnabled.store(enabled, std::memory_order_relaxed);
    mChannelSelect.SetEnabled(enabled);
}

void NV3Step::HandleChildValueSuggested(Object* child, ParameterValue& value)
{
    if (IsSelectionChild(child))
        SuggestMultiSample();
    StorableServerObject::HandleChildValueSuggested(child, value);
}

void NV3Step::HandleChildValueAboutToChange(Object* child, ParameterValue& newValue)
{
    // Has to happen before the change, while the start offset and direction still hold the values
    // under which the data was requested. During Recall this is skipped, because Recall does its
    // own dropping with the saved old values.
    if (IsSelectionChild(child) && !mRecalling)
        DropMultiSample(mStartOffset.GetRawValue(), mReverse.GetRawValue() != 0, false);
    StorableServerObject::HandleChildValueAboutToChange(child, newValue);
}

void NV3Step::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    if (IsSelectionChild(child) && !mRecalling)
    {
        // The mutex is recursive and is held across both halves, so a bank cannot finish its
        // deletion callback between the lookup and the check of the bank.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        BeginUpdateMultiSampleSelection();
        CompleteUpdateMultiSampleSelection();
    }
    StorableServerObject::HandleChildValueChanged(child, changeType);
}

// The reverse-sample flag is left out of the message, since it follows from the multisample and is
// worked out again when one is selected.
void NV3Step::Store(VellProtocolMessage::NV3Step& message) const
{
    VellProtocolMessage::SampleReference& reference = *message.mutable_multisample();
    UuidUtil::CopyToBytes(mMultiSample.GetRawValue(), *reference.mutable_uuid());
    reference.set_channel_select(static_cast<VellProtocolMessage::SampleReference::ChannelSelect>(
        StereoChannelSelectParameterDescriptor::Instance.ConvertValueToStorage(mChannelSelect.GetValue()).GetInt()));
    mStartOffset.StoreParameter(message.mutable_start_offset());
    mReverse.StoreParameter(message.mutable_reverse());
    mOctave.StoreParameter(message.mutable_octave());
    mTrim.StoreParameter(message.mutable_trim_db());
    mProbability.StoreParameter(message.mutable_probability_unsigned_percent());
    mTranspose.StoreParameter(message.mutable_transpose_semitones());
    mTune.StoreParameter(message.mutable_tune_cents());
    message.set_fixed_pitch_select(
        ParameterDescriptorFixedPitchSelect::sStorageConverter.ConvertValueToStorage(mFixedPitch.GetRawValue()));
    mOwnFields.AddTo(message);
}

void NV3Step::Recall(const VellProtocolMessage::NV3Step& message)
{
    mOwnFields.Recalling(message);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Silences the child handlers, so that setting several parameters leads to at most one change
    // of multisample instead of one for each.
    mRecalling = true;
    // The old values are needed for the release further down, after the parameters have been
    // overwritten.
    const Poco::UUID oldUuid = mMultiSample.GetRawValue();
    const int oldStartOffset = mStartOffset.GetRawValue();
    const bool oldReverse = mReverse.GetRawValue() != 0;

    const VellProtocolMessage::SampleReference& reference =
        message.has_multisample() ? message.multisample() : VellProtocolMessage::SampleReference::default_instance();
    const Poco::UUID uuid = SampleReferenceUtil::GetMultiSampleUuid(reference);
    mMultiSample.SetValue(ParameterValue(uuid), InternalImmediate);
    const bool uuidChanged = uuid != oldUuid;
    if (uuidChanged)
    {
        // Dropped and looked up before the start offset is recalled, so the descriptor already
        // knows the new multisample when the offset arrives.
        DropMultiSample(oldStartOffset, oldReverse, false);
        BeginUpdateMultiSampleSelection();
    }

    mChannelSelect.SetValue(StereoChannelSelectParameterDescriptor::Instance.ConvertValueFromStorage(
                                ParameterValue(static_cast<int>(reference.channel_select()))),
                            InternalImmediate);
    mStartOffset.RecallParameter(message.start_offset());
    mReverse.RecallParameter(message.reverse());
    mOctave.RecallParameter(message.octave());
    mTranspose.RecallParameter(message.transpose_semitones());
    mTune.RecallParameter(message.tune_cents());
    mTrim.RecallParameter(message.trim_db());
    mFixedPitch.SetValue(
        ParameterValue(ParameterDescriptorFixedPitchSelect::sStorageConverter.ConvertValueFromStorage(
            message.fixed_pitch_select())),
        InternalImmediate);
    // A message without a probability leaves the current one in place, unlike the parameters
    // above, which are recalled in any case.
    if (&message != &VellProtocolMessage::NV3Step::default_instance() && message.has_probability_unsigned_percent())
        mProbability.RecallParameter(message.probability_unsigned_percent());
    mRecalling = false;

    // Compared after the recall, with the values as the parameters took them. If neither these nor
    // the UUID changed, the multisample and its data uses stay untouched.
    const bool offsetChanged =
        mStartOffset.GetRawValue() != oldStartOffset || (mReverse.GetRawValue() != 0) != oldReverse;
    if (!uuidChanged && offsetChanged)
    {
        // As for an edit: a tick may still be restarting a voice with the old start, so its
        // data goes back only once the sub-rate side has let go of the multisample.
        DropMultiSample(oldStartOffset, oldReverse, false);
        BeginUpdateMultiSampleSelection();
    }
    if (uuidChanged || offsetChanged)
        CompleteUpdateMultiSampleSelection();
}

// Modulated trims are computed anew for the voice's lane. Unmodulated ones go through a one-entry
// cache, which is why a const function called per voice can still store something.
float NV3Step::GetTrimLevel(const ModulationSourceData* data, int lane) const
{
    if (mTrim.HasRoutings())
        return MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationsImp<FloatVectorBase>(mTrim, data)
            .GetLane(lane & 3);
    // Unmodulated, the gain depends on the value alone, which seldom changes between steps:
    // the pair of value and gain is remembered in one word.
    const std::int32_t value = mTrim.GetRawValue();
    // The upper 32 bits hold the raw trim value and the lower 32 the bits of its gain. Because
    // both travel in one atomic word, a reader cannot pair one value with the gain of another, and
    // relaxed order is enough.
    const std::uint64_t memo = mTrimGainMemo.load(std::memory_order_relaxed);
    float gain;
    if (static_cast<std::int32_t>(static_cast<std::uint32_t>(memo >> 32)) == value)
    {
        const auto bits = static_cast<std::uint32_t>(memo);
        std::memcpy(&gain, &bits, sizeof gain);
        return gain;
    }
    // With a modulation sum of 0 the four lanes are equal, so lane 0 stands for all of them.
    gain = MinusInfinityGainDecibelParameterDescriptor::GetLevelWithModulationSum<FloatVectorBase>(
               *mTrim.GetParameterDescriptor(), value, FloatVectorBase(0.0f))
               .GetLane(0);
    std::uint32_t bits;
    std::memcpy(&bits, &gain, sizeof bits);
    // The value passes through an unsigned type before the shift; a negative trim would otherwise
    // extend its sign into the whole 64-bit word.
    mTrimGainMemo.store(std::uint64_t(static_cast<std::uint32_t>(value)) << 32 | bits, std::memory_order_relaxed);
    return gain;
}

void NV3Step::FillOverrides(const ModulationSourceData* data, int lane, bool rest, float sampleSelectOffset,
                            PcmOscInitOverrides& overrides) const
{
    // The pointer can be null while a selection is being changed, so the oscillator may be handed
    // overrides without a multisample.
    overrides.mStepMultiSample = GetCurrentMultiSample();
    overrides.mStartOffsetIndex = mStartOffset.GetRawValue();
    overrides.mReverse = mReverse.GetRawValue() != 0;
    // Without routings the octave is its value in every lane.
    overrides.mOctave = mOctave.HasRoutings()
                            ? mOctave.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)]
                            : mOctave.GetRawValue();
    overrides.mSemitones = mTranspose.GetRawValue();
    overrides.mCents = mTune.GetRawValue();
    // A rest keeps the step's sample and pitch settings and only takes the level to 0.
    const float trim = rest ? 0.0f : GetTrimLevel(data, lane);
    overrides.mLevels[0] = trim;
    overrides.mLevels[1] = trim;
    overrides.mSampleSelectOffset = sampleSelectOffset;
    // A choice left over from an earlier stereo multisample is ignored while the parameter is
    // disabled, and 0 is used.
    overrides.mStereoChoice = mChannelSelectEnabled.load(std::memory_order_relaxed) ? mChannelSelect.GetRawValue() : 0;
    overrides.mFixedPitchMode = mFixedPitch.GetRawValue();
}

// --- the lane -----------------------------------------------------------------------------------

namespace
{
/** The voice's lane in its vector. */
int LaneOf(const Voice* voice)
{
    return voice->GetLane();
}

WaveSeqVoiceAmpSubRateParams* AmpOf(Voice* voice)
{
    ProgramPatchBase* patch = voice != nullptr ? voice->GetProgramPatch() : nullptr;
    return patch != nullptr ? patch->AccessWaveSeqVoiceAmpSubRateParams(voice) : nullptr;
}

void SetCrossfadeLevel(Voice* voice, float level)
{
    // Missing voices, patches and amp blocks are skipped here, so callers may pass a null voice.
    // Only the voice's own lane is written, as the block is shared by the whole vector.
    if (WaveSeqVoiceAmpSubRateParams* amp = AmpOf(voice))
        amp->mCrossfadeLevel[LaneOf(voice)] = level;
}

WaveSequencerSubRateParams* AsWaveSequencerBlock(RhythmicStepGeneratorSubRateParams* state)
{
    // The type is asked for before the cast. For a plain generator block the result is null and
    // the lane's functions do nothing.
    return state != nullptr && state->IsWaveSequencerBlock() ? static_cast<WaveSequencerSubRateParams*>(state)
                                                             : nullptr;
}
} // namespace

NV3Lane::NV3Lane(const char* name, int positionSlot, bool noStartAndEnd)
    : RhythmicStepGeneratorLaneWithStepList(name, positionSlot, noStartAndEnd)
{
    RegisterParameter(mUsePitchLaneForSampleSelect, "Use Pitch Lane For Sample Select",
                      &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0), Enabled);
}

void NV3Lane::Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state, bool reset)
{
    if (reset)
        mStepList.Start(data, lane, state);
    // A start differs from a step change in its levels: the current voice begins at full level
    // without a crossfade. Resetting the step list is separate and depends on the caller.
    OnStepChangedImpl(data, lane, state, true);
}

void NV3Lane::SlaveStart(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    OnStepChangedImpl(data, lane, state, true);
}

void NV3Lane::OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    OnStepChangedImpl(data, lane, state, false);
}

float NV3Lane::GetSampleSelectOffset(Voice* voice, WaveSequencerSubRateParams* state) const
{
    if (mUsePitchLaneForSampleSelect.GetRawValue() == 0 || state->mGenerator == nullptr)
        return 0.0f;
    // The pitch lane's current transpose; a generator without one gives 0.
    const auto* pitchLane = dynamic_cast<const PitchLane*>(state->mGenerator->FindConstLaneForReading(LaneTypePitch));
    return pitchLane != nullptr ? pitchLane->GetCurrentStepSampleSelectOffset(voice, state) : 0.0f;
}

// Sets the pair's levels, then restarts the current voice in the order filter, pitch, oscillator.
// Before the block has counted a step change only the trim is adjusted, since the voice is still
// on its first step.
void NV3Lane::OnStepChangedImpl(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                                bool starting)
{
    WaveSequencerSubRateParams* block = AsWaveSequencerBlock(state);
    if (block == nullptr || mStepList.GetNumChildObjects() == 0)
        return;
    Voice* current = block->GetCurrentPairVoice();
    Voice* other = block->GetOtherPairVoice();
    TimingLane* timing = block->mGenerator != nullptr ? &block->mGenerator->GetTimingLane() : nullptr;
    // A generator without a timing lane pointer counts as not resting, so the step plays.
    const bool rest = timing != nullptr && timing->CurrentStepIsARest(data, lane, state);

    // On an ordinary change the other voice starts its fade-out from full level. At a start there
    // is nothing to fade, and on a rest it is silenced at once.
    SetCrossfadeLevel(other, !starting && !rest ? 1.0f : 0.0f);
    if (current == nullptr)
        return;
    const int voiceLane = LaneOf(current);
    ProgramPatchBase* patch = current->GetProgramPatch();
    if (patch == nullptr)
        return;
    if (WaveSeqVoiceAmpSubRateParams* amp = patch->AccessWaveSeqVoiceAmpSubRateParams(current))
    {
        amp->mCrossfadeLevel[voiceLane] = starting ? 1.0f : block->mTiming.mIncomingLevel;
        amp->mLaneMask[voiceLane] = 0xFFFFFFFFu;
    }
    PcmOsc* osc = patch->AccessPcmOsc();
    PcmOscSubRateParams* oscSub = patch->AccessPcmOscSubRateParams(current);
    PcmOscAudioRateParams* oscAudio = patch->AccessPcmOscAudioRateParams(current);
    VoicePitchModSubRateParams* pitch = patch->AccessVoicePitchModSubRateParams(current);
    // The oscillator calls need all of these blocks, so either the full set is present or the
    // oscillator is left alone. Filter and pitch are handled independently of this.
    const bool allBlocks = osc != nullptr && oscSub != nullptr && oscAudio != nullptr && pitch != nullptr;

    const NV3Step* step = GetStepAtMapped(GetCurrentMappedStep(data, lane, state));
    const PcmOsc::LaneVoice laneVoice{current->GetContext(), voiceLane, current->GetNoteNumber(),
                                      current->GetSubRateParams()->mVelocities[voiceLane]};

    if (block->mStepChangeCount < 1)
    {
        // The oscillator was set up with the voice: only the first step's trim applies.
        if (!rest && step != nullptr && allBlocks)
        {
            PcmOscInitOverrides overrides;
            overrides.mStepMultiSample = step->GetCurrentMultiSample();
            overrides.mLevels[0] = overrides.mLevels[1] = step->GetTrimLevel(data, voiceLane);
            osc->WaveSequenceAdjustTrim(laneVoice, *oscSub, *oscAudio, pitch->mPitch.GetLane(voiceLane), overrides);
        }
        return;
    }

    PcmOscInitOverrides overrides;
    // These zeros matter when there is no step: the oscillator is then restarted silent. With a
    // step, FillOverrides replaces them.
    overrides.mLevels[0] = overrides.mLevels[1] = 0.0f;
    if (step != nullptr)
        step->FillOverrides(data, voiceLane, rest, GetSampleSelectOffset(current, block), overrides);

    if (WaveSeqReInitializeVoiceFlags* flags = patch->AccessWaveSeqReInitializeVoiceFlags(current))
        flags->mLaneMask[voiceLane] = 0xFFFFFFFFu;
    // Selects just this voice in its vector. Lane 2 gives false, false, true, false, so the other
    // voices keep their filter and pitch state.
    const BoolVectorBase mask(voiceLane == 0, voiceLane == 1, voiceLane == 2, voiceLane == 3);

    if (patch->GetNumDynamicFilters() > 0)
    {
        DynamicFilterSlot* filter = patch->AccessDynamicFilter(0);
        DynamicFilterObject* object = filter != nullptr ? filter->GetFilterObject() : nullptr;
        // Only the filter in position 0 is restarted, and only if it is enabled, active and has an
        // object to restart.
        if (filter != nullptr && filter->IsFilterEnabled() && filter->GetActiveState() != 0 && object != nullptr)
            object->RestartLanes(data, mask, patch->AccessFilterBaseSubRateParams(current),
                                 patch->AccessFilterBaseAudioRateParams(current));
    }

    if (VoicePitchMod* pitchMod = patch->AccessVoicePortamentoPitchMod(); pitchMod != nullptr && pitch != nullptr)
    {
        const PitchModVoiceData* voiceData = current->GetVector();
        // The offset is applied before the pitch is processed, and both run before the oscillator
        // restart below, which reads the resulting mPitch. In another order the new sample would
        // start at the previous step's pitch.
        pitchMod->ApplyRSGPitchOffset(voiceData, pitch, mask);
        pitchMod->ProcessSubRate(voiceData, pitch, mask);
    }

    if (allBlocks)
        osc->WaveSequenceReInitialize(laneVoice, *oscSub, *oscAudio, pitch->mPitch.GetLane(voiceLane), overrides);
}

void NV3Lane::ProcessSubRate(const ModulationSourceData*, int, RhythmicStepGeneratorSubRateParams* state)
{
    WaveSequencerSubRateParams* block = AsWaveSequencerBlock(state);
    if (block == nullptr)
        return;
    // The timing lane's two levels are passed on at each tick, incoming for the current voice and
    // outgoing for the other. Either voice may be absent.
    SetCrossfadeLevel(block->GetCurrentPairVoice(), block->mTiming.mIncomingLevel);
    SetCrossfadeLevel(block->GetOtherPairVoice(), block->mTiming.mOutgoingLevel);
}

void NV3Lane::SilenceVoices(RhythmicStepGeneratorSubRateParams* state) const
{
    WaveSequencerSubRateParams* block = AsWaveSequencerBlock(state);
    if (block == nullptr)
        return;
    // Addresses the pair by index instead of by role, so both voices go silent whichever of them
    // is current.
    SetCrossfadeLevel(block->mVoicePair[0], 0.0f);
    SetCrossfadeLevel(block->mVoicePair[1], 0.0f);
}

bool NV3Lane::AllowPitchChangeDuringCurrentSampleStep(const ModulationSourceData* data, int lane,
                                                      RhythmicStepGeneratorSubRateParams* state) const
{
    const NV3Step* step = GetStepAtMapped(GetCurrentMappedStepLookupOnly(data, lane, state));
    // Only the plain On setting blocks pitch changes. On + Pitch Lane lets them through like Off
    // and Original, and so does a position without a step.
    return step == nullptr || step->GetFixedPitch() != ParameterDescriptorFixedPitchSelect::On;
}

void NV3Lane::Store(VellProtocolMessage::NV3Lane& message) const
{
    mUsePitchLaneForSampleSelect.StoreParameter(message.mutable_use_pitch_lane_for_sample_select());
    StoreSteps(*message.mutable_steps());
    mOwnFields.AddTo(message);
}

void NV3Lane::Recall(const VellProtocolMessage::NV3Lane& message)
{
    mOwnFields.Recalling(message);
    mUsePitchLaneForSampleSelect.RecallParameter(message.use_pitch_lane_for_sample_select());
    RecallSteps(message.steps());
}
} // namespace Calliven
