// Calliven::ProgramPatchBase: one sound layer of a program, bound to one voice model.
//
// A patch owns its modulators and modulation matrix (it is their modulation context, ids
// 586..713), its Output block, key and velocity zones, transpose, damper, half-damper,
// trigger-on-key-off and delay settings, and it is the object through which the voice
// machinery triggers, retriggers, releases, steals and frees the voices that play it. Each
// voice model's patch derives from it and calls ConstructorCommon; the "Off" model's patch
// does not.
//
// On the real-time side a patch activates after a delay: IsActivationDelayComplete takes its
// fixed synthesis cost and a patch slot (under DelayedActivationBase::
// sRealTimeResourceAllocationMutex) as soon as both are available; CompleteActivation then
// binds the slot's audio-rate record and patch DSP when the model has a patch audio-rate
// process; Deactivate gives everything back.
//
// Threads: construction, parameters and storage on the edit thread; activation, the voice
// operations and patch voice numbers on the sub-rate thread, without allocation. A change of
// "Trigger on Key Off" first quick-releases the patch's voices on the sub-rate thread, the
// editing thread waiting for it.
#pragma once

#include "Bank/Loading/PoolObject.h"
#include "Engine/DelayedActivationBase.h"
#include "Engine/FixedCostAllocationTracker.h"
#include "Engine/LinkedList.h"
#include "MIDI/MidiMessage.h"
#include "Object/ServerObject.h"
#include "Parameter/DiscreteRange.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/Modulator/ModulatorList.h"
#include "SubRate/Components/PanOutput/PanOutput.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"
#include "Util/BitSetWords.h"

#include <array>
#include <cstdint>
#include <memory>

namespace VellProtocolMessage
{
class VoiceModelPatchCommon;
}

namespace Calliven
{
class ChannelValues;
class InstrumentTrack;
class ModulatorListBase;
class ParameterDescriptor;
class ProgramPatchBase;
class SoundingVoiceVector;
class Voice;
class VoiceModelBase;
class VoiceVariationSettings;
struct MultiLaneStepSequencerSubRateParams;
class DynamicFilterSlot;
class PcmOsc;
class VoicePitchMod;
struct FilterBaseAudioRateParams;
struct FilterBaseSubRateParams;
struct PcmOscAudioRateParams;
struct PcmOscSubRateParams;
struct VoicePitchModSubRateParams;
struct WaveSeqReInitializeVoiceFlags;
struct WaveSeqVoiceAmpSubRateParams;

/** The number of unison voices' level factor: 1/sqrt(n) from 2 up, 1 for 0 and 1. */
extern const std::array<float, 17> UnisonLevelTable;

/** What the voice pool keeps inside each patch: the patch's voice vectors that still have a
    free lane, and its voice counts. Only the thread that allocates, steals and frees voices
    touches it; the patch zeroes it at construction. */
struct PatchVoicePoolData
{
    using VectorList = LinkedList<ListLink<SoundingVoiceVector>, SoundingVoiceVector>;

    VectorList mVectorsWithFreeLanes;
    /** Voices of the patch taken from the pool and not yet freed. */
    std::int32_t mNumAllocatedVoices = 0;
    /** Voices the allocation path has promised the patch and not yet taken. */
    std::int32_t mNumReservedVoices = 0;
    /** Voices of the patch being stolen and not yet freed. */
    std::int32_t mNumVoicesBeingStolen = 0;

    /** The voices that will go on sounding: both counts added, minus those being stolen. */
    std::int32_t GetNumLiveVoices() const
    {
        return static_cast<std::int32_t>(std::int64_t(mNumAllocatedVoices) + mNumReservedVoices - mNumVoicesBeingStolen);
    }
};

/** The voices a note asks of the voice pool, gathered from the patches that are to play it
    (ProgramPatchBase::DoAppendRequiredVoiceInfo): one entry per patch that needs voices, in
    the order they were appended. Fixed capacity, so that the sub-rate thread fills it
    without allocating. */
class PatchVoiceRequirements
{
public:
    static constexpr int kMaxEntries = 16;

    struct Entry
    {
        ProgramPatchBase* mPatch = nullptr;
        std::int32_t mNumVoices = 0;
    };

    /** Adds the patch's voices; false, and nothing added, when all entries are taken or the
        count is not positive. */
    bool Append(ProgramPatchBase* patch, std::int32_t numVoices)
    {
        if (mNumEntries >= kMaxEntries || numVoices <= 0)
            return false;
        mEntries[static_cast<std::size_t>(mNumEntries++)] = Entry{patch, numVoices};
        return true;
    }
    int GetNumEntries() const { return mNumEntries; }
    /** index: 0..GetNumEntries() - 1. */
    const Entry& GetEntry(int index) const { return mEntries[static_cast<std::size_t>(index)]; }
    /** The voices of every entry together. */
    std::int64_t GetTotalNumVoices() const
    {
        std::int64_t total = 0;
        for (int i = 0; i < mNumEntries; ++i)
            total += mEntries[static_cast<std::size_t>(i)].mNumVoices;
        return total;
    }
    void Clear() { mNumEntries = 0; }

private:
    std::array<Entry, kMaxEntries> mEntries{};
    int mNumEntries = 0;
};

/** The step each lane of a patch's step sequencer stands at, for display: the timing lane
    first, then up to six value lanes; -1 for a lane that is not there. */
using LaneStepStatusArray = std::array<std::int32_t, 7>;

/** "TriggerType": 0..2, the values of ProgramPatchBase::GetTriggerType. */
const ParameterDescriptor& GetTriggerTypeParameterDescriptor();

class ProgramPatchBase : public ServerObject,
                         public DynamicModulatorOwner<CommonModulatorList>,
                         public DelayedActivationBase
{
public:
    static constexpr ModulationSourceId kFirstModulationSourceId = 586;
    static constexpr ModulationSourceId kLastModulationSourceId = 713;
    static constexpr int kMaxPatchVoiceNumbers = 128;
    static constexpr ContextDescription kPatchDescription{"Modulation Source Patch", "Modulation Target Patch"};

    /** Why the voice machinery asks whether a voice's release is complete. */
    enum ReleaseCompletionIntent : int
    {
    };

    /** Builds the members only; the voice model's patch calls ConstructorCommon. outputFlag:
        whether the Output block has random pan. */
    ProgramPatchBase(const VoiceModelBase* model, PatchProgram* program, bool outputFlag);
    ~ProgramPatchBase() override;

    // --- object and modulation context ------------------------------------------------------------
    /** The context of the patch's modulation context (the program's). */
    Context* GetContext() const override { return ModulationContext::GetContext(); }
    ServerObject* FindParentPatch() override { return this; }
    ModulationContext* GetModulationContext() const override { return const_cast<ProgramPatchBase*>(this); }
    Object* GetModulationContextOwnerObject() override { return this; }
    bool IsVoiceLevelModulationContext() const override { return false; }

    // --- hooks of the voice models ---------------------------------------------------------------
    virtual bool ShouldHold(unsigned char /*note*/) const { return false; }
    /** The voice's note number as a float. */
    virtual float CalculateInitialKeyTrackPitchPlusPortamento(PatchVoice* voice) const;
    virtual float GetCurrentTotalPatchLevel(const PatchVoice* voice) const = 0;
    /** The control-rate pitch block of the voice's vector, which holds the step generator's
        pitch offset; null for a patch without voice pitch modulation. Sub-rate thread. */
    virtual VoicePitchModSubRateParams* AccessVoicePitchModSubRateParams(const Voice*) { return nullptr; }
    /** The multi-lane step sequencer's block of the voice's vector; null for a patch
        without one. Sub-rate thread. */
    virtual MultiLaneStepSequencerSubRateParams* AccessMultiLaneStepSequencerSubRateParams(const Voice*)
    {
        return nullptr;
    }
    virtual const MultiLaneStepSequencerSubRateParams*
    AccessMultiLaneStepSequencerSubRateParamsConst(const Voice* voice) const
    {
        return const_cast<ProgramPatchBase*>(this)->AccessMultiLaneStepSequencerSubRateParams(voice);
    }
    // --- the other voice blocks a wave sequencer's sample lane reaches (null: none) -------------
    virtual PcmOsc* AccessPcmOsc() { return nullptr; }
    /** The voice pitch modulation (with its portamento) whose tick applies the step
        generator's offset. */
    virtual VoicePitchMod* AccessVoicePortamentoPitchMod() { return nullptr; }
    virtual int GetNumDynamicFilters() const { return 0; }
    virtual DynamicFilterSlot* AccessDynamicFilter(int /*index*/) { return nullptr; }
    virtual WaveSeqVoiceAmpSubRateParams* AccessWaveSeqVoiceAmpSubRateParams(const Voice*) { return nullptr; }
    virtual PcmOscSubRateParams* AccessPcmOscSubRateParams(const Voice*) { return nullptr; }
    virtual PcmOscAudioRateParams* AccessPcmOscAudioRateParams(const Voice*) { return nullptr; }
    virtual WaveSeqReInitializeVoiceFlags* AccessWaveSeqReInitializeVoiceFlags(const Voice*) { return nullptr; }
    virtual FilterBaseSubRateParams* AccessFilterBaseSubRateParams(const Voice*) { return nullptr; }
    virtual FilterBaseAudioRateParams* AccessFilterBaseAudioRateParams(const Voice*) { return nullptr; }
    virtual bool CanDoUnaCorda(const ChannelValues*) const { return false; }
    virtual bool CanDoHalfDamper() const { return true; }
    virtual bool CanDoTriggerOnKeyOff() const { return true; }
    virtual int GetRetriggerCapability() const { return 1; }
    virtual bool CanDoUnison() const { return true; }
    virtual bool CanDoChord() const { return true; }
    virtual bool CanDoDuophonic() const { return false; }
    virtual bool HasVoiceVariation() const { return false; }
    virtual int GetTriggerType(unsigned char /*note*/) const { return 2; }
    /** 0: none. */
    virtual int GetExclusiveGroup(unsigned char /*note*/) const { return 0; }
    virtual int GetRestrikeLimitForNote(unsigned char /*note*/) const { return 3; }
    virtual bool GetEnableHalfDamperDefault() const { return false; }
    virtual void ActivateMeters() {}
    virtual void DeactivateMeters() {}
    virtual void ResetPortamento() {}
    /** The voice model's. */
    virtual int GetVoiceVectorCost() const;
    /** The tracker's fixed synthesis cost plus the modulators'; other parts 0. */
    virtual AllocatedCost GetTotalAllocatedAndReservedFixedCost() const;
    /** The patch's list of voice modulators; null for a patch without one. */
    virtual ModulatorListBase* GetMutableVoiceModulators() { return nullptr; }
    /** Fills steps with the step each lane of the patch's step sequencer stands at for the
        voice the flag selects (the newest one, or the oldest); false, and steps untouched,
        for a patch without a step sequencer. */
    virtual bool GetCurrentStepsForSequencer(LaneStepStatusArray& /*steps*/, bool /*newest*/) const { return false; }
    virtual int GetNumVoiceModelSpecificVoiceModulators() const { return 0; }
    virtual bool IsPcmActive() const { return false; }
    virtual bool RequiresPcmActivation() const { return false; }
    virtual void ActivatePcm(PoolObject::LoadStatusListener*, bool) {}
    virtual void DeactivatePcm() {}
    /** The "Off" source by default. */
    virtual ModulationSource* GetVoiceModelSpecificVoiceModulator(int index);
    virtual int GetAmpEGVoiceModelSpecificModulatorIndex() const { return -1; }
    /** difference = 0, false. */
    virtual bool GetDiffToTempoPulse(int, int, double& difference, bool) const;

    // --- voices (sub-rate thread) ----------------------------------------------------------------
    /** AllocatePatchVoiceNumber, DoPreTriggerInitializeSubRateParams, DoTriggerVoice. */
    virtual void TriggerVoice(PatchVoice* voice);
    virtual void RetriggerVoice(PatchVoice* voice, bool flag) { DoRetriggerVoice(voice, flag); }
    virtual void ReleaseVoice(PatchVoice* voice) { DoReleaseVoice(voice); }
    virtual bool IsVoiceReleaseComplete(const PatchVoice* voice, ReleaseCompletionIntent intent) const = 0;
    virtual void DoQuickReleaseVoice(PatchVoice* voice) = 0;
    virtual void DoStealVoice(PatchVoice* voice) = 0;
    virtual void DoFreeVoice(PatchVoice*) {}
    /** The voice's key went up (mode: how, the voice models' own reading); nothing by
        default. */
    virtual void DoNotifyKeyReleased(PatchVoice*, unsigned char /*releaseVelocity*/, PatchVoice::KeyReleaseMode) {}

    // --- the patch's voice vectors (sub-rate thread) ------------------------------------------------
    /** A vector the patch's voices are to use is set up; nothing by default. */
    virtual void DoInitializeSoundingVoiceVector(SoundingVoiceVector*) {}
    /** One tick of the voice modulators over the patch's sounding vectors; nothing by default. */
    virtual void DoProcessVoiceModulatorsSubRate(PatchVoicePoolData::VectorList&) {}
    /** One control-rate tick of the patch's sounding vectors. Every voice model's patch
        supplies it. */
    virtual void DoProcessVoiceListSubRate(PatchVoicePoolData::VectorList& vectors) = 0;
    /** The patch's sounding vectors after their audio-rate block; nothing by default. */
    virtual void DoProcessVoiceListAfterAudioRate(PatchVoicePoolData::VectorList&) {}
    /** Appends to requirements the voices the patch needs for the note (none when it does
        not play it). Every voice model's patch supplies it; no allocation. */
    virtual void DoAppendRequiredVoiceInfo(const MidiMessage& note, PatchVoiceRequirements& requirements) = 0;

    /** The lowest free number below the capacity, given to the voice; -1 when none is free.
        Takes no lock and allocates nothing: only the thread that triggers and frees the
        patch's voices may call it, FreePatchVoiceNumber and Deactivate. */
    void AllocatePatchVoiceNumber(PatchVoice* voice);
    /** Frees the voice's number when it is one of this patch's; the voice then holds none. */
    void FreePatchVoiceNumber(PatchVoice* voice);
    /** Numbers 0..capacity - 1: the engine's voice limit when that is 1..128, else 128. */
    int GetPatchVoiceNumberCapacity() const { return mPatchVoiceNumberCapacity; }

    // --- storage of the common part (edit thread) ------------------------------------------------
    virtual void StoreModulators(VellProtocolMessage::VoiceModelPatchCommon& common) const;
    virtual void RecallModulators(const VellProtocolMessage::VoiceModelPatchCommon& common);
    virtual void StorePanOutput(VellProtocolMessage::VoiceModelPatchCommon& common) const;
    /** From the message's Output block, or the defaults when it has none. */
    virtual void RecallPanOutput(const VellProtocolMessage::VoiceModelPatchCommon& common);
    /** The instrument track that now plays the patch's program; nothing by default. Edit
        thread. */
    virtual void HandleAdoptionByTrack(InstrumentTrack*) {}

    // --- activation ----------------------------------------------------------------------------------
    /** False while the activation hold is set; else AllocateResources. */
    bool IsActivationDelayComplete() override;
    /** Takes the resources, binds the slot's record and DSP when the model has a patch
        audio-rate process and the patch holds a slot, then starts the patch. */
    void CompleteActivation() override;
    /** Gives back slot, fixed cost and voice numbers; activation state 0. The destructor
        gives back slot and fixed cost as well when the patch was never deactivated. */
    void Deactivate() override;
    /** Under the allocation mutex: the fixed cost, then a patch slot. Whether both are held. */
    bool AllocateResources();

    // --- values ------------------------------------------------------------------------------------------
    /** The program's octave x 12 + its transpose + "Transpose". */
    int GetTranspose() const;
    /** The velocity with the soft pedal (CC 67) applied. */
    unsigned char ApplySoftPedalToVelocity(const ChannelValues* channel, unsigned char velocity) const;
    /** The level factor of the note's zones, the track's zones and the unison voices. */
    float GetZoneMultiplier(const MidiMessage& note, int unisonVoices) const;
    /** T[T[t XOR T[seed]] XOR patch index], T the Pearson table, t the track's index in its
        performance (0 when it has none). */
    std::uint8_t GetPatchHash() const;

    const VoiceModelBase* GetVoiceModel() const { return mVoiceModel; }
    PatchProgram* GetProgram() const { return mProgram; }
    /** The program's performance and sounding track data; null without a program. */
    const PatchPerformance* GetPerformance() const;
    PatchSoundingTrackData* GetSoundingInstrumentTrackData() const;
    PatchVoicePoolData& GetVoicePoolData() { return mVoicePoolData; }
    const PatchVoicePoolData& GetVoicePoolData() const { return mVoicePoolData; }
    int GetPatchIndex() const { return mPatchIndex; }
    void SetPatchIndex(int index) { mPatchIndex = index; }
    int GetPatchSlotIndex() const { return mPatchSlotIndex; }
    bool HasPatchAudioRateProcess() const { return mHasPatchAudioRateProcess; }
    void SetActivationHold(bool hold) { mActivationHold = hold; }
    FixedSynthesisCostAllocationTracker& GetFixedCostTracker() { return mFixedCost; }

    PanOutput& GetOutput() { return mOutput; }
    IntParameter& GetTransposeParameter() { return mTranspose; }
    BoolParameter& GetDamperControl() { return mDamperControl; }
    BoolParameter& GetEnableHalfDamper() { return mEnableHalfDamper; }
    BoolParameter& GetTriggerOnKeyOff() { return mTriggerOnKeyOff; }
    IntParameter& GetDelay() { return mDelay; }
    SlopedDiscreteRange& GetKeyZone() { return mKeyZone; }
    SlopedDiscreteRange& GetVelocityZone() { return mVelocityZone; }
    VoiceVariationSettings* GetVoiceVariationSettings() const { return mVoiceVariationSettings.get(); }

protected:
    /** Registers the parameters and children of every voice model's patch. */
    virtual void ConstructorCommon();
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

    virtual void DoInitializePatchSubRate() {}
    virtual void DoProcessPatchSubRate() {}
    virtual void DoDeactivatePatch() {}
    virtual void DoStartPatchProcessingForVoiceModulatorsOnActivation() {}
    virtual void DoProcessPatchSubRateForVoiceModulators() {}
    virtual void DoPreTriggerInitializeSubRateParams(PatchVoice*) {}
    virtual void DoTriggerVoice(PatchVoice* voice) = 0;
    virtual void DoRetriggerVoice(PatchVoice* voice, bool) { DoTriggerVoice(voice); }
    virtual void DoReleaseVoice(PatchVoice* voice) = 0;
    virtual void DoApplyRestrikeLevelScaling(PatchVoice*, signed char) {}

private:
    /** Quick-releases the patch's voices before "Trigger on Key Off" changes. */
    class PatchQuickReleaseListener : public Object::Listener
    {
    public:
        explicit PatchQuickReleaseListener(ProgramPatchBase& patch) : mPatch(patch) {}
        void ObjectValueAboutToChange(Object*) override;

    private:
        ProgramPatchBase& mPatch;
    };

    void ApplyEnablementRule();
    void QuickReleaseAllVoices();
    /** Destroys the objects built in the slot's record and DSP and makes both inactive;
        nothing without a patch audio-rate process or a slot. */
    void UnbindSlotObjects(Context* context);
    /** Under the allocation mutex: gives back the slot and a slot reservation. */
    void ReleasePatchSlot(Context* context);
    /** Under the allocation mutex: cancels or frees the fixed cost. */
    void ReleaseFixedCost(Context* context);

    PanOutput mOutput;
    const VoiceModelBase* mVoiceModel;
    PatchProgram* mProgram;
    IntParameter mTranspose;
    BoolParameter mDamperControl;
    BoolParameter mEnableHalfDamper;
    BoolParameter mTriggerOnKeyOff;
    IntParameter mDelay;
    SlopedDiscreteRange mKeyZone{"Key Zone"};
    SlopedDiscreteRange mVelocityZone{"Velocity Zone"};
    std::unique_ptr<VoiceVariationSettings> mVoiceVariationSettings;
    PatchQuickReleaseListener mQuickReleaseListener{*this};
    bool mQuickReleaseListenerAdded = false;
    const int mPatchVoiceNumberCapacity;
    BitSetWords<kMaxPatchVoiceNumbers / 64> mUsedPatchVoiceNumbers;
    int mPatchIndex = -1;
    PatchVoicePoolData mVoicePoolData;
    FixedSynthesisCostAllocationTracker mFixedCost{"ProgramPatchBase"};
    int mPatchSlotIndex = -1;
    bool mHasPatchAudioRateProcess = false;
    bool mHoldsSlotReservation = false;
    bool mActivationHold = false;
};
} // namespace Calliven
