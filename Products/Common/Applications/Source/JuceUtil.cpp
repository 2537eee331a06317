// The interface language, the embedded translation table and link opening, on top of the
// platform's preferred-language list and link opener.
#include "JuceUtil.h"

#include "LinkOpener.h"
#include "PreferredLanguages.h"
#include "TranslationData.h"

namespace Calliven::Common::JuceUtil
{
bool IsJapaneseLanguage()
{
    const auto languages = Platform::GetPreferredLanguages();
    if (languages.empty())
        return false;
    const std::string& first = languages.front();
    return first == "ja" || first.rfind("ja-", 0) == 0;
}

juce::String GetJapaneseTranslationsText()
{
    return juce::String::fromUTF8(TranslationData::JapaneseTranslations_txt,
                                  TranslationData::JapaneseTranslations_txtSize);
}

void InstallJapaneseTranslations()
{
    // setCurrentMappings takes ownership and deletes the previous mappings under JUCE's lock.
    juce::LocalisedStrings::setCurrentMappings(
        new juce::LocalisedStrings(GetJapaneseTranslationsText(), false));
}

bool LaunchInDefaultBrowser(const juce::String& url)
{
    return Platform::OpenLinkInBrowser(url.toStdString());
}
} // namespace Calliven::Common::JuceUtil
