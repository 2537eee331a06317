// Calliven::NV3Lane: the sample lane (type 3) that makes a step generator a wave sequencer.
// Each step names a multisample with a start offset, reverse flag, octave, transpose, tune,
// trim and fixed-pitch mode; when a voice's sequence moves to another step the lane restarts
// the PCM oscillator of the pair's current voice with the step's settings, while the timing
// lane's crossfade gains fade the other voice out (the lane's tick writes them).
//
// A step keeps the multisample it names and, while its program patch is active, holds the
// start data of every zone's sample of a bank that is not preloaded, so that a step change
// never waits for loading.
//
// Threads: selection, use counts, store and recall run on the edit side under the step's
// recursive mutex. The lane's step change, tick, SilenceVoices and
// AllowPitchChangeDuringCurrentSampleStep run on the sub-rate thread without it: they read
// the parameters (atomics) and the step's multisample through an atomic pointer. An edit
// that drops a multisample clears that pointer first and waits for the sub-rate thread to
// pass a transaction before it gives back the old multisample's data; a bank about to be
// deleted is dropped the same way before it goes. Step changes and ticks allocate nothing.
#pragma once

#include "Bank/PCM/MultiSampleSetDescriptors.h"
#include "Bank/PCM/SampleBankManager.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/MultiSampleSelectorParameterDescriptor.h"
#include "Parameter/ParameterBase.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/PitchMod/PitchModParamDescriptors.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Calliven
{
class Context;
class MultiSampleBase;
class Voice;
struct PcmOscInitOverrides;
struct WaveSequencerSubRateParams;

/** "NV3 Step Tune": -99..99 cents, "+" before positive values, smoothed, not modulatable. */
extern CentsParameterDescriptorTemplate<1> ParamDescNV3StepTune;
/** "Pitch Transpose": -12..12 semitones. */
extern TransposeSemitonesParameterDescriptor ParamDescNV3Transpose;

extern const char* const FixedPitchSelectNames[4];

/** "Fixed Pitch Select": "Original", "Off", "On", "On + Pitch Lane", stored one to one. */
class ParameterDescriptorFixedPitchSelect : public FixedStringListParameterDescriptor
{
public:
    enum : int
    {
        Original = 0,
        Off = 1,
        On = 2,
        OnPlusPitchLane = 3,
    };
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::FixedPitchSelect, int, 4, 0>;
    static const StorageConverter sStorageConverter;

    ParameterDescriptorFixedPitchSelect();
};
extern ParameterDescriptorFixedPitchSelect sParamDescFixedPitchSelect;

class NV3Step : public StorableServerObject<VellProtocolMessage::NV3Step, RhythmicStepGeneratorStepBase>,
                private SampleBankManager::Listener
{
public:
    using MessageType = VellProtocolMessage::NV3Step;

    explicit NV3Step(const char* name);
    /** Gives back a held use (final), drops the multisample and stops listening to the bank
        manager before the parameters go. */
    ~NV3Step() override;

    void Store(VellProtocolMessage::NV3Step& message) const override;
    void Recall(const VellProtocolMessage::NV3Step& message) override;

    // --- multisample selection (edit side, under the step's mutex) ------------------------------
    /** The multisample "MultiSample" names in a registered bank of the context (or none). */
    void BeginUpdateMultiSampleSelection();
    /** Derives the dependent state of the selection and takes the start data once while the
        parent patch is active. Without a multisample only "Has Reverse Sample" is cleared. */
    void CompleteUpdateMultiSampleSelection();
    void UsePcmForMultiSample(PoolObject::LoadStatusListener* listener);
    void ReleasePcmForMultiSample(int startOffset, bool reverse, bool final);
    void SuggestMultiSample();

    // --- what the sub-rate side reads -------------------------------------------------------------
    /** The current multisample, or null. Any thread; the multisample stays valid until the
        sub-rate thread has passed a transaction after it was cleared. */
    MultiSampleBase* GetCurrentMultiSample() const { return mCurrentMultiSample.load(std::memory_order_acquire); }
    /** The step's overrides for the voice lane (multisample, offsets, trim, channel select,
        fixed pitch); trim 0 on a rest. Sub-rate thread; allocates nothing. */
    void FillOverrides(const ModulationSourceData* data, int lane, bool rest, float sampleSelectOffset,
                       PcmOscInitOverrides& overrides) const;
    /** "Trim" with its modulations as a linear gain for the voice lane. Without routings the
        gain of the value last converted is remembered (sub-rate side). */
    float GetTrimLevel(const ModulationSourceData* data, int lane) const;
    int GetFixedPitch() const { return mFixedPitch.GetRawValue(); }

    // --- parameters and state for their owners and tests ----------------------------------------
    UuidParameter& GetMultiSample() { return mMultiSample; }
    IntParameter& GetChannelSelect() { return mChannelSelect; }
    IntParameter& GetStartOffset() { return mStartOffset; }
    BoolParameter& GetReverse() { return mReverse; }
    IntParameter& GetOctave() { return mOctave; }
    IntParameter& GetTranspose() { return mTranspose; }
    IntParameter& GetTune() { return mTune; }
    IntParameter& GetTrim() { return mTrim; }
    BoolParameter& GetHasReverseSample() { return mHasReverseSample; }
    IntParameter& GetFixedPitchParameter() { return mFixedPitch; }
    const StartOffsetParameterDescriptor& GetStartOffsetDescriptor() const { return mStartOffsetDescriptor; }
    /** Enables or disables "Channel Select" and keeps the copy the sub-rate side reads (an
        object's enablement itself is edit-side state). Edit side. */
    void SetChannelSelectEnabled(bool enabled);
    int GetPcmUseCount() const;
    bool ShouldManagePcm() const;

protected:
    void HandleChildValueSuggested(Object* child, ParameterValue& value) override;
    void HandleChildValueAboutToChange(Object* child, ParameterValue& newValue) override;
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    bool IsSelectionChild(const Object* child) const
    {
        return child == &mMultiSample || child == &mStartOffset || child == &mReverse;
    }
    /** Gives back the use for the values, clears the multisample and resets the start-offset
        descriptor: the pointer first, then (after the sub-rate thread has passed) the data. */
    void DropMultiSample(int startOffset, bool reverse, bool final);
    /** Gives back one use of the multisample's start data (use count above 0, managed bank). */
    void ReleasePcm(MultiSampleBase* multiSample, int startOffset, bool reverse, bool final);
    /** Returns once the sub-rate thread has run a transaction queued now (at once without a
        context or on the sub-rate thread itself). */
    void WaitForSubrateToPass();
    SampleBankManager* GetSampleBankManager();

    void SampleBankAboutToBeDeleted(SampleBankManager* manager, const VellUuid& bankUuid) override;

    MultiSampleSelectorParameterDescriptor mMultiSampleDescriptor;
    StartOffsetParameterDescriptor mStartOffsetDescriptor;

    UuidParameter mMultiSample{"MultiSample", nullptr};
    IntParameter mChannelSelect{"Channel Select"};
    IntParameter mStartOffset{"Start Offset"};
    BoolParameter mReverse{"Reverse One-Shot"};
    IntParameter mOctave{"Octave"};
    IntParameter mTranspose{"Transpose"};
    IntParameter mTune{"Tune"};
    IntParameter mTrim{"Trim"};
    BoolParameter mHasReverseSample{"Has Reverse Sample"};
    IntParameter mFixedPitch{"Fixed Pitch"};

    std::atomic<MultiSampleBase*> mCurrentMultiSample{nullptr};
    std::atomic<bool> mChannelSelectEnabled{true};
    /** The unmodulated "Trim" value last converted (high word) and its gain's bits (low word):
        value 0, gain 1.0 to begin with. */
    mutable std::atomic<std::uint64_t> mTrimGainMemo{0x3F800000u};
    bool mRecalling = false;
    bool mShouldManagePcm = false;
    std::int32_t mPcmUseCount = 0;
    /** The context and manager this step listens to (set on the first selection). */
    Context* mContext = nullptr;
    SampleBankManager* mListenedManager = nullptr;
    mutable std::recursive_mutex mMutex;
};

class NV3StepList : public SequenceControlledStepListOf<NV3Step>
{
public:
    using SequenceControlledStepListOf<NV3Step>::SequenceControlledStepListOf;
};

class NV3Lane : public RhythmicStepGeneratorLaneWithStepList<NV3StepList, VellProtocolMessage::NV3Lane>
{
public:
    NV3Lane(const char* name, int positionSlot, bool noStartAndEnd);

    std::string GetLaneTypeName() const override { return "Sample Lane "; }

    /** With reset the step list starts; then the step is applied as a start. */
    void Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
               bool reset) override;
    void SlaveStart(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** The crossfade: the current voice's level the current-step gain, the other's the
        previous-step gain. */
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;

    /** Applies the current step to the voice pair of a wave sequencer's block; a plain block
        or an empty list writes nothing. Sub-rate thread. */
    void OnStepChangedImpl(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                           bool starting);
    /** Both voices' crossfade levels to 0 (a wave sequencer's block only). */
    void SilenceVoices(RhythmicStepGeneratorSubRateParams* state) const;
    /** False only when the current step exists and its "Fixed Pitch" is "On". */
    bool AllowPitchChangeDuringCurrentSampleStep(const ModulationSourceData* data, int lane,
                                                 RhythmicStepGeneratorSubRateParams* state) const override;

    BoolParameter& GetUsePitchLaneForSampleSelect() { return mUsePitchLaneForSampleSelect; }

    void Store(VellProtocolMessage::NV3Lane& message) const override;
    void Recall(const VellProtocolMessage::NV3Lane& message) override;

    /** The offset for choosing samples: with "Use Pitch Lane For Sample Select" the current
        transpose of the generator's pitch lane for the voice; else, or without a pitch lane, 0.
        Sub-rate thread. */
    float GetSampleSelectOffset(Voice* voice, WaveSequencerSubRateParams* state) const;

private:
    BoolParameter mUsePitchLaneForSampleSelect{"Use Pitch Lane For Sample Select"};
};
} // namespace Calliven
