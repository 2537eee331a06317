// Small framework helpers of the application shell: the interface language, the embedded
// Japanese translation table and opening web links.
//
// The interface is Japanese when the user's first preferred language is Japanese; the table
// then becomes the translations every juce::translate / TRANS call uses.
#pragma once

#include <juce_core/juce_core.h>

namespace Calliven::Common::JuceUtil
{
/** True when the user's first preferred language is "ja" or begins with "ja-" (exact letter
    case); false for any other first language and when none is known. The answer comes from
    the environment of the process, so it is the same throughout a run. Any thread. */
bool IsJapaneseLanguage();

/** The embedded Japanese translation table (resource "JapaneseTranslations_txt") as text. */
juce::String GetJapaneseTranslationsText();

/** Builds the Japanese table with case-sensitive keys and makes it the current translations,
    replacing and deleting any previous ones. Message thread, before windows exist. */
void InstallJapaneseTranslations();

/** Opens an http or https address in the user's default browser without waiting for it.
    Returns false (nothing opened) for any other address or when no browser opener could be
    started. Message thread or any other. */
bool LaunchInDefaultBrowser(const juce::String& url);
} // namespace Calliven::Common::JuceUtil
