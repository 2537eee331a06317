// The overlay that offers a newer version of the application found by the update check:
// the version's sentence, Update (opens its address in the browser), Not Now, and "Don't ask
// me again", which stores the declined version so that the silent check at start-up does not
// offer it again. Built once by the main component and reused for every offer. Message thread.
#pragma once

#include "OverlayDialogComponent.h"

#include <functional>
#include <memory>

namespace Calliven::Common
{
class ApplicationContext;

class NewVersionDialog : public OverlayDialogComponent
{
public:
    /** A 480 x 180 box titled title; neither Escape nor a click on the shade closes it. */
    NewVersionDialog(ApplicationContext* context, juce::String title, juce::Font titleFont,
                     juce::Justification titleJustification);
    ~NewVersionDialog() override;

    /** Names version in the sentence and shows the dialog modally over parent. When it
        closes: Update opens url in the default browser and clears the declined version;
        anything else stores version as declined when the tick box is on, else clears it. */
    void ShowInDialogBox(juce::Component* parent, juce::String version, juce::String url);

    void resized() override;

    /** TRANS("Version %VERSION% of %APPNAME% is now available.") with "%VERSION%" replaced
        first, then "%APPNAME%". */
    static juce::String GetMessageText(const juce::String& version, const juce::String& applicationName);

    /** Opens an address in the browser: by default through the desktop's link opener, started
        without a shell with the address as its one argument (http and https only), since the
        address comes from the update feed. Tests may replace it. */
    std::function<void(const juce::String&)> mOpenUrl;

    std::unique_ptr<CachedGlyphLabel> mMessageLabel;
    std::unique_ptr<CachedGlyphLabel> mHintLabel;
    std::unique_ptr<juce::ToggleButton> mDontAskAgainToggle;
    std::unique_ptr<juce::TextButton> mNotNowButton;
    std::unique_ptr<juce::TextButton> mUpdateButton;
    ApplicationContext* mContext;

private:
    void Close(int result);
    void HandleResult(int result, const juce::String& version, const juce::String& url);

    JUCE_DECLARE_WEAK_REFERENCEABLE(NewVersionDialog)
    JUCE_DECLARE_NON_COPYABLE(NewVersionDialog)
};
} // namespace Calliven::Common
