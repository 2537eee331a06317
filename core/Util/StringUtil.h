// Calliven::StringUtil: small number-to-text helpers used when building names, paths and
// messages, and the repair of text that is not valid UTF-8. Not synchronised; each call only touches the caller's string.
#pragma once

#include <charconv>
#include <string>
#include <type_traits>

namespace Calliven
{
namespace StringUtil
{

// Appends the decimal text of an integer or enum value, taken as int: a minus sign for
// negative numbers, no leading zeros or spaces. Use ToStringHelper<long long> for values
// that may not fit in 32 bits.
template <typename T>
void Append(std::string& text, const T& value)
{
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value,
                  "StringUtil::Append takes integer and enum values");
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<int>(value));
    text.append(buffer, result.ptr);
}

template <typename T>
struct ToStringHelper;

// The decimal text of a 64-bit value: values that fit in 32 bits through Append, others
// through "%lld".
template <>
struct ToStringHelper<long long>
{
    static std::string Convert(const long long& value);
};

template <>
struct ToStringHelper<long>
{
    static std::string Convert(const long& value) { return ToStringHelper<long long>::Convert(value); }
};

template <>
struct ToStringHelper<int>
{
    static std::string Convert(const int& value)
    {
        std::string text;
        Append(text, value);
        return text;
    }
};

// The length in bytes of the well-formed UTF-8 character at text[i] (1 for ASCII), 0 when none
// starts there (a stray or cut sequence, an overlong form, a surrogate, a value above
// U+10FFFF). i must be below text.size().
std::size_t Utf8CharacterLength(const std::string& text, std::size_t i);

// The text with every byte that does not begin a well-formed UTF-8 character (overlong
// forms, surrogates and values above U+10FFFF included) replaced by U+FFFD; valid text
// comes back unchanged.
std::string RepairUtf8(const std::string& text);

} // namespace StringUtil
} // namespace Calliven
