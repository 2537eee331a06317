// Reducing a read message to the fields an object writes back unchanged.
#include "Storage/KeptFields.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Calliven
{
namespace
{
/** Copies a scalar field (every value of a repeated one) of the same message type. */
void CopyScalarField(const google::protobuf::Message& from, google::protobuf::Message& to,
                     const google::protobuf::FieldDescriptor* field)
{
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* r = from.GetReflection();
    const int count = field->is_repeated() ? r->FieldSize(from, field) : 1;
    for (int i = 0; i < count; ++i)
    {
        const bool rep = field->is_repeated();
        switch (field->cpp_type())
        {
        case FieldDescriptor::CPPTYPE_INT32:
            rep ? r->AddInt32(&to, field, r->GetRepeatedInt32(from, field, i))
                : r->SetInt32(&to, field, r->GetInt32(from, field));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            rep ? r->AddInt64(&to, field, r->GetRepeatedInt64(from, field, i))
                : r->SetInt64(&to, field, r->GetInt64(from, field));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            rep ? r->AddUInt32(&to, field, r->GetRepeatedUInt32(from, field, i))
                : r->SetUInt32(&to, field, r->GetUInt32(from, field));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            rep ? r->AddUInt64(&to, field, r->GetRepeatedUInt64(from, field, i))
                : r->SetUInt64(&to, field, r->GetUInt64(from, field));
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            rep ? r->AddDouble(&to, field, r->GetRepeatedDouble(from, field, i))
                : r->SetDouble(&to, field, r->GetDouble(from, field));
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            rep ? r->AddFloat(&to, field, r->GetRepeatedFloat(from, field, i))
                : r->SetFloat(&to, field, r->GetFloat(from, field));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            rep ? r->AddBool(&to, field, r->GetRepeatedBool(from, field, i))
                : r->SetBool(&to, field, r->GetBool(from, field));
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            rep ? r->AddEnumValue(&to, field, r->GetRepeatedEnumValue(from, field, i))
                : r->SetEnumValue(&to, field, r->GetEnumValue(from, field));
            break;
        case FieldDescriptor::CPPTYPE_STRING:
            rep ? r->AddString(&to, field, r->GetRepeatedString(from, field, i))
                : r->SetString(&to, field, r->GetString(from, field));
            break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
            break;
        }
    }
}

/** Whether written, an object's store right after it recalled read, holds every field of
    read as read, unknown ones included: then nothing is left to keep, at any depth (the entries
    of its lists keep nothing either). Most reads are of what this system stored; comparing
    their bytes costs a fraction of the reflection walk that would find the same. Bytes that
    differ (another writer's fields, values the object could not hold, another order of a
    map) take the walk. */
bool WritesAllOf(const google::protobuf::Message& read, const google::protobuf::Message& written)
{
    const std::size_t size = read.ByteSizeLong();
    if (size != written.ByteSizeLong())
        return false;
    std::string readBytes;
    std::string writtenBytes;
    return read.SerializeToString(&readBytes) && written.SerializeToString(&writtenBytes) && readBytes == writtenBytes;
}

/** The innermost read under way on this thread that keeps fields. */
thread_local UnwrittenFields::EntryRead* tEntryRead = nullptr;

/** The routings of a parameter (ModulationList.modulation). */
bool IsRoutingList(const google::protobuf::FieldDescriptor* field)
{
    return field->containing_type()->full_name() == "VellProtocolMessage.ModulationList";
}
} // namespace

UnwrittenFields::Replaced UnwrittenFields::ReplacedOf(
    const std::vector<const google::protobuf::FieldDescriptor*>* fields)
{
    if (fields == nullptr || fields->empty())
        return Replaced{nullptr, nullptr};
    return Replaced{fields->data(), fields->data() + fields->size()};
}

UnwrittenFields::~UnwrittenFields()
{
    if (mRead != nullptr)
        mRead->Remove(this);
}

void UnwrittenFields::Recalling(const google::protobuf::Message& read,
                                const std::vector<const google::protobuf::FieldDescriptor*>* replaced)
{
    Clear();
    if (tEntryRead != nullptr)
    {
        if (mRead != nullptr && mRead != tEntryRead)
            mRead->Remove(this);
        mRead = tEntryRead;
        tEntryRead->mEntries.push_back({&read, this, replaced});
    }
}

UnwrittenFields::EntryRead::EntryRead() : mOuter(tEntryRead)
{
    tEntryRead = this;
}

UnwrittenFields::EntryRead::~EntryRead()
{
    tEntryRead = mOuter;
    for (const Entry& entry : mEntries)
        if (entry.mFields != nullptr && entry.mFields->mRead == this)
            entry.mFields->mRead = nullptr;
}

const UnwrittenFields::EntryRead::Entry* UnwrittenFields::EntryRead::Find(const google::protobuf::Message* read)
{
    // Entries register in recall order; a look-up sorts those added since by message address.
    const auto byRead = [](const Entry& a, const Entry& b) { return a.mRead < b.mRead; };
    if (mSorted != mEntries.size())
    {
        std::stable_sort(mEntries.begin(), mEntries.end(), byRead);
        mSorted = mEntries.size();
    }
    // The last registration of a message wins (an entry recalled twice from it).
    auto it = std::upper_bound(mEntries.begin(), mEntries.end(), Entry{read, nullptr, nullptr}, byRead);
    while (it != mEntries.begin())
    {
        --it;
        if (it->mRead != read)
            break;
        if (it->mFields != nullptr)
            return &*it;
    }
    return nullptr;
}

void UnwrittenFields::EntryRead::KeepFor(const google::protobuf::Message& read, const google::protobuf::Message& written)
{
    const Entry* entry = Find(&read);
    if (entry == nullptr)
        return;
    if (WritesAllOf(read, written))
    {
        entry->mFields->Clear();
        return;
    }
    std::unique_ptr<google::protobuf::Message> kept(read.New());
    TakeAllFieldsAfterRecall(read, *kept, {});
    entry->mFields->KeepTaken(std::move(kept), &read, written, Replaced{nullptr, nullptr},
                              ReplacedOf(entry->mReplaced));
}

void UnwrittenFields::EntryRead::Remove(UnwrittenFields* fields)
{
    for (Entry& entry : mEntries)
        if (entry.mFields == fields)
            entry.mFields = nullptr;
}

void KeepAllFieldsExcept(google::protobuf::Message& message, std::initializer_list<int> fieldNumbers)
{
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    const google::protobuf::Reflection* reflection = message.GetReflection();
    for (const int number : fieldNumbers)
        if (const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByNumber(number))
            reflection->ClearField(&message, field);
}

namespace
{
/** Messages of at most this many bytes are copied whole by a take (protobuf's own copy of
    their few bytes is cheaper than walking them); larger ones are walked, so the unknown
    fields inside them are moved. */
constexpr std::size_t kKeptFieldsCopiedWhole = 4096;

/** How a field walk keeps the messages and unknown fields it meets. */
enum class KeptFieldsStep
{
    /** Copied. */
    Copy,
    /** Unknown fields moved out of read at every depth (those of small messages copied); the
        sizes of the messages below are not known yet. */
    Take,
    /** As Take, below a message whose size was computed: the sizes below are cached. */
    TakeSized,
};

/** Makes kept (empty) hold read's fields but the given numbers, as step says: the one field
    walk of a copy and of a take. read is changed only by a take (it is then the read's own). */
void KeepFieldsAtEveryDepth(const google::protobuf::Message& read, google::protobuf::Message& kept,
                            std::initializer_list<int> fieldNumbers, KeptFieldsStep step)
{
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = read.GetReflection();
    auto& owned = const_cast<google::protobuf::Message&>(read);
    const auto keep = [step](const google::protobuf::Message& from, google::protobuf::Message& to) {
        if (step == KeptFieldsStep::Copy)
        {
            to.CopyFrom(from);
            return;
        }
        // The size of a message below the first level was cached by the size of the message
        // above it (computed once, not again at every depth: that cost grows with the depth).
        const std::size_t size = step == KeptFieldsStep::TakeSized ? static_cast<std::size_t>(from.GetCachedSize())
                                                                   : from.ByteSizeLong();
        if (size <= kKeptFieldsCopiedWhole)
            to.CopyFrom(from);
        else
            KeepFieldsAtEveryDepth(from, to, {}, KeptFieldsStep::TakeSized);
    };
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(read, &fields);
    for (const FieldDescriptor* field : fields)
    {
        if (std::find(fieldNumbers.begin(), fieldNumbers.end(), field->number()) != fieldNumbers.end())
            continue;
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
            CopyScalarField(read, kept, field);
        else if (!field->is_repeated())
            keep(reflection->GetMessage(read, field), *reflection->MutableMessage(&kept, field));
        else
            for (int i = 0; i < reflection->FieldSize(read, field); ++i)
                keep(reflection->GetRepeatedMessage(read, field, i), *reflection->AddMessage(&kept, field));
    }
    if (reflection->GetUnknownFields(read).empty())
        return;
    if (step == KeptFieldsStep::Copy)
        AddUnknownFields(reflection->GetUnknownFields(read), kept);
    else
        reflection->MutableUnknownFields(&kept)->Swap(reflection->MutableUnknownFields(&owned));
}
} // namespace

void CopyAllFieldsExcept(const google::protobuf::Message& read, google::protobuf::Message& kept,
                         std::initializer_list<int> fieldNumbers)
{
    kept.Clear();
    KeepFieldsAtEveryDepth(read, kept, fieldNumbers, KeptFieldsStep::Copy);
}

namespace
{
/** The arena of the innermost read recalling on this thread. */
thread_local const google::protobuf::Arena* tRecalledArena = nullptr;
} // namespace

RecalledRead::RecalledRead(const google::protobuf::Arena* arena) : mOuter(tRecalledArena)
{
    tRecalledArena = arena;
}

RecalledRead::~RecalledRead()
{
    tRecalledArena = mOuter;
}

bool RecalledRead::Owns(const google::protobuf::Message& message)
{
    return tRecalledArena != nullptr && message.GetArena() == tRecalledArena;
}

void TakeAllFieldsAfterRecall(const google::protobuf::Message& read, google::protobuf::Message& kept,
                              std::initializer_list<int> fieldNumbers)
{
    if (!RecalledRead::Owns(read))
    {
        if (fieldNumbers.size() == 0)
            kept.CopyFrom(read);
        else
            CopyAllFieldsExcept(read, kept, fieldNumbers);
        return;
    }
    kept.Clear();
    // The read's own message, changed where it was made: it is freed after the recall.
    KeepFieldsAtEveryDepth(read, kept, fieldNumbers, KeptFieldsStep::Take);
}

void TakeAllFieldsExcept(const google::protobuf::Message& read, google::protobuf::Message& kept,
                         std::initializer_list<int> fieldNumbers)
{
    if (!RecalledRead::Owns(read))
    {
        CopyAllFieldsExcept(read, kept, fieldNumbers);
        return;
    }
    // The read's own message, not const where it was made: it is freed after the recall.
    auto& owned = const_cast<google::protobuf::Message&>(read);
    google::protobuf::UnknownFieldSet unknown;
    MoveUnknownFields(owned, unknown);
    CopyAllFieldsExcept(owned, kept, fieldNumbers);
    kept.GetReflection()->MutableUnknownFields(&kept)->Swap(&unknown);
}

void MoveUnknownFields(google::protobuf::Message& message, google::protobuf::UnknownFieldSet& kept)
{
    kept.Clear();
    const google::protobuf::Reflection* reflection = message.GetReflection();
    if (!reflection->GetUnknownFields(message).empty())
        kept.Swap(reflection->MutableUnknownFields(&message));
}

void AddUnknownFields(const google::protobuf::UnknownFieldSet& kept, google::protobuf::Message& message)
{
    if (!kept.empty())
        message.GetReflection()->MutableUnknownFields(&message)->MergeFrom(kept);
}

bool UnwrittenFields::Replaced::Holds(const google::protobuf::FieldDescriptor* field) const
{
    return std::find(mBegin, mEnd, field) != mEnd;
}

void UnwrittenFields::Reduce(google::protobuf::Message& kept, const google::protobuf::Message* original,
                             const google::protobuf::Message& written, Replaced replaced, Replaced own)
{
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = kept.GetReflection();
    // Unknown fields the store wrote are those a child object keeps itself.
    if (!reflection->GetUnknownFields(written).empty())
        reflection->MutableUnknownFields(&kept)->Clear();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(kept, &fields);
    for (const FieldDescriptor* field : fields)
    {
        if (replaced.Holds(field) || own.Holds(field))
        {
            reflection->ClearField(&kept, field);
            continue;
        }
        if (field->is_repeated())
        {
            const int count = reflection->FieldSize(written, field);
            if (count == 0)
                continue;
            if (IsRoutingList(field))
            {
                // The routings a parameter holds keep every field themselves; those beyond the
                // most it holds were never taken and follow the held ones as read, as they do
                // where an owner stores over its kept message (StoreModulations).
                const int size = reflection->FieldSize(kept, field);
                const int taken = std::min(count, size);
                for (int i = taken; i < size; ++i)
                    reflection->SwapElements(&kept, field, i - taken, i);
                for (int i = 0; i < taken; ++i)
                    reflection->RemoveLast(&kept, field);
                if (reflection->FieldSize(kept, field) == 0)
                    reflection->ClearField(&kept, field);
                continue;
            }
            if (!IsWrittenList(field))
                mWrittenLists.push_back(field);
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
            {
                reflection->ClearField(&kept, field);
                continue;
            }
            // Entries beyond those the store wrote were not taken (beyond the most the object
            // holds): they stay whole and follow the held ones as read, on every store.
            const int read = reflection->FieldSize(kept, field);
            const int held = std::min(count, read);
            bool any = read > held;
            if (any)
                mHeldLists.push_back({&kept, field, held});
            for (int i = 0; i < held; ++i)
            {
                google::protobuf::Message* entry = reflection->MutableRepeatedMessage(&kept, field, i);
                const google::protobuf::Message* from =
                    original != nullptr ? &reflection->GetRepeatedMessage(*original, field, i) : nullptr;
                const EntryRead::Entry* object =
                    from != nullptr && tEntryRead != nullptr ? tEntryRead->Find(from) : nullptr;
                if (object != nullptr)
                {
                    // The entry object keeps its own part, which follows it through moves; the
                    // place here stays empty.
                    std::unique_ptr<google::protobuf::Message> part(entry->New());
                    part->GetReflection()->Swap(part.get(), entry);
                    object->mFields->KeepTaken(std::move(part), from, reflection->GetRepeatedMessage(written, field, i),
                                               replaced, ReplacedOf(object->mReplaced));
                    continue;
                }
                Reduce(*entry, from, reflection->GetRepeatedMessage(written, field, i), replaced, own);
                any = any || entry->ByteSizeLong() != 0;
            }
            if (!any)
                reflection->ClearField(&kept, field);
        }
        else if (!reflection->HasField(written, field))
        {
            continue;
        }
        else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        {
            google::protobuf::Message* sub = reflection->MutableMessage(&kept, field);
            Reduce(*sub, original != nullptr ? &reflection->GetMessage(*original, field) : nullptr,
                   reflection->GetMessage(written, field), replaced, own);
            if (sub->ByteSizeLong() == 0)
                reflection->ClearField(&kept, field);
        }
        else
        {
            reflection->ClearField(&kept, field);
        }
    }
}

void UnwrittenFields::Add(const google::protobuf::Message& kept, google::protobuf::Message& message) const
{
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = message.GetReflection();
    const google::protobuf::UnknownFieldSet& unknown = reflection->GetUnknownFields(kept);
    if (!unknown.empty())
        reflection->MutableUnknownFields(&message)->MergeFrom(unknown);
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(kept, &fields);
    for (const FieldDescriptor* field : fields)
    {
        if (field->is_repeated())
        {
            const int keptCount = reflection->FieldSize(kept, field);
            const int count = reflection->FieldSize(message, field);
            if (IsRoutingList(field))
            {
                // Routings beyond the most a parameter holds, after those it holds.
                for (int i = 0; i < keptCount; ++i)
                    reflection->AddMessage(&message, field)->CopyFrom(reflection->GetRepeatedMessage(kept, field, i));
                continue;
            }
            if (count == 0 && !IsWrittenList(field))
            {
                for (int i = 0; i < keptCount; ++i)
                {
                    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
                        reflection->AddMessage(&message, field)->CopyFrom(reflection->GetRepeatedMessage(kept, field, i));
                }
                if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
                    CopyScalarField(kept, message, field); // a scalar list the object does not write
                continue;
            }
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
                continue;
            const int held = HeldCount(kept, field, keptCount);
            for (int i = 0; i < held && i < count; ++i)
                Add(reflection->GetRepeatedMessage(kept, field, i),
                              *reflection->MutableRepeatedMessage(&message, field, i));
            // Entries the object did not take, after those it holds now (fewer or more since
            // the recall, or edited), as they were read.
            for (int i = held; i < keptCount; ++i)
                reflection->AddMessage(&message, field)->CopyFrom(reflection->GetRepeatedMessage(kept, field, i));
            continue;
        }
        if (const google::protobuf::OneofDescriptor* oneof = field->real_containing_oneof())
        {
            const FieldDescriptor* set = reflection->GetOneofFieldDescriptor(message, oneof);
            if (set != nullptr && set != field)
                continue;
        }
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
            Add(reflection->GetMessage(kept, field), *reflection->MutableMessage(&message, field));
        else if (!reflection->HasField(message, field))
            CopyScalarField(kept, message, field);
    }
}

void UnwrittenFields::Keep(const google::protobuf::Message& read, const google::protobuf::Message& written,
                           std::initializer_list<const google::protobuf::FieldDescriptor*> replaced)
{
    if (WritesAllOf(read, written))
    {
        Clear();
        return;
    }
    std::unique_ptr<google::protobuf::Message> kept(read.New());
    TakeAllFieldsAfterRecall(read, *kept, {});
    KeepTaken(std::move(kept), &read, written, Replaced{replaced.begin(), replaced.end()}, Replaced{nullptr, nullptr});
}

void UnwrittenFields::Keep(std::unique_ptr<google::protobuf::Message> read, const google::protobuf::Message& written)
{
    if (WritesAllOf(*read, written))
    {
        Clear();
        return;
    }
    KeepTaken(std::move(read), nullptr, written, Replaced{nullptr, nullptr}, Replaced{nullptr, nullptr});
}

void UnwrittenFields::KeepTaken(std::unique_ptr<google::protobuf::Message> kept,
                                const google::protobuf::Message* original, const google::protobuf::Message& written,
                                Replaced replaced, Replaced own)
{
    mWrittenLists.clear();
    mHeldLists.clear();
    mKept = std::move(kept);
    Reduce(*mKept, original, written, replaced, own);
    if (mKept->ByteSizeLong() == 0)
    {
        mKept.reset();
        mHeldLists.clear();
    }
}

void UnwrittenFields::AddTo(google::protobuf::Message& message) const
{
    if (mKept != nullptr && mKept->GetDescriptor() == message.GetDescriptor())
        Add(*mKept, message);
}

void UnwrittenFields::Clear()
{
    mKept.reset();
    mWrittenLists.clear();
    mHeldLists.clear();
}

bool UnwrittenFields::IsWrittenList(const google::protobuf::FieldDescriptor* field) const
{
    return std::find(mWrittenLists.begin(), mWrittenLists.end(), field) != mWrittenLists.end();
}

int UnwrittenFields::HeldCount(const google::protobuf::Message& kept, const google::protobuf::FieldDescriptor* field,
                               int keptCount) const
{
    for (const HeldList& list : mHeldLists)
        if (list.mOwner == &kept && list.mField == field)
            return list.mHeld;
    return keptCount;
}
} // namespace Calliven
