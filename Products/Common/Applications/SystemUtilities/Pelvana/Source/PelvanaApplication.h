// The restore utility's application object: the framework's application with the utility's
// main component, its single Help menu, its manual and its fixed-size main window.
#pragma once

#include "ApplicationBase.h"

namespace Calliven::Common
{
class PelvanaMainComponent;

class PelvanaApplication : public ApplicationBase
{
public:
    /** Builds the utility's context (look and feel, language, font), then the framework's
        application part with it. Message thread. */
    PelvanaApplication();

    void initialise(const juce::String& commandLine) override;
    /** The utility's main content, 800 x 710. */
    juce::Component* CreateMainComponent() override;
    /** Announces a newer version over the main component; does nothing before the main
        window exists. Message thread. */
    void ShowNewVersionDialog(juce::String version, juce::String url) override;
    /** Quit from the menu, the window's close button or the system: at once, unless the
        install page is writing to the instrument; then when that has ended (the page says
        so, and the window stays usable meanwhile). Message thread. */
    void systemRequestedQuit() override;
    /** False: the window keeps the main component's size. */
    bool AllowResizeMainWindow() override;
    /** The English manual's address, passed through the translations (which map it to the
        Japanese manual in a Japanese interface). */
    juce::String GetDocumentationURL() override;
    /** The single menu "Help" (translated). */
    juce::StringArray GetMenuNames() override;

    /** The new-version message: "%VERSION%" replaced first, then "%APPNAME%" in the result. */
    static juce::String GetNewVersionMessage(const juce::String& version, const juce::String& applicationName);

private:
    /** The window's main component; null before the window exists. */
    PelvanaMainComponent* GetMainComponent() const;
};
} // namespace Calliven::Common
