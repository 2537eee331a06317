// The restore utility's application object.
#include "PelvanaApplication.h"

#include "NewVersionDialog.h"
#include "PelvanaApplicationContext.h"
#include "PelvanaMainComponent.h"
#include "ProjectConfig.h"

namespace Calliven::Common
{
PelvanaApplication::PelvanaApplication() : ApplicationBase(std::make_unique<PelvanaApplicationContext>()) {}

void PelvanaApplication::initialise(const juce::String& commandLine)
{
    ApplicationBase::initialise(commandLine);
}

juce::Component* PelvanaApplication::CreateMainComponent()
{
    return new PelvanaMainComponent(mContext.get());
}

void PelvanaApplication::ShowNewVersionDialog(juce::String version, juce::String url)
{
    // The main component is the viewed component of the window's viewport.
    auto* viewport = mMainWindow != nullptr ? dynamic_cast<juce::Viewport*>(mMainWindow->getContentComponent())
                                            : nullptr;
    auto* mainComponent = viewport != nullptr ? dynamic_cast<PelvanaMainComponent*>(viewport->getViewedComponent())
                                              : nullptr;
    if (mainComponent != nullptr)
        mainComponent->ShowNewVersionDialog(version, url);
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
    return NewVersionDialog::GetMessageText(version, applicationName);
}
} // namespace Calliven::Common
