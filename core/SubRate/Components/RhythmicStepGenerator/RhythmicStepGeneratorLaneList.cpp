// Lane slots and the lane list: the lane kind table, type changes, stored form, allowed types
// and the execution order.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneList.h"

#include "Object/LiteralNumberStrings.h"
#include "SubRate/Components/RhythmicStepGenerator/FixedModPitchLanes.h"
#include "SubRate/Components/RhythmicStepGenerator/FixedModSequenceLanes.h"
#include "SubRate/Components/RhythmicStepGenerator/NV3Lane.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchLane.h"
#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"
#include "SubRate/Components/RhythmicStepGenerator/ShapeLane.h"
#include "SubRate/Components/RhythmicStepGenerator/StepSeqLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VectorEGLane.h"
#include "SubRate/Components/RhythmicStepGenerator/VolumeLane.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

namespace Calliven
{
const std::array<RhythmicStepGeneratorLaneKind, kNumRhythmicStepGeneratorLaneTypes>& GetLaneKindTable()
{
    using Message = VellProtocolMessage::RhythmicStepGeneratorLane;
    static const std::array<RhythmicStepGeneratorLaneKind, kNumRhythmicStepGeneratorLaneTypes> table = []
    {
        std::array<RhythmicStepGeneratorLaneKind, kNumRhythmicStepGeneratorLaneTypes> kinds{};
        kinds[LaneTypeGate] = MakeLaneKind<PulseWidthLane, VellProtocolMessage::PulseWidthLane,
                                           &Message::mutable_pulse_width, &Message::pulse_width>();
        kinds[LaneTypePitch] = MakeLaneKind<PitchLane, VellProtocolMessage::PitchLane, &Message::mutable_pitch,
                                            &Message::pitch>();
        kinds[LaneTypeStepSequencer] = MakeLaneKind<StepSeqLane, VellProtocolMessage::StepSeqLane,
                                                    &Message::mutable_step_seq, &Message::step_seq>();
        kinds[LaneTypeVectorEG] = MakeLaneKind<VectorEGLane, VellProtocolMessage::VectorEGLane,
                                               &Message::mutable_vector_eg, &Message::vector_eg>();
        kinds[LaneTypeVolume] = MakeLaneKind<VolumeLane, VellProtocolMessage::VolumeLane, &Message::mutable_volume,
                                             &Message::volume>();
        kinds[LaneTypeShape] = MakeLaneKind<ShapeLane, VellProtocolMessage::ShapeLane, &Message::mutable_shape,
                                            &Message::shape>();
        kinds[LaneTypeFixedModPitch] = MakeLaneKind<FixedModPitchLane, VellProtocolMessage::FixedModPitchLane,
                                                    &Message::mutable_fixed_mod_pitch, &Message::fixed_mod_pitch>();
        kinds[LaneTypeFixedModPitchZel4100] =
            MakeLaneKind<FixedModZel4100PitchLane, VellProtocolMessage::FixedModZel4100PitchLane,
                         &Message::mutable_fixed_mod_zel4100_pitch, &Message::fixed_mod_zel4100_pitch>();
        kinds[LaneTypeFixedModStepSequencer] =
            MakeLaneKind<FixedModStepSeqLane, VellProtocolMessage::FixedModStepSeqLane,
                         &Message::mutable_fixed_mod_step_seq, &Message::fixed_mod_step_seq>();
        kinds[LaneTypeFixedModZel4100Sequencer] =
            MakeLaneKind<FixedModZel4100SeqLane, VellProtocolMessage::FixedModZel4100SeqLane,
                         &Message::mutable_fixed_mod_zel4100_seq, &Message::fixed_mod_zel4100_seq>();
        kinds[LaneTypeSample] = MakeLaneKind<NV3Lane, VellProtocolMessage::NV3Lane, &Message::mutable_nv3,
                                             &Message::nv3>();
        return kinds;
    }();
    return table;
}

namespace
{
/** The member of the lane oneof that carries the lane of a type; 0 for Off, YR6 and QL7,
    which store none. */
int StoredCaseOfType(int type)
{
    if (type < LaneTypeSample || type >= kNumRhythmicStepGeneratorLaneTypes)
        return 0;
    return ValueLaneTypeParameterDescriptor::sStorageConverter.GetStoredValue(type);
}

/** The bytes of the lane member set in the slot's message; empty when none is. */
std::string LaneListLaneMemberBytes(const VellProtocolMessage::RhythmicStepGeneratorLane& message)
{
    const google::protobuf::Reflection* reflection = message.GetReflection();
    const google::protobuf::FieldDescriptor* member =
        reflection->GetOneofFieldDescriptor(message, message.GetDescriptor()->FindOneofByName("lane"));
    return member == nullptr ? std::string() : reflection->GetMessage(message, member).SerializeAsString();
}

/** For each setting of the sequence control that the slot stores as it did right after the
    recall (after), the value read in its place: the slot's placeholder lane cannot hold the
    step numbers of a lane it could not hold. A setting changed since is written as it
    stands. Only the values: the rest of each setting is the slot's own or kept with the
    fields the slot keeps. */
void LaneListKeepUneditedSequenceValues(const VellProtocolMessage::SequenceControlParams& read,
                                        const VellProtocolMessage::SequenceControlParams& after,
                                        VellProtocolMessage::SequenceControlParams& message)
{
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    const google::protobuf::Reflection* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i)
    {
        const google::protobuf::FieldDescriptor* field = descriptor->field(i);
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated() ||
            !reflection->HasField(read, field))
            continue;
        const google::protobuf::Message& readSetting = reflection->GetMessage(read, field);
        const google::protobuf::FieldDescriptor* value = readSetting.GetDescriptor()->FindFieldByName("value");
        if (value == nullptr || value->is_repeated() ||
            value->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        const bool unedited = reflection->HasField(message, field) == reflection->HasField(after, field) &&
                              reflection->GetMessage(message, field).SerializeAsString() ==
                                  reflection->GetMessage(after, field).SerializeAsString();
        if (!unedited)
            continue;
        google::protobuf::Message* setting = reflection->MutableMessage(&message, field);
        const google::protobuf::Reflection* settingReflection = setting->GetReflection();
        settingReflection->ClearField(setting, value);
        if (readSetting.GetReflection()->HasField(readSetting, value))
            switch (value->cpp_type())
            {
            case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
                settingReflection->SetInt32(setting, value, readSetting.GetReflection()->GetInt32(readSetting, value));
                break;
            case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
                settingReflection->SetBool(setting, value, readSetting.GetReflection()->GetBool(readSetting, value));
                break;
            case google::protobuf::FieldDescriptor::CPPTYPE_FLOAT:
                settingReflection->SetFloat(setting, value, readSetting.GetReflection()->GetFloat(readSetting, value));
                break;
            default:
                break;
            }
    }
}

/** Sets the message's lane member to a copy of the one set in read (none when read has none). */
void LaneListCopyLaneMember(const VellProtocolMessage::RhythmicStepGeneratorLane& read,
                            VellProtocolMessage::RhythmicStepGeneratorLane& message)
{
    message.clear_lane();
    const google::protobuf::Reflection* reflection = read.GetReflection();
    const google::protobuf::FieldDescriptor* member =
        reflection->GetOneofFieldDescriptor(read, read.GetDescriptor()->FindOneofByName("lane"));
    if (member != nullptr)
        reflection->MutableMessage(&message, member)->CopyFrom(reflection->GetMessage(read, member));
}
} // namespace

// --- the slot -------------------------------------------------------------------------------

DynamicRhythmicStepGeneratorLane::DynamicRhythmicStepGeneratorLane(RhythmicStepGeneratorLaneList* list,
                                                                   const char* name, int index,
                                                                   bool noStartAndEnd)
    : StorableServerObject(name), mIndex(index), mNoStartAndEnd(noStartAndEnd), mList(list)
{
    InitializeType(&mLaneTypeDescriptor, LaneTypeOff);
}

DynamicRhythmicStepGeneratorLane::~DynamicRhythmicStepGeneratorLane() = default;

const VellProtocolMessage::SoundDatabase::DataType*
DynamicRhythmicStepGeneratorLane::GetAssociatedDatabaseTypes() const
{
    static const VellProtocolMessage::SoundDatabase::DataType types[] = {
        VellProtocolMessage::SoundDatabase::DATA_TYPE_RHYTHMIC_STEP_GENERATOR_VALUE_LANE,
        static_cast<VellProtocolMessage::SoundDatabase::DataType>(0)};
    return types;
}

std::string DynamicRhythmicStepGeneratorLane::GetDefaultName() const
{
    const RhythmicStepGeneratorLaneBase* lane = GetObject();
    return (lane != nullptr ? lane->GetLaneTypeName() : std::string()) + std::to_string(mIndex + 1);
}

RhythmicStepGeneratorLaneBase*
DynamicRhythmicStepGeneratorLane::CreateObjectOfType(RhythmicStepGeneratorLaneType type)
{
    const int t = static_cast<int>(type);
    if (t >= 0 && t < kNumRhythmicStepGeneratorLaneTypes)
    {
        const RhythmicStepGeneratorLaneKind& kind = GetLaneKindTable()[static_cast<std::size_t>(t)];
        if (kind.mCreate != nullptr)
            return kind.mCreate(mIndex, mNoStartAndEnd);
    }
    // Off, YR6 and QL7 have no lane class of their own: the slot holds a volume lane for them
    // (and stores no member for it).
    return new VolumeLane("Object", mIndex, mNoStartAndEnd);
}

void DynamicRhythmicStepGeneratorLane::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    // A new kind of lane replaces the one the slot could not hold (an undo reads it back).
    if (child == &mType && mUnheldRead != nullptr && GetDynamicType() != mTypeAfterRecall)
        mUnheldRead.reset();
    if (child == &mType && mList != nullptr)
        mList->UpdateAllowedLanes();
    StorableServerObject::HandleChildValueChanged(child, changeType);
}

RhythmicStepGeneratorLaneBase* DynamicRhythmicStepGeneratorLane::GetLaneForReading() const
{
    const std::vector<Object*>* children = GetChildListForReading();
    if (children == nullptr || children->size() < 3)
        return nullptr;
    return static_cast<RhythmicStepGeneratorLaneBase*>((*children)[2]);
}

void DynamicRhythmicStepGeneratorLane::Store(MessageType& message) const
{
    StoreOwnFields(message);
    // The lane the slot could not hold takes the place of the member the slot's own lane
    // writes while that lane is as the recall left it: the slot's name, sequence control and
    // UUID are written as they stand, and what else the read entry held comes back with the
    // fields the slot keeps (mOwnFields), as for any entry. Types without a lane class store
    // alike: the type is compared too.
    if (mUnheldRead != nullptr && GetDynamicType() == mTypeAfterRecall &&
        LaneListLaneMemberBytes(message) == mLaneAfterRecall)
    {
        LaneListCopyLaneMember(*mUnheldRead, message);
        LaneListKeepUneditedSequenceValues(mUnheldRead->sequence_control(), mSequenceAfterRecall,
                                           *message.mutable_sequence_control());
    }
    mOwnFields.AddTo(message);
}

void DynamicRhythmicStepGeneratorLane::StoreOwnFields(MessageType& message) const
{
    const RhythmicStepGeneratorLaneBase* lane = GetObject();
    if (lane != nullptr)
        lane->GetSequenceControl().Store(*message.mutable_sequence_control());
    const ParameterValue name =
        const_cast<DynamicRhythmicStepGeneratorLane*>(this)->GetNameParameter().GetValue();
    message.set_name(name.IsString() ? name.GetString() : std::string());
    StoreCopiedFromUuid(*message.mutable_copied_from_uuid());

    const int type = GetDynamicType();
    const int storedCase = StoredCaseOfType(type);
    if (storedCase == 0 || lane == nullptr)
        return;
    const RhythmicStepGeneratorLaneKind& kind = GetLaneKindTable()[static_cast<std::size_t>(type)];
    if (kind.mStore != nullptr)
    {
        kind.mStore(*lane, message);
        return;
    }
    // A lane without a class of its own stores its (empty) member, so that its type comes back.
    const google::protobuf::FieldDescriptor* field = MessageType::descriptor()->FindFieldByNumber(storedCase);
    if (field != nullptr)
        message.GetReflection()->MutableMessage(&message, field);
}

void DynamicRhythmicStepGeneratorLane::Recall(const MessageType& message)
{
    mOwnFields.Recalling(message);
    mUnheldRead.reset();
    mLaneAfterRecall.clear();
    // The type change deletes the old lane and the lane's recall rebuilds its steps: neither
    // may overlap a tick that is inside the lane.
    PauseSubrateWhileRunningTask(
        [this, &message]
        {
            const ParameterValue stored(static_cast<int>(message.lane_case()));
            GetTypeParameter().SetValue(mLaneTypeDescriptor.ConvertValueFromStorage(stored),
                                        InternalImmediate);
            GetNameParameter().SetValue(ParameterValue(message.name()), InternalImmediate);
            RecallCopiedFromUuid(message.copied_from_uuid());

            RhythmicStepGeneratorLaneBase* lane = GetObject();
            if (lane == nullptr)
                return;
            const int type = GetDynamicType();
            if (StoredCaseOfType(type) != 0)
            {
                const RhythmicStepGeneratorLaneKind& kind =
                    GetLaneKindTable()[static_cast<std::size_t>(type)];
                if (kind.mRecall != nullptr)
                    kind.mRecall(*lane, message);
            }
            lane->GetSequenceControl().Recall(message.sequence_control());
        });
    // The member set is not the one the slot's type stores: the list refused the stored type
    // (the slot kept its own), or the type has no lane class. Its content is not in the slot.
    if (static_cast<int>(message.lane_case()) != StoredCaseOfType(GetDynamicType()))
    {
        mUnheldRead = std::make_unique<MessageType>();
        mUnheldRead->CopyFrom(message);
        OwnerRecallEnded();
    }
}

void DynamicRhythmicStepGeneratorLane::OwnerRecallEnded()
{
    if (mUnheldRead == nullptr)
        return;
    MessageType stored;
    StoreOwnFields(stored);
    mLaneAfterRecall = LaneListLaneMemberBytes(stored);
    mSequenceAfterRecall.Swap(stored.mutable_sequence_control());
    mTypeAfterRecall = GetDynamicType();
}

void DynamicRhythmicStepGeneratorLane::UpdateManagedObjectInfo(VellProtocolMessage::ObjectInfo& info)
{
    info.clear_additional_type();
    const int type = GetDynamicType();
    if (type >= 0 && type < kNumRhythmicStepGeneratorLaneTypes)
        info.add_additional_type(LaneTypeString[type]);
}

// --- the list -------------------------------------------------------------------------------

RhythmicStepGeneratorLaneList::RhythmicStepGeneratorLaneList(const char* name, bool noStartAndEnd)
    : DynamicSizeObjectGroupBase(name), mNoStartAndEnd(noStartAndEnd)
{
    for (int i = 0; i < kNumPriorities; ++i)
        mPriorities[static_cast<std::size_t>(i)] = i;
}

RhythmicStepGeneratorLaneList::~RhythmicStepGeneratorLaneList()
{
    DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate);
}

ServerObject* RhythmicStepGeneratorLaneList::ConstructChildObject(int index)
{
    // The slot learns which types it may take when it is added (HandleChildAdded). Its lanes
    // walk the voice's position record of the lowest index no other slot uses (after a slot
    // in the middle was removed, the list's own index would be taken twice).
    unsigned used = mPendingIndexes;
    for (int i = 0; i < GetNumChildObjects(); ++i)
        if (const DynamicRhythmicStepGeneratorLane* slot = GetSlot(i))
            if (slot->GetIndex() >= 0 && slot->GetIndex() < kMaxLanes)
                used |= 1u << slot->GetIndex();
    int position = index;
    for (int i = 0; i < kMaxLanes; ++i)
        if ((used & (1u << i)) == 0)
        {
            position = i;
            break;
        }
    if (position >= 0 && position < kMaxLanes)
        mPendingIndexes |= 1u << position;
    return new DynamicRhythmicStepGeneratorLane(this, LiteralNumberStrings::GetIndexName(index), position,
                                                mNoStartAndEnd);
}

int RhythmicStepGeneratorLaneList::GetNumCreatableChildObjects(int requested) const
{
    int limitSum = 0;
    for (int t = 1; t < kNumRhythmicStepGeneratorLaneTypes; ++t)
        limitSum += mLimits[static_cast<std::size_t>(t)];
    const int slots = GetNumChildObjects();
    const int result = std::min({requested, limitSum - slots, kMaxLanes - slots});
    return std::max(result, 0);
}

void RhythmicStepGeneratorLaneList::ApplyAllowedMask(
    const std::array<bool, kNumRhythmicStepGeneratorLaneTypes>& mask)
{
    for (int i = 0; i < GetNumChildObjects(); ++i)
    {
        DynamicRhythmicStepGeneratorLane* slot = GetSlot(i);
        if (slot == nullptr)
            continue;
        slot->SetList(this);
        std::array<bool, kNumRhythmicStepGeneratorLaneTypes> allowed = mask;
        const int own = slot->GetDynamicType();
        if (own >= 0 && own < kNumRhythmicStepGeneratorLaneTypes)
            allowed[static_cast<std::size_t>(own)] = true;
        SetOfferedLaneTypes(slot->GetLaneTypeDescriptor(), allowed);
        slot->GetLaneTypeDescriptor().Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
    }
}

void RhythmicStepGeneratorLaneList::SetAllowedLanes(const Limits& limits)
{
    std::array<bool, kNumRhythmicStepGeneratorLaneTypes> mask{};
    for (int t = 1; t < kNumRhythmicStepGeneratorLaneTypes; ++t)
        mask[static_cast<std::size_t>(t)] = limits[static_cast<std::size_t>(t)] != 0;
    ApplyAllowedMask(mask);
    for (std::size_t t = 0; t < limits.size(); ++t)
        mLimits[t] = static_cast<int>(std::min<unsigned>(limits[t], 1000u));
    mLimits[LaneTypeOff] = 16;
}

void RhythmicStepGeneratorLaneList::UpdateAllowedLanes()
{
    mCounts.fill(0);
    for (int i = 0; i < GetNumChildObjects(); ++i)
    {
        const DynamicRhythmicStepGeneratorLane* slot = GetSlot(i);
        const int type = slot != nullptr ? slot->GetDynamicType() : -1;
        if (type >= 0 && type < kNumRhythmicStepGeneratorLaneTypes)
            ++mCounts[static_cast<std::size_t>(type)];
    }
    std::array<bool, kNumRhythmicStepGeneratorLaneTypes> mask{};
    for (int t = 1; t < kNumRhythmicStepGeneratorLaneTypes; ++t)
        mask[static_cast<std::size_t>(t)] =
            mCounts[static_cast<std::size_t>(t)] < mLimits[static_cast<std::size_t>(t)];
    ApplyAllowedMask(mask);
}

void RhythmicStepGeneratorLaneList::UpdateActiveValueLaneExecutionOrderList()
{
    const int count = std::min(GetNumChildObjects(), static_cast<int>(kMaxLanes));
    std::array<int, kMaxLanes> order{};
    std::array<int, kMaxLanes> priority{};
    for (int i = 0; i < count; ++i)
    {
        order[static_cast<std::size_t>(i)] = i;
        const DynamicRhythmicStepGeneratorLane* slot = GetSlot(i);
        const int type = slot != nullptr ? slot->GetDynamicType() : 0;
        priority[static_cast<std::size_t>(i)] =
            type >= 0 && type < kNumPriorities ? mPriorities[static_cast<std::size_t>(type)] : 0;
    }
    // Stable: neighbours swap only when the right one's priority is strictly lower.
    for (int pass = 0; pass + 1 < count; ++pass)
        for (int i = 0; i + 1 < count - pass; ++i)
        {
            const auto a = static_cast<std::size_t>(i);
            if (priority[a + 1] < priority[a])
            {
                std::swap(priority[a], priority[a + 1]);
                std::swap(order[a], order[a + 1]);
            }
        }
    std::uint32_t word = static_cast<std::uint32_t>(count);
    for (int i = 0; i < count; ++i)
        word |= static_cast<std::uint32_t>(order[static_cast<std::size_t>(i)]) << (4 * (i + 1));
    mExecutionOrder.store(word, std::memory_order_release);
}

RhythmicStepGeneratorLaneList::ExecutionOrder RhythmicStepGeneratorLaneList::GetExecutionOrder() const
{
    const std::uint32_t word = mExecutionOrder.load(std::memory_order_acquire);
    ExecutionOrder order;
    order.mCount = static_cast<int>(word & 0xfu);
    for (int i = 0; i < order.mCount; ++i)
        order.mSlots[static_cast<std::size_t>(i)] = static_cast<int>((word >> (4 * (i + 1))) & 0xfu);
    return order;
}

DynamicRhythmicStepGeneratorLane* RhythmicStepGeneratorLaneList::GetSlotForReading(int index) const
{
    const std::vector<Object*>* children = GetChildListForReading();
    if (children == nullptr || index < 0 || index >= static_cast<int>(children->size()))
        return nullptr;
    return static_cast<DynamicRhythmicStepGeneratorLane*>((*children)[static_cast<std::size_t>(index)]);
}

bool RhythmicStepGeneratorLaneList::IsAnySlotPaused() const
{
    const std::vector<Object*>* children = GetChildListForReading();
    if (children == nullptr)
        return false;
    for (const Object* slot : *children)
        if (static_cast<const DynamicRhythmicStepGeneratorLane*>(slot)->GetSubratePauseCount() > 0)
            return true;
    return false;
}

void RhythmicStepGeneratorLaneList::HandleChildAdded(int index, int count)
{
    mPendingIndexes = 0;
    DynamicSizeObjectGroupBase::HandleChildAdded(index, count);
    UpdateAllowedLanes();
    UpdateActiveValueLaneExecutionOrderList();
}

void RhythmicStepGeneratorLaneList::HandleChildRemoved(int index, int count)
{
    DynamicSizeObjectGroupBase::HandleChildRemoved(index, count);
    UpdateAllowedLanes();
    UpdateActiveValueLaneExecutionOrderList();
}
} // namespace Calliven
