// Characters a text check must judge as a parse does: five that no parse takes and three good
// ones of two, three and four bytes, for tests that put each at every place of a text.
#pragma once

#include <string>

namespace Utf8Characters
{
struct Kind
{
    const char* name;
    std::string bytes;
};

inline const Kind kKinds[] = {
    {"a byte never in UTF-8", "\xFF"},
    {"a lone continuation byte", "\x80"},
    {"an overlong form", "\xC0\xAF"},
    {"a surrogate", "\xED\xA0\x80"},
    {"a character cut short", "\xE2\x82"},
    {"a character of two bytes", "\xC3\xA9"},
    {"a character of three bytes", "\xE2\x82\xAC"},
    {"a character of four bytes", "\xF0\x9F\x8E\xB9"},
};
} // namespace Utf8Characters
