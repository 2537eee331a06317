// The logo header: the maker's logo 33 pixels high and vertically centred, the optional
// product logo at the right, the bottom line.
#include "VellLogoHeaderComponent.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

using Calliven::Common::VellLogoHeaderComponent;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::RenderComponent;

namespace
{
constexpr juce::uint32 kBackground = 0xff262626;

// First row, within the given columns, that is neither background nor bottom line.
int FirstPaintedRow(const juce::Image& image, int fromX, int toX)
{
    for (int y = 0; y < image.getHeight() - 1; ++y)
        for (int x = fromX; x < toX; ++x)
            if (Pixel(image, x, y) != kBackground)
                return y;
    return -1;
}

TEST(VellLogoHeaderComponent, MakersLogoIsCentredVertically)
{
    VellLogoHeaderComponent header({});
    header.setSize(400, 33);
    const int top33 = FirstPaintedRow(RenderComponent(header), 8, 88);
    header.setSize(400, 60);
    const int top60 = FirstPaintedRow(RenderComponent(header), 8, 88);
    ASSERT_GE(top33, 0);
    EXPECT_EQ(top60 - top33, 13);
    // Nothing of the logo beyond its 80-pixel box.
    EXPECT_EQ(FirstPaintedRow(RenderComponent(header), 89, 400), -1);
}

TEST(VellLogoHeaderComponent, BottomLineAndNoLineAtHeightZero)
{
    VellLogoHeaderComponent header({});
    header.setSize(200, 40);
    const auto image = RenderComponent(header);
    EXPECT_EQ(Pixel(image, 150, 39), 0xffb3b3b3u);
    EXPECT_EQ(Pixel(image, 150, 38), kBackground);

    header.setSize(200, 0);
    juce::Image empty(juce::Image::RGB, 200, 1, true);
    juce::Graphics g(empty);
    header.paintEntireComponent(g, true); // background only, no line
    EXPECT_EQ(Pixel(empty, 100, 0), kBackground);
}

TEST(VellLogoHeaderComponent, ProductLogoIsThirtyThreeHighEightFromTheRight)
{
    VellLogoHeaderComponent with("VellPelvana_png");
    with.setSize(800, 60);
    const auto image = RenderComponent(with);
    // 885 x 132 becomes 221 x 33 at 571, 13.
    EXPECT_EQ(FirstPaintedRow(image, 571, 792), 13 + 4);
    EXPECT_EQ(FirstPaintedRow(image, 792, 800), -1);

    VellLogoHeaderComponent unknown("NoSuchPicture_png");
    unknown.setSize(800, 60);
    EXPECT_EQ(FirstPaintedRow(RenderComponent(unknown), 100, 800), -1);
}
} // namespace
