// The content of the About dialog: the product's logo at half size on a dark gradient, the
// rights notice and the version. Created once by the application object and shown (600 by
// 400) for every About command. Message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Calliven::Common
{
class ApplicationContext;

class AboutComponent : public juce::Component
{
public:
    /** The logo is the embedded picture named by the context's GetLogoImageResourceName()
        (none when the name is empty or not embedded); the version is the running
        application's, or the context's when no application object exists. */
    explicit AboutComponent(const ApplicationContext* context);
    ~AboutComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    juce::Image mLogo;
    std::unique_ptr<juce::Label> mRightsLabel;
    std::unique_ptr<juce::Label> mVersionLabel;

    JUCE_DECLARE_NON_COPYABLE(AboutComponent)
};
} // namespace Calliven::Common
