// Number-to-text helpers and the UTF-8 repair; see StringUtil.h.
#include "Util/StringUtil.h"

#include <climits>
#include <cstdio>

namespace Calliven
{
namespace StringUtil
{

std::string ToStringHelper<long long>::Convert(const long long& value)
{
    std::string text;
    // Append casts its argument to int, so only values inside the int range may go that way;
    // 2147483648 would lose its value there and takes the snprintf route.
    if (value >= INT_MIN && value <= INT_MAX)
    {
        Append(text, int(value));
        return text;
    }
    // The longest result, a minus sign and 19 digits plus the terminator, needs 21 bytes.
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%lld", value);
    text = buffer;
    return text;
}

std::size_t Utf8CharacterLength(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80,
    // which are overlong.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        else if (lead == 0xED)
            high = 0x9F; // surrogates above
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    }
    else
        return 0;
    // Must come before the reads below, since a sequence cut off by the end of the text would
    // index past it.
    if (i + length > text.size())
        return 0;
    // Only the second byte has a lead-dependent range: E0 80 80 fails here because 0x80 is below
    // 0xA0.
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

std::string RepairUtf8(const std::string& text)
{
    std::string repaired;
    repaired.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = Utf8CharacterLength(text, i);
        if (length == 0)
        {
            repaired += "\xEF\xBF\xBD";
            // Skips one byte, not the length the lead promised, so valid text after a broken
            // sequence survives: E2 82 41 becomes two U+FFFD and "A".
            ++i;
            continue;
        }
        repaired.append(text, i, length);
        i += length;
    }
    return repaired;
}

} // namespace StringUtil
} // namespace Calliven
