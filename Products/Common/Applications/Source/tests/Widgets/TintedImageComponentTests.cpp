// Tinted pictures: the shape in one colour, scaled to cover the component.
#include "TintedImageComponent.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

using Calliven::Common::TintedImageComponent;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::RenderComponent;

namespace
{
// A 48 by 48 picture: a red square in the left half, transparent elsewhere.
juce::Image HalfSquare()
{
    juce::Image image(juce::Image::ARGB, 48, 48, true);
    juce::Graphics g(image);
    g.setColour(juce::Colours::red);
    g.fillRect(0, 0, 24, 48);
    return image;
}

TEST(TintedImageComponent, DrawsTheShapeInTheTintScaledToTheComponent)
{
    TintedImageComponent tick(HalfSquare(), juce::Colour(0xff39ff14));
    tick.setBounds(0, 0, 20, 20);
    const auto image = RenderComponent(tick);
    EXPECT_EQ(Pixel(image, 2, 10), 0xff39ff14u);
    EXPECT_EQ(Pixel(image, 8, 18), 0xff39ff14u);
    EXPECT_EQ(Pixel(image, 15, 10), 0xff000000u);
}

TEST(TintedImageComponent, NewTintShowsAtOnce)
{
    TintedImageComponent tick(HalfSquare(), juce::Colours::green);
    tick.setBounds(0, 0, 20, 20);
    tick.setColour(juce::Label::textColourId, juce::Colours::blue);
    EXPECT_EQ(Pixel(RenderComponent(tick), 2, 10), 0xff0000ffu);
}
} // namespace
