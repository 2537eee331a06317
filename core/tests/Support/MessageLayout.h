// A message's fields as one line ("Name: type name number, ..."; "*" repeated, "p" packed,
// "|oneof" inside a oneof), so a test can pin the layout stored files were written with.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

namespace CoreTestSupport
{
inline std::string MessageLayout(const google::protobuf::Descriptor* message)
{
    std::string line = message->name() + ":";
    for (int f = 0; f < message->field_count(); ++f)
    {
        const google::protobuf::FieldDescriptor* field = message->field(f);
        const std::string type =
            field->message_type() != nullptr ? field->message_type()->name() : field->type_name();
        line += std::string(f == 0 ? " " : ", ") + type + " " + field->name() + " " +
                std::to_string(field->number()) + (field->is_repeated() ? "*" : "") +
                (field->is_packed() ? "p" : "") +
                (field->containing_oneof() != nullptr ? "|" + field->containing_oneof()->name() : "");
    }
    return line;
}
} // namespace CoreTestSupport
