// SQL text and UUID field-string helpers of the sound database.
#include "Database/SQLiteUtil.h"

#include <Poco/UUIDGenerator.h>

#include <array>
#include <charconv>
#include <cstring>

namespace Calliven
{
namespace SQLiteUtil
{

const std::string ListSeparatorString = ";";
const std::string InvalidCharactersForIdentifier = "\"\t\n\r ";

namespace
{
// A character's position is its 6-bit value: the encoder indexes this text directly and the
// decoder table is its inverse, so reordering it would make stored fields unreadable.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of each byte: the alphabet's characters their value, "=" 0, others 255.
const std::array<unsigned char, 256> Base64DecoderTable = [] {
    std::array<unsigned char, 256> table{};
    // 255 lies above the largest 6-bit value, 63, so a single comparison with 63 finds every
    // character left at this filling.
    table.fill(255);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
    table[static_cast<unsigned char>('=')] = 0;
    return table;
}();

// Invalid text leaves the null UUID's bytes behind, never a half-decoded one.
bool Fail(unsigned char* out16)
{
    std::memset(out16, 0, 16);
    return false;
}

std::string LikeContains(const std::string& column, const char* op, const std::string& value)
{
    std::string text = column;
    text += op;
    // The wildcards are added before quoting, so a quote inside value is still doubled: it's
    // becomes '%it''s%'.
    text += MakeStringLiteral("%" + value + "%");
    return text;
}
} // namespace

std::string MakeStringLiteral(const std::string& text)
{
    std::string literal;
    literal.reserve(text.size() + 2);
    literal += '\'';
    for (char c : text)
    {
        // O'Brien becomes 'O''Brien'; a single quote left alone would end the literal early.
        if (c == '\'')
            literal += '\'';
        literal += c;
    }
    literal += '\'';
    return literal;
}

std::string MakeEqualsExpression(const std::string& column, const std::string& value)
{
    return column + "=" + MakeStringLiteral(value);
}

std::string MakeLikeExpressionContains(const std::string& column, const std::string& value)
{
    return LikeContains(column, " LIKE ", value);
}

std::string MakeNotLikeExpressionContains(const std::string& column, const std::string& value)
{
    return LikeContains(column, " NOT LIKE ", value);
}

void AppendOrder(std::string& sql, const std::vector<std::string>& columns, bool ascending)
{
    const char* direction = ascending ? " ASC" : " DESC";
    for (size_t i = 0; i < columns.size(); ++i)
    {
        // The first column opens the clause and the later ones continue it: A and B descending
        // give " ORDER BY A DESC,B DESC".
        sql += i == 0 ? " ORDER BY " : ",";
        sql += columns[i];
        sql += direction;
    }
}

void AppendDecimal(std::string& out, long long value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room. to_chars writes no terminating NUL, hence the append by pointer range.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

std::string GenerateRandomIdentifier(const std::string& prefix)
{
    std::string identifier;
    identifier.reserve(prefix.size() + 32);
    identifier = prefix;
    // The UUID's text has 36 characters, four of them hyphens; dropping those leaves the 32
    // reserved above.
    for (char c : Poco::UUIDGenerator::defaultGenerator().createOne().toString())
        if (c != '-')
            identifier += c;
    return identifier;
}

void UUIDToFieldString(const unsigned char* bytes, std::string& out, int length)
{
    out.clear();
    out.reserve(24);
    if (length <= 2)
        return;
    int i = 0;
    // Length 12 gives 4 groups and 16 characters; length 16 gives 5 groups and leaves byte 15 for
    // the block below. For other lengths the one or two bytes left over are dropped.
    for (; i + 3 <= length; i += 3)
    {
        const unsigned a = bytes[i], b = bytes[i + 1], c = bytes[i + 2];
        // Three bytes become four 6-bit values: 0x12 0x34 0x56 gives 4, 35, 17, 22, which is
        // "EjRW".
        out += kBase64Alphabet[a >> 2];
        out += kBase64Alphabet[((a & 0x03) << 4) | (b >> 4)];
        out += kBase64Alphabet[((b & 0x0f) << 2) | (c >> 6)];
        out += kBase64Alphabet[c & 0x3f];
    }
    if (length == 16)
    {
        const unsigned last = bytes[15];
        // The last byte fills one character and the top two bits of a second, so 20 + 2 characters
        // and "==" make 24.
        out += kBase64Alphabet[last >> 2];
        out += kBase64Alphabet[(last & 0x03) << 4];
        out += "==";
    }
}

std::string UUIDToFieldString(const Poco::UUID& uuid)
{
    return PartialUUIDToFieldString(uuid, 16);
}

std::string PartialUUIDToFieldString(const Poco::UUID& uuid, int length)
{
    unsigned char bytes[16];
    uuid.copyTo(reinterpret_cast<char*>(bytes));
    std::string text;
    // The length is capped at 16 because the encoder reads as many bytes as it is told, and the
    // array ends there.
    UUIDToFieldString(bytes, text, length < 16 ? length : 16);
    return text;
}

bool FieldStringToUUID(const std::string& text, unsigned char* out16)
{
    std::memset(out16, 0, 16);
    if (text.empty())
        return true;
    if (text.size() != 24)
        return Fail(out16);
    const auto value = [&](size_t i) { return Base64DecoderTable[static_cast<unsigned char>(text[i])]; };
    // Characters 0 to 19 fill bytes 0 to 14; characters 20 and 21 hold byte 15 and are decoded
    // after the loop.
    for (size_t group = 0; group < 5; ++group)
    {
        const unsigned a = value(group * 4), b = value(group * 4 + 1), c = value(group * 4 + 2),
                       d = value(group * 4 + 3);
        // Earlier groups are already written when a bad character turns up, so Fail clears all 16
        // bytes again.
        if (a > 63 || b > 63 || c > 63 || d > 63)
            return Fail(out16);
        out16[group * 3] = static_cast<unsigned char>((a << 2) | (b >> 4));
        out16[group * 3 + 1] = static_cast<unsigned char>(((b & 0x0f) << 4) | (c >> 2));
        out16[group * 3 + 2] = static_cast<unsigned char>(((c & 0x03) << 6) | d);
    }
    const unsigned a = value(20), b = value(21);
    if (a > 63 || b > 63)
        return Fail(out16);
    out16[15] = static_cast<unsigned char>((a << 2) | (b >> 4));
    return true;
}

Poco::UUID FieldStringToUUID(const std::string& text)
{
    unsigned char bytes[16];
    Poco::UUID uuid;
    // A new Poco UUID is null already, so empty and invalid text both skip the copy.
    if (!text.empty() && FieldStringToUUID(text, bytes))
        uuid.copyFrom(reinterpret_cast<const char*>(bytes));
    return uuid;
}

} // namespace SQLiteUtil
} // namespace Calliven
