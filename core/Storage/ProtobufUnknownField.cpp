// Calliven::ProtobufUnknownField: a walk over a message's unknown fields.

#include "Storage/ProtobufUnknownField.h"

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace Calliven
{
// Asks the predicate about one field at a time and stops at the first it accepts, so a number
// stored twice may be asked about twice.
int ProtobufUnknownField::FindFirstUnknownFieldNumber(const google::protobuf::Message& message,
                                                      const std::function<bool(int)>& predicate)
{
    // Sub-messages keep their own sets, so their unknown fields are not searched here.
    const google::protobuf::UnknownFieldSet& fields = message.GetReflection()->GetUnknownFields(message);
    for (int i = 0; i < fields.field_count(); ++i)
        if (predicate(fields.field(i).number()))
            return fields.field(i).number();
    // Field numbers start at 1, so -1 cannot be mistaken for one.
    return -1;
}
} // namespace Calliven
