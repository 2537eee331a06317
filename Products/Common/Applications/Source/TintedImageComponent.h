// Shows an image's shape filled with one colour (its own colours are ignored), scaled to cover
// the component. The tint is the component's Label::textColourId colour, so setColour changes
// it. Message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Calliven::Common
{
class TintedImageComponent : public juce::Component
{
public:
    /** Shows image in tint, filling the component (centred, overflow cut off). */
    TintedImageComponent(const juce::Image& image, juce::Colour tint);
    ~TintedImageComponent() override;

    void paint(juce::Graphics& g) override;
    void colourChanged() override;

private:
    juce::Image mImage;
    juce::RectanglePlacement mPlacement;

    JUCE_DECLARE_NON_COPYABLE(TintedImageComponent)
};
} // namespace Calliven::Common
