// Replaces the system's list of preferred languages (a user setting on other desktops) with
// the POSIX locale variables that Linux desktops and shells set: the GNU "LANGUAGE" priority
// list first, then the message locale (the first set of LC_ALL, LC_MESSAGES, LANG, as POSIX
// orders them). The interface only asks whether the first entry is Japanese, so a list of
// tags built from these variables is all it needs.
#include "PreferredLanguages.h"

#include <algorithm>
#include <cstdlib>

namespace Calliven::Platform
{
namespace
{
void AddTag(std::vector<std::string>& tags, std::string_view localeName)
{
    std::string tag = LocaleNameToLanguageTag(localeName);
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end())
        tags.push_back(std::move(tag));
}
} // namespace

std::string LocaleNameToLanguageTag(std::string_view localeName)
{
    // language[_territory][.codeset][@modifier]
    const size_t end = localeName.find_first_of(".@");
    std::string tag(localeName.substr(0, end));
    if (tag.empty() || tag == "C" || tag == "POSIX")
        return {};
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::vector<std::string> GetPreferredLanguages(const EnvironmentLookup& lookup)
{
    std::vector<std::string> tags;

    if (const char* list = lookup("LANGUAGE"))
    {
        std::string_view rest(list);
        while (!rest.empty())
        {
            const size_t colon = rest.find(':');
            AddTag(tags, rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }

    // The first of these that is set and not empty decides the message locale; the later ones
    // are overridden by it, so they are not preferences of their own.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char* value = lookup(name);
        if (value != nullptr && *value != '\0')
        {
            AddTag(tags, value);
            break;
        }
    }
    return tags;
}

std::vector<std::string> GetPreferredLanguages()
{
    return GetPreferredLanguages([](const char* name) { return std::getenv(name); });
}
} // namespace Calliven::Platform
