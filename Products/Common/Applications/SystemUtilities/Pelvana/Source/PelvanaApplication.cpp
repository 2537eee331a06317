// The restore utility's application object.
#include "PelvanaApplication.h"

#include "CommonLookAndFeel.h"
#include "PelvanaApplicationContext.h"
#include "ProjectConfig.h"

namespace Calliven::Common
{
namespace
{
// Stands in for the utility's page component until it is part of the tree: the same fixed
// size, so the window has its final shape.
class MainComponentStandIn : public juce::Component
{
public:
    MainComponentStandIn() { setSize(800, 710); }

    void paint(juce::Graphics& g) override
    {
        g.fillAll(findColour(juce::ResizableWindow::backgroundColourId));
        g.setColour(findColour(juce::Label::textColourId));
        g.setFont(CommonLookAndFeel::GetLocalizedFont(20.0f));
        g.drawText(juce::translate("Pelvana"), getLocalBounds(), juce::Justification::centred);
    }
};
} // namespace

PelvanaApplication::PelvanaApplication() : ApplicationBase(std::make_unique<PelvanaApplicationContext>()) {}

void PelvanaApplication::initialise(const juce::String& commandLine)
{
    ApplicationBase::initialise(commandLine);
}

juce::Component* PelvanaApplication::CreateMainComponent()
{
    return new MainComponentStandIn();
}

void PelvanaApplication::ShowNewVersionDialog(juce::String version, juce::String)
{
    // The main component is the viewed component of the window's viewport.
    auto* viewport = mMainWindow != nullptr ? dynamic_cast<juce::Viewport*>(mMainWindow->getContentComponent())
                                            : nullptr;
    auto* mainComponent = viewport != nullptr ? viewport->getViewedComponent() : nullptr;
    if (mainComponent == nullptr)
        return;
    // The dialog that shows this message belongs to the main component's pages.
    juce::ignoreUnused(GetNewVersionMessage(version, mContext->mName));
}

bool PelvanaApplication::AllowResizeMainWindow()
{
    return false;
}

juce::String PelvanaApplication::GetDocumentationURL()
{
    return juce::translate(PELVANA_MANUAL_URL);
}

juce::StringArray PelvanaApplication::GetMenuNames()
{
    return {juce::translate("Help")};
}

juce::String PelvanaApplication::GetNewVersionMessage(const juce::String& version,
                                                      const juce::String& applicationName)
{
    return juce::translate("Version %VERSION% of %APPNAME% is now available.")
        .replace("%VERSION%", version)
        .replace("%APPNAME%", applicationName);
}
} // namespace Calliven::Common
