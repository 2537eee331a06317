// The common look and feel: colour tables, the font rule and off-screen renders of its
// drawing hooks, checked pixel by pixel against the palette.
#include "CommonLookAndFeel.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using Calliven::Common::CommonLookAndFeel;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::RenderOpaque;

namespace
{
// Switches the font rule without depending on the process's locale.
class LanguageSwitch : public CommonLookAndFeel
{
public:
    // The flag is static and so shared by every look and feel in the process. Constructing a
    // CommonLookAndFeel sets it again from the environment, so a test that needs a certain
    // language must call this after the construction.
    static void SetJapanese(bool japanese) { mShouldUseJapaneseFont = japanese; }
};

// Runs a test with the Japanese font rule on and turns it off afterwards; the flag outlives the
// test, and later tests would otherwise get the larger Japanese font.
class JapaneseInterface : public testing::Test
{
protected:
    void SetUp() override { LanguageSwitch::SetJapanese(true); }
    void TearDown() override { LanguageSwitch::SetJapanese(false); }
};

// One row of the colour tables below: a colour id and the ARGB value the look and feel must return
// for it.
struct ColourCase
{
    int id;
    juce::uint32 argb;
};

TEST(CommonLookAndFeelColours, OwnColourIdsHaveTheirDefaults)
{
    const ColourCase cases[] = {
        { 0, 0xff0060d4 },  { 1, 0xff1c1c1c },  { 2, 0xff333333 },  { 3, 0xff262626 },  { 4, 0xff262626 },
        { 5, 0x8a000000 },  { 6, 0xff505050 },  { 7, 0xff555555 },  { 8, 0xffffffff },  { 9, 0xffd48600 },
        { 10, 0xff2d2d2d }, { 11, 0x00000000 }, { 12, 0xff2d2d2d }, { 13, 0xff555555 }, { 14, 0xff1b1b1b },
        { 15, 0xff242424 }, { 16, 0xff292929 }, { 17, 0xff333333 }, { 18, 0xff393939 }, { 19, 0xff0060d4 },
        { 20, 0xffa0a0a0 }, { 21, 0xff555555 }, { 22, 0xff555555 }, { 23, 0xff0060d4 }, { 24, 0xffa0a0a0 },
        { 25, 0xff4d4d4d }, { 26, 0xff358fff }, { 27, 0xff6dd400 }, { 28, 0xfff7b500 }, { 29, 0xffe02020 },
        { 30, 0xff505050 }, { 31, 0xff505050 }, { 32, 0xff1c1c1c }, { 33, 0xff505050 }, { 34, 0xffb3b3b3 },
        { 35, 0xff3c9a54 }, { 36, 0xffb3b3b3 }, { 37, 0xff686868 }, { 38, 0xffd9d9d9 }, { 39, 0xffd9d9d9 },
        { 40, 0xff01cc70 }, { 41, 0xff00b120 }, { 42, 0xffdf0505 }, { 43, 0xff111111 }, { 44, 0xff3c9a54 },
    };
    // The ids run from 0 to 44 without a gap, so a row dropped from the table by mistake is
    // noticed here.
    ASSERT_EQ(std::size(cases), 45u);
    CommonLookAndFeel lookAndFeel;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        // Checked before the lookup because JUCE's findColour answers an unknown id with black,
        // which would hide that the id was never set.
        ASSERT_TRUE(lookAndFeel.isColourSpecified(c.id));
        EXPECT_EQ(lookAndFeel.findColour(c.id).getARGB(), c.argb);
    }
    // Ties two names to their numbers. An id inserted before them would shift the enumeration, and
    // code using the names would then get the colour of another row.
    EXPECT_EQ(CommonLookAndFeel::ProgressBarFillColorId, 44);
    EXPECT_EQ(CommonLookAndFeel::TooltipBackgroundColorId, 32);
}

TEST(CommonLookAndFeelColours, JuceColourIdsAreSetAndOthersKeepTheDarkScheme)
{
    // These are ids of JUCE's own components, which the look and feel overrides with its palette.
    const ColourCase cases[] = {
        { 0x1000281, 0xffb3b3b3 }, { 0x1000204, 0xffb3b3b3 }, { 0x1000201, 0xffb3b3b3 }, { 0x1000200, 0xff1c1c1c },
        { 0x1000202, 0xffbbbbbb }, { 0x1000203, 0xff000000 }, { 0x1000205, 0x00000000 }, { 0x1000206, 0x00000000 },
        { 0x1000a00, 0xffb3b3b3 }, { 0x1000b00, 0xff1c1c1c }, { 0x1000e00, 0xffb3b3b3 }, { 0x1000c00, 0x00000000 },
        { 0x1000700, 0xff4a4a4a }, { 0x1000600, 0xffb3b3b3 }, { 0x1000900, 0xff0060d4 }, { 0x1000800, 0xffffffff },
        { 0x1000100, 0xff333333 }, { 0x1000101, 0xff555555 }, { 0x1000102, 0xffb3b3b3 }, { 0x1000103, 0xffffffff },
        { 0x1006501, 0xffb3b3b3 }, { 0x1001800, 0xff262626 }, { 0x1001810, 0xffb3b3b3 }, { 0x1000300, 0xff1d1d1d },
        { 0x1000400, 0xff484848 }, { 0x1000401, 0xff1d1d1d }, { 0x1001310, 0xff003c84 }, { 0x1001300, 0xff0060d4 },
        { 0x1001200, 0xff1c1c1c }, { 0x1001c00, 0xffb3b3b3 }, { 0x1001b00, 0xff1c1c1c }, { 0x1002820, 0xffb3b3b3 },
        { 0x1002800, 0xff1b1b1b }, { 0x1003800, 0xff000000 }, { 0x1003810, 0xffa3a3a3 },
    };
    ASSERT_EQ(std::size(cases), 35u);
    CommonLookAndFeel lookAndFeel;
    for (const auto& c : cases)
    {
        // Printed in hexadecimal so that a failing id can be searched for in the table as it is
        // written there.
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        EXPECT_EQ(lookAndFeel.findColour(c.id).getARGB(), c.argb);
    }

    // An id this look and feel does not list keeps the base's dark scheme.
    juce::LookAndFeel_V4 base;
    // The ids belong to three different enumeration types; without the casts the list would have
    // no common element type.
    for (int id : { static_cast<int>(juce::ResizableWindow::backgroundColourId),
                    static_cast<int>(juce::ToggleButton::tickColourId),
                    static_cast<int>(juce::HyperlinkButton::textColourId) })
    {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        EXPECT_EQ(lookAndFeel.findColour(id), base.findColour(id));
    }
}

TEST(CommonLookAndFeelColours, PaletteAndDerivedColours)
{
    // The palette entries are static members, so they are checked without constructing a look and
    // feel.
    EXPECT_EQ(CommonLookAndFeel::ButtonValue1Color.getARGB(), 0xff2a7adbu);
    EXPECT_EQ(CommonLookAndFeel::ButtonValue2Color.getARGB(), 0xff3c9a54u);
    EXPECT_EQ(CommonLookAndFeel::SvgOriginalColor.getARGB(), 0xff000000u);
    EXPECT_EQ(CommonLookAndFeel::TextColor.getARGB(), 0xffb3b3b3u);
    EXPECT_EQ(CommonLookAndFeel::BlueSelectionColor.getARGB(), 0xff2e7cd5u);
}

TEST(CommonLookAndFeelColours, ComponentColourOverridesTheLookAndFeelForThatComponentOnly)
{
    CommonLookAndFeel lookAndFeel;
    juce::Component one, two;
    one.setLookAndFeel(&lookAndFeel);
    two.setLookAndFeel(&lookAndFeel);
    // Stores the colour in this component. Its findColour looks there before asking the look and
    // feel, so the second component, which shares the look and feel, still gets the default.
    one.setColour(CommonLookAndFeel::EvenRowColorId, juce::Colours::red);
    EXPECT_EQ(one.findColour(CommonLookAndFeel::EvenRowColorId), juce::Colours::red);
    EXPECT_EQ(two.findColour(CommonLookAndFeel::EvenRowColorId).getARGB(), 0xff1b1b1bu);
    one.setLookAndFeel(nullptr);
    two.setLookAndFeel(nullptr);
}

//==============================================================================
// Fonts

TEST(CommonLookAndFeelFonts, EmbeddedFacesAreRobotoAndTheJapaneseFace)
{
    // The name is taken from the typeface the font resolves to, so this shows that the embedded
    // face is really in use and not just that a font object exists.
    EXPECT_EQ(CommonLookAndFeel::GetRobotoRegular().getTypefacePtr()->getName(), "Roboto");
    EXPECT_EQ(CommonLookAndFeel::GetNotoSansJpRegular().getTypefacePtr()->getName(), "Noto Sans CJK JP");
    EXPECT_FLOAT_EQ(CommonLookAndFeel::GetRobotoRegular().getHeight(), 14.0f);
}

TEST(CommonLookAndFeelFonts, EnglishInterfaceUsesRobotoAtTheGivenHeight)
{
    // Chosen explicitly because the flag is shared by the process and may hold what an earlier
    // look and feel read from the environment.
    LanguageSwitch::SetJapanese(false);
    const auto font = CommonLookAndFeel::GetLocalizedFont(13.0f);
    EXPECT_FLOAT_EQ(font.getHeight(), 13.0f);
    // Comparing the typeface pointers shows that the very same loaded face is reused, which equal
    // names alone would not prove.
    EXPECT_EQ(font.getTypefacePtr(), CommonLookAndFeel::GetRobotoRegular().getTypefacePtr());
    // The container's own font is never changed by a request.
    EXPECT_FLOAT_EQ(CommonLookAndFeel::GetRobotoRegular().getHeight(), 14.0f);
}

TEST_F(JapaneseInterface, JapaneseFaceIsTwentyPercentLarger)
{
    const auto font = CommonLookAndFeel::GetLocalizedFont(13.0f);
    // 13 * 1.2 = 15.6.
    EXPECT_FLOAT_EQ(font.getHeight(), 15.6f);
    EXPECT_EQ(font.getTypefacePtr(), CommonLookAndFeel::GetNotoSansJpRegular().getTypefacePtr());
    // The scaling is applied to a copy; the shared font keeps its height of 14, or every request
    // would start from a changed font.
    EXPECT_FLOAT_EQ(CommonLookAndFeel::GetNotoSansJpRegular().getHeight(), 14.0f);
}

TEST_F(JapaneseInterface, LocalisingAnAlreadyLocalisedFontDoesNotScaleTwice)
{
    const auto once = CommonLookAndFeel::GetLocalizedFont(13.0f);
    // The font passed in already has the Japanese face, so its height is kept. Scaling it again
    // would give 15.6 * 1.2 = 18.72.
    EXPECT_FLOAT_EQ(CommonLookAndFeel::GetLocalizedFont(once).getHeight(), 15.6f);
    // A Roboto font of 15.6 is another face, so it is scaled.
    juce::Font roboto(CommonLookAndFeel::GetRobotoRegular());
    roboto.setHeight(15.6f);
    // The same height as above but in the Roboto face: here the face decides, and the result is
    // 18.72.
    EXPECT_NEAR(CommonLookAndFeel::GetLocalizedFont(roboto).getHeight(), 18.72f, 1e-4f);
}

TEST(CommonLookAndFeelFonts, FontHooksByLanguage)
{
    struct Case
    {
        bool japanese;
        float title, message, alert, popup;
    };
    // The second row is the first one times 1.2: 18 becomes 21.6, 16 becomes 19.2, 14 becomes 16.8
    // and 15 becomes 18.
    for (const Case c : { Case { false, 18.0f, 16.0f, 14.0f, 15.0f }, Case { true, 21.6f, 19.2f, 16.8f, 18.0f } })
    {
        SCOPED_TRACE(c.japanese);
        LanguageSwitch::SetJapanese(c.japanese);
        CommonLookAndFeel lookAndFeel;
        // Needed again after the constructor, which has just replaced the flag with the language
        // found in the environment. Without this line the result would depend on the locale of the
        // machine running the test.
        LanguageSwitch::SetJapanese(c.japanese);
        const auto title = lookAndFeel.getAlertWindowTitleFont();
        EXPECT_NEAR(title.getHeight(), c.title, 1e-4f);
        EXPECT_FALSE(title.isBold());
        EXPECT_NEAR(lookAndFeel.getAlertWindowMessageFont().getHeight(), c.message, 1e-4f);
        EXPECT_NEAR(lookAndFeel.getAlertWindowFont().getHeight(), c.alert, 1e-4f);
        EXPECT_NEAR(lookAndFeel.getPopupMenuFont().getHeight(), c.popup, 1e-4f);
    }
    // Leaves the shared flag at English for the tests that follow, whatever the last case was.
    LanguageSwitch::SetJapanese(false);
}

TEST(CommonLookAndFeelFonts, TextButtonFontFollowsTheButtonHeightUpTo16)
{
    LanguageSwitch::SetJapanese(false);
    CommonLookAndFeel lookAndFeel;
    juce::TextButton button;
    // A button 20 high gets a font of 12, which is 0.6 of its height. At that ratio a height of 40
    // would give 24, so the upper limit of 16 applies.
    EXPECT_FLOAT_EQ(lookAndFeel.getTextButtonFont(button, 40).getHeight(), 16.0f);
    EXPECT_FLOAT_EQ(lookAndFeel.getTextButtonFont(button, 20).getHeight(), 12.0f);
    // The temporary combo box lives until the end of the full expression, long enough for the call
    // and the comparison.
    EXPECT_FLOAT_EQ(lookAndFeel.getComboBoxFont(*std::make_unique<juce::ComboBox>()).getHeight(), 13.0f);
    EXPECT_FLOAT_EQ(lookAndFeel.GetTextButtonFont().getHeight(), 13.0f);
}

// Sets LANGUAGE, constructs a look and feel and then asks the static font function, whose answer
// depends on the shared flag the constructor has just written.
TEST(CommonLookAndFeelFonts, ConstructionReadsTheInterfaceLanguage)
{
    const auto* saved = std::getenv("LANGUAGE");
    // Copied before the loop because setenv may invalidate the pointer that getenv returned.
    const juce::String previous = saved != nullptr ? saved : "";
    for (const auto& [language, japanese] :
         { std::pair { "ja_JP.UTF-8", true }, std::pair { "ja", true }, std::pair { "en_US.UTF-8", false } })
    {
        SCOPED_TRACE(language);
        // Must come before the construction, which is when the language is read; the final 1 lets
        // setenv replace an existing value.
        setenv("LANGUAGE", language, 1);
        CommonLookAndFeel lookAndFeel;
        EXPECT_FLOAT_EQ(CommonLookAndFeel::GetLocalizedFont(13.0f).getHeight(), japanese ? 15.6f : 13.0f);
    }
    setenv("LANGUAGE", previous.toRawUTF8(), 1);
    LanguageSwitch::SetJapanese(false);
}

TEST_F(JapaneseInterface, JapaneseTextHasRealGlyphs)
{
    const auto text = juce::String(juce::CharPointer_UTF8("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"));
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(CommonLookAndFeel::GetLocalizedFont(13.0f), text, 0.0f, 20.0f);
    // The length counts characters and not UTF-8 bytes, so this expects one glyph for each
    // character. It is an assertion that stops the test, since the loop below relies on the glyphs
    // being there.
    ASSERT_EQ(glyphs.getNumGlyphs(), text.length());
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
    {
        SCOPED_TRACE(i);
        juce::Path outline;
        glyphs.getGlyph(i).createPath(outline);
        // A glyph the face does not have could come out as an empty path, which would show as
        // blank space on screen. The width check below also rules out a sliver.
        EXPECT_FALSE(outline.isEmpty());
        EXPECT_GT(glyphs.getGlyph(i).getBounds().getWidth(), 5.0f);
    }
}

//==============================================================================
// Drawing hooks

TEST(CommonLookAndFeelDrawing, DisabledButtonIsFilledDarkened)
{
    CommonLookAndFeel lookAndFeel;
    juce::TextButton button("OK");
    button.setBounds(0, 0, 40, 20);
    for (const bool enabled : { true, false })
    {
        SCOPED_TRACE(enabled);
        button.setEnabled(enabled);
        // The two final arguments say that the mouse is over the button and that it is pressed.
        // The enabled button still shows the plain colour it was given, so neither state alters
        // the fill.
        const auto image = RenderOpaque(40, 20, juce::Colours::white, [&](juce::Graphics& g) {
            lookAndFeel.drawButtonBackground(g, button, juce::Colour(0xff333333), true, true);
        });
        // Darkening takes each channel from 51 to 40, about four fifths. The two opposite corners
        // show that the fill is square and reaches the edges.
        EXPECT_EQ(Pixel(image, 0, 0), enabled ? 0xff333333u : 0xff282828u);
        EXPECT_EQ(Pixel(image, 39, 19), enabled ? 0xff333333u : 0xff282828u);
    }
}

TEST(CommonLookAndFeelDrawing, ToggleButtonTickBoxSitsAtFourFour)
{
    CommonLookAndFeel lookAndFeel;
    juce::ToggleButton button("Remember");
    button.setBounds(0, 0, 100, 20);
    // Red marks the outline of the box, which is drawn in this colour, so it cannot be confused
    // with the black ground or the label.
    button.setColour(juce::ToggleButton::tickDisabledColourId, juce::Colours::red);
    const auto image = RenderOpaque(100, 20, juce::Colours::black,
                                    [&](juce::Graphics& g) { lookAndFeel.drawToggleButton(g, button, false, false); });
    // The outline runs from 4 to 15 in both directions, a box of 12 pixels; 3 and 16 are the first
    // pixels outside it.
    EXPECT_EQ(Pixel(image, 4, 4), 0xffff0000u);
    EXPECT_EQ(Pixel(image, 15, 15), 0xffff0000u);
    EXPECT_EQ(Pixel(image, 10, 4), 0xffff0000u);
    EXPECT_EQ(Pixel(image, 3, 3), 0xff000000u);
    EXPECT_EQ(Pixel(image, 16, 16), 0xff000000u);
    EXPECT_EQ(Pixel(image, 10, 10), 0xff000000u); // not ticked: empty inside
}

TEST(CommonLookAndFeelDrawing, ScrollThumbBrightensUnderTheMouse)
{
    CommonLookAndFeel lookAndFeel;
    juce::ScrollBar bar(true);
    bar.setLookAndFeel(&lookAndFeel);
    for (const auto& [mouseOver, expected] : { std::pair { false, 0xff484848u }, std::pair { true, 0xff6c6c6cu } })
    {
        SCOPED_TRACE(mouseOver);
        const auto image = RenderOpaque(8, 100, juce::Colours::white, [&](juce::Graphics& g) {
            // The thumb starts at 20 and is 40 long, so y 40 lies in its middle and y 10 above it.
            // Pixels that are still white were not painted by the hook.
            lookAndFeel.drawScrollbar(g, bar, 0, 0, 8, 100, true, 20, 40, mouseOver, false);
        });
        EXPECT_EQ(Pixel(image, 3, 40), expected);
        EXPECT_EQ(Pixel(image, 1, 40), 0xffffffffu); // inset by 2, no track painted
        EXPECT_EQ(Pixel(image, 3, 10), 0xffffffffu);
    }
    // A bar 3 pixels wide has a thumb of width 0.
    const auto narrow = RenderOpaque(3, 100, juce::Colours::white, [&](juce::Graphics& g) {
        // Two insets of 2 need more than the 3 pixels there are, so the width is held at 0 where
        // the plain subtraction would give -1.
        lookAndFeel.drawScrollbar(g, bar, 0, 0, 3, 100, true, 20, 40, false, false);
    });
    for (int x = 0; x < 3; ++x)
        EXPECT_EQ(Pixel(narrow, x, 40), 0xffffffffu);
    bar.setLookAndFeel(nullptr);
}

TEST(CommonLookAndFeelDrawing, PopupMenuBackgroundFramesAndFill)
{
    CommonLookAndFeel lookAndFeel;
    const auto image = RenderOpaque(20, 20, juce::Colours::white,
                                    [&](juce::Graphics& g) { lookAndFeel.drawPopupMenuBackground(g, 20, 20); });
    // From the outside in: a dark frame one pixel wide, a lighter frame one pixel wide, then the
    // menu's background colour.
    EXPECT_EQ(Pixel(image, 0, 0), 0xff060606u);
    EXPECT_EQ(Pixel(image, 1, 1), 0xff555555u);
    EXPECT_EQ(Pixel(image, 10, 10), 0xff4a4a4au);

    // Three pixels wide: the two frames and no inner fill.
    const auto narrow = RenderOpaque(3, 20, juce::Colours::white,
                                     [&](juce::Graphics& g) { lookAndFeel.drawPopupMenuBackground(g, 3, 20); });
    EXPECT_EQ(Pixel(narrow, 0, 10), 0xff060606u);
    EXPECT_EQ(Pixel(narrow, 1, 10), 0xff555555u);
    // The right side of the outer frame. With both frames drawn, a width of 3 leaves 3 - 4 = -1
    // for the fill, which must not paint over them.
    EXPECT_EQ(Pixel(narrow, 2, 10), 0xff060606u);
}

TEST(CommonLookAndFeelDrawing, MenuBarBackgroundLinesAndFill)
{
    CommonLookAndFeel lookAndFeel;
    juce::MenuBarComponent bar;
    // The heights cover the edge cases: 0 draws nothing, 1 puts the top and bottom lines on the
    // same row, 2 has both lines with no fill between them, and 20 has a fill.
    for (const int height : { 0, 1, 2, 20 })
    {
        SCOPED_TRACE(height);
        // One row taller than the tallest bar, so that the row just below the bar can be read at
        // height 20 too.
        const auto image = RenderOpaque(10, 21, juce::Colours::white, [&](juce::Graphics& g) {
            lookAndFeel.drawMenuBarBackground(g, 10, height, false, bar);
        });
        if (height == 0)
        {
            EXPECT_EQ(Pixel(image, 5, 0), 0xffffffffu);
            continue;
        }
        EXPECT_EQ(Pixel(image, 5, 0), 0xff555555u);
        EXPECT_EQ(Pixel(image, 5, height - 1), 0xff555555u);
        // The first row below the bar stays white, which shows that nothing is painted beyond the
        // given height.
        EXPECT_EQ(Pixel(image, 5, height), 0xffffffffu);
        if (height > 2)
        {
            EXPECT_EQ(Pixel(image, 5, height / 2), 0xff262626u);
        }
    }
}

TEST(CommonLookAndFeelDrawing, ReadOnlyEditorShowsItsOwnBackgroundColour)
{
    CommonLookAndFeel lookAndFeel;
    juce::TextEditor editor;
    editor.setLookAndFeel(&lookAndFeel);
    editor.setBounds(0, 0, 30, 10);
    // Renders afresh at each call, so every check sees the editor's state and colours of that
    // moment.
    auto fill = [&] {
        return RenderOpaque(30, 10, juce::Colours::white,
                            [&](juce::Graphics& g) { lookAndFeel.fillTextEditorBackground(g, 30, 10, editor); });
    };
    EXPECT_EQ(Pixel(fill(), 5, 5), 0xff1c1c1cu);
    editor.setReadOnly(true);
    // The same editor, now read-only, takes its background from a separate colour id, the one the
    // next step overrides.
    EXPECT_EQ(Pixel(fill(), 5, 5), 0xff2d2d2du);
    // Transparent on the editor lets the parent show through.
    editor.setColour(CommonLookAndFeel::ReadOnlyTextEditorBackgroundColorId, juce::Colours::transparentBlack);
    EXPECT_EQ(Pixel(fill(), 5, 5), 0xffffffffu);
    editor.setLookAndFeel(nullptr);
}

TEST(CommonLookAndFeelDrawing, TooltipNearTheBottomRightCornerMovesUpAndLeft)
{
    CommonLookAndFeel lookAndFeel;
    const juce::Rectangle<int> area(0, 0, 800, 600);
    const auto free = lookAndFeel.getTooltipBounds("Tip", { 100, 100 }, area);
    // With enough room the tip starts at the pointer's x and 16 pixels below it.
    EXPECT_EQ(free.getPosition(), juce::Point<int>(100, 116));

    const auto corner = lookAndFeel.getTooltipBounds("Tip", { 795, 595 }, area);
    // The tip is pushed left until it touches the right edge of the area, and its bottom at 572
    // lies above the pointer's y of 595. The equal width shows that it was moved and not squeezed.
    EXPECT_EQ(corner.getRight(), 800);
    EXPECT_EQ(corner.getBottom(), 600 - 28);
    EXPECT_EQ(corner.getWidth(), free.getWidth());
}

TEST(CommonLookAndFeelDrawing, ListRowBackgroundsAlternateAndSelectionWins)
{
    CommonLookAndFeel lookAndFeel;
    struct Case
    {
        int row;
        bool selected;
        juce::uint32 expected;
    };
    // Even rows and odd rows have their own colour. Selection is tried on one of each, since it
    // must give the same colour whichever of the two lies beneath.
    for (const Case c : { Case { 0, false, 0xff1b1b1b }, Case { 1, false, 0xff242424 }, Case { 2, false, 0xff1b1b1b },
                          Case { 1, true, 0xff0060d4 }, Case { 2, true, 0xff0060d4 } })
    {
        SCOPED_TRACE(testing::Message() << c.row << (c.selected ? " selected" : ""));
        const auto image = RenderOpaque(50, 10, juce::Colours::white, [&](juce::Graphics& g) {
            lookAndFeel.PaintLibrarianListRowBackground(g, c.row, 50, 10, c.selected);
        });
        EXPECT_EQ(Pixel(image, 0, 0), c.expected);
        EXPECT_EQ(Pixel(image, 49, 9), c.expected);
    }
}

TEST(CommonLookAndFeelDrawing, ComboBoxWithTransparentArrowGetsOnlyItsBackground)
{
    CommonLookAndFeel lookAndFeel;
    juce::ComboBox box;
    box.setLookAndFeel(&lookAndFeel);
    box.setBounds(0, 0, 60, 20);
    // With a fully transparent arrow the sampled pixel can show nothing but the box's background.
    box.setColour(juce::ComboBox::arrowColourId, juce::Colours::transparentBlack);
    const auto image = RenderOpaque(60, 20, juce::Colours::white, [&](juce::Graphics& g) {
        lookAndFeel.drawComboBox(g, 60, 20, false, 0, 0, 0, 0, box);
    });
    EXPECT_EQ(Pixel(image, 45, 10), 0xff1c1c1cu);
    // A disabled box has a different background, so the same pixel changes from 0x1c to 0x2d in
    // each channel.
    box.setEnabled(false);
    const auto disabled = RenderOpaque(60, 20, juce::Colours::white, [&](juce::Graphics& g) {
        lookAndFeel.drawComboBox(g, 60, 20, false, 0, 0, 0, 0, box);
    });
    EXPECT_EQ(Pixel(disabled, 45, 10), 0xff2d2d2du);
    box.setLookAndFeel(nullptr);
}
} // namespace

namespace
{
// Columns holding ink (brighter than the background) in a rendered row.
std::pair<int, int> InkColumns(const juce::Image& image)
{
    // Both stay -1 when no column holds ink, which the tests below use as the sign that nothing
    // was drawn. Brightness is judged by the lowest byte alone, the blue channel, so this suits
    // white or grey text on black but would miss a colour without blue, such as the orange
    // selection frame.
    int first = -1, last = -1;
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if ((Pixel(image, x, y) & 0xff) > 0x50)
            {
                // Columns are visited from left to right, so the first hit is kept while the last
                // one moves along.
                if (first < 0)
                    first = x;
                last = x;
                // One bright pixel is enough for a column; this leaves the inner loop and goes on
                // with the next column.
                break;
            }
    return { first, last };
}

TEST(CommonLookAndFeelDrawing, LibrarianCellsAlignNumbersRightAndSkipEmptyValues)
{
    CommonLookAndFeel lookAndFeel;
    // Draws one cell 200 pixels wide on black, so the ink columns tell on which side the text
    // stands.
    auto draw = [&](const juce::String& column, const juce::var& value) {
        return RenderOpaque(200, 20, juce::Colours::black, [&](juce::Graphics& g) {
            lookAndFeel.PaintLibrarianListCell(g, 0, 0, column, 200, 20, false, value);
        });
    };
    const auto text = InkColumns(draw("Name", "Piano"));
    const auto number = InkColumns(draw("Size", 42));
    EXPECT_LT(text.first, 10);
    // The text begins within the first 10 pixels, while the number begins beyond 150 and ends by
    // column 196, leaving at least three columns free at the right edge.
    EXPECT_GT(number.first, 150);
    EXPECT_LE(number.second, 196);

    struct EmptyCase
    {
        const char* column;
        juce::var value;
    };
    // Covers the kinds of value that count as empty: a zero in the favourite column, an empty
    // string, and a void var in two different columns. None may leave a mark, so the zero must not
    // appear as a digit.
    for (const auto& c : { EmptyCase { "Favorite", 0 }, EmptyCase { "Write Protected", "" },
                           EmptyCase { "Name", juce::var() }, EmptyCase { "Favorite", juce::var() } })
    {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(InkColumns(draw(c.column, c.value)).first, -1);
    }
}

TEST(CommonLookAndFeelDrawing, NarrowTableHeaderColumnShowsNoName)
{
    CommonLookAndFeel lookAndFeel;
    juce::TableHeaderComponent header;
    // White text is bright enough for InkColumns to find on the black image.
    header.setColour(juce::TableHeaderComponent::textColourId, juce::Colours::white);
    // The same name is drawn at both widths. The wide case proves that the text can be detected,
    // without which finding no ink in the narrow one would mean little.
    for (const auto& [width, expectInk] : { std::pair { 8, false }, std::pair { 80, true } })
    {
        SCOPED_TRACE(width);
        const auto image = RenderOpaque(width, 20, juce::Colours::black, [&, w = width](juce::Graphics& g) {
            lookAndFeel.drawTableHeaderColumn(g, header, "Name", 1, w, 20, false, false, 0);
        });
        EXPECT_EQ(InkColumns(image).first >= 0, expectInk);
    }
}

TEST(CommonLookAndFeelDrawing, SelectionIndicatorIsAnOrangeFrame)
{
    CommonLookAndFeel lookAndFeel;
    juce::Component component;
    // The hook is given no measurements, so the frame has to come from the component's own size;
    // the image matches it, and the two opposite corners are both on the frame.
    component.setSize(30, 20);
    const auto image = RenderOpaque(30, 20, juce::Colours::black,
                                    [&](juce::Graphics& g) { lookAndFeel.DrawSelectionIndicator(g, component); });
    EXPECT_EQ(Pixel(image, 0, 0), 0xffd48600u);
    EXPECT_EQ(Pixel(image, 29, 19), 0xffd48600u);
    // The middle keeps the black ground: the indicator is an outline and does not cover the
    // component's content.
    EXPECT_EQ(Pixel(image, 15, 10), 0xff000000u);
}

TEST(CommonLookAndFeelDrawing, NarrowToggleButtonDrawsNoText)
{
    CommonLookAndFeel lookAndFeel;
    juce::ToggleButton button("Remember my choice");
    // Black hides the outline of the tick box against the ground, so any ink found belongs to the
    // text.
    button.setColour(juce::ToggleButton::tickDisabledColourId, juce::Colours::black);
    button.setColour(juce::ToggleButton::textColourId, juce::Colours::white);
    // The tick box reaches to x 15, so a width of 24 leaves no useful room for a label and none is
    // drawn; 200 has room for it.
    for (const auto& [width, expectText] : { std::pair { 24, false }, std::pair { 200, true } })
    {
        SCOPED_TRACE(width);
        button.setBounds(0, 0, width, 20);
        const auto image = RenderOpaque(width, 20, juce::Colours::black,
                                        [&](juce::Graphics& g) { lookAndFeel.drawToggleButton(g, button, false, false); });
        EXPECT_EQ(InkColumns(image).first >= 0, expectText);
    }
}
} // namespace

namespace
{
TEST(CommonLookAndFeelDrawing, TooltipLayoutWrapsAtFourHundredAndDrawsOnItsBackground)
{
    // 40 repeats of 8 characters make 320, far too many for one line of 400 pixels.
    const auto longText = juce::String::repeatedString("restore ", 40);
    const auto layout = CommonLookAndFeel::GetTextLayoutForValuePopup(longText, juce::Colours::black, 0);
    EXPECT_LE(layout.getWidth(), 400.0f);
    // Needed beside the width check, because a text cut off after one line would also stay within
    // 400.
    EXPECT_GT(layout.getNumLines(), 1);

    CommonLookAndFeel lookAndFeel;
    const auto image = RenderOpaque(120, 24, juce::Colours::white,
                                    [&](juce::Graphics& g) { lookAndFeel.drawTooltip(g, "Tip", 120, 24); });
    // Both samples lie near opposite corners, away from the short text, and show the default of
    // TooltipBackgroundColorId.
    EXPECT_EQ(Pixel(image, 2, 2), 0xff1c1c1cu);
    EXPECT_EQ(Pixel(image, 117, 21), 0xff1c1c1cu);
}
} // namespace

namespace
{
// Japanese text in a plain Roboto font (English interface, or any font that was not
// localised) takes its glyphs from the Japanese face; Latin text keeps Roboto's.
TEST(CommonLookAndFeelFonts, RobotoDrawsJapaneseWithTheJapaneseFace)
{
    LanguageSwitch::SetJapanese(false);
    // With the English rule the height stays at 20, so the reference glyphs below can be made at
    // 20 without the factor of 1.2.
    const auto font = CommonLookAndFeel::GetLocalizedFont(20.0f);
    const auto japanese = CommonLookAndFeel::GetNotoSansJpRegular().getTypefacePtr();
    const auto text = juce::String(juce::CharPointer_UTF8("Ab\xe6\x97\xa5\xe6\x9c\xac"));

    juce::GlyphArrangement mixed;
    mixed.addLineOfText(font, text, 0.0f, 30.0f);
    // Two Latin and two Japanese characters give one glyph each; the later code addresses them by
    // index, so it must not run with fewer.
    ASSERT_EQ(mixed.getNumGlyphs(), 4);

    // Starts at 2 to skip the Latin letters A and b.
    for (int i = 2; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        juce::Path drawn;
        mixed.getGlyph(i).createPath(drawn);
        juce::GlyphArrangement reference;
        // The same character set alone and directly in the Japanese face, at the height of the
        // Roboto font. A match shows that the substituted glyph comes from that face and is not
        // enlarged.
        reference.addLineOfText(juce::Font(japanese).withHeight(20.0f), text.substring(i, i + 1), 0.0f, 30.0f);
        juce::Path expected;
        reference.getGlyph(0).createPath(expected);
        const auto drawnBounds = drawn.getBounds();
        const auto expectedBounds = expected.getBounds();
        // Sizes are compared and not positions, because the mixed glyph stands to the right of the
        // Latin letters while the reference starts at 0.
        EXPECT_NEAR(drawnBounds.getWidth(), expectedBounds.getWidth(), 0.01f);
        EXPECT_NEAR(drawnBounds.getHeight(), expectedBounds.getHeight(), 0.01f);
        // Without this, two empty outlines would count as a match, both being 0 wide.
        EXPECT_GT(drawnBounds.getWidth(), 8.0f);
    }

    // The two Japanese glyphs differ (no repeated missing-glyph box), and Latin stays Roboto.
    juce::Path first, second;
    mixed.getGlyph(2).createPath(first);
    mixed.getGlyph(3).createPath(second);
    // A face without these characters would draw the same box for both, and the widths would then
    // be equal.
    EXPECT_NE(first.getBounds().getWidth(), second.getBounds().getWidth());
    juce::GlyphArrangement latin;
    latin.addLineOfText(juce::Font(CommonLookAndFeel::GetRobotoRegular()).withHeight(20.0f), "Ab", 0.0f, 30.0f);
    // The right edge of the second letter includes the advance of the first, so equal edges show
    // that the Japanese characters after them do not change how the Latin letters are spaced.
    EXPECT_FLOAT_EQ(mixed.getGlyph(1).getRight(), latin.getGlyph(1).getRight());
}
} // namespace
