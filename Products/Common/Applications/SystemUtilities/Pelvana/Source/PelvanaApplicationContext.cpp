// The restore utility's application context.
#include "PelvanaApplicationContext.h"

#include "JuceUtil.h"
#include "UpdaterLookAndFeel.h"

namespace Calliven::Common
{
PelvanaApplicationContext::PelvanaApplicationContext()
{
    auto lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    // For other languages nothing is installed here, so TRANS gets no mapping from this
    // constructor.
    if (JuceUtil::IsJapaneseLanguage())
        JuceUtil::InstallJapaneseTranslations();
    // Ownership of the look and feel moves out of the local pointer, which must not be used
    // afterwards.
    InstallLookAndFeel(std::move(lookAndFeel), CommonLookAndFeel::GetRobotoRegular());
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
