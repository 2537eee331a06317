// Small text helpers shared by the descriptor library's text conversions.
#pragma once

#include <algorithm>
#include <limits>
#include <string>

namespace Calliven
{
namespace DescriptorText
{
/** ASCII white space trimmed at both ends, ASCII letters upper-cased. */
inline std::string TrimAndUpperCase(const std::string& text)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    std::string result = text.substr(begin, end - begin);
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return result;
}

/** A 64-bit result narrowed to the 32-bit range (saturating). */
inline int SaturateToInt(long long value)
{
    return static_cast<int>(
        std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
} // namespace DescriptorText
} // namespace Calliven
