// Wire bytes of stored messages built without a message: one field, and lists nested along a
// path of message fields, for counts far beyond what a reader may build.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <string>
#include <vector>

namespace NestedListBytes
{
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

/** Wire bytes of one length-delimited field. */
inline std::string Field(int number, const std::string& inner)
{
    std::string bytes;
    google::protobuf::io::StringOutputStream stream(&bytes);
    {
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.WriteTag(google::protobuf::internal::WireFormatLite::MakeTag(
            number, google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        coded.WriteVarint32(static_cast<std::uint32_t>(inner.size()));
        coded.WriteString(inner);
    }
    return bytes;
}

/** A path of message fields from type down to `lists` repeated ones (singular fields may
    lead there), the first found in field order; empty when there is none. */
inline std::vector<const FieldDescriptor*> ListPath(const Descriptor* type, int lists, int depth = 0)
{
    if (lists == 0)
        return {};
    for (int i = 0; depth < 8 && i < type->field_count(); ++i)
    {
        const FieldDescriptor* field = type->field(i);
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->message_type() == type)
            continue;
        const int rest = lists - (field->is_repeated() ? 1 : 0);
        std::vector<const FieldDescriptor*> below = ListPath(field->message_type(), rest, depth + 1);
        if (rest == 0 || !below.empty())
        {
            below.insert(below.begin(), field);
            return below;
        }
    }
    return {};
}

/** The bytes of a message whose path holds `entries` empty entries in each list on it (one
    entry of each singular field), built without a message. */
inline std::string Nested(const std::vector<const FieldDescriptor*>& path, const std::vector<int>& entries)
{
    std::string inner;
    std::size_t list = entries.size();
    for (auto it = path.rbegin(); it != path.rend(); ++it)
    {
        const std::string one = Field((*it)->number(), inner);
        const int count = (*it)->is_repeated() ? entries[--list] : 1;
        std::string all;
        all.reserve(one.size() * static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            all += one;
        inner = std::move(all);
    }
    return inner;
}
} // namespace NestedListBytes
