// Reducing a read message to the fields an object writes back unchanged.
#include "Storage/KeptFields.h"

#include <google/protobuf/descriptor.h>

namespace Calliven
{
void KeepAllFieldsExcept(google::protobuf::Message& message, std::initializer_list<int> fieldNumbers)
{
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    const google::protobuf::Reflection* reflection = message.GetReflection();
    for (const int number : fieldNumbers)
        if (const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByNumber(number))
            reflection->ClearField(&message, field);
}
} // namespace Calliven
