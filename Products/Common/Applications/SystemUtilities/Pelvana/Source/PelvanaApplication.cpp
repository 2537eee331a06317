// The restore utility's application object.
#include "PelvanaApplication.h"

#include "NewVersionDialog.h"
#include "PelvanaApplicationContext.h"
#include "PelvanaMainComponent.h"
#include "UsbBootComponent.h"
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

PelvanaMainComponent* PelvanaApplication::GetMainComponent() const
{
    // The main component is the viewed component of the window's viewport.
    auto* viewport = mMainWindow != nullptr ? dynamic_cast<juce::Viewport*>(mMainWindow->getContentComponent())
                                            : nullptr;
    // A missing window, a content component that is not a viewport, or a different viewed
    // component each end in null, so callers must test the result.
    return viewport != nullptr ? dynamic_cast<PelvanaMainComponent*>(viewport->getViewedComponent()) : nullptr;
}

void PelvanaApplication::ShowNewVersionDialog(juce::String version, juce::String url)
{
    if (auto* mainComponent = GetMainComponent())
        mainComponent->ShowNewVersionDialog(version, url);
}

void PelvanaApplication::systemRequestedQuit()
{
    auto* mainComponent = GetMainComponent();
    // A true result means the page has taken over the quit and will run the callback later, so
    // this call must not quit as well. The callback calls quit() directly rather than coming back
    // through this method. Without a main component or install page, nothing can postpone the
    // quit.
    if (mainComponent != nullptr && mainComponent->mInstallPage != nullptr
        && mainComponent->mInstallPage->QuitWhenInstallEnds([] { juce::JUCEApplicationBase::quit(); }))
        return;
    quit();
}

bool PelvanaApplication::AllowResizeMainWindow()
{
    return false;
}

juce::String PelvanaApplication::GetDocumentationURL()
{
    // The address itself is the translation key. A language without an entry for it gets the
    // address back unchanged, so changing PELVANA_MANUAL_URL also requires changing the key in the
    // translations.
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
