// A header strip: the maker's logo at the left, an optional product logo at the right and a
// thin line along the bottom. The restore application's page header derives from it.
// Message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Calliven::Common
{
class VellLogoHeaderComponent : public juce::Component
{
public:
    /** productLogoResourceName names an embedded picture shown at the right; empty (or not
        embedded) shows none. The owner sets the size. */
    explicit VellLogoHeaderComponent(const juce::String& productLogoResourceName);
    ~VellLogoHeaderComponent() override;

    void paint(juce::Graphics& g) override;

private:
    juce::Image mLogo;
    juce::Image mProductLogo;

    JUCE_DECLARE_NON_COPYABLE(VellLogoHeaderComponent)
};
} // namespace Calliven::Common
