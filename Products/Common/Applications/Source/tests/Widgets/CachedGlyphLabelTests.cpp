// Cached-glyph labels: line count from the height, disabled colours, and a layout that
// follows text and size changes.
#include "CachedGlyphLabel.h"
#include "CommonLookAndFeel.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

using Calliven::Common::CachedGlyphLabel;
using Calliven::Common::CommonLookAndFeel;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::RenderComponent;

namespace
{
// Makes the application's look-and-feel the default for each test and counts text lines in the
// rendered picture.
class LabelFixture : public testing::Test
{
protected:
    void SetUp() override { juce::LookAndFeel::setDefaultLookAndFeel(&mLookAndFeel); }
    // The default must be reset while mLookAndFeel still exists; the member is destroyed after
    // TearDown.
    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // Distinct rows of glyph ink in the label.
    static int CountInkLines(const juce::Image& image)
    {
        // Counts the changes from a blank row to an inked one. Ink in rows 3 to 12 and 16 to 25
        // gives 2. Lines without a blank row between them would count as one.
        int lines = 0;
        bool inLine = false;
        for (int y = 0; y < image.getHeight(); ++y)
        {
            bool ink = false;
            // Leaves out the first and last column and reads the blue byte, so the text must be
            // light on a dark ground. The search stops at the first hit.
            for (int x = 1; x < image.getWidth() - 1 && !ink; ++x)
                ink = (Pixel(image, x, y) & 0xff) > 0x60;
            if (ink && !inLine)
                ++lines;
            inLine = ink;
        }
        return lines;
    }

    CommonLookAndFeel mLookAndFeel;
};

TEST_F(LabelFixture, HeightThirtyWithFontFourteenAllowsTwoLines)
{
    CachedGlyphLabel label("one two three four five six seven eight nine ten", juce::Font(14.0f),
                           juce::Justification::topLeft);
    // Without a border the whole height is available to the text: 30 / 14 leaves room for 2 lines,
    // 20 / 14 for 1.
    label.setBorderSize(juce::BorderSize<int>(0));
    label.setColour(juce::Label::textColourId, juce::Colours::white);
    label.setBounds(0, 0, 60, 30);
    EXPECT_EQ(label.getName(), label.getText());
    EXPECT_EQ(CountInkLines(RenderComponent(label)), 2);

    // The same label is resized, so a layout kept from the first drawing would still show 2 lines.
    label.setBounds(0, 0, 60, 20);
    EXPECT_EQ(CountInkLines(RenderComponent(label)), 1);
}

TEST_F(LabelFixture, LayoutFollowsTextChanges)
{
    CachedGlyphLabel label("", juce::Font(14.0f), juce::Justification::centredLeft);
    label.setColour(juce::Label::textColourId, juce::Colours::white);
    label.setBounds(0, 0, 80, 20);
    EXPECT_EQ(CountInkLines(RenderComponent(label)), 0);
    label.setText("Hello", juce::dontSendNotification);
    EXPECT_EQ(CountInkLines(RenderComponent(label)), 1);
    label.setText({}, juce::dontSendNotification);
    EXPECT_EQ(CountInkLines(RenderComponent(label)), 0);
}

TEST_F(LabelFixture, DisabledLabelAndLabelInADisabledParent)
{
    juce::Component parent;
    CachedGlyphLabel label("Text", juce::Font(14.0f), juce::Justification::centred);
    parent.addAndMakeVisible(label);
    label.setColour(juce::Label::textColourId, juce::Colours::white);
    label.setColour(juce::Label::outlineColourId, juce::Colour(0xff8c8c8c));

    EXPECT_EQ(label.GetTextColor(), juce::Colours::white);
    EXPECT_EQ(label.GetOutlineColor().getARGB(), 0xff8c8c8cu);

    label.setEnabled(false);
    // Text does not follow the outline's division: 255 / 1.4 would be 182, but 0x68 is 104.
    EXPECT_EQ(label.GetTextColor().getARGB(), 0xff686868u);
    EXPECT_EQ(label.GetOutlineColor().getARGB(), 0xff646464u); // 140 / 1.4
    label.setEnabled(true);
    // The label itself is enabled again; a disabled parent alone must be enough.
    parent.setEnabled(false);
    EXPECT_EQ(label.GetTextColor().getARGB(), 0xff686868u);

    // The outline is drawn along the bounds in the (darkened) outline colour.
    label.setBounds(0, 0, 40, 20);
    EXPECT_EQ(Pixel(RenderComponent(label), 0, 10), 0xff646464u);
}
} // namespace
