// Keeping a read message's unknown fields and writing them back into a stored one.
#include "Storage/KeptUnknownFields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <vector>

namespace Calliven
{
namespace
{
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

/** Clears every field that leads to no unknown field; whether the message still holds one. */
bool ReduceToUnknownFields(Message& message)
{
    const Reflection* reflection = message.GetReflection();
    bool holds = !reflection->GetUnknownFields(message).empty();
    std::vector<const FieldDescriptor*> fields;
    // ListFields fills a separate vector, so clearing fields of the message inside the loop does
    // not disturb the iteration.
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields)
    {
        // Plain values, strings and enums, single or repeated, cannot contain unknown fields. Only
        // message fields are left after this, which RestoreInto relies on when it reads every
        // listed field as a message.
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
        {
            reflection->ClearField(&message, field);
            continue;
        }
        if (!field->is_repeated())
        {
            if (ReduceToUnknownFields(*reflection->MutableMessage(&message, field)))
                holds = true;
            else
                reflection->ClearField(&message, field);
            continue;
        }
        // Elements keep their positions: an element without unknown fields stays, emptied,
        // while a later one holds some.
        bool any = false;
        const int count = reflection->FieldSize(message, field);
        // The recursive call stands left of the ||, so each element is reduced even once any is
        // true; the other way round, later elements would keep their ordinary fields.
        for (int i = 0; i < count; ++i)
            any = ReduceToUnknownFields(*reflection->MutableRepeatedMessage(&message, field, i)) || any;
        if (any)
            holds = true;
        else
            reflection->ClearField(&message, field);
    }
    return holds;
}

/** match: for the top message's repeated fields, else null (matched by position). */
void RestoreInto(const Message& kept, Message& message, const KeptUnknownFields::ElementMatch* match)
{
    const Reflection* keptReflection = kept.GetReflection();
    const Reflection* reflection = message.GetReflection();
    const google::protobuf::UnknownFieldSet& unknown = keptReflection->GetUnknownFields(kept);
    // MergeFrom appends, so restoring twice into the same message would write the unknown fields
    // twice.
    if (!unknown.empty())
        reflection->MutableUnknownFields(&message)->MergeFrom(unknown);
    std::vector<const FieldDescriptor*> fields;
    keptReflection->ListFields(kept, &fields);
    for (const FieldDescriptor* field : fields)
    {
        if (field->is_repeated() && match != nullptr)
        {
            const int keptCount = keptReflection->FieldSize(kept, field);
            const int count = reflection->FieldSize(message, field);
            for (int i = 0; i < count; ++i)
            {
                // The match turns the index of a stored element into that of its kept one. With 3
                // kept elements, a result of 2 restores the last, while -1 or 3 leaves the stored
                // element without any. Lists nested deeper go by position, as null is passed down.
                const int from = (*match)(field->number(), i);
                if (from >= 0 && from < keptCount)
                    RestoreInto(keptReflection->GetRepeatedMessage(kept, field, from),
                                *reflection->MutableRepeatedMessage(&message, field, i), nullptr);
            }
        }
        else if (field->is_repeated())
        {
            // Surplus kept elements are dropped: with 3 kept and 2 stored, the third is not
            // brought back.
            const int count = std::min(keptReflection->FieldSize(kept, field), reflection->FieldSize(message, field));
            for (int i = 0; i < count; ++i)
                RestoreInto(keptReflection->GetRepeatedMessage(kept, field, i),
                            *reflection->MutableRepeatedMessage(&message, field, i), nullptr);
        }
        else if (field->real_containing_oneof() == nullptr || reflection->HasField(message, field))
        {
            RestoreInto(keptReflection->GetMessage(kept, field), *reflection->MutableMessage(&message, field),
                        nullptr);
        }
    }
}
} // namespace

void KeptUnknownFields::Keep(const Message& message)
{
    // The reduction clears fields, so it works on a copy. A null mKept means there is nothing to
    // restore.
    mKept.reset(message.New());
    mKept->CopyFrom(message);
    if (!ReduceToUnknownFields(*mKept))
        mKept.reset();
}

void KeptUnknownFields::Restore(Message& message) const
{
    // RestoreInto uses the kept message's field descriptors on the target, which is valid only for
    // the same message type; another type is left unchanged.
    if (mKept != nullptr && mKept->GetDescriptor() == message.GetDescriptor())
        RestoreInto(*mKept, message, nullptr);
}

void KeptUnknownFields::Restore(Message& message, const ElementMatch& match) const
{
    if (mKept != nullptr && mKept->GetDescriptor() == message.GetDescriptor())
        RestoreInto(*mKept, message, &match);
}
} // namespace Calliven
