// Counting the entries of a stored message's lists on its wire format.
#include "Storage/StoredListLimits.h"

#include <google/protobuf/wire_format_lite.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
/** AVX2 and carry-less multiplication, in functions of their own chosen at run time (GCC's
    target attributes and processor feature names). */
#define CALLIVEN_WIDE_BLOCK_STEPS 1
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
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

struct TypePlan;

/** What the walk does with a field of a type, taken from its descriptor once. */
struct FieldPlan
{
    enum class Kind : std::uint8_t
    {
        /** A number or a single text: skipped. */
        Skip,
        /** A list of texts or bytes: each entry counted, none walked. */
        Texts,
        /** A list of messages: each entry counted and walked. */
        Messages,
        /** A message field that is not a list: its copies walked together. */
        Message,
    };
    const FieldDescriptor* field = nullptr;
    const TypePlan* type = nullptr; ///< the message type of Messages and Message fields
    Kind kind = Kind::Skip;
    /** The wire type of the field's type, and whether a list of numbers may come packed. */
    std::uint8_t wireType = 0;
    bool packable = false;
};

/** pairMasks of a tag that never starts a field of two bytes. */
constexpr std::uint16_t kNoPair = 0x1FF;

/** A message type's fields by number, for the walk: looking a field up in the descriptor pool
    for every tag cost more than the rest of the walk. */
struct TypePlan
{
    const Descriptor* type = nullptr;
    /** By the first byte of a field: the bits its second byte may not have for the field to
        take two bytes (a number below 128, 0x80; an empty text, 0xFF), or kNoPair for a field
        that never takes two (0x100 is always set in the byte it is tested against). */
    std::uint16_t pairMasks[256] = {};
    /** By the first byte of a field: false when it is the whole tag of a field that is no
        known field of numbers or a single text (with its own wire type), so it is no such
        field; true for the rest (those fields, and the first byte of a longer tag). */
    bool scalarStarts[256] = {};
    /** By number below dense.size(); the rest (rare: numbers far apart) sorted by number. */
    std::vector<FieldPlan> dense;
    std::vector<std::pair<int, FieldPlan>> sparse;
    /** Set once the build that made it, and the plans of every type below, has finished. */
    bool complete = false;

    const FieldPlan* Find(std::uint32_t number) const
    {
        if (number < dense.size())
            return dense[number].field != nullptr ? &dense[number] : nullptr;
        const auto it = std::lower_bound(sparse.begin(), sparse.end(), number,
                                         [](const std::pair<int, FieldPlan>& entry, std::uint32_t n) {
                                             return static_cast<std::uint32_t>(entry.first) < n;
                                         });
        return it != sparse.end() && static_cast<std::uint32_t>(it->first) == number ? &it->second : nullptr;
    }
};

/** Numbers up to this are looked up in an array. */
constexpr int kDenseNumbers = 1024;

/** The plans of every type a check has met, and of the types below them; built once each and
    kept for the process, like the descriptors they describe. */
class Plans
{
public:
    const TypePlan* Get(const Descriptor* type)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::size_t before = mPlans.size();
        try
        {
            const TypePlan* plan = Build(type);
            if (mPlans.size() != before)
                for (auto& entry : mPlans)
                    entry.second->complete = true;
            return plan;
        }
        catch (...)
        {
            // A build that ran out of memory leaves no half-built plan (a field without its
            // table, a type without its fields) for the checks after it.
            for (auto it = mPlans.begin(); it != mPlans.end();)
                it = it->second->complete ? std::next(it) : mPlans.erase(it);
            throw;
        }
    }

private:
    TypePlan* Build(const Descriptor* type)
    {
        auto found = mPlans.find(type);
        if (found != mPlans.end())
            return found->second.get();
        TypePlan* plan = mPlans.emplace(type, std::make_unique<TypePlan>()).first->second.get();
        plan->type = type;
        std::fill(std::begin(plan->pairMasks), std::end(plan->pairMasks), kNoPair);
        std::fill(std::begin(plan->scalarStarts) + 0x80, std::end(plan->scalarStarts), true);
        int denseSize = 0;
        for (int i = 0; i < type->field_count(); ++i)
            if (type->field(i)->number() < kDenseNumbers)
                denseSize = std::max(denseSize, type->field(i)->number() + 1);
        plan->dense.resize(static_cast<std::size_t>(denseSize));
        for (int i = 0; i < type->field_count(); ++i)
        {
            const FieldDescriptor* field = type->field(i);
            FieldPlan entry;
            entry.field = field;
            entry.wireType = static_cast<std::uint8_t>(
                WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field->type())));
            entry.packable = field->is_packable();
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
                entry.kind = field->is_repeated() ? FieldPlan::Kind::Messages : FieldPlan::Kind::Message;
            else if (field->is_repeated() && field->cpp_type() == FieldDescriptor::CPPTYPE_STRING)
                entry.kind = FieldPlan::Kind::Texts;
            if (entry.kind == FieldPlan::Kind::Skip && field->number() < 16)
            {
                plan->scalarStarts[static_cast<std::size_t>(field->number() << 3 | entry.wireType)] = true;
                if (entry.packable)
                    plan->scalarStarts[static_cast<std::size_t>(field->number() << 3 |
                                                                WireFormatLite::WIRETYPE_LENGTH_DELIMITED)] = true;
                const auto tagOf = [field](int wireType) {
                    return static_cast<std::size_t>(field->number() << 3 | wireType);
                };
                if (entry.wireType == WireFormatLite::WIRETYPE_VARINT)
                    plan->pairMasks[tagOf(WireFormatLite::WIRETYPE_VARINT)] = 0x80;
                if (entry.wireType == WireFormatLite::WIRETYPE_LENGTH_DELIMITED || entry.packable)
                    plan->pairMasks[tagOf(WireFormatLite::WIRETYPE_LENGTH_DELIMITED)] = 0xFF;
            }
            if (field->number() < kDenseNumbers)
                plan->dense[static_cast<std::size_t>(field->number())] = entry;
            else
                plan->sparse.emplace_back(field->number(), entry);
        }
        std::sort(plan->sparse.begin(), plan->sparse.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        // The types below, once the plan is in the map (a type may hold itself).
        for (FieldPlan& entry : plan->dense)
            if (entry.field != nullptr && entry.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
                entry.type = Build(entry.field->message_type());
        for (auto& entry : plan->sparse)
            if (entry.second.field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
                entry.second.type = Build(entry.second.field->message_type());
        return plan;
    }

    std::mutex mMutex;
    std::unordered_map<const Descriptor*, std::unique_ptr<TypePlan>> mPlans;
};

/** The plan of a checked type: the last few are kept per thread, so a check of a small message
    takes no lock. */
const TypePlan* PlanOf(const Descriptor* type)
{
    static Plans* const sPlans = new Plans(); // never destroyed: checks may run while the process ends
    struct Recent
    {
        const Descriptor* type;
        const TypePlan* plan;
    };
    thread_local Recent tRecent[4] = {};
    thread_local unsigned tNext = 0;
    for (const Recent& recent : tRecent)
        if (recent.type == type)
            return recent.plan;
    const TypePlan* plan = sPlans->Get(type);
    tRecent[tNext++ % 4] = {type, plan};
    return plan;
}

/** Reads a varint as protobuf's coded stream reads a 32-bit one: at most ten bytes, the bits
    beyond 32 dropped. False past the end or beyond ten bytes. */
inline bool ReadVarint32(const std::uint8_t*& at, const std::uint8_t* end, std::uint32_t& value)
{
    std::uint32_t result = 0;
    for (int i = 0; i < 10; ++i)
    {
        if (at == end)
            return false;
        const std::uint8_t byte = *at++;
        if (i < 5)
            result |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
        if (byte < 0x80)
        {
            value = result;
            return true;
        }
    }
    return false;
}

/** Steps over a varint of at most ten bytes. */
inline bool SkipVarint(const std::uint8_t*& at, const std::uint8_t* end)
{
    for (int i = 0; i < 10; ++i)
    {
        if (at == end)
            return false;
        if (*at++ < 0x80)
            return true;
    }
    return false;
}

/** Steps over the value of a field that is not a group, as protobuf's SkipField does; false
    for bytes that are not there, an end of group, or a wire type that does not exist. */
inline bool SkipValue(const std::uint8_t*& at, const std::uint8_t* end, std::uint32_t tag)
{
    switch (WireFormatLite::GetTagWireType(tag))
    {
    case WireFormatLite::WIRETYPE_VARINT:
        return SkipVarint(at, end);
    case WireFormatLite::WIRETYPE_FIXED64:
        if (end - at < 8)
            return false;
        at += 8;
        return true;
    case WireFormatLite::WIRETYPE_FIXED32:
        if (end - at < 4)
            return false;
        at += 4;
        return true;
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
    {
        std::uint32_t length = 0;
        if (!ReadVarint32(at, end, length) || length > static_cast<std::uint32_t>(INT_MAX) ||
            static_cast<std::uint32_t>(end - at) < length)
            return false;
        at += length;
        return true;
    }
    default:
        return false;
    }
}

/** The eight bytes as read from memory, the first in the lowest bits. */
inline std::uint64_t LittleEndian(std::uint64_t word)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(word);
#else
    return word;
#endif
}

/** Whether the parse takes a field of this wire type as the known field (else it keeps it
    among the unknown fields). */
inline bool IsKnownWireType(const FieldPlan& field, std::uint32_t tag)
{
    const auto wireType = WireFormatLite::GetTagWireType(tag);
    return wireType == field.wireType || (field.packable && wireType == WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
}

/** Steps over one known field of numbers or a single text (or a packed list of numbers) at at,
    with a tag of any length, as the field-by-field walk does. Returns the field's end and the
    bytes of its tag, or null when the field there is of another kind or its value is not there
    whole. */
inline const std::uint8_t* StepKnownScalar(const std::uint8_t* at, const std::uint8_t* end, const TypePlan& type,
                                           std::size_t& tagBytes)
{
    const std::uint8_t* next = at;
    std::uint32_t tag = 0;
    if (!ReadVarint32(next, end, tag) || tag == 0)
        return nullptr;
    const FieldPlan* field = type.Find(static_cast<std::uint32_t>(WireFormatLite::GetTagFieldNumber(tag)));
    if (field == nullptr || field->kind != FieldPlan::Kind::Skip || !IsKnownWireType(*field, tag))
        return nullptr;
    tagBytes = static_cast<std::size_t>(next - at);
    return SkipValue(next, end, tag) ? next : nullptr;
}

/** Repeats of a period after the first that make it a run worth its search, and the most
    fields stepped over one at a time between two searches. */
constexpr std::size_t kPeriodsForARun = 4;
constexpr std::size_t kMaxPlainFields = 256;

/** How the texts among numbers of any widths were read in the runs before (kept from run to
    run: the entries of a hostile list each hold the same kind of run). */
struct RunTexts
{
    /** The tag of the texts last met (0: none), looked for first. */
    std::uint8_t tag = 0;
    /** Whether the last block read whole held bytes of the texts' tag that were no text's tag
        (inside a value or a text): the next is read by its parities first
        (SkipNumberFieldRunBy). */
    bool byParity = false;
};

/** A run of known number and text fields that repeats with a period of a few bytes: which bits
    of each byte of the period must be what (the tags and the lengths of texts whole, the end of
    each number's bytes), the rest (the values) left free. Any bytes that match it are the same
    fields, one after the other, with values of the same widths: the walk would step over each
    and count nothing. One per check, kept from run to run: a message whose entries each hold
    such a run mostly meets the same period again. */
class ScalarPeriod
{
public:
    /** The longest period looked for, and the most fields in it. */
    static constexpr std::size_t kMaxBytes = 32;
    static constexpr int kMaxFields = 4;

    /** Becomes the period of the fields [start, ends[0]), [ends[0], ends[1]) ..., each with its
        tag bytes (at most kMaxBytes together). */
    void Describe(const TypePlan& type, const std::uint8_t* start, const std::uint8_t* const* ends,
                  const std::size_t* tagBytes, int fields)
    {
        mType = &type;
        std::uint8_t mask[kMaxBytes];
        std::uint8_t expect[kMaxBytes];
        const auto set = [&](const std::uint8_t* b, std::uint8_t bits, std::uint8_t value) {
            mask[b - start] = bits;
            expect[b - start] = static_cast<std::uint8_t>(value & bits);
        };
        const std::uint8_t* from = start;
        for (int f = 0; f < fields; ++f)
        {
            const std::uint8_t* const fieldEnd = ends[f];
            const std::uint8_t* const value = from + tagBytes[f];
            for (const std::uint8_t* b = from; b != value; ++b)
                set(b, 0xFF, *b);
            switch (WireFormatLite::GetTagWireType(from[0]))
            {
            case WireFormatLite::WIRETYPE_VARINT:
                for (const std::uint8_t* b = value; b != fieldEnd; ++b)
                    set(b, 0x80, b + 1 == fieldEnd ? 0x00 : 0x80);
                break;
            case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
            {
                // The length whole (the same length each time), the text free.
                const std::uint8_t* b = value;
                for (;; ++b)
                {
                    set(b, 0xFF, *b);
                    if (*b < 0x80)
                        break;
                }
                for (++b; b != fieldEnd; ++b)
                    set(b, 0, 0);
                break;
            }
            default: // four or eight bytes, any
                for (const std::uint8_t* b = value; b != fieldEnd; ++b)
                    set(b, 0, 0);
                break;
            }
            from = fieldEnd;
        }
        const std::size_t bytes = static_cast<std::size_t>(from - start);
        if (bytes == mBytes)
        {
            // A few bytes: compared here, a call to compare them cost as much as the rest.
            unsigned differ = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                differ |= static_cast<unsigned>(mask[i] ^ mMask[i]) | static_cast<unsigned>(expect[i] ^ mExpect[i]);
            if (differ == 0)
                return;
        }
        mBytes = bytes;
        std::memcpy(mMask, mask, bytes);
        std::memcpy(mExpect, expect, bytes);
        mWords = 0;
    }

    /** Fields still to step over one at a time before a period is looked for again, and how
        many the next failed search adds (doubled up to kMaxPlainFields, 1 after a run): kept
        from entry to entry, as a hostile list's entries each hold runs whose widths never
        repeat (random values), which would otherwise pay for a search every few fields,
        several times the cost of stepping over them. */
    std::size_t plainFields = 0;
    std::size_t plainAfterMiss = 1;
    /** Whether the last run stepped over was of number fields with values of any widths
        (SkipNumberFieldRun), tried first at the next run for that. */
    bool lastRunOfOneField = false;
    /** How the texts among such numbers were last read. */
    RunTexts texts;

    /** Whether a whole period of the type's fields starts at at (the same tag bytes are the
        same fields only within one type). */
    bool Continues(const TypePlan& type, const std::uint8_t* at, const std::uint8_t* end) const
    {
        return mType == &type && mBytes != 0 && static_cast<std::size_t>(end - at) >= mBytes && Matches(at);
    }

    /** Whether the period's bytes at at match (end - at >= the period's bytes). */
    bool Matches(const std::uint8_t* at) const
    {
        for (std::size_t i = 0; i < mBytes; ++i)
            if (((at[i] ^ mExpect[i]) & mMask[i]) != 0)
                return false;
        return true;
    }

    /** Steps over whole periods from at (where one starts) while they match: a whole number of
        periods at a time by words (eight bytes), the rest one at a time. */
    const std::uint8_t* StepOver(const std::uint8_t* at, const std::uint8_t* end)
    {
        if (static_cast<std::size_t>(end - at) >= 8 * mBytes)
        {
            if (mWords == 0)
                MakeWords();
            if (mWords == 1)
                at = StepOverWords<1>(at, end);
            else if (mWords == 2)
                at = StepOverWords<2>(at, end);
            else if (mWords == 3)
                at = StepOverWords<3>(at, end);
            else
            {
                const std::size_t block = mWords * 8;
                while (static_cast<std::size_t>(end - at) >= block)
                {
                    std::uint64_t outside = 0;
                    for (std::size_t w = 0; w < mWords; ++w)
                        outside |= (Word(at + 8 * w) ^ mExpectWords[w]) & mMaskWords[w];
                    if (outside != 0)
                        break;
                    at += block;
                }
            }
        }
        while (static_cast<std::size_t>(end - at) >= mBytes && Matches(at))
            at += mBytes;
        return at;
    }

private:
    static std::uint64_t Word(const std::uint8_t* at)
    {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof(word));
        return word;
    }

    /** The word loop of StepOver for a period of kWords words, unrolled. */
    template <std::size_t kWords>
    const std::uint8_t* StepOverWords(const std::uint8_t* at, const std::uint8_t* end) const
    {
        while (static_cast<std::size_t>(end - at) >= 8 * kWords)
        {
            std::uint64_t outside = 0;
            for (std::size_t w = 0; w < kWords; ++w)
                outside |= (Word(at + 8 * w) ^ mExpectWords[w]) & mMaskWords[w];
            if (outside != 0)
                break;
            at += 8 * kWords;
        }
        return at;
    }

    /** The period repeated to a whole number of words (at most eight periods, 32 words). */
    void MakeWords()
    {
        std::size_t bytes = mBytes;
        while (bytes % 8 != 0)
            bytes += mBytes;
        std::uint8_t mask[8 * kMaxBytes];
        std::uint8_t expect[8 * kMaxBytes];
        for (std::size_t i = 0; i < bytes; i += mBytes)
        {
            std::memcpy(mask + i, mMask, mBytes);
            std::memcpy(expect + i, mExpect, mBytes);
        }
        mWords = bytes / 8;
        std::memcpy(mMaskWords, mask, bytes);
        std::memcpy(mExpectWords, expect, bytes);
    }

    // The arrays are set by Describe before any use.
    std::uint8_t mMask[kMaxBytes];
    std::uint8_t mExpect[kMaxBytes];
    std::size_t mBytes = 0;
    /** The type whose fields the period describes. */
    const TypePlan* mType = nullptr;
    std::uint64_t mMaskWords[kMaxBytes];
    std::uint64_t mExpectWords[kMaxBytes];
    /** Words of the period made (0: not yet for this period). */
    std::size_t mWords = 0;
};

/** StepKnownScalar without the bytes of the tag: a number field of a one-byte tag (the most
    common) stepped over without a look-up, its value's end found by one load. */
inline const std::uint8_t* StepKnownScalarPlain(const std::uint8_t* at, const std::uint8_t* end, const TypePlan& type)
{
    if (type.pairMasks[at[0]] == 0x80 && end - at >= 11)
    {
        std::uint64_t word = 0;
        std::memcpy(&word, at + 1, sizeof(word));
        const std::uint64_t last = ~LittleEndian(word) & 0x8080808080808080ull;
        if (last != 0)
            return at + 2 + (static_cast<unsigned>(__builtin_ctzll(last)) >> 3);
    }
    std::size_t tagBytes = 0;
    return StepKnownScalar(at, end, type, tagBytes);
}

/** Bit i of ends set where byte i of the 64 at at is below 0x80 (the last byte of a number, or
    a tag of one byte), of tags where it is the byte tag, and of texts where it is the byte
    textTag. */
struct BlockMasks
{
    std::uint64_t ends;
    std::uint64_t tags;
    std::uint64_t texts;
};

/** Bit i set where an odd number of the bits up to i are. */
inline std::uint64_t PrefixParity(std::uint64_t bits)
{
    bits ^= bits << 1;
    bits ^= bits << 2;
    bits ^= bits << 4;
    bits ^= bits << 8;
    bits ^= bits << 16;
    bits ^= bits << 32;
    return bits;
}

/** The masks of a block by arithmetic on words, which every processor has. */
struct WordBlocks
{
    static BlockMasks Masks(const std::uint8_t* at, std::uint8_t tag, std::uint8_t textTag)
    {
        // The top bit of each byte of a word gathered into eight bits, the first byte lowest.
        const auto gather = [](std::uint64_t topBits) {
            return static_cast<std::uint64_t>(((topBits >> 7) * 0x0102040810204080ull) >> 56);
        };
        // The top bit set in each byte of the word that is the byte (exact: no carry between
        // bytes).
        const auto equal = [](std::uint64_t word, std::uint8_t byte) {
            const std::uint64_t differ = word ^ (0x0101010101010101ull * byte);
            return ~(((differ & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | differ) & 0x8080808080808080ull;
        };
        BlockMasks masks{0, 0, 0};
        for (int i = 0; i < 8; ++i)
        {
            std::uint64_t word = 0;
            std::memcpy(&word, at + 8 * i, sizeof(word));
            word = LittleEndian(word);
            masks.ends |= gather(~word & 0x8080808080808080ull) << (8 * i);
            masks.tags |= gather(equal(word, tag)) << (8 * i);
            masks.texts |= gather(equal(word, textTag)) << (8 * i);
        }
        return masks;
    }
    static std::uint64_t OddPrefix(std::uint64_t bits) { return PrefixParity(bits); }
};

#if defined(__SSE2__)
/** The masks of a block by SSE2. */
struct Sse2Blocks
{
    static BlockMasks Masks(const std::uint8_t* at, std::uint8_t tag, std::uint8_t textTag)
    {
        const __m128i tagBytes = _mm_set1_epi8(static_cast<char>(tag));
        const __m128i textBytes = _mm_set1_epi8(static_cast<char>(textTag));
        const auto* words = reinterpret_cast<const __m128i*>(at);
        const __m128i b0 = _mm_loadu_si128(words);
        const __m128i b1 = _mm_loadu_si128(words + 1);
        const __m128i b2 = _mm_loadu_si128(words + 2);
        const __m128i b3 = _mm_loadu_si128(words + 3);
        const auto bits = [](__m128i v) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
        };
        BlockMasks masks;
        masks.ends = ~(bits(b0) | bits(b1) << 16 | bits(b2) << 32 | bits(b3) << 48);
        masks.tags = bits(_mm_cmpeq_epi8(b0, tagBytes)) | bits(_mm_cmpeq_epi8(b1, tagBytes)) << 16 |
                     bits(_mm_cmpeq_epi8(b2, tagBytes)) << 32 | bits(_mm_cmpeq_epi8(b3, tagBytes)) << 48;
        masks.texts = bits(_mm_cmpeq_epi8(b0, textBytes)) | bits(_mm_cmpeq_epi8(b1, textBytes)) << 16 |
                      bits(_mm_cmpeq_epi8(b2, textBytes)) << 32 | bits(_mm_cmpeq_epi8(b3, textBytes)) << 48;
        return masks;
    }
    static std::uint64_t OddPrefix(std::uint64_t bits) { return PrefixParity(bits); }
};
#endif

#if defined(CALLIVEN_WIDE_BLOCK_STEPS)
/** The masks of a block by AVX2, and the parities by one carry-less multiplication (by all
    ones). Only for processors that have them (SkipNumberFieldRun chooses). */
struct WideBlocks
{
    __attribute__((target("avx2"))) static BlockMasks Masks(const std::uint8_t* at, std::uint8_t tag,
                                                            std::uint8_t textTag)
    {
        const __m256i tagBytes = _mm256_set1_epi8(static_cast<char>(tag));
        const __m256i textBytes = _mm256_set1_epi8(static_cast<char>(textTag));
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
        const auto bits = [](int mask) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(mask)); };
        BlockMasks masks;
        masks.ends = ~(bits(_mm256_movemask_epi8(low)) | bits(_mm256_movemask_epi8(high)) << 32);
        masks.tags = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, tagBytes))) |
                     bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, tagBytes))) << 32;
        masks.texts = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, textBytes))) |
                      bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, textBytes))) << 32;
        return masks;
    }
    __attribute__((target("pclmul"))) static std::uint64_t OddPrefix(std::uint64_t bits)
    {
        const __m128i product =
            _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
    }
};
#endif

/** The fewest bytes left for which a run is looked for 64 bytes at a time. */
constexpr std::size_t kLeastRunBytes = 16;

/** Where a run's step stands between blocks. */
struct RunBlock
{
    const std::uint8_t* block;     ///< the block's first byte
    const std::uint8_t* lastStart; ///< the last field's start in the blocks before
    std::uint64_t inValue;         ///< all ones when the block starts inside a value (after its tag)
    unsigned valueBytesBefore;     ///< of that value, in the blocks before
    std::uint8_t textTag;          ///< of the texts last met
};

/** One block of SkipNumberFieldRunBy read text by text: a text of a one-byte tag where a tag
    is due (pairs 0xFF), its length in one byte and its bytes all there, is stepped over and the
    rest of the block read again from the field after it (or a block is read from there, when
    the text ends past the block). Returns the run's end when it ends in the block, else null
    with run at the next block (its textTag that of a text met). */
__attribute__((noinline)) const std::uint8_t* StepBlockTextByText(RunBlock& run, const BlockMasks& masks,
                                                                  std::size_t size, const std::uint8_t* end,
                                                                  const std::uint16_t* pairs)
{
    const std::uint8_t* const block = run.block;
    const std::uint64_t inBlock = size == 64 ? ~0ull : (1ull << size) - 1;
    const std::uint64_t ends = masks.ends & inBlock;
    // Bit i: an odd number of the bytes below 0x80 up to i, so that byte i, when one, is
    // a tag (counted from outside a value).
    std::uint64_t odd = PrefixParity(ends) ^ run.inValue;
    std::uint64_t tags = ends & odd;
    std::uint64_t valueEnds = ends & ~odd;
    // Ten bytes of a value and none its last: more than a number may take.
    std::uint64_t more = ~ends & inBlock;
    const std::uint64_t two = more & (more >> 1);
    const std::uint64_t four = two & (two >> 2);
    const std::uint64_t eight = four & (four >> 4);
    more = eight & (two >> 8);
    const unsigned firstEnd = ends != 0 ? static_cast<unsigned>(__builtin_ctzll(ends)) : 64u;
    // Where the block stops being the run's: a value not followed by a tag (at the byte
    // after it), the block starting with no tag or a value from the block before taking
    // more than ten bytes (at its start), ten bytes of a value and none its last (at the
    // first), a tag that is not the first byte's nor another number field's of the type.
    std::uint64_t faults = ((valueEnds << 1) & ~tags & inBlock) | more;
    if ((run.inValue == 0 && (tags & 1) == 0) || (run.inValue != 0 && run.valueBytesBefore + firstEnd + 1 > 10))
        faults |= 1;
    // (The first such tag only: faults after it change nothing.)
    const auto otherTagFault = [&](std::uint64_t others) -> std::uint64_t {
        for (; others != 0; others &= others - 1)
            if (pairs[block[__builtin_ctzll(others)]] != 0x80)
                return others & (~others + 1);
        return 0;
    };
    faults |= otherTagFault(tags & ~masks.tags);
    // Where this block's fields start after texts inside it (0: none).
    unsigned fieldsFrom = 0;
    while (faults != 0)
    {
        const unsigned fault = static_cast<unsigned>(__builtin_ctzll(faults));
        // A text among the numbers (a known field of a one-byte tag whose value is a length
        // and its bytes: a single text, or a list of numbers packed) where a tag is due, with
        // every field before it whole: when its length takes one byte and its bytes are all
        // there, it is stepped over as the walk would, and the run goes on from the field
        // after it, not in the walk one field at a time.
        if (((tags >> fault) & 1) != 0 && pairs[block[fault]] == 0xFF)
        {
            const std::uint8_t* const text = block + fault;
            run.textTag = *text;
            if (end - text >= 2 && text[1] < 0x80 && end - (text + 2) >= text[1])
            {
                const std::size_t next = fault + 2 + text[1];
                if (next < size)
                {
                    // The field after it starts in this block: the rest of the block is read
                    // again from there, outside a value, its parities those of the bits from
                    // there (the text's bytes are none of its fields). A value of ten bytes
                    // and more that reaches there leaves no tag there, a fault.
                    const std::uint64_t from = ~0ull << next;
                    if (((odd >> (next - 1)) & 1) != 0)
                        odd = ~odd;
                    tags = ends & odd & from;
                    valueEnds = ends & ~odd & from;
                    faults = ((valueEnds << 1) & ~tags & inBlock) | (more & from);
                    if (((tags >> next) & 1) == 0)
                        faults |= 1ull << next;
                    faults |= otherTagFault(tags & ~masks.tags);
                    fieldsFrom = static_cast<unsigned>(next);
                    continue;
                }
                // It ends the block or runs into the next: a block of its own from after it.
                run.block = text + 2 + text[1];
                run.lastStart = run.block;
                run.inValue = 0;
                run.valueBytesBefore = 0;
                return nullptr;
            }
        }
        // The fields before the first of them are whole: the walk goes on after the last
        // value that ends before it (another field between runs is then stepped over alone).
        const std::uint64_t wholeEnds = valueEnds & ((1ull << fault) - 1);
        if (wholeEnds != 0)
            return block + (64 - __builtin_clzll(wholeEnds));
        if (fieldsFrom != 0)
            return block + fieldsFrom;
        return run.inValue != 0 ? run.lastStart : block;
    }
    if (tags != 0)
        run.lastStart = block + (63 - __builtin_clzll(tags));
    run.inValue = 0 - (odd >> 63);
    if (size < 64)
        return run.inValue != 0 ? run.lastStart : end;
    run.valueBytesBefore =
        run.inValue == 0 ? 0u : ends != 0 ? static_cast<unsigned>(__builtin_clzll(ends)) : run.valueBytesBefore + 64;
    run.block += 64;
    return nullptr;
}

/** Steps over a run of known number fields of one-byte tags (the byte at at is one; pairs is
    the type's TypePlan::pairMasks, 0x80 for such a tag) with values of any widths, 64 bytes at
    a time: in such a run the bytes below 0x80 are, in turn, a tag and the last byte of its
    value, so a block is the run's when every other one of them (counted from where the block
    starts, inside a value or not) is such a tag (checked by the byte at at for all of them at
    once, by the table for the others), each value's last byte is followed by a tag, and no
    value takes more than ten bytes. Texts of a one-byte tag where a tag is due (pairs 0xFF),
    each's length in one byte and its bytes all there, are stepped over and the run goes on
    after them: those of the tag textTag (the last met, kept from run to run in kept) found by
    the block's masks all at once, their bytes taken out of the block's ends (or one after
    another by the parities of the bytes before them, where bytes textTag are found inside
    values), and any others one at a time (StepBlockTextByText). Another block that is not
    the run's ends it: returns the end of the last field whole before the first byte that
    breaks these rules (else the block's start when no value runs into it, else the start of
    the last field of the blocks before, at itself when none), or end when the run fills the
    bytes to it with whole fields; the field-by-field walk reads on from there. The bytes past
    end are never read. Blocks makes the masks of a block (WordBlocks, Sse2Blocks,
    WideBlocks): each way gives the same result. */
template <typename Blocks>
const std::uint8_t* SkipNumberFieldRunBy(const std::uint8_t* at, const std::uint8_t* end, const std::uint16_t* pairs,
                                         RunTexts& kept)
{
    const std::uint8_t tag = at[0];
    // None (the run's own tag, which the masks take for no text) unless a text's of this type.
    std::uint8_t textTag = pairs[kept.tag] == 0xFF ? kept.tag : tag;
    // Where the step stands (RunBlock), in the loop's own variables (kept in registers; the block
    // read text by text takes a copy).
    const std::uint8_t* block = at;
    const std::uint8_t* lastStart = at;
    std::uint64_t inValue = 0;
    unsigned valueBytesBefore = 0;
    std::uint8_t tail[64];
    while (block != end)
    {
        const std::size_t size = std::min<std::size_t>(64, static_cast<std::size_t>(end - block));
        const std::uint64_t inBlock = size == 64 ? ~0ull : (1ull << size) - 1;
        BlockMasks masks{0, 0, 0};
        if (size == 64)
        {
            masks = Blocks::Masks(block, tag, textTag);
        }
        else if (end - at >= 64)
        {
            // The last bytes of a run of 64 or more: the 64 that end there, the block's at the top.
            masks = Blocks::Masks(end - 64, tag, textTag);
            masks.ends >>= 64 - size;
            masks.tags >>= 64 - size;
            masks.texts >>= 64 - size;
        }
        else
        {
            std::memcpy(tail, block, size);
            std::memset(tail + size, 0x80, 64 - size);
            masks = Blocks::Masks(tail, tag, textTag);
        }
        const std::uint64_t ends = masks.ends & inBlock;
        // The texts of the tag textTag in the block are read in one of two ways. The first
        // takes every byte textTag where a field may start for a text's tag: its length the
        // next byte (below 0x80), its bytes taken out of the block's ends. The second takes
        // them one after another, each byte textTag where a tag is due by the parities of the
        // bytes before it, those after a text turned when its bytes hold an odd number of
        // bytes below 0x80: slower for each text, but a byte textTag inside a value (or a
        // text) is no text there. Either reading is the walk's own when, so read, each text is
        // where a tag is due, no other byte textTag is, and the block breaks no rule: the
        // walk, field after field, meets the same texts, each decided by the fields before it
        // alone. The second is tried first after a block whose bytes textTag were not all
        // texts' tags (where one such block follows another, as where every number ends in
        // the byte), else the first (a block of such bytes now and then among many texts
        // costs its second reading alone). Anything else (a text whose length takes two
        // bytes or is cut, a text of another tag, the end of the run) is read text by text. A
        // text that runs past the block ends the reading: the next block starts after it.
        const std::uint64_t candidates = masks.texts & ~masks.tags & inBlock;
        const std::size_t left = static_cast<std::size_t>(end - block);
        std::uint64_t texts = 0;      // the texts' tags
        std::uint64_t inside = 0;     // their bytes
        std::uint64_t afterTexts = 0; // the byte after each inside the block
        std::size_t resume = 0;       // where the next block starts after a text past this one
        // The block's faults (StepBlockTextByText) when read with these texts, odd its
        // parities so read: where the block stops being the run's, the field after a text at
        // the byte after it, or the reading is not the walk's (a text taken where no tag is
        // due, a byte textTag not taken where one is).
        const auto faultsOf = [&](std::uint64_t fieldEnds, std::uint64_t odd) {
            const std::uint64_t tags = fieldEnds & odd;
            const std::uint64_t valueEnds = fieldEnds & ~odd;
            // Ten bytes of a value and none its last: more than a number may take.
            std::uint64_t more = ~ends & ~inside & inBlock;
            const std::uint64_t two = more & (more >> 1);
            const std::uint64_t four = two & (two >> 2);
            const std::uint64_t eight = four & (four >> 4);
            more = eight & (two >> 8);
            const unsigned firstEnd = fieldEnds != 0 ? static_cast<unsigned>(__builtin_ctzll(fieldEnds)) : 64u;
            std::uint64_t faults = ((((valueEnds & ~(texts << 1)) << 1) | afterTexts) & ~tags & inBlock) | more |
                                   (texts & ~tags) | (candidates & ~texts & tags);
            faults |= (inValue & (valueBytesBefore + firstEnd >= 10 ? 1u : 0u)) | (~inValue & ~tags & 1);
            const std::uint64_t others = tags & ~masks.tags & ~texts;
            for (std::uint64_t o = others; o != 0; o &= o - 1)
                if (pairs[block[__builtin_ctzll(o)]] != 0x80)
                {
                    faults |= 1;
                    break;
                }
            return faults;
        };
        std::uint64_t fieldEnds = ends;
        std::uint64_t odd = 0;
        std::uint64_t faults = ~0ull;
        // Takes the text at text whose length is length: true when it ends inside the block;
        // one that runs past it, its length in one byte and its bytes all there, is the block's
        // last (resume).
        const auto takeText = [&](unsigned text, unsigned length) {
            const std::size_t next = text + 2 + length; // (a length of two bytes: 130 and up)
            if (next < size)
            {
                texts |= 1ull << text;
                inside |= ((1ull << length) - 1) << (text + 2);
                afterTexts |= 1ull << next;
                return true;
            }
            if (length < 0x80 && next <= left)
            {
                texts |= 1ull << text;
                inside |= text + 2 < 64 ? ~0ull << (text + 2) : 0;
                resume = next;
            }
            return false;
        };
        if (!kept.byParity)
        {
            for (std::uint64_t rest = candidates; rest != 0; rest &= rest - 1)
            {
                const unsigned text = static_cast<unsigned>(__builtin_ctzll(rest));
                if (text + 1 >= left || !takeText(text, block[text + 1]))
                    break;
            }
            fieldEnds = ends & ~inside;
            odd = Blocks::OddPrefix(fieldEnds) ^ inValue;
            faults = faultsOf(fieldEnds, odd);
        }
        if (faults != 0)
        {
            // (When the first took every byte textTag as a text where a tag is due, the second
            // takes the same texts and fails alike: a text of another tag, say, is read text by
            // text at once.)
            if (kept.byParity || (candidates & ~(texts & fieldEnds & odd)) != 0)
            {
                texts = inside = afterTexts = 0;
                resume = 0;
                // (Bit i of ends' own parities: an odd number of them up to i.)
                const std::uint64_t parities = Blocks::OddPrefix(ends);
                odd = parities ^ inValue;
                for (std::uint64_t due = candidates & ends & odd; due != 0;)
                {
                    const unsigned text = static_cast<unsigned>(__builtin_ctzll(due));
                    if (text + 1 >= left)
                        break;
                    const unsigned length = block[text + 1];
                    if (!takeText(text, length))
                        break;
                    // An odd number of ends among its bytes: the parities after it turn.
                    const unsigned next = text + 2 + length;
                    if ((((parities >> (next - 1)) ^ (parities >> (text + 1))) & 1) != 0)
                        odd ^= ~0ull << next;
                    due = candidates & ends & odd & (~0ull << next);
                }
                fieldEnds = ends & ~inside;
                faults = faultsOf(fieldEnds, odd);
            }
            if (faults != 0)
            {
                RunBlock run{block, lastStart, inValue, valueBytesBefore, textTag};
                const std::uint8_t* const runEnd = StepBlockTextByText(run, masks, size, end, pairs);
                textTag = run.textTag;
                if (runEnd != nullptr)
                {
                    kept.tag = textTag;
                    return runEnd;
                }
                block = run.block;
                lastStart = run.lastStart;
                inValue = run.inValue;
                valueBytesBefore = run.valueBytesBefore;
                continue;
            }
        }
        kept.byParity = (candidates & ~texts) != 0;
        const std::uint64_t tags = fieldEnds & odd;
        if (tags != 0)
            lastStart = block + (63 - __builtin_clzll(tags));
        if (resume != 0)
        {
            block += resume;
            lastStart = block;
            inValue = 0;
            valueBytesBefore = 0;
            continue;
        }
        inValue = 0 - (odd >> 63);
        if (size < 64)
            break;
        // (A block of the run has ends: ten bytes of none would be a fault.)
        valueBytesBefore = static_cast<unsigned>(inValue) & static_cast<unsigned>(__builtin_clzll(fieldEnds));
        block += 64;
    }
    kept.tag = textTag;
    return inValue != 0 ? lastStart : end;
}

// Each way its own function, everything it calls inlined (flatten): the wide way's masks need
// its instructions, which only its own function may use.
using RunStep = const std::uint8_t* (*)(const std::uint8_t*, const std::uint8_t*, const std::uint16_t*, RunTexts&);

__attribute__((flatten)) const std::uint8_t* SkipNumberFieldRunByWords(const std::uint8_t* at, const std::uint8_t* end,
                                                                       const std::uint16_t* pairs, RunTexts& texts)
{
    return SkipNumberFieldRunBy<WordBlocks>(at, end, pairs, texts);
}

#if defined(__SSE2__)
__attribute__((flatten)) const std::uint8_t* SkipNumberFieldRunBySse2(const std::uint8_t* at, const std::uint8_t* end,
                                                                      const std::uint16_t* pairs, RunTexts& texts)
{
    return SkipNumberFieldRunBy<Sse2Blocks>(at, end, pairs, texts);
}
#endif

#if defined(CALLIVEN_WIDE_BLOCK_STEPS)
__attribute__((target("avx2,pclmul,bmi,lzcnt"), flatten)) const std::uint8_t*
SkipNumberFieldRunWide(const std::uint8_t* at, const std::uint8_t* end, const std::uint16_t* pairs, RunTexts& texts)
{
    return SkipNumberFieldRunBy<WideBlocks>(at, end, pairs, texts);
}
#endif

/** The widest way this processor has. */
BlockSteps WidestBlockSteps()
{
#if defined(CALLIVEN_WIDE_BLOCK_STEPS)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("lzcnt"))
        return BlockSteps::Wide;
#endif
#if defined(__SSE2__)
    return BlockSteps::Sse2;
#else
    return BlockSteps::Words;
#endif
}

RunStep RunStepOf(BlockSteps steps)
{
    switch (steps)
    {
#if defined(CALLIVEN_WIDE_BLOCK_STEPS)
    case BlockSteps::Wide:
        return SkipNumberFieldRunWide;
#endif
#if defined(__SSE2__)
    case BlockSteps::Sse2:
        return SkipNumberFieldRunBySse2;
#endif
    default:
        return SkipNumberFieldRunByWords;
    }
}

/** The way of this process's steps, chosen at the first. */
std::atomic<RunStep> gRunStep{nullptr};

/** SkipNumberFieldRunBy in the widest way the processor has (or the one a test chose). */
inline const std::uint8_t* SkipNumberFieldRun(const std::uint8_t* at, const std::uint8_t* end,
                                              const std::uint16_t* pairs, RunTexts& texts)
{
    RunStep step = gRunStep.load(std::memory_order_relaxed);
    if (step == nullptr)
    {
        step = RunStepOf(WidestBlockSteps());
        gRunStep.store(step, std::memory_order_relaxed);
    }
    return step(at, end, pairs, texts);
}

/** Steps over the known fields of numbers and single texts of the type that follow one another
    from at, in bulk: they count nothing, and a message may repeat such fields (the parse keeps
    the last value) to fill its bytes. A run of one field of one-byte values is checked eight
    bytes at once, and fields of two bytes (a one-byte tag and a number below 128 or an empty
    text) four at once by a table of tag bytes. Otherwise the fields
    are stepped over one at a time (tags of any length, looked up in the type's table) until
    the bytes after a few of them (at most four, 32 bytes) start as the first did: when the
    next bytes repeat those fields with values of the same widths (ScalarPeriod), the run is
    stepped over by whole words while it repeats. Returns where the first other field starts,
    or the field whose value is not there whole, which the field-by-field walk then reads. */
// Not inlined: the walk calls it only at a field that may be one (TypePlan::scalarStarts), and
// its locals in the walk's own loop slowed every other field.
__attribute__((noinline)) const std::uint8_t* SkipKnownScalars(const std::uint8_t* at, const std::uint8_t* end,
                                                               const TypePlan& type, ScalarPeriod& period)
{
    const std::uint16_t* const pairs = type.pairMasks;
    std::size_t& plainFields = period.plainFields;
    std::size_t& plainAfterMiss = period.plainAfterMiss;
    for (;;)
    {
        // A run of one number field of one-byte values: eight bytes checked with one load
        // (every other byte the tag, none of the rest with its top bit).
        if (end - at >= 8 && pairs[at[0]] == 0x80)
        {
            const std::uint64_t tagBytes = 0x0001000100010001ull * at[0];
            do
            {
                std::uint64_t word = 0;
                std::memcpy(&word, at, sizeof(word));
                word = LittleEndian(word);
                if (((word ^ tagBytes) & 0x00FF00FF00FF00FFull) != 0 || (word & 0x8000800080008000ull) != 0)
                    break;
                at += 8;
            } while (end - at >= 8);
        }
        // Fields of two bytes of any of the type's tags, four at once.
        while (end - at >= 8)
        {
            const unsigned outside = (pairs[at[0]] & (at[1] | 0x100u)) | (pairs[at[2]] & (at[3] | 0x100u)) |
                                     (pairs[at[4]] & (at[5] | 0x100u)) | (pairs[at[6]] & (at[7] | 0x100u));
            if (outside != 0)
                break;
            at += 8;
        }
        if (at == end || !type.scalarStarts[*at])
            return at;
        // Number fields repeated with values of any widths, when the last run was such
        // (the entries of a hostile list each hold such a run).
        if (period.lastRunOfOneField && pairs[*at] != 0x80)
        {
            // One other field between such runs (a text, a field of a longer tag): stepped over
            // alone, and the run is looked for again after it only when one starts there.
            const std::uint8_t* const next = StepKnownScalarPlain(at, end, type);
            if (next == nullptr)
                return at;
            at = next;
            period.lastRunOfOneField = at != end && pairs[*at] == 0x80;
            continue;
        }
        if (period.lastRunOfOneField && static_cast<std::size_t>(end - at) >= kLeastRunBytes)
        {
            const std::uint8_t* const next = SkipNumberFieldRun(at, end, pairs, period.texts);
            period.lastRunOfOneField = next != at;
            if (next != at)
            {
                at = next;
                continue;
            }
        }
        // The period of the last run, when this type's bytes repeat it again (the entries of a
        // hostile list each hold the same run): stepped over without finding it again.
        if (period.Continues(type, at, end))
        {
            at = period.StepOver(at, end);
            continue;
        }
        if (plainFields != 0)
        {
            do
            {
                const std::uint8_t* const next = StepKnownScalarPlain(at, end, type);
                if (next == nullptr)
                    return at;
                at = next;
            } while (--plainFields != 0 && at != end && type.scalarStarts[*at]);
            continue;
        }
        // Number fields repeated with values of any widths (random ones repeat no period).
        if (pairs[*at] == 0x80 && static_cast<std::size_t>(end - at) >= kLeastRunBytes)
        {
            const std::uint8_t* const next = SkipNumberFieldRun(at, end, pairs, period.texts);
            period.lastRunOfOneField = next != at;
            if (next != at)
            {
                at = next;
                plainAfterMiss = 1;
                continue;
            }
        }
        const std::uint8_t* ends[ScalarPeriod::kMaxFields];
        std::size_t tagBytes[ScalarPeriod::kMaxFields];
        const std::uint8_t* from = at;
        bool found = false;
        for (int fields = 0; fields < ScalarPeriod::kMaxFields; ++fields)
        {
            const std::uint8_t* const next = StepKnownScalar(from, end, type, tagBytes[fields]);
            if (next == nullptr)
                return from;
            ends[fields] = next;
            from = next;
            const std::size_t bytes = static_cast<std::size_t>(next - at);
            if (bytes > ScalarPeriod::kMaxBytes)
                break;
            // The first tag byte again, and room for the same fields once more: a period?
            if (static_cast<std::size_t>(end - next) < bytes || *next != *at)
                continue;
            period.Describe(type, at, ends, tagBytes, fields + 1);
            if (!period.Matches(next))
                continue;
            from = period.StepOver(next, end);
            // A period that held for a few repeats only was no run: searched for less often.
            found = static_cast<std::size_t>(from - next) >= kPeriodsForARun * bytes;
            break;
        }
        if (found)
        {
            plainAfterMiss = 1;
        }
        else
        {
            plainFields = plainAfterMiss;
            plainAfterMiss = std::min<std::size_t>(2 * plainAfterMiss, kMaxPlainFields);
        }
        at = from;
    }
}

/** The bytes of one copy of a message field. */
struct Copy
{
    const FieldPlan* field;
    const std::uint8_t* data;
    const std::uint8_t* end;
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
    std::vector<Copy>& copies;
    /** The fields that are not lists found so far in each message the walk is inside. */
    std::vector<const FieldPlan*>& seen;
    ScalarPeriod period;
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
Counted CountUnknownField(const std::uint8_t*& at, const std::uint8_t* end, std::uint32_t tag,
                          const Descriptor* type, int depth, Walk& walk)
{
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    if (!CountInTotal(walk, type, [number] { return "unknown field " + std::to_string(number); }))
        return Counted::Exceeded;
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_START_GROUP)
        return SkipValue(at, end, tag) ? Counted::Within : Counted::Malformed;
    if (depth >= kMaxDepth)
        return Counted::Malformed;
    for (;;)
    {
        std::uint32_t inner = 0;
        if (!ReadVarint32(at, end, inner) || inner == 0)
            return Counted::Malformed;
        if (WireFormatLite::GetTagWireType(inner) == WireFormatLite::WIRETYPE_END_GROUP)
            return WireFormatLite::GetTagFieldNumber(inner) == number ? Counted::Within : Counted::Malformed;
        const Counted counted = CountUnknownField(at, end, inner, type, depth + 1, walk);
        if (counted != Counted::Within)
            return counted;
    }
}


/** Walks the copies walk.copies[first, last) of one message (the parse merges them) and the
    messages inside. false: a limit is exceeded (error set). Bytes that are not a message end
    the walk of that copy quietly. */
bool CheckMessage(Walk& walk, std::size_t first, std::size_t last, const TypePlan& type, int depth)
{
    // A message's fields may come in any order and a list's entries need not be adjacent:
    // each list is counted by its field. Most messages have few lists; a hostile one repeats
    // one field, so the last field seen is checked first.
    constexpr int kTracked = 16;
    const FieldPlan* fields[kTracked];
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
        const std::uint8_t* at = walk.copies[copy].data;
        const std::uint8_t* const end = walk.copies[copy].end;
        while (at != end)
        {
            // Most fields of most messages are no such field: known at their first byte, without
            // a call.
            if (type.scalarStarts[*at])
                at = SkipKnownScalars(at, end, type, walk.period);
            if (at == end)
                break;
            std::uint32_t tag = 0;
            if (!ReadVarint32(at, end, tag) || tag == 0)
                break;
            const FieldPlan* field = type.Find(static_cast<std::uint32_t>(WireFormatLite::GetTagFieldNumber(tag)));
            // Unknown fields cost an entry each when parsed (an empty one of two bytes about
            // fifty bytes, kept copies as much again): they count in the message's total.
            if (field == nullptr || !IsKnownWireType(*field, tag))
            {
                const Counted counted = CountUnknownField(at, end, tag, type.type, depth, walk);
                if (counted == Counted::Exceeded)
                    return done(false);
                if (counted == Counted::Malformed)
                    break;
                continue;
            }
            if (field->kind == FieldPlan::Kind::Skip)
            {
                if (!SkipValue(at, end, tag))
                    break;
                continue;
            }
            // A list of texts or bytes builds a text per entry: counted as a list of messages.
            std::uint32_t length = 0;
            if (!ReadVarint32(at, end, length) || length > static_cast<std::uint32_t>(INT_MAX) ||
                static_cast<std::uint32_t>(end - at) < length)
                break;
            const std::uint8_t* const data = at;
            at += length;
            if (field->kind == FieldPlan::Kind::Message)
            {
                // Walked with its other copies once this message is done.
                if (depth >= kMaxDepth)
                    continue;
                if (std::find(walk.seen.begin() + static_cast<std::ptrdiff_t>(ownSeen), walk.seen.end(), field) !=
                    walk.seen.end())
                {
                    if (!CountInTotal(walk, type.type, [field] { return std::string(field->field->full_name()); },
                                      "another copy of "))
                        return done(false);
                }
                else
                {
                    walk.seen.push_back(field);
                }
                walk.copies.push_back(Copy{field, data, at});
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
                *walk.error = "the list " + field->field->full_name() + " holds more than " +
                              std::to_string(kEntriesPerList) + " entries";
                return done(false);
            }
            if (!CountInTotal(walk, type.type, [field] { return std::string(field->field->full_name()); }))
                return done(false);
            if (field->kind == FieldPlan::Kind::Texts || depth >= kMaxDepth || length == 0)
                continue;
            // An entry of a list is a message of its own: walked now, on its own. Its walk
            // starts as that of every message, by stepping over the known number and text
            // fields at its start; an entry of nothing else (the entries of a hostile list
            // mostly are) is done then, without the call.
            const TypePlan& entryType = *field->type;
            const std::uint8_t* entryAt = data;
            if (entryType.scalarStarts[*entryAt])
            {
                entryAt = SkipKnownScalars(entryAt, at, entryType, walk.period);
                if (entryAt == at)
                    continue;
            }
            const std::size_t entry = walk.copies.size();
            walk.copies.push_back(Copy{field, entryAt, at});
            const bool within = CheckMessage(walk, entry, entry + 1, entryType, depth + 1);
            walk.copies.resize(entry);
            if (!within)
                return done(false);
        }
    }
    // The fields that are not lists, each with all of its copies together.
    auto copies = walk.copies.begin() + static_cast<std::ptrdiff_t>(ownCopies);
    std::sort(copies, walk.copies.end(),
              [](const Copy& a, const Copy& b) { return a.field->field->index() < b.field->field->index(); });
    const std::size_t own = walk.copies.size();
    for (std::size_t from = ownCopies; from < own;)
    {
        const FieldPlan* field = walk.copies[from].field;
        std::size_t to = from + 1;
        while (to < own && walk.copies[to].field == field)
            ++to;
        if (!CheckMessage(walk, from, to, *field->type, depth + 1))
            return done(false);
        from = to;
    }
    return done(true);
}
} // namespace

BlockSteps UseBlockSteps(BlockSteps most)
{
    const BlockSteps widest = WidestBlockSteps();
    const BlockSteps steps = static_cast<int>(most) < static_cast<int>(widest) ? most : widest;
    gRunStep.store(RunStepOf(steps), std::memory_order_relaxed);
    return steps;
}

bool Check(const void* data, std::size_t size, const Descriptor* type, std::string& error)
{
    if (type == nullptr || !MayExceed(size) || size > static_cast<std::size_t>(INT_MAX))
        return true;
    // Reused by the thread's checks, so a small message costs no allocation; a hostile one
    // that grew them far gives its memory back.
    thread_local std::vector<Copy> tCopies;
    thread_local std::vector<const FieldPlan*> tSeen;
    constexpr std::size_t kKeptCapacity = 1024;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    tCopies.clear();
    tSeen.clear();
    tCopies.push_back({nullptr, bytes, bytes + size});
    Walk walk{0, &error, tCopies, tSeen, {}};
    const bool within = CheckMessage(walk, 0, 1, *PlanOf(type), 0);
    if (tCopies.capacity() > kKeptCapacity)
        std::vector<Copy>().swap(tCopies);
    if (tSeen.capacity() > kKeptCapacity)
        std::vector<const FieldPlan*>().swap(tSeen);
    return within;
}
} // namespace StoredListLimits
} // namespace Calliven
