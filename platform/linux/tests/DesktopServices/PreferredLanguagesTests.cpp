/*
 * Checks how locale names turn into language tags and how the language variables combine into an
 * ordered list. Each case supplies its own environment through a lookup, so the real process
 * environment plays no part, and the resulting list is compared as one comma-separated string.
 */
#include "PreferredLanguages.h"

#include <gtest/gtest.h>

#include <map>

using Calliven::Platform::GetPreferredLanguages;
using Calliven::Platform::LocaleNameToLanguageTag;

namespace
{
std::vector<std::string> LanguagesFor(const std::map<std::string, std::string>& environment)
{
    // The returned pointer refers into the caller's map, which outlives this call; null stands for
    // a variable that is not set.
    return GetPreferredLanguages([&environment](const char* name) -> const char* {
        auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
}

std::string Joined(const std::vector<std::string>& tags)
{
    std::string text;
    for (const auto& tag : tags)
        text += (text.empty() ? "" : ",") + tag;
    return text;
}
} // namespace

TEST(PreferredLanguages, LocaleNamesBecomeLanguageTags)
{
    // The encoding after "." and the modifier after "@" are dropped, so "sr_RS@latin" gives
    // "sr-RS". Names are not checked against a list of languages: "jp" passes unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"ja_JP.UTF-8", "ja-JP"}, {"ja", "ja"},          {"ja-JP", "ja-JP"}, {"en_JP.UTF-8", "en-JP"},
        {"de_DE@euro", "de-DE"},  {"sr_RS@latin", "sr-RS"}, {"C", ""},       {"POSIX", ""},
        {"C.UTF-8", ""},          {"", ""},              {".UTF-8", ""},     {"jp", "jp"},
    };
    for (const auto& [locale, tag] : cases)
    {
        SCOPED_TRACE(locale);
        EXPECT_EQ(LocaleNameToLanguageTag(locale), tag);
    }
}

TEST(PreferredLanguages, LanguageListComesFirstThenTheEffectiveMessageLocale)
{
    struct Case
    {
        std::map<std::string, std::string> environment;
        const char* expected;
    };
    // Duplicates are judged by the whole tag: "en_US:ja" with LANG ja_JP keeps both "ja" and
    // "ja-JP", while "::ja::ja:" with LANG ja yields a single "ja", its empty entries skipped.
    const Case cases[] = {
        {{}, ""},
        {{{"LANG", "ja_JP.UTF-8"}}, "ja-JP"},
        {{{"LANGUAGE", "en_US:ja"}, {"LANG", "ja_JP.UTF-8"}}, "en-US,ja,ja-JP"},
        {{{"LANGUAGE", "ja"}, {"LANG", "C"}}, "ja"},
        // LC_ALL overrides LC_MESSAGES, which overrides LANG: the overridden ones are no choice.
        {{{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "ja_JP"}, {"LANG", "ja_JP"}}, "en-GB"},
        {{{"LC_MESSAGES", "ja_JP.eucJP"}, {"LANG", "en_US"}}, "ja-JP"},
        // An empty variable counts as not set; "C" names no language and hides the ones below.
        {{{"LC_ALL", ""}, {"LANG", "ja_JP"}}, "ja-JP"},
        {{{"LC_ALL", "C"}, {"LANG", "ja_JP"}}, ""},
        {{{"LANGUAGE", "::ja::ja:"}, {"LANG", "ja"}}, "ja"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Joined(LanguagesFor(c.environment)), c.expected);
    }
}
