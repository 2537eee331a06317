// The modulation processor: its process slots, the chain evaluation and the stored forms.

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessor.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ArithmeticModulationProcesses.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessGate.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessShape.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessSmooth.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Modulation/ModulationSource.pb.h"

#include <algorithm>

namespace Calliven
{
namespace
{
// Runs one modulation source through a chain of up to five processes, four lanes at a time, and
// stores and recalls that chain. On a tick ProcessSubRateInternal reads the source value and hands
// it from slot to slot, the result of one process being the input of the next, and writes the last
// result to output 0. The processes' per-voice memory lives in the caller's state block, one
// position per slot index, and is built when the kind at that position changes. On recall a slot's
// type is set first, because it decides which process object then takes the stored values.
const char* const ModulationProcessTypeNames[kNumModulationProcessTypes] = {"Off",   "Gate",   "Offset", "Scale",
                                                                            "Shape", "Smooth", "Sum",    "Quantize"};

// Takes the future owner because the constructor needs the context in its initialiser list, before
// the processor has a parent to ask.
ModulationContext* ProcessorSourceContextOf(ServerObject* owner)
{
    return owner != nullptr ? owner->GetModulationContext() : nullptr;
}

/** The sub-rate modulo of the processor owning the slot (the parent of its group); 1 for a
    slot that is not placed in a processor. */
int SubRateModuloOfProcessorAbove(const Object& slot)
{
    // Two steps up: from the slot to its group, then to the processor. The cast gives null when
    // the group has no parent or its parent is no modulator, which leads to the modulo 1.
    const Object* group = slot.GetParentObject();
    const auto* processor = group != nullptr ? dynamic_cast<const ModulatorBase*>(group->GetParentObject()) : nullptr;
    return processor != nullptr ? processor->GetSubRateModulo() : 1;
}
} // namespace

// Entry i: the number of the ModulationProcess member of type i.
const ModulationProcessTypeParameterDescriptor::StorageConverter
    ModulationProcessTypeParameterDescriptor::sStorageConverter{2, 5, 6, 7, 8, 9, 10, 11};

// The converter maps a type to the number at its index and back: Smooth is 5 and is stored as 9,
// and a stored 9 reads as 5 again. A new type therefore needs its name and its member number at
// the same index.
ModulationProcessTypeParameterDescriptor::ModulationProcessTypeParameterDescriptor()
    : FixedStringListParameterDescriptor("Modulation Process Type", ModulationProcessTypeNames,
                                         kNumModulationProcessTypes, &sStorageConverter, false, 0)
{
}

const ModulationProcessTypeParameterDescriptor sParamDescModulationProcessType;

// --- the slot --------------------------------------------------------------------------------

DynamicModulationProcess::DynamicModulationProcess(const char* name) : StorableServerObject(name)
{
    // "Bypass" has to be registered before the type is initialised: it then comes ahead of "Type"
    // and the process in the child list, and GetProcessForReading relies on finding the process at
    // index 2.
    RegisterParameter(mBypass, "Bypass", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0), Enabled);
    InitializeType(&sParamDescModulationProcessType, ModulationProcessType::Off);
}

DynamicModulationProcess::~DynamicModulationProcess()
{
    // The base deletes "Object" and detaches "Type"; the member "Bypass" goes first.
    const int index = GetIndexOfChildObject(&mBypass);
    // Members are destroyed after this body but before the base destructor runs, so without the
    // removal the base would still list a destroyed child.
    if (index >= 0)
        RemoveChildObject(index, 1, false);
}

// Never returns null: Off and values outside the enum both end in the default case. A process has
// no parent yet while it is built, so what it needs from its surroundings is passed in, the slot
// or the modulo.
ModulationProcessBase* DynamicModulationProcess::CreateObjectOfType(ModulationProcessType type)
{
    switch (type)
    {
    case ModulationProcessType::Gate:
        return new ModulationProcessGate(this, "");
    case ModulationProcessType::Offset:
        return new ModulationProcessOffset("");
    case ModulationProcessType::Scale:
        return new ModulationProcessScale(this, "");
    case ModulationProcessType::Shape:
        return new ModulationProcessShape("");
    case ModulationProcessType::Smooth:
        // The modulo is looked up once, at this moment; a slot with no processor above it yet
        // gives the process 1.
        return new ModulationProcessSmooth(SubRateModuloOfProcessorAbove(*this), "");
    case ModulationProcessType::Sum:
        return new ModulationProcessSum(this, "");
    case ModulationProcessType::Quantize:
        return new ModulationProcessQuantize("");
    default:
        return new ModulationProcessOff("");
    }
}

ModulationProcessBase* DynamicModulationProcess::GetProcessForReading() const
{
    // The list is fetched once and serves both the size check and the access, so a swap in between
    // cannot pair the size of one list with the elements of another.
    const std::vector<Object*>* children = GetChildListForReading();
    if (children == nullptr || children->size() < 3)
        return nullptr;
    return static_cast<ModulationProcessBase*>((*children)[2]);
}

namespace
{
template <typename Process, typename Message>
void StoreProcess(const ModulationProcessBase* process, Message* member)
{
    // When the object is not of the expected kind its values are skipped, but the caller has
    // already selected the member, so the type itself is still stored.
    if (const auto* typed = dynamic_cast<const Process*>(process))
        typed->Store(*member);
}

template <typename Process, typename Message>
void RecallProcess(ModulationProcessBase* process, const Message& member)
{
    if (auto* typed = dynamic_cast<Process*>(process))
        typed->Recall(member);
}
} // namespace

void DynamicModulationProcess::Store(VellProtocolMessage::ModulationProcess& message) const
{
    // Its value only: "Bypass" carries no routings.
    message.mutable_bypass()->set_value(IsBypassed());
    const ModulationProcessBase* process = GetObject();
    // Calling the mutable accessor selects the member even if every value in it is a default, and
    // that selection is the only record of "Type" in the message.
    switch (GetType())
    {
    case ModulationProcessType::Gate:
        StoreProcess<ModulationProcessGate>(process, message.mutable_gate());
        break;
    case ModulationProcessType::Offset:
        StoreProcess<ModulationProcessOffset>(process, message.mutable_offset());
        break;
    case ModulationProcessType::Scale:
        StoreProcess<ModulationProcessScale>(process, message.mutable_scale());
        break;
    case ModulationProcessType::Shape:
        StoreProcess<ModulationProcessShape>(process, message.mutable_shape());
        break;
    case ModulationProcessType::Smooth:
        StoreProcess<ModulationProcessSmooth>(process, message.mutable_smooth());
        break;
    case ModulationProcessType::Sum:
        StoreProcess<ModulationProcessSum>(process, message.mutable_sum());
        break;
    case ModulationProcessType::Quantize:
        StoreProcess<ModulationProcessQuantize>(process, message.mutable_quantize());
        break;
    default:
        // Off has no values; selecting its empty member, number 2, is enough for Recall to read
        // the type back as 0.
        message.mutable_off();
        break;
    }
    mOwnFields.AddTo(message);
}

void DynamicModulationProcess::Recall(const VellProtocolMessage::ModulationProcess& message)
{
    mOwnFields.Recalling(message);
    // The member's field number (0 when none is set) through the type's storage converter.
    mType.SetValueFromStorage(ParameterValue(static_cast<int>(message.modulation_process_type_case())));
    mBypass.RecallParameter(message.bypass());
    // Fetched only after "Type" is set, since a type change replaces the process and an earlier
    // pointer could refer to the old one.
    ModulationProcessBase* process = GetObject();
    // Branches on the type now in effect, not on the message's member, so a member number that was
    // converted to Off recalls no process values.
    switch (GetType())
    {
    case ModulationProcessType::Gate:
        RecallProcess<ModulationProcessGate>(process, message.gate());
        break;
    case ModulationProcessType::Offset:
        RecallProcess<ModulationProcessOffset>(process, message.offset());
        break;
    case ModulationProcessType::Scale:
        RecallProcess<ModulationProcessScale>(process, message.scale());
        break;
    case ModulationProcessType::Shape:
        RecallProcess<ModulationProcessShape>(process, message.shape());
        break;
    case ModulationProcessType::Smooth:
        RecallProcess<ModulationProcessSmooth>(process, message.smooth());
        break;
    case ModulationProcessType::Sum:
        RecallProcess<ModulationProcessSum>(process, message.sum());
        break;
    case ModulationProcessType::Quantize:
        RecallProcess<ModulationProcessQuantize>(process, message.quantize());
        break;
    default:
        break;
    }
}

// --- state block -----------------------------------------------------------------------------

void ModulationProcessorSubRateParams::CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source)
{
    ModulatorBaseSubRateParams::CopyLane(toLane, fromLane, source);
    // A block of another modulator kind has no positions to copy from; only the base part is taken
    // over then.
    const auto* other = dynamic_cast<const ModulationProcessorSubRateParams*>(&source);
    if (other == nullptr)
        return;
    // Lanes modulo four, as the base part takes them: a state indexes its lanes directly.
    toLane &= 3;
    fromLane &= 3;
    for (int i = 0; i < kMaxModulationProcesses; ++i)
    {
        ModulationProcessPosition& mine = mPositions[i];
        const ModulationProcessPosition& theirs = other->mPositions[i];
        // A state is only ever read by the kind that built it.
        if (mine.mState != nullptr && theirs.mState != nullptr && mine.mRecordedType == theirs.mRecordedType)
            mine.mState->CopyLane(toLane, fromLane, *theirs.mState);
    }
}

// --- the processor ---------------------------------------------------------------------------

ModulationProcessor::ModulationProcessor(ServerObject* owner, int subRateModulo)
    : StorableServerObject("Modulation Processor", subRateModulo),
      mSource("Source", ProcessorSourceContextOf(owner), -1)
{
    AddChildObject(&mSource);
    AddChildObject(&mProcessors);
    if (ModulationContext* context = ProcessorSourceContextOf(owner))
        context->GetModulationMatrix().RegisterSourceSelector(&mSource, context);
}

ModulationProcessor::~ModulationProcessor()
{
    // Both children are members, so they are detached while they still exist and before the base
    // destructor runs.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

ModulatorBaseSubRateParams* ModulationProcessor::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<Params>(memory);
}

void ModulationProcessor::ProcessSubRateInternal(const ModulationSourceData* data, Params& params,
                                                 BoolVectorBase mask, bool start)
{
    FloatVectorBase value = ReadSelectedSourceValue(mSource, data);
    if (const std::vector<Object*>* slots = mProcessors.GetSlotsForReading())
    {
        // Bounds the index into mPositions, which has exactly five entries, whatever the length of
        // the list.
        const int n = std::min(static_cast<int>(slots->size()), kMaxModulationProcesses);
        for (int i = 0; i < n; ++i)
        {
            const auto* slot = static_cast<const DynamicModulationProcess*>((*slots)[static_cast<std::size_t>(i)]);
            // A bypassed slot still occupies its position: with slot 1 bypassed, slot 2 receives
            // slot 0's result but keeps using position 2, so no state moves to another process.
            if (slot->IsBypassed())
                continue;
            ModulationProcessBase* process = slot->GetProcessForReading();
            if (process == nullptr)
                continue;
            ModulationProcessPosition& position = params.mPositions[i];
            // The kind of the process at hand, not the slot's "Type": while a type change is
            // under way the two may differ, and the state must be the one this process built.
            const std::int32_t type = static_cast<std::int32_t>(process->GetProcessType());
            // If a position last ran Gate (1) and now holds Smooth (5), a new state is built over
            // the old bytes and initialised even on a plain tick, as it has seen no start. A fresh
            // position records 0, which equals Off, so an Off process there runs with a null
            // state, which it ignores.
            if (position.mRecordedType != type)
            {
                position.mState = process->CreateProcessSubRateParams(position.mBuffer);
                position.mRecordedType = type;
                process->Initialize(value, data, position.mState, mask);
            }
            else if (start)
                process->Initialize(value, data, position.mState, mask);
            // Initialize above saw the same input as this call, the value after the preceding
            // processes, which is why starting happens inside the loop and not before it.
            value = process->Calculate(value, data, position.mState, mask);
        }
    }
    // With no slots, or with all of them bypassed, this is the source value itself.
    params.mOutputs[0].mValue = value;
    params.mOutputs[0].mSecondValue = FloatVectorBase();
}

void ModulationProcessor::ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                                         BoolVectorBase activeLanes)
{
    // The cast relies on the block having been built by this kind's CreateModulatorSubRateParams.
    ProcessSubRateInternal(data, static_cast<Params&>(params), activeLanes, false);
}

void ModulationProcessor::DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& base,
                                            int lane)
{
    Params& params = static_cast<Params&>(base);
    params.mActiveLanes.SetLane(lane, true);
    BoolVectorBase mask;
    mask.SetLane(lane, true);
    // Only the starting lane is in the mask, so starting lane 2 does not ask matching states to
    // initialise lanes 0, 1 and 3 again. Running the chain here also fills output 0 at the start,
    // ahead of the next tick.
    ProcessSubRateInternal(data, params, mask, true);
}

bool ModulationProcessor::IsValid(const ModulationSourceData* data) const
{
    // Validity depends on the source alone; the processes have no say in it.
    const ModulationSource* source = ResolveSelectedSource(mSource);
    return source != nullptr && source->HasValidValue(data);
}

void ModulationProcessor::Store(VellProtocolMessage::ModulationProcessor& message) const
{
    mSource.StoreModulationSource(*message.mutable_source());
    const int n = mProcessors.GetNumChildObjects();
    for (int i = 0; i < n; ++i)
        if (const DynamicModulationProcess* slot = mProcessors.GetSlot(i))
            slot->Store(*message.add_process());
}

void ModulationProcessor::Recall(const VellProtocolMessage::ModulationProcessor& message)
{
    // Slots leave and processes are replaced below: one pause over the whole recall keeps
    // the sub-rate thread out of the chain until it is consistent again.
    PauseSubrateWhileRunningTask([this, &message] {
        mSource.RecallModulationSource(message.source(), 0);
        // Resizing comes first so that each kept entry has a slot: seven entries give five slots
        // and the last two are ignored, while two entries shrink a chain of four to two.
        mProcessors.SetNumChildObjects(std::min(message.process_size(), kMaxModulationProcesses));
        // Uses the count the group really has after resizing, so neither the slots nor the entries
        // are indexed past their end.
        const int n = std::min(mProcessors.GetNumChildObjects(), message.process_size());
        for (int i = 0; i < n; ++i)
            if (DynamicModulationProcess* slot = mProcessors.GetSlot(i))
                slot->Recall(message.process(i));
    });
}
} // namespace Calliven
