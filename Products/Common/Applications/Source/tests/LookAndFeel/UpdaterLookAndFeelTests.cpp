// The restore application's look and feel: its colours, the row separator that follows the
// clip region, and the 15-pixel button text.
#include "UpdaterLookAndFeel.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

using Calliven::Common::CommonLookAndFeel;
using Calliven::Common::UpdaterLookAndFeel;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::RenderOpaque;

namespace
{
TEST(UpdaterLookAndFeel, ColoursSetOnCreation)
{
    UpdaterLookAndFeel lookAndFeel;
    EXPECT_EQ(lookAndFeel.findColour(CommonLookAndFeel::EvenRowColorId).getARGB(), 0x10ffffffu);
    EXPECT_EQ(lookAndFeel.findColour(CommonLookAndFeel::OddRowColorId).getARGB(), 0x05ffffffu);
    EXPECT_EQ(lookAndFeel.findColour(juce::HyperlinkButton::textColourId).getARGB(), 0xff69a1e1u);
    EXPECT_EQ(lookAndFeel.findColour(juce::ListBox::outlineColourId).getARGB(), 0xffb3b3b3u);
    EXPECT_EQ(lookAndFeel.findColour(CommonLookAndFeel::SelectedRowColorId).getARGB(), 0xff0060d4u);
}

TEST(UpdaterLookAndFeel, RowsGetASeparatorAtTheBottomOfTheClip)
{
    UpdaterLookAndFeel lookAndFeel;
    // Over black: even rows are white at alpha 16, the separator adds another alpha 16.
    const auto even = RenderOpaque(50, 20, juce::Colours::black, [&](juce::Graphics& g) {
        lookAndFeel.PaintLibrarianListRowBackground(g, 0, 50, 20, false);
    });
    const auto rowPixel = Pixel(even, 10, 5);
    EXPECT_EQ(rowPixel, 0xff101010u);
    EXPECT_GT(Pixel(even, 10, 19) & 0xff, rowPixel & 0xff);
    EXPECT_EQ(Pixel(even, 10, 18), rowPixel);

    // A selected row keeps the highlight and still gets the line.
    const auto selected = RenderOpaque(50, 20, juce::Colours::black, [&](juce::Graphics& g) {
        lookAndFeel.PaintLibrarianListRowBackground(g, 3, 50, 20, true);
    });
    EXPECT_EQ(Pixel(selected, 10, 5), 0xff0060d4u);
    EXPECT_NE(Pixel(selected, 10, 19), 0xff0060d4u);

    // A partial repaint puts the line at the bottom of the repainted part.
    const auto partial = RenderOpaque(50, 20, juce::Colours::black, [&](juce::Graphics& g) {
        g.reduceClipRegion(0, 0, 50, 10);
        lookAndFeel.PaintLibrarianListRowBackground(g, 0, 50, 20, false);
    });
    EXPECT_GT(Pixel(partial, 10, 9) & 0xff, rowPixel & 0xff);
    EXPECT_EQ(Pixel(partial, 10, 15), 0xff000000u);
}

TEST(UpdaterLookAndFeel, CommonSeparatorWouldBeTheEvenRowColourBrightened)
{
    // With the common default even-row colour the separator is 0xff2f2f2f.
    UpdaterLookAndFeel lookAndFeel;
    lookAndFeel.setColour(CommonLookAndFeel::EvenRowColorId, juce::Colour(0xff1b1b1b));
    const auto image = RenderOpaque(30, 10, juce::Colours::white, [&](juce::Graphics& g) {
        lookAndFeel.PaintLibrarianListRowBackground(g, 0, 30, 10, false);
    });
    EXPECT_EQ(Pixel(image, 5, 9), 0xff2f2f2fu);
    EXPECT_EQ(Pixel(image, 5, 8), 0xff1b1b1bu);
}

TEST(UpdaterLookAndFeel, ButtonTextIsFifteenPixelsWhateverTheButtonHeight)
{
    // Render the same text with the common look and feel (13) and this one (15): the
    // taller text covers more rows.
    auto inkRows = [](juce::LookAndFeel_V4& lookAndFeel) {
        juce::TextButton button("HHHH");
        button.setLookAndFeel(&lookAndFeel);
        button.setBounds(0, 0, 120, 60);
        const auto image = RenderOpaque(120, 60, juce::Colours::black, [&](juce::Graphics& g) {
            lookAndFeel.drawButtonText(g, button, false, false);
        });
        button.setLookAndFeel(nullptr);
        int top = -1, bottom = -1;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 120; ++x)
                if ((Pixel(image, x, y) & 0xff) > 0x40)
                {
                    if (top < 0)
                        top = y;
                    bottom = y;
                }
        return bottom - top + 1;
    };
    CommonLookAndFeel common;
    UpdaterLookAndFeel updater;
    const int commonRows = inkRows(common);
    const int updaterRows = inkRows(updater);
    EXPECT_GT(updaterRows, commonRows);
}
} // namespace
