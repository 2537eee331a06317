// Modulator slots: the kind table, default names, the stored form, the modulation source
// answers, activation and release of the state block, and the undoable type change.
#include "SubRate/Components/Modulator/DynamicModulator.h"

#include "Engine/Context.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/Modulator/ModulatorList.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Modulation/ModulationSourceId.h"

#include <mutex>

namespace Calliven
{
using VellProtocolMessage::Modulator;

const char* const CommonModulatorTypeNames[kNumCommonModulatorTypes] = {
    "Off", "LFO", "EG", "ADSR", "Analog ADSR", "Key Track", "Note Table", "Step Sequencer", "Number Generator",
    "Modulation Processor", "Vector EG"};

const std::array<ModulatorKind, kNumCommonModulatorTypes>& GetModulatorKindTable()
{
    static const std::array<ModulatorKind, kNumCommonModulatorTypes> table = [] {
        std::array<ModulatorKind, kNumCommonModulatorTypes> kinds{};
        // One entry per kind: its type, its state block and the Modulator member that stores it.
        kinds[CommonModulatorTypeLFO] =
            MakeModulatorKind<LFO, LfoSubRateParams, VellProtocolMessage::LFO, &Modulator::mutable_lfo,
                              &Modulator::lfo>(Modulator::kLfo, [](DynamicModulator& slot) -> ModulatorBase* {
                return new LFO(&slot, slot.GetSubRateModulo(), false);
            });
        kinds[CommonModulatorTypeEG] =
            MakeModulatorKind<GeneralEG, EGSubRateParams, VellProtocolMessage::EG, &Modulator::mutable_eg, &Modulator::eg>(
                Modulator::kEg, [](DynamicModulator& slot) -> ModulatorBase* {
                    return new GeneralEG(&slot, slot.GetSubRateModulo(), false, "EG", true, true);
                });
        kinds[CommonModulatorTypeADSR] =
            MakeModulatorKind<AdsrEG, EGSubRateParams, VellProtocolMessage::ADSR, &Modulator::mutable_adsr,
                              &Modulator::adsr>(Modulator::kAdsr, [](DynamicModulator& slot) -> ModulatorBase* {
                return new AdsrEG(&slot, slot.GetSubRateModulo(), false, "ADSR", true);
            });
        kinds[CommonModulatorTypeAnalogADSR] =
            MakeModulatorKind<AnalogAdsr, AnalogAdsrSubRateParams, VellProtocolMessage::ADSR,
                              &Modulator::mutable_analog_adsr, &Modulator::analog_adsr>(
                Modulator::kAnalogAdsr, [](DynamicModulator& slot) -> ModulatorBase* {
                    return new AnalogAdsr(&slot, false, "Analog ADSR", false);
                });
        kinds[CommonModulatorTypeKeyTrack] =
            MakeModulatorKind<KeyTrack, KeyTrackSubRateParams, VellProtocolMessage::KeyTrack,
                              &Modulator::mutable_key_track, &Modulator::key_track>(
                Modulator::kKeyTrack, [](DynamicModulator&) -> ModulatorBase* { return new KeyTrack(); });
        kinds[CommonModulatorTypeNoteTable] =
            MakeModulatorKind<NoteTable, NoteTableSubRateParams, VellProtocolMessage::NoteTable,
                              &Modulator::mutable_note_table, &Modulator::note_table>(
                Modulator::kNoteTable, [](DynamicModulator&) -> ModulatorBase* { return new NoteTable(); });
        kinds[CommonModulatorTypeNumberGenerator] =
            MakeModulatorKind<NumberGenerator, NumberGeneratorSubRateParams, VellProtocolMessage::NumberGenerator,
                              &Modulator::mutable_number_generator, &Modulator::number_generator>(
                Modulator::kNumberGenerator, [](DynamicModulator& slot) -> ModulatorBase* {
                    return new NumberGenerator(&slot);
                });
        kinds[CommonModulatorTypeModulationProcessor] =
            MakeModulatorKind<ModulationProcessor, ModulationProcessorSubRateParams,
                              VellProtocolMessage::ModulationProcessor, &Modulator::mutable_modulation_processor,
                              &Modulator::modulation_processor>(
                Modulator::kModulationProcessor, [](DynamicModulator& slot) -> ModulatorBase* {
                    return new ModulationProcessor(&slot, slot.GetSubRateModulo());
                });
        kinds[CommonModulatorTypeStepSequencer] =
            MakeModulatorKind<StepSequencer, RhythmicStepGeneratorSubRateParams, VellProtocolMessage::StepSequencer,
                              &Modulator::mutable_step_sequencer, &Modulator::step_sequencer>(
                Modulator::kStepSequencer, [](DynamicModulator& slot) -> ModulatorBase* {
                    return new StepSequencer(&slot, slot.GetSubRateModulo(), false);
                });
        kinds[CommonModulatorTypeVectorEG] =
            MakeModulatorKind<ClassicVectorEG, RhythmicStepGeneratorSubRateParams, VellProtocolMessage::ClassicVectorEG,
                              &Modulator::mutable_classic_vector_eg, &Modulator::classic_vector_eg>(
                Modulator::kClassicVectorEg, [](DynamicModulator& slot) -> ModulatorBase* {
                    return new ClassicVectorEG(&slot, slot.GetSubRateModulo(), false);
                });
        return kinds;
    }();
    return table;
}

// The oneof case of each type: 0 (none), lfo, eg, adsr, analog_adsr, key_track, note_table,
// step_sequencer, number_generator, modulation_processor, classic_vector_eg.
const ParameterDescriptorCommonModulatorType::StorageConverter ParameterDescriptorCommonModulatorType::sStorageConverter{
    0, 10, 20, 21, 23, 30, 31, 42, 50, 60, 71};

ParameterDescriptorCommonModulatorType::ParameterDescriptorCommonModulatorType(const char* name)
    : FixedStringListParameterDescriptor(name, CommonModulatorTypeNames, kNumCommonModulatorTypes, &sStorageConverter,
                                         false, 0)
{
}

const ParameterDescriptorCommonModulatorType& ParameterDescriptorCommonModulatorType::GetInstance()
{
    static const ParameterDescriptorCommonModulatorType descriptor;
    return descriptor;
}

const ParameterDescriptorVoiceModulatorType& ParameterDescriptorVoiceModulatorType::GetInstance()
{
    static const ParameterDescriptorVoiceModulatorType descriptor;
    return descriptor;
}

// --- type change -----------------------------------------------------------------------------

DynamicModulatorTypeChangeAction::DynamicModulatorTypeChangeAction(ServerObject& typeParameter, ServerObject& holder,
                                                                   const ParameterValue& newValue)
    : TypeChangeAction(typeParameter, holder, newValue)
{
}

DynamicModulatorTypeChangeAction::~DynamicModulatorTypeChangeAction() = default;

bool DynamicModulatorTypeChangeAction::Perform()
{
    if (mRecord == nullptr)
    {
        boost::intrusive_ptr<ServerObject> holder = GetTargetObject();
        auto* slot = dynamic_cast<DynamicModulator*>(holder.get());
        if (slot == nullptr)
            return false;
        mRecord.reset(slot->CreateSourceSelectorRecord());
    }
    return TypeChangeAction::Perform();
}

bool DynamicModulatorTypeChangeAction::Undo()
{
    if (!TypeChangeAction::Undo())
        return false;
    if (mRecord == nullptr)
        return true;
    const bool restored = mRecord->Restore();
    mRecord.reset();
    return restored;
}

// --- slot ------------------------------------------------------------------------------------

DynamicModulator::DynamicModulator(const char* name, ModulationContext* context)
    : StorableServerObject(name), mModulationContext(context)
{
    RegisterParameter(mEnable, "Enable", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(1), Enabled);
}

DynamicModulator::~DynamicModulator()
{
    ClearReferencingSelectors();
    const int index = GetIndexOfChildObject(&mEnable);
    if (index >= 0)
        RemoveChildObject(index, 1, false);
}

Context* DynamicModulator::GetContext() const
{
    return mModulationContext != nullptr ? mModulationContext->GetContext() : ServerObject::GetContext();
}

const ModulatorSlotParent* DynamicModulator::GetSlotParent() const
{
    return dynamic_cast<const ModulatorSlotParent*>(GetParentObject());
}

bool DynamicModulator::IsWalkedBySubrate() const
{
    return GetParentObject() != nullptr && Holder::IsWalkedBySubrate();
}

void DynamicModulator::DeleteOldObjectOnTypeChange(ServerObject* old)
{
    ModulatorSlotParent* parent = dynamic_cast<ModulatorSlotParent*>(GetParentObject());
    if (parent == nullptr || !parent->KeepReplacedKindUntilRecallEnds(old))
        Holder::DeleteOldObjectOnTypeChange(old);
}

int DynamicModulator::GetSubRateModulo() const
{
    const ModulatorSlotParent* parent = GetSlotParent();
    return parent != nullptr ? parent->GetSubRateModulo() : 1;
}

ModulatorBase* DynamicModulator::CreateObjectOfType(CommonModulatorType type)
{
    const int index = static_cast<int>(type);
    if (index > 0 && index < kNumCommonModulatorTypes)
    {
        const ModulatorKind& kind = GetModulatorKindTable()[static_cast<std::size_t>(index)];
        if (kind.mCreate != nullptr)
        {
            ModulatorBase* modulator = kind.mCreate(*this);
            if (auto* lfo = dynamic_cast<LFO*>(modulator))
                lfo->SetModulatorListPosition(mListPosition);
            return modulator;
        }
    }
    return new ModulatorOff();
}

void DynamicModulator::SetListPosition(int position)
{
    mListPosition = position;
    if (auto* lfo = dynamic_cast<LFO*>(GetModulator()))
        lfo->SetModulatorListPosition(position);
}

std::string DynamicModulator::GetDefaultName() const
{
    const int type = GetDynamicType();
    if (type == CommonModulatorTypeOff)
        return "Off";
    int count = 0;
    const Object* parent = GetParentObject();
    const ModulatorSlotParent* slotParent = GetSlotParent();
    if (parent != nullptr)
    {
        for (int i = 0; i < parent->GetNumChildObjects(); ++i)
        {
            const Object* member = parent->GetMutableChildObject(i);
            const Object* memberType = member != nullptr ? member->GetMutableChildObject("Type") : nullptr;
            if (memberType == nullptr)
                continue;
            const ParameterValue value = memberType->GetValue();
            if (value.GetType() == ParameterValue::Int32Type && value.GetInt() == type)
                ++count;
        }
    }
    else
        count = 1;
    const std::string prefix = slotParent != nullptr ? slotParent->GetNamePrefix() : "";
    return prefix + (prefix.empty() ? "" : " ") + GetModulator()->GetAbbreviatedModulatorTypeName() + " "
           + std::to_string(count);
}

void DynamicModulator::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    Holder::HandleChildValueChanged(child, changeType);
    if (child == &mType)
        mSelectors.Validate();
}

void DynamicModulator::ClearReferencingSelectors()
{
    Context* context = GetContext();
    if (context == nullptr)
    {
        mSelectors.SelectOff();
        return;
    }
    std::lock_guard<SharedRecursiveMutex> lock(context->GetLock());
    mSelectors.SelectOff();
}

void DynamicModulator::FixUpReferencingSelectors(int firstId, int newIndex)
{
    mSelectors.HandleSourceIndexChanged(firstId, newIndex, 4);
}

ModulationSourceSelectorRecord* DynamicModulator::CreateSourceSelectorRecord() const
{
    return mSelectors.CreateRecord(GetContext());
}

void DynamicModulator::StoreCommon(MessageType& message) const
{
    message.set_name(const_cast<DynamicModulator*>(this)->GetNameParameter().GetValueForStorage().GetString());
    mEnable.StoreParameter(message.mutable_enable());
}

void DynamicModulator::RecallCommon(const MessageType& message)
{
    mType.SetValueFromStorage(ParameterValue(static_cast<int>(message.modulator_type_case())));
    GetNameParameter().SetValueFromStorage(ParameterValue(message.name()));
    if (&message != &MessageType::default_instance() && message.has_enable())
        mEnable.RecallParameter(message.enable());
    else
        mEnable.SetValue(ParameterValue(1), InternalImmediate);
}

std::string DynamicModulator::GetModulatorName(ModulationSourceId id) const
{
    return const_cast<DynamicModulator*>(this)->GetNameParameter().GetRawValue() + GetModulator()->GetOutputName(GetModulationSourceOutputIndex(id));
}

FloatVectorBase DynamicModulator::GetValueVector(const ModulationSourceData* data, int outputIndex) const
{
    return GetModulationValueVector(data, outputIndex).mValue;
}

ModulationValue DynamicModulator::GetModulationValueVector(const ModulationSourceData* data, int outputIndex) const
{
    if (const ModulatorBaseSubRateParams* block = GetSubRateParamsForModulator(data))
        return block->mOutputs[outputIndex & 3];
    return ModulationValue{};
}

bool DynamicModulator::HasValidValue(const ModulationSourceData* data) const
{
    return GetModulator()->IsValid(data);
}

bool DynamicModulator::HasOutputIndex(int outputIndex) const
{
    return GetModulator()->HasOutput(outputIndex);
}

ModulationSourceCategory DynamicModulator::GetModulationSourceCategory() const
{
    return GetModulator()->GetModulationSourceCategory();
}

void DynamicModulator::IncrementUsedAsBuiltInModulation()
{
    GetModulator()->IncrementUsedAsBuiltInModulation();
}

void DynamicModulator::DecrementUsedAsBuiltInModulation()
{
    GetModulator()->DecrementUsedAsBuiltInModulation();
}

// --- common slot ---------------------------------------------------------------------------

DynamicCommonModulator::DynamicCommonModulator(const char* name, ModulationContext* context, CommonModulatorList* list)
    : DynamicModulator(name, context), mList(list)
{
    InitializeType(&ParameterDescriptorCommonModulatorType::GetInstance(), CommonModulatorTypeOff);
}

DynamicCommonModulator::~DynamicCommonModulator()
{
    // The tick may be working in a live block: it goes on the sub-rate thread, between ticks.
    if (mStateBlock.load(std::memory_order_acquire) != nullptr)
        RunOnSubrateThread([this] { ReleaseStateBlock(); });
    std::lock_guard<std::recursive_mutex> lock(sRealTimeResourceAllocationMutex);
    mFixedCost.FreeFixedCost(GetContext());
}

void DynamicCommonModulator::StoreOwnFields(MessageType& message) const
{
    StoreCommon(message);
    const ModulatorKind& kind = GetModulatorKindTable()[static_cast<std::size_t>(GetDynamicType())];
    if (kind.mStore != nullptr)
        kind.mStore(*GetModulator(), message);
}

void DynamicCommonModulator::Store(MessageType& message) const
{
    StoreOwnFields(message);
    const google::protobuf::Reflection* reflection = message.GetReflection();
    if (mKeptKindField != nullptr && mKindGeneration.load() == mRecalledKindGeneration)
    {
        const google::protobuf::FieldDescriptor* set =
            reflection->GetOneofFieldDescriptor(message, mKeptKindField->containing_oneof());
        if (set == nullptr || set == mKeptKindField)
            mKeptKind.AddTo(*reflection->MutableMessage(&message, mKeptKindField));
    }
    mKept.AddTo(message);
    // Stored ids name the slots' places. Once any slot of the list was read with one, every
    // slot writes the number of the place it is in now (one a move put there, one added since
    // or one a gap left included): a recall by slot number skips a slot without an id.
    bool ids = message.id() != 0;
    for (int i = 0; !ids && mList != nullptr && i < mList->GetNumChildObjects(); ++i)
        if (const auto* slot = dynamic_cast<const DynamicCommonModulator*>(mList->GetModulator(i)))
            ids = slot->HasReadStoredId();
    if (ids)
        message.set_id(static_cast<std::uint32_t>(GetListPosition() + 1));
}

void DynamicCommonModulator::Recall(const MessageType& message)
{
    // The entries of the kind's lists recalled below keep their own part of what it keeps.
    UnwrittenFields::EntryRead entries;
    RecallCommon(message);
    const ModulatorKind& kind = GetModulatorKindTable()[static_cast<std::size_t>(GetDynamicType())];
    if (kind.mRecall != nullptr)
        kind.mRecall(*GetModulator(), message);
    mRecalledKindGeneration = mKindGeneration.load();
    mReadStoredId = message.id() != 0;
    MessageType written;
    StoreOwnFields(written);
    const google::protobuf::Reflection* reflection = message.GetReflection();
    mKeptKindField = message.GetDescriptor()->FindFieldByNumber(static_cast<int>(message.modulator_type_case()));
    mKeptKind.Clear();
    if (mKeptKindField != nullptr)
    {
        const google::protobuf::Message& read = reflection->GetMessage(message, mKeptKindField);
        const google::protobuf::Message& own = reflection->HasField(written, mKeptKindField)
                                                   ? reflection->GetMessage(written, mKeptKindField)
                                                   : *read.GetReflection()->GetMessageFactory()->GetPrototype(
                                                         read.GetDescriptor());
        // A timing step's durations in milliseconds (an older form) are read and written back
        // in seconds.
        using TimingStepMessage = VellProtocolMessage::TimingStep;
        const google::protobuf::Descriptor* step = TimingStepMessage::descriptor();
        mKeptKind.Keep(read, own,
                       {step->FindFieldByNumber(TimingStepMessage::kStepTimeDurationFieldNumber),
                        step->FindFieldByNumber(TimingStepMessage::kCrossfadeTimeDurationFieldNumber)});
    }
    // The message without its kind (which mKeptKind keeps), copied once (its unknown fields,
    // those of its parameters included, moved when the read frees the message after the
    // recall) and handed over.
    auto read = std::make_unique<MessageType>();
    TakeAllFieldsAfterRecall(message, *read, {static_cast<int>(message.modulator_type_case())});
    written.clear_modulator_type();
    mKept.Keep(std::move(read), written);
}

void DynamicCommonModulator::ReleaseStateBlock()
{
    mActiveType.store(-1);
    mActiveModulator.store(nullptr);
    if (ModulatorBaseSubRateParams* block = mStateBlock.exchange(nullptr))
        block->~ModulatorBaseSubRateParams();
    for (float& value : mPatchValues)
        value = 0.0f;
}

void DynamicCommonModulator::Deactivate()
{
    // The tick may be working in the block: it is let go on the sub-rate thread, between two
    // ticks (here when called there, or while no sub-rate thread runs). Nothing to wait for
    // when the block is gone already (the list releases all of its members in one go).
    if (mStateBlock.load(std::memory_order_acquire) != nullptr || mActiveModulator.load() != nullptr)
        RunOnSubrateThread([this] { ReleaseStateBlock(); });
    else
        ReleaseStateBlock();
    FreeFixedCost();
    mActivationState.store(0);
    mActivationFlag.store(false);
}

void DynamicCommonModulator::EndActivePeriod()
{
    ReleaseStateBlock();
    mActivationState.store(0);
    mActivationFlag.store(false);
}

ModulatorBaseSubRateParams* DynamicCommonModulator::DetachStateBlock()
{
    mActiveType.store(-1);
    mActiveModulator.store(nullptr);
    return mStateBlock.exchange(nullptr);
}

void DynamicCommonModulator::EndDetachedActivePeriod(ModulatorBaseSubRateParams* block)
{
    if (block != nullptr)
        block->~ModulatorBaseSubRateParams();
    for (float& value : mPatchValues)
        value = 0.0f;
    mActivationState.store(0);
    mActivationFlag.store(false);
}

void DynamicCommonModulator::FreeFixedCost()
{
    std::lock_guard<std::recursive_mutex> lock(sRealTimeResourceAllocationMutex);
    mFixedCost.FreeFixedCost(GetContext());
}

bool DynamicCommonModulator::IsActivationDelayComplete()
{
    // A list held paused by a recall starts nothing until the recall has ended, nor does a
    // slot whose kind is being replaced.
    if (IsActivationHeld())
        return false;
    std::lock_guard<std::recursive_mutex> lock(sRealTimeResourceAllocationMutex);
    Context* context = GetContext();
    // A cost that does not fit is not forced in: the slot waits, inactive.
    if (mFixedCost.GetState() != FixedCostAllocationTrackerBase::StateAllocated && mFixedCost.DoCanAllocate(context))
        mFixedCost.AllocateFixedCost(context);
    return mFixedCost.GetState() == FixedCostAllocationTrackerBase::StateAllocated;
}

bool DynamicCommonModulator::IsActivationHeld() const
{
    return (mList != nullptr && mList->GetRecallPauseCount() > 0) || mActivationHeldForTypeChange.load();
}

void DynamicCommonModulator::CompleteActivation()
{
    if (IsActivationHeld())
    {
        EndActivePeriod(); // as StartActivePeriod would, without taking the cost first
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(sRealTimeResourceAllocationMutex);
        if (mFixedCost.GetState() != FixedCostAllocationTrackerBase::StateAllocated)
            mFixedCost.AllocateFixedCost(GetContext());
    }
    StartActivePeriod();
}

void DynamicCommonModulator::StartActivePeriod()
{
    // The sub-rate half of an activation polled before a recall's pause or a type change
    // began: while either holds, the member starts nothing (what it will run is still being
    // decided) and stays inactive, for its owner to activate once it has ended.
    if (IsActivationHeld())
    {
        EndActivePeriod();
        return;
    }
    if (ModulatorBaseSubRateParams* old = mStateBlock.exchange(nullptr))
        old->~ModulatorBaseSubRateParams();
    ModulatorBase* modulator = GetModulator();
    mActiveType.store(GetDynamicType());
    ModulatorBaseSubRateParams* block = modulator->CreateModulatorSubRateParams(mStateStorage);
    modulator->DoStartProcessing(mList != nullptr ? mList->GetActiveData() : nullptr, *block, 0);
    for (float& value : mPatchValues)
        value = 0.0f;
    mActiveModulator.store(modulator);
    mStateBlock.store(block, std::memory_order_release);
}

void DynamicCommonModulator::ProcessSubRate(const ModulationSourceData* data)
{
    ModulatorBaseSubRateParams* block = mStateBlock.load(std::memory_order_acquire);
    ModulatorBase* modulator = mActiveModulator.load(std::memory_order_acquire);
    if (block != nullptr && modulator != nullptr)
        modulator->ProcessSubRate(data, *block, block->mActiveLanes);
}

void DynamicCommonModulator::EndChildProcessingForTypeChange()
{
    mActivationHeldForTypeChange.store(true);
    EndActivePeriod();
}

void DynamicCommonModulator::HandleDynamicTypedChildReplaced(ServerObject* newObject)
{
    mKindGeneration.fetch_add(1);
    DynamicModulator::HandleDynamicTypedChildReplaced(newObject);
    mActivationHeldForTypeChange.store(false);
}

void DynamicCommonModulator::HandleTypeChangePauseEnded()
{
    DynamicModulator::HandleTypeChangePauseEnded();
    mActivationHeldForTypeChange.store(false);
}

void DynamicCommonModulator::AboutToDeleteOldObjectOnTypeChange(ServerObject*)
{
    Context* context = GetContext();
    if (context == nullptr)
    {
        Deactivate();
        return;
    }
    // The cost is freed here: the real-time resource lock is not for the sub-rate thread.
    // It goes first, while the live block (if any) keeps the slot from being activated
    // again; the block and the activation state then end between two ticks. There is no
    // live block to wait for where the change has ended the active period already (in the
    // task that paused the slot or swapped the new kind in; activation is held since), where
    // no tick reaches the slot (outside any list), or where this thread recalls the list
    // paused (every member's period ended when that pause began; nothing activates them).
    FreeFixedCost();
    const ModulatorSlotParent* parent = GetSlotParent();
    const bool ended = mActivationHeldForTypeChange.load() || !CanSubrateReachChildList()
                       || (parent != nullptr && parent->IsRecallPausedOnThisThread());
    if (ended && mStateBlock.load(std::memory_order_acquire) == nullptr && mActiveModulator.load() == nullptr)
        EndActivePeriod();
    else
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks([this] { EndActivePeriod(); });
}

void DynamicCommonModulator::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    DynamicModulator::HandleChildValueChanged(child, changeType);
    // Inside this thread's recall of the list every member's active period has ended already.
    if (child != &mEnable || mList == nullptr || !mList->IsActive() || mList->IsRecallPausedOnThisThread())
        return;
    Context* context = GetContext();
    if (context == nullptr)
        return;
    // The slot ends its active period between two ticks; its cost is freed here afterwards
    // (a disabled slot is not activated again meanwhile).
    bool ended = false;
    context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks([this, &ended] {
        const int state = mActivationState.load();
        if (mList->IsActive() && !IsEnabled() && state >= 1 && state <= 3)
        {
            EndActivePeriod();
            ended = true;
        }
    });
    if (ended)
        FreeFixedCost();
}
} // namespace Calliven
