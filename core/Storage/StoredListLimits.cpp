// Counting the entries of a stored message's lists on its wire format.
#include "Storage/StoredListLimits.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>

namespace Calliven
{
namespace StoredListLimits
{
namespace
{
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

/** The protobuf parser's own nesting limit: deeper bytes do not parse anyway. */
constexpr int kMaxDepth = 100;

struct Walk
{
    int total = 0;
    std::string* error;
};

/** Counts one more entry of the whole message; false (error set) beyond the limit. */
bool CountInTotal(Walk& walk, const Descriptor* type, const std::string& where)
{
    if (++walk.total <= kEntriesPerMessage)
        return true;
    *walk.error = "the stored " + std::string(type->full_name()) + " holds more than " +
                  std::to_string(kEntriesPerMessage) + " list entries in all (at " + where + ")";
    return false;
}

enum class Counted
{
    Within,
    Exceeded,
    /** Bytes that do not parse: the walk of this message ends (the parse refuses them). */
    Malformed,
};

/** A field the parse keeps among the unknown fields (its number is not in the type, or its
    wire type is not the field's): each is an entry of its own, and so is every field of an
    unknown group, at every depth. The tag is read; its value is next. */
Counted CountUnknownField(google::protobuf::io::CodedInputStream& input, std::uint32_t tag, const Descriptor* type,
                          int depth, Walk& walk)
{
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    if (!CountInTotal(walk, type, "unknown field " + std::to_string(number)))
        return Counted::Exceeded;
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_START_GROUP)
        return WireFormatLite::SkipField(&input, tag) ? Counted::Within : Counted::Malformed;
    if (depth >= kMaxDepth)
        return Counted::Malformed;
    for (;;)
    {
        const std::uint32_t inner = input.ReadTag();
        if (inner == 0)
            return Counted::Malformed;
        if (WireFormatLite::GetTagWireType(inner) == WireFormatLite::WIRETYPE_END_GROUP)
            return WireFormatLite::GetTagFieldNumber(inner) == number ? Counted::Within : Counted::Malformed;
        const Counted counted = CountUnknownField(input, inner, type, depth + 1, walk);
        if (counted != Counted::Within)
            return counted;
    }
}

/** Whether the parse takes a field of this wire type as the known field (else it keeps it
    among the unknown fields). */
bool IsKnownWireType(const FieldDescriptor* field, std::uint32_t tag)
{
    const auto wireType = WireFormatLite::GetTagWireType(tag);
    if (wireType == WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field->type())))
        return true;
    return field->is_packable() && wireType == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

/** false: a limit is exceeded (error set). Bytes that are not a message end the walk of this
    message quietly. */
bool CheckMessage(const std::uint8_t* data, int size, const Descriptor* type, int depth, Walk& walk)
{
    google::protobuf::io::CodedInputStream input(data, size);
    // A message's fields may come in any order and a list's entries need not be adjacent:
    // each list is counted by its field. Most messages have few lists; a hostile one repeats
    // one field, so the last field seen is checked first.
    constexpr int kTracked = 16;
    const FieldDescriptor* fields[kTracked];
    int counts[kTracked];
    int tracked = 0;
    for (;;)
    {
        const std::uint32_t tag = input.ReadTag();
        if (tag == 0)
            return true;
        const int number = WireFormatLite::GetTagFieldNumber(tag);
        const FieldDescriptor* field = type->FindFieldByNumber(number);
        // Unknown fields cost an entry each when parsed (an empty one of two bytes about fifty
        // bytes, kept copies as much again): they count in the message's total.
        if (field == nullptr || !IsKnownWireType(field, tag))
        {
            const Counted counted = CountUnknownField(input, tag, type, depth, walk);
            if (counted == Counted::Exceeded)
                return false;
            if (counted == Counted::Malformed)
                return true;
            continue;
        }
        // A list of texts or bytes builds a text per entry: counted as a list of messages.
        const bool texts = field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && !texts)
        {
            if (!WireFormatLite::SkipField(&input, tag))
                return true;
            continue;
        }
        std::uint32_t length = 0;
        if (!input.ReadVarint32(&length) || length > static_cast<std::uint32_t>(INT_MAX))
            return true;
        // An empty entry at the end of the bytes has no buffer left to point at: it is still
        // an entry.
        const void* inner = nullptr;
        int available = 0;
        if (length > 0 &&
            (!input.GetDirectBufferPointer(&inner, &available) || available < static_cast<int>(length)))
            return true;
        if (field->is_repeated())
        {
            int k = tracked - 1;
            while (k >= 0 && fields[k] != field)
                --k;
            if (k < 0)
            {
                if (tracked == kTracked)
                {
                    // More distinct lists than tracked: the oldest slot is reused (its count
                    // restarts, the total still counts every entry).
                    for (int i = 1; i < kTracked; ++i)
                    {
                        fields[i - 1] = fields[i];
                        counts[i - 1] = counts[i];
                    }
                    --tracked;
                }
                fields[tracked] = field;
                counts[tracked] = 0;
                k = tracked++;
            }
            if (++counts[k] > kEntriesPerList)
            {
                *walk.error = "the list " + field->full_name() + " holds more than " +
                              std::to_string(kEntriesPerList) + " entries";
                return false;
            }
            if (!CountInTotal(walk, type, field->full_name()))
                return false;
        }
        if (!texts && depth < kMaxDepth &&
            !CheckMessage(static_cast<const std::uint8_t*>(inner), static_cast<int>(length), field->message_type(),
                          depth + 1, walk))
            return false;
        input.Skip(static_cast<int>(length));
    }
}
} // namespace

bool Check(const void* data, std::size_t size, const Descriptor* type, std::string& error)
{
    if (type == nullptr || size > static_cast<std::size_t>(INT_MAX))
        return true;
    Walk walk{0, &error};
    return CheckMessage(static_cast<const std::uint8_t*>(data), static_cast<int>(size), type, 0, walk);
}
} // namespace StoredListLimits
} // namespace Calliven
