// The restore utility's application context.
#include "PelvanaApplicationContext.h"

#include "JuceUtil.h"

namespace Calliven::Common
{
namespace
{
// Until the utility's own look and feel and embedded fonts are part of the tree, JUCE's
// standard dark look and its default font stand in for them.
std::unique_ptr<juce::LookAndFeel> MakeLookAndFeel()
{
    return std::make_unique<juce::LookAndFeel_V4>();
}

juce::Font GetDefaultFont()
{
    return juce::Font();
}
} // namespace

PelvanaApplicationContext::PelvanaApplicationContext()
{
    auto lookAndFeel = MakeLookAndFeel();
    if (JuceUtil::IsJapaneseLanguage())
        JuceUtil::InstallJapaneseTranslations();
    InstallLookAndFeel(std::move(lookAndFeel), GetDefaultFont());
}

juce::String PelvanaApplicationContext::GetProductName() const
{
    return "Vell Pelvana";
}

juce::String PelvanaApplicationContext::GetLogoImageResourceName() const
{
    return "VellPelvana_png";
}
} // namespace Calliven::Common
