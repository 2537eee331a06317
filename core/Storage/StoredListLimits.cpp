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
        if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE ||
            WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED)
        {
            if (!WireFormatLite::SkipField(&input, tag))
                return true;
            continue;
        }
        std::uint32_t length = 0;
        if (!input.ReadVarint32(&length) || length > static_cast<std::uint32_t>(INT_MAX))
            return true;
        const void* inner = nullptr;
        int available = 0;
        if (!input.GetDirectBufferPointer(&inner, &available) || available < static_cast<int>(length))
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
            if (++walk.total > kEntriesPerMessage)
            {
                *walk.error = "the stored " + std::string(type->full_name()) + " holds more than " +
                              std::to_string(kEntriesPerMessage) + " list entries in all (at " +
                              field->full_name() + ")";
                return false;
            }
        }
        if (depth < kMaxDepth &&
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
