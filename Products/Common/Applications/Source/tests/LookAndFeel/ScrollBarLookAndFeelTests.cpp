// The main window's scroll bars: background, inset track and a thumb inset by 3 pixels.
#include "ScrollBarLookAndFeel.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

using Calliven::Common::ScrollBarLookAndFeel;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::RenderOpaque;

namespace
{
// Paints a vertical 12 by 100 bar into an image through the look and feel, so the tests can check
// single pixels without a window. Draw passes the thumb's start and size straight to
// drawScrollbar, with the mouse-down flag fixed at false.
class ScrollBarFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        // Black differs from the white that Draw fills first, so a black edge pixel proves the
        // background was painted.
        mLookAndFeel.setColour(juce::ScrollBar::backgroundColourId, juce::Colour(0xff000000));
        mBar.setLookAndFeel(&mLookAndFeel);
    }
    // The bar does not own the look and feel, so it is detached before the members are destroyed.
    void TearDown() override { mBar.setLookAndFeel(nullptr); }

    juce::Image Draw(int thumbStart, int thumbSize, bool mouseOver)
    {
        return RenderOpaque(12, 100, juce::Colours::white, [&](juce::Graphics& g) {
            mLookAndFeel.drawScrollbar(g, mBar, 0, 0, 12, 100, true, thumbStart, thumbSize, mouseOver, false);
        });
    }

    ScrollBarLookAndFeel mLookAndFeel;
    juce::ScrollBar mBar { true };
};

TEST_F(ScrollBarFixture, TwelvePixelBarBackgroundTrackAndThumb)
{
    EXPECT_EQ(mLookAndFeel.getDefaultScrollbarWidth(), 12);
    for (const auto& [mouseOver, thumb] : { std::pair { false, 0xff484848u }, std::pair { true, 0xff6c6c6cu } })
    {
        SCOPED_TRACE(mouseOver);
        const auto image = Draw(20, 40, mouseOver);
        EXPECT_EQ(Pixel(image, 0, 50), 0xff000000u);  // background
        EXPECT_EQ(Pixel(image, 11, 50), 0xff000000u);
        EXPECT_EQ(Pixel(image, 1, 50), 0xff1d1d1du);  // track, 10 wide
        EXPECT_EQ(Pixel(image, 10, 50), 0xff1d1d1du);
        EXPECT_EQ(Pixel(image, 2, 40), 0xff1d1d1du);
        EXPECT_EQ(Pixel(image, 5, 40), thumb);        // thumb from x 3, 6 wide, y 23 to 56
        EXPECT_EQ(Pixel(image, 6, 40), thumb);
        EXPECT_EQ(Pixel(image, 9, 40), 0xff1d1d1du);
        // Rows 20 and 58 lie inside the requested span of 20 to 59 but outside the inset thumb, so
        // the track shows.
        EXPECT_EQ(Pixel(image, 5, 20), 0xff1d1d1du);
        EXPECT_EQ(Pixel(image, 5, 58), 0xff1d1d1du);
    }
}

TEST_F(ScrollBarFixture, ThumbShorterThanSixPixelsIsNotDrawn)
{
    // Insetting 5 pixels by 3 at both ends leaves 5 - 6 = -1, so only track may appear.
    const auto image = Draw(20, 5, false);
    for (int y = 18; y < 30; ++y)
        EXPECT_EQ(Pixel(image, 5, y), 0xff1d1d1du) << y;
}
} // namespace
