// The program patch base: parameters and zones, activation with patch slot and fixed cost,
// patch voice numbers, the soft pedal, zone multiplier, transpose and patch hash.
#include "SubRate/VoiceModels/ProgramPatchBase.h"

#include "Bank/TrackCommon.h"
#include "Bank/VoiceVariationSettings.h"
#include "Engine/Context.h"
#include "Engine/SynthLimits.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/GlobalModulationSources.h"
#include "SubRate/VoiceModels/PatchSlotManager.h"
#include "SubRate/VoiceModels/VoiceModelBase.h"
#include "SubRate/VoiceModels/VoiceModelPatchCommon.pb.h"
#include "Util/PearsonHashGenerator.h"

#include <algorithm>
#include <mutex>

namespace Calliven
{
const std::array<float, 17> UnisonLevelTable = {1.0f,      1.0f,     0.707107f, 0.57735f,  0.5f,     0.447214f,
                                                0.408248f, 0.377964f, 0.353553f, 0.333333f, 0.316228f, 0.301511f,
                                                0.288675f, 0.27735f,  0.267261f, 0.258199f, 0.25f};

namespace
{
constexpr int kSoftPedalController = 67;

// The descriptors are built on first use: some of them need other descriptors' statics.
const IntegerParameterDescriptor& PitchTransposeDescriptor()
{
    static const IntegerParameterDescriptor descriptor("Pitch Transpose", -60, 60,
                                                       &IntegerNumberParameterTextConverter<true>::Instance);
    return descriptor;
}

const SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor& PatchDelayTimeDescriptor()
{
    // Sub-rate ticks at 750 per second, 0 to 5 seconds, shown in seconds.
    static const SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor descriptor(
        "Patch Delay Time", 0.0f, 5.0f, 0.001f, 5.0f, 0.001f, 750.0f, false);
    return descriptor;
}

bool IsSet(const ModulatableIntParameterBase& parameter)
{
    return parameter.GetValue().GetInt() != 0;
}
} // namespace

const ParameterDescriptor& GetTriggerTypeParameterDescriptor()
{
    static const IntegerParameterDescriptor descriptor("TriggerType", 0, 2,
                                                       &IntegerNumberParameterTextConverter<false>::Instance);
    return descriptor;
}

// A null program is accepted and gives a patch without a context. The parameters start on dummy
// descriptors and get their real ones in ConstructorCommon, because that step asks virtual hooks
// which do not yet reach the derived class from here. The voice number capacity follows the
// engine's limit only within 1..128: a limit of 64 gives 64, while 0 or 200 gives 128.
ProgramPatchBase::ProgramPatchBase(const VoiceModelBase* model, PatchProgram* program, bool outputFlag)
    : ServerObject(""),
      DynamicModulatorOwner(program != nullptr ? program->GetContext() : nullptr,
                            program != nullptr ? program->GetModulationContext() : nullptr, &kPatchDescription,
                            kFirstModulationSourceId, kLastModulationSourceId, "Patch"),
      mOutput("Output", outputFlag), mVoiceModel(model), mProgram(program),
      mTranspose("", &DummyParameterDescriptor::sInstance, 0),
      mDamperControl("", &DummyParameterDescriptor::sInstance, false),
      mEnableHalfDamper("", &DummyParameterDescriptor::sInstance, false),
      mTriggerOnKeyOff("", &DummyParameterDescriptor::sInstance, false),
      mDelay("", &DummyParameterDescriptor::sInstance, 0),
      mPatchVoiceNumberCapacity(SynthLimits::GetMaxNumVoices() >= 1 && SynthLimits::GetMaxNumVoices() <= kMaxPatchVoiceNumbers
                                    ? SynthLimits::GetMaxNumVoices()
                                    : kMaxPatchVoiceNumbers)
{
}

ProgramPatchBase::~ProgramPatchBase()
{
    // Normally deactivated by now; a patch deleted while pending or active must still give
    // back its slot, the objects built in it and its fixed cost, or they are lost for good.
    Context* context = GetContext();
    // The slot's objects go while the slot is still held, since ReleasePatchSlot forgets the slot
    // index this step needs. After an earlier Deactivate the index is already -1, and this call
    // and the next one return at once.
    UnbindSlotObjects(context);
    ReleasePatchSlot(context);
    ReleaseFixedCost(context);
    UninitializeModulationContext();
    GetModulatorList().DeleteChildObjects(0, GetModulatorList().GetNumChildObjects(), InternalImmediate);
    if (mQuickReleaseListenerAdded)
        mTriggerOnKeyOff.RemoveListener(&mQuickReleaseListener);
    // The children are members (or owned here): detach them before they go.
    RemoveChildObject(0, GetNumChildObjects(), false);
    mVoiceVariationSettings.reset();
}

// Must be called from the derived patch's constructor, where the CanDo and Has hooks already
// resolve to the derived overrides. A patch that skips it keeps the dummy descriptors and has no
// children.
void ProgramPatchBase::ConstructorCommon()
{
    // Cached once here; binding and unbinding test this flag, not the model. It stays false for a
    // patch that never gets here, so such a patch never touches a slot's record or DSP.
    mHasPatchAudioRateProcess = mVoiceModel != nullptr && mVoiceModel->HasPatchAudioRateProcess();

    RegisterParameter(mTranspose, "Transpose", &PitchTransposeDescriptor(), ParameterValue(0), Enabled);
    RegisterParameter(mDamperControl, "Damper Control", &BoolParameterDescriptor::NonModulatableInstance,
                      ParameterValue(0), Enabled);
    // Without the capability the parameter is not registered and keeps its initial false.
    if (CanDoHalfDamper())
        RegisterParameter(mEnableHalfDamper, "Enable Half-Damper", &BoolParameterDescriptor::NonModulatableInstance,
                          ParameterValue(GetEnableHalfDamperDefault() ? 1 : 0), Enabled);
    if (CanDoTriggerOnKeyOff())
    {
        RegisterParameter(mTriggerOnKeyOff, "Trigger on Key Off", &BoolParameterDescriptor::NonModulatableInstance,
                          ParameterValue(0), Enabled);
        mTriggerOnKeyOff.AddListener(&mQuickReleaseListener);
        // Remembered because the destructor must remove the listener only when it was added, and
        // cannot ask the hook again: by then the derived part is gone.
        mQuickReleaseListenerAdded = true;
    }
    RegisterParameter(mDelay, "Delay", &PatchDelayTimeDescriptor(), ParameterValue(0), Enabled);

    InitializeKeyZone(mKeyZone);
    InitializeVelocityZone(mVelocityZone);

    AddChildObject(&mKeyZone);
    AddChildObject(&mVelocityZone);
    if (HasVoiceVariation())
    {
        // On a repeated call the old settings object leaves the child list before the assignment
        // below destroys it; otherwise the list would keep a dangling pointer.
        if (mVoiceVariationSettings)
            RemoveChildObject(GetIndexOfChildObject(mVoiceVariationSettings.get()), 1, false);
        mVoiceVariationSettings = std::make_unique<VoiceVariationSettings>();
        AddChildObject(mVoiceVariationSettings.get());
    }
    AddChildObject(&GetModulatorList());
    AddChildObject(&GetModulationMatrix());

    // The rule otherwise runs only when a value changes, so the enabled states for the initial
    // values have to be set here.
    ApplyEnablementRule();
}

// Only the two parameters the rule reads can alter its outcome, so a change of any other child
// leaves the enabled states alone.
void ProgramPatchBase::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    ServerObject::HandleChildValueChanged(child, changeType);
    if (child == &mDamperControl || child == &mTriggerOnKeyOff)
        ApplyEnablementRule();
}

// Makes "Damper Control" and "Trigger on Key Off" exclude each other: the one that is on disables
// the other, and triggering on key off disables the delay too. With both off, all three are
// enabled. Only the enabled state changes here, never a value.
void ProgramPatchBase::ApplyEnablementRule()
{
    const bool triggerOnKeyOff = IsSet(mTriggerOnKeyOff);
    mDelay.SetEnabled(!triggerOnKeyOff);
    mDamperControl.SetEnabled(!triggerOnKeyOff);
    mTriggerOnKeyOff.SetEnabled(!IsSet(mDamperControl));
}

float ProgramPatchBase::CalculateInitialKeyTrackPitchPlusPortamento(PatchVoice* voice) const
{
    return static_cast<float>(voice->GetNoteNumber());
}

int ProgramPatchBase::GetVoiceVectorCost() const
{
    return mVoiceModel != nullptr ? mVoiceModel->GetVoiceVectorCost() : 0;
}

// Adds the patch's own tracked cost to that of each modulator in the list. The cast only reaches
// the list through its non-const accessor; nothing is changed.
AllocatedCost ProgramPatchBase::GetTotalAllocatedAndReservedFixedCost() const
{
    AllocatedCost cost;
    cost.mFixedSynthesisCost = mFixedCost.GetCost();
    auto& list = const_cast<ProgramPatchBase*>(this)->GetModulatorList();
    // The dynamic_cast gives null for an empty entry or a modulator of another type, and such
    // entries add no cost.
    for (int i = 0; i < list.GetNumChildObjects(); ++i)
        if (auto* modulator = dynamic_cast<DynamicCommonModulator*>(list.GetModulator(i)))
            cost.mFixedSynthesisCost += modulator->GetFixedCost().GetCost();
    return cost;
}

ModulationSource* ProgramPatchBase::GetVoiceModelSpecificVoiceModulator(int)
{
    return ModulationSourceOff::GetInstance();
}

bool ProgramPatchBase::GetDiffToTempoPulse(int, int, double& difference, bool) const
{
    // Written even though the answer is false, so a caller that ignores the result does not read
    // an uninitialized value.
    difference = 0.0;
    return false;
}

// --- voices -----------------------------------------------------------------------------------------

void ProgramPatchBase::TriggerVoice(PatchVoice* voice)
{
    // The number comes first so that both hooks can read it from the voice. A voice that gets -1
    // because all numbers are taken is triggered all the same, so the hooks must cope with -1.
    AllocatePatchVoiceNumber(voice);
    DoPreTriggerInitializeSubRateParams(voice);
    DoTriggerVoice(voice);
}

// With 0, 1 and 3 in use the voice gets 2. A number the voice already holds is not looked at: it
// has to be freed first, or its bit stays set until Deactivate clears them all.
void ProgramPatchBase::AllocatePatchVoiceNumber(PatchVoice* voice)
{
    voice->SetPatchVoiceNumber(mUsedPatchVoiceNumbers.TakeLowestClear(mPatchVoiceNumberCapacity));
}

void ProgramPatchBase::FreePatchVoiceNumber(PatchVoice* voice)
{
    const int number = voice->GetPatchVoiceNumber();
    // Keeps -1 and numbers beyond the capacity away from the bit set. A number within range is
    // taken to be this patch's own, so only pass voices that this patch numbered.
    if (number >= 0 && number < mPatchVoiceNumberCapacity)
        mUsedPatchVoiceNumbers.Clear(number);
    voice->ResetPatchVoiceNumber();
}

// --- storage ------------------------------------------------------------------------------------------

void ProgramPatchBase::StoreModulators(VellProtocolMessage::VoiceModelPatchCommon& common) const
{
    auto& list = const_cast<ProgramPatchBase*>(this)->GetModulatorList();
    for (int i = 0; i < list.GetNumChildObjects(); ++i)
    {
        // The message is added before the modulator is checked, so an empty entry still stores an
        // empty message and positions match the list: a null at index 1 of 3 gives three messages,
        // the second one blank.
        VellProtocolMessage::Modulator* message = common.add_modulator();
        if (const DynamicModulator* modulator = list.GetModulator(i))
            modulator->Store(*message);
    }
}

void ProgramPatchBase::RecallModulators(const VellProtocolMessage::VoiceModelPatchCommon& common)
{
    GetModulatorList().Recall(common.modulator());
}

void ProgramPatchBase::StorePanOutput(VellProtocolMessage::VoiceModelPatchCommon& common) const
{
    // mutable_pan_output creates the block, so has_pan_output is true when RecallPanOutput reads
    // the message back.
    mOutput.Store(*common.mutable_pan_output());
}

void ProgramPatchBase::RecallPanOutput(const VellProtocolMessage::VoiceModelPatchCommon& common)
{
    // A message without the block is recalled from the default instance instead of being skipped,
    // so the previous Output settings do not linger.
    mOutput.Recall(common.has_pan_output() ? common.pan_output() : VellProtocolMessage::PanOutput::default_instance());
}

// --- activation ---------------------------------------------------------------------------------------

bool ProgramPatchBase::AllocateResources()
{
    // May be called repeatedly: each resource is taken only if it is not held yet, and a partial
    // result is kept. If the first call gets the fixed cost but no slot, the next one tries only
    // for the slot. What was taken stays with the patch until Deactivate or the destructor gives
    // it back.
    std::lock_guard<std::recursive_mutex> lock(sRealTimeResourceAllocationMutex);
    Context* context = GetContext();
    if (mFixedCost.GetState() != FixedCostAllocationTrackerBase::StateAllocated)
        mFixedCost.AllocateFixedCost(context);
    if (mPatchSlotIndex == -1 && context != nullptr)
    {
        const int slot = context->GetPatchSlotManager().AllocateSlot();
        if (slot != -1)
        {
            mPatchSlotIndex = slot;
            // AllocateSlot has already lowered the reserved count, so the reservation is used up.
            // Leaving the flag set would make ReleasePatchSlot cancel it a second time.
            mHoldsSlotReservation = false;
        }
    }
    return mPatchSlotIndex != -1 && mFixedCost.GetState() == FixedCostAllocationTrackerBase::StateAllocated;
}

// More than a query: without the hold it takes whatever resources it can get. While the hold is
// set it returns before taking anything.
bool ProgramPatchBase::IsActivationDelayComplete()
{
    if (mActivationHold)
        return false;
    return AllocateResources();
}

void ProgramPatchBase::CompleteActivation()
{
    // Does nothing when both resources are already held. The result is ignored on purpose:
    // activation goes on without a slot, and only the binding below is skipped.
    AllocateResources();
    Context* context = GetContext();
    // Without a slot (none was free) there is no record to bind: the patch stays silent on
    // the audio-rate side rather than writing into a record it does not hold.
    if (mHasPatchAudioRateProcess && mPatchSlotIndex != -1 && context != nullptr && mVoiceModel != nullptr)
    {
        // Completed again while active: the objects built last time go before new ones
        // are built in the same memory.
        UnbindSlotObjects(context);
        PatchSlotManager& slots = context->GetPatchSlotManager();
        // Not null here: the index came from this manager's AllocateSlot, which hands out only
        // slots that have a record.
        PatchAudioRateParams* record = slots.GetPatchAudioRateParams(mPatchSlotIndex);
        PatchAudioRateParamsBase* params = nullptr;
        // Slot memory was sized when the slot manager was built, so a model that needs more than
        // the slot has gets no parameters object. The record is still filled, with null
        // parameters.
        if (record->mMemory != nullptr && mVoiceModel->GetPatchObjectSizes().mSizes[0] <= record->mMemorySize)
            params = mVoiceModel->CreatePatchAudioRateParams(record->mMemory);
        PatchSoundingTrackData* track = GetSoundingInstrumentTrackData();
        slots.ActivatePatchAudioRateParams(mPatchSlotIndex, mVoiceModel->GetVoiceModelIndex(), params,
                                           track != nullptr ? track->GetVdqPerformanceIndex() : 0,
                                           track != nullptr ? track->GetSlotRecordByte() : 0);
        // Has to follow the call above: Activate reads the voice model index from the record, and
        // before that call the record still holds the inactive index 0. It throws
        // std::out_of_range when the model's index is not registered.
        slots.GetPatchDsp(mPatchSlotIndex)->Activate(*record);
    }
    // From here on the steps run for every patch, with or without a slot or an audio-rate process.
    ActivateMeters();
    DoStartPatchProcessingForVoiceModulatorsOnActivation();
    ResetPortamento();
    DoInitializePatchSubRate();
}

void ProgramPatchBase::Deactivate()
{
    // The derived patch's hook runs first, while the slot, its record and its DSP still exist.
    DoDeactivatePatch();
    DeactivateMeters();
    Context* context = GetContext();
    // Must precede the release of the slot. Once released, the slot can be taken by another patch,
    // which would build its own objects in the same memory.
    UnbindSlotObjects(context);
    ReleasePatchSlot(context);
    GetModulatorList().Deactivate();
    ReleaseFixedCost(context);
    // Frees all numbers at once without visiting the voices. A voice that still carries an old
    // number must not be passed to FreePatchVoiceNumber after new voices have been numbered, as it
    // would free a number now in use.
    mUsedPatchVoiceNumbers.ClearAll();
    // From state 0 on, QuickReleaseAllVoices leaves the patch alone.
    mActivationState.store(0);
    mActivationFlag.store(false);
}

// Destroys in the reverse order of CompleteActivation: the DSP, then the parameters. It takes no
// lock, because the patch holding the slot is the one that writes its record and DSP; hence it
// must run before the slot is given back. Repeating it is harmless, since both are then already
// empty.
void ProgramPatchBase::UnbindSlotObjects(Context* context)
{
    if (!mHasPatchAudioRateProcess || context == nullptr || mPatchSlotIndex == -1)
        return;
    PatchSlotManager& slots = context->GetPatchSlotManager();
    if (DynamicPatchDsp* dsp = slots.GetPatchDsp(mPatchSlotIndex))
        dsp->Deactivate();
    slots.DeactivatePatchAudioRateParams(mPatchSlotIndex);
}

void ProgramPatchBase::ReleasePatchSlot(Context* context)
{
    if (mPatchSlotIndex == -1 && !mHoldsSlotReservation)
        return; // holds nothing: the context is not even looked at
    std::lock_guard<std::recursive_mutex> lock(sRealTimeResourceAllocationMutex);
    if (context != nullptr)
    {
        PatchSlotManager& slots = context->GetPatchSlotManager();
        // The index is -1 when the patch holds only a reservation; ReleaseSlot then returns false
        // and changes nothing.
        slots.ReleaseSlot(mPatchSlotIndex);
        if (mHoldsSlotReservation)
            slots.CancelReservation();
    }
    // Cleared even without a context, so that a further call returns at the top.
    mPatchSlotIndex = -1;
    mHoldsSlotReservation = false;
}

void ProgramPatchBase::ReleaseFixedCost(Context* context)
{
    std::lock_guard<std::recursive_mutex> lock(sRealTimeResourceAllocationMutex);
    mFixedCost.FreeFixedCost(context);
}

// --- values -------------------------------------------------------------------------------------------

const PatchPerformance* ProgramPatchBase::GetPerformance() const
{
    return mProgram != nullptr ? mProgram->GetPerformance() : nullptr;
}

PatchSoundingTrackData* ProgramPatchBase::GetSoundingInstrumentTrackData() const
{
    return mProgram != nullptr ? mProgram->GetSoundingTrackData() : nullptr;
}

// Octave -1, program transpose 3 and "Transpose" 5 give -12 + 3 + 5 = -4. The sum is not clamped,
// so note number plus transpose can leave 0..127.
int ProgramPatchBase::GetTranspose() const
{
    const int program = mProgram != nullptr ? mProgram->GetOctave() * 12 + mProgram->GetTransposeSemitones() : 0;
    return program + mTranspose.GetValue().GetInt();
}

// A patch that can do una corda gets the velocity unchanged. The hook is asked before the null
// test, so an override must accept a null channel. Otherwise a pedal value of 64 or more takes off
// 8 to 15: velocity 100 becomes 92 at pedal 64, where (448 - 441) >> 6 is 0, and 85 at pedal 127,
// where 448 >> 6 is 7.
unsigned char ProgramPatchBase::ApplySoftPedalToVelocity(const ChannelValues* channel, unsigned char velocity) const
{
    if (CanDoUnaCorda(channel) || channel == nullptr)
        return velocity;
    const int pedal = channel->GetControllerValue(kSoftPedalController);
    if (pedal < 64)
        return velocity;
    // 0 for the pedal at 64 up to 7 fully down (the shift rounds down).
    const int result = velocity - 8 - ((7 * pedal - 441) >> 6);
    // The floor of 1 keeps a soft note from becoming velocity 0, or from wrapping to a large value
    // in the cast: velocity 5 at pedal 64 gives -3, returned as 1.
    return static_cast<unsigned char>(result < 2 ? 1 : result);
}

// All factors are multiplied, so a single zone that yields 0 silences the note. Without a sounding
// track the two track factors stay 1.
float ProgramPatchBase::GetZoneMultiplier(const MidiMessage& note, int unisonVoices) const
{
    const int key = note.GetNoteNumber();
    const int velocity = note.GetVelocity(); // 64 for a note-on of velocity 0; 0 for non-notes
    const float patchKey = mKeyZone.GetMultiplier(key);
    const float patchVelocity = mVelocityZone.GetMultiplier(velocity);
    // Counts outside the table use its ends: 20 voices take the entry for 16 (0.25), and a
    // negative count takes the entry for 0 (1).
    const float unisonLevel = UnisonLevelTable[static_cast<std::size_t>(std::clamp(unisonVoices, 0, 16))];
    float trackKey = 1.0f;
    float trackVelocity = 1.0f;
    const PatchSoundingTrackData* sounding = GetSoundingInstrumentTrackData();
    if (const PatchInstrumentTrack* track = sounding != nullptr ? sounding->GetInstrumentTrack() : nullptr)
    {
        // The track's key zone is tested with the track's octave taken out, while the patch's zone
        // above uses the key as it arrives: key 60 on a track with octave 1 is looked up as 48.
        // The shifted key can leave 0..127.
        trackKey = track->GetKeyZone().GetMultiplier(key - 12 * track->GetOctave());
        trackVelocity = track->GetVelocityZone().GetMultiplier(velocity);
    }
    return trackVelocity * trackKey * (patchVelocity * patchKey * unisonLevel);
}

std::uint8_t ProgramPatchBase::GetPatchHash() const
{
    const std::array<std::uint8_t, 256>& table = PearsonHashGenerator::DefaultTable;
    const Context* context = GetContext();
    // Indexes the table unmasked below, so the seed must lie in 0..255.
    const int seed = context != nullptr ? context->GetPatchHashSeed() : 0;
    int trackIndex = 0;
    const PatchTrack* track = mProgram != nullptr ? mProgram->GetTrack() : nullptr;
    const PatchPerformance* performance = track != nullptr ? track->GetPerformance() : nullptr;
    // A negative index from the performance counts as 0, so such a track hashes like the first
    // one.
    if (performance != nullptr)
        trackIndex = std::max(0, performance->GetTrackIndex(track));
    const int inner = table[static_cast<std::size_t>((trackIndex ^ table[static_cast<std::size_t>(seed)]) & 0xFF)];
    // The mask also covers a patch index that was never set: -1 acts as 255.
    return table[static_cast<std::size_t>((inner ^ mPatchIndex) & 0xFF)];
}

// --- quick release on "Trigger on Key Off" -------------------------------------------------------------

void ProgramPatchBase::PatchQuickReleaseListener::ObjectValueAboutToChange(Object*)
{
    mPatch.QuickReleaseAllVoices();
}

// The lambda captures only this, which holds because the queuing thread waits until the task has
// run. Without a context there is no queue, and the release runs directly on the calling thread.
void ProgramPatchBase::QuickReleaseAllVoices()
{
    auto release = [this] {
        // Read when the task runs, not when it is queued, so a patch deactivated in between is
        // left alone.
        const int state = GetActivationState();
        if (state != 2 && state != 3)
            return;
        if (PatchSoundingTrackData* track = GetSoundingInstrumentTrackData())
            track->QuickReleaseAllVoicesForPatch(this);
    };
    Context* context = GetContext();
    // On the sub-rate thread itself a queued task would wait for the thread that queued it.
    if (context == nullptr || context->IsSubrateThread())
        release();
    else
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks(release);
}
} // namespace Calliven
