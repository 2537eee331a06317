// The user's preferred interface languages, first choice first, as language tags ("ja-JP").
//
// On the desktop systems the utility also runs on, the system keeps this list; on Linux it is
// read from the POSIX locale variables (PreferredLanguages_linux.cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Calliven::Platform
{
/** Reads one environment variable; returns null when it is not set. */
using EnvironmentLookup = std::function<const char*(const char* name)>;

/** The preferred languages of the user running this process, best first, without repeats;
    empty when the environment names no language (then the interface stays English).
    Any thread; reads the environment only. */
std::vector<std::string> GetPreferredLanguages();

/** The same list, read through the given lookup instead of the process environment. */
std::vector<std::string> GetPreferredLanguages(const EnvironmentLookup& lookup);

/** Turns a POSIX locale name into a language tag: "ja_JP.UTF-8" gives "ja-JP", "de_DE@euro"
    gives "de-DE", "ja" stays "ja". Returns an empty string for the locales that name no
    language ("C", "POSIX", "C.UTF-8") and for an empty name. */
std::string LocaleNameToLanguageTag(std::string_view localeName);
} // namespace Calliven::Platform
