// Counting the entries of a stored message's lists on its wire format.
#include "Storage/StoredListLimits.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <vector>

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

/** The bytes of one copy of a message field. */
struct Copy
{
    const FieldDescriptor* field;
    const std::uint8_t* data;
    int size;
};

struct Walk
{
    int total = 0;
    std::string* error;
    /** The copies of each message a walk is inside, and of the fields that are not lists
        found in them so far (each message's own at the end, taken off when it is done). A
        field that is not a list, stored more than once, is one message after the parse: its
        copies are walked together, so the lists inside count all their entries. A copy
        beyond the first counts in the total, which bounds this. */
    std::vector<Copy> copies;
    /** The fields that are not lists found so far in each message the walk is inside. */
    std::vector<const FieldDescriptor*> seen;
};

/** Counts one more entry of the whole message; false (error set) beyond the limit. */
// where() names the entry; it is asked only for the error, so counting builds no text.
template <typename Where>
bool CountInTotal(Walk& walk, const Descriptor* type, Where&& where, const char* before = "")
{
    if (++walk.total <= kEntriesPerMessage)
        return true;
    *walk.error = "the stored " + std::string(type->full_name()) + " holds more than " +
                  std::to_string(kEntriesPerMessage) + " list entries in all (at " + before + where() + ")";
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
    if (!CountInTotal(walk, type, [number] { return "unknown field " + std::to_string(number); }))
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

/** Walks the copies walk.copies[first, last) of one message (the parse merges them) and the
    messages inside. false: a limit is exceeded (error set). Bytes that are not a message end
    the walk of that copy quietly. */
bool CheckMessage(Walk& walk, std::size_t first, std::size_t last, const Descriptor* type, int depth)
{
    // A message's fields may come in any order and a list's entries need not be adjacent:
    // each list is counted by its field. Most messages have few lists; a hostile one repeats
    // one field, so the last field seen is checked first.
    constexpr int kTracked = 16;
    const FieldDescriptor* fields[kTracked];
    int counts[kTracked];
    int tracked = 0;
    const std::size_t ownCopies = walk.copies.size();
    const std::size_t ownSeen = walk.seen.size();
    const auto done = [&](bool within) {
        walk.copies.resize(ownCopies);
        walk.seen.resize(ownSeen);
        return within;
    };
    for (std::size_t copy = first; copy < last; ++copy)
    {
        // By index: the walk of an entry below may move the copies.
        google::protobuf::io::CodedInputStream input(walk.copies[copy].data, walk.copies[copy].size);
        for (;;)
        {
            const std::uint32_t tag = input.ReadTag();
            if (tag == 0)
                break;
            const int number = WireFormatLite::GetTagFieldNumber(tag);
            const FieldDescriptor* field = type->FindFieldByNumber(number);
            // Unknown fields cost an entry each when parsed (an empty one of two bytes about
            // fifty bytes, kept copies as much again): they count in the message's total.
            if (field == nullptr || !IsKnownWireType(field, tag))
            {
                const Counted counted = CountUnknownField(input, tag, type, depth, walk);
                if (counted == Counted::Exceeded)
                    return done(false);
                if (counted == Counted::Malformed)
                    break;
                continue;
            }
            // A list of texts or bytes builds a text per entry: counted as a list of messages.
            const bool texts = field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE && !texts)
            {
                if (!WireFormatLite::SkipField(&input, tag))
                    break;
                continue;
            }
            std::uint32_t length = 0;
            if (!input.ReadVarint32(&length) || length > static_cast<std::uint32_t>(INT_MAX))
                break;
            // An empty entry at the end of the bytes has no buffer left to point at: it is
            // still an entry.
            const void* inner = nullptr;
            int available = 0;
            if (length > 0 &&
                (!input.GetDirectBufferPointer(&inner, &available) || available < static_cast<int>(length)))
                break;
            input.Skip(static_cast<int>(length));
            const Copy found{field, static_cast<const std::uint8_t*>(inner), static_cast<int>(length)};
            if (!field->is_repeated())
            {
                // Walked with its other copies once this message is done.
                if (depth >= kMaxDepth)
                    continue;
                if (std::find(walk.seen.begin() + static_cast<std::ptrdiff_t>(ownSeen), walk.seen.end(), field) !=
                    walk.seen.end())
                {
                    if (!CountInTotal(walk, type, [field] { return std::string(field->full_name()); }, "another copy of "))
                        return done(false);
                }
                else
                {
                    walk.seen.push_back(field);
                }
                walk.copies.push_back(found);
                continue;
            }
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
                return done(false);
            }
            if (!CountInTotal(walk, type, [field] { return std::string(field->full_name()); }))
                return done(false);
            if (texts || depth >= kMaxDepth)
                continue;
            // An entry of a list is a message of its own: walked now, on its own.
            const std::size_t at = walk.copies.size();
            walk.copies.push_back(found);
            const bool within = CheckMessage(walk, at, at + 1, field->message_type(), depth + 1);
            walk.copies.resize(at);
            if (!within)
                return done(false);
        }
    }
    // The fields that are not lists, each with all of its copies together.
    auto copies = walk.copies.begin() + static_cast<std::ptrdiff_t>(ownCopies);
    std::sort(copies, walk.copies.end(),
                     [](const Copy& a, const Copy& b) { return a.field->index() < b.field->index(); });
    const std::size_t own = walk.copies.size();
    for (std::size_t from = ownCopies; from < own;)
    {
        const FieldDescriptor* field = walk.copies[from].field;
        std::size_t to = from + 1;
        while (to < own && walk.copies[to].field == field)
            ++to;
        if (!CheckMessage(walk, from, to, field->message_type(), depth + 1))
            return done(false);
        from = to;
    }
    return done(true);
}
} // namespace

bool Check(const void* data, std::size_t size, const Descriptor* type, std::string& error)
{
    if (type == nullptr || size > static_cast<std::size_t>(INT_MAX))
        return true;
    Walk walk{0, &error, {}, {}};
    walk.copies.push_back({nullptr, static_cast<const std::uint8_t*>(data), static_cast<int>(size)});
    return CheckMessage(walk, 0, 1, type, 0);
}
} // namespace StoredListLimits
} // namespace Calliven
