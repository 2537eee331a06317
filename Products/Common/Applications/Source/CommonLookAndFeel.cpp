// The common look and feel: palette, colour ids, embedded fonts and the flat drawing of the
// framework's controls. Everything here is drawn with plain fills and 1-pixel lines; colours
// are looked up on the component first so that a page can override one for one control.
#include "CommonLookAndFeel.h"

#include "AsyncLabel.h"
#include "ComboBoxLabel.h"
#include "JuceUtil.h"
#include "Resources/EmbeddedResources.h"
#include "TypefaceWithFallback.h"

#include <atomic>
#include <cmath>
#include <functional>

namespace Calliven::Common
{
// Defined in this order on purpose: ButtonValue1Color is computed from BlueHighlightColor,
// and statics of one file are initialised in the order they are written.
const juce::Colour CommonLookAndFeel::TitleTextColor { 0xffd9d9d9 };
const juce::Colour CommonLookAndFeel::TextColor { 0xffb3b3b3 };
const juce::Colour CommonLookAndFeel::DisabledTextColor { 0xffa0a0a0 };
const juce::Colour CommonLookAndFeel::PopupBackgroundColor { 0xff4a4a4a };
const juce::Colour CommonLookAndFeel::ModalDialogBackgroundColor { 0xff393939 };
const juce::Colour CommonLookAndFeel::LightBackgroundColor { 0xff333333 };
const juce::Colour CommonLookAndFeel::BackgroundColor { 0xff262626 };
const juce::Colour CommonLookAndFeel::DarkBackgroundColor { 0xff1c1c1c };
const juce::Colour CommonLookAndFeel::TextEditBackgroundColor { 0xff1c1c1c };
const juce::Colour CommonLookAndFeel::DisabledTextEditBackgroundColor { 0xff2d2d2d };
const juce::Colour CommonLookAndFeel::OutlineColor { 0xff888888 };
const juce::Colour CommonLookAndFeel::DisabledOutlineColor { 0xff555555 };
const juce::Colour CommonLookAndFeel::PleasantGreenColor { 0xff3c9a54 };
const juce::Colour CommonLookAndFeel::EnableGreenColor { 0xff01cc70 };
const juce::Colour CommonLookAndFeel::PleasantYellowColor { 0xffe0ce09 };
const juce::Colour CommonLookAndFeel::KhakiColor { 0xffc2b599 };
const juce::Colour CommonLookAndFeel::NeonGreenColor { 0xff39ff14 };
const juce::Colour CommonLookAndFeel::BlueHighlightColor { 0xff0060d4 };
const juce::Colour CommonLookAndFeel::BlueSelectionColor { 0xff2e7cd5 };
const juce::Colour CommonLookAndFeel::DeepRedColor { 0xff8f1300 };
const juce::Colour CommonLookAndFeel::ContrastingOrangeColor { 0xffd48600 };
const juce::Colour CommonLookAndFeel::DividingLineColor { 0xff505050 };
const juce::Colour CommonLookAndFeel::ToggleButtonBorderColor { 0xff3f3f3f };
const juce::Colour CommonLookAndFeel::ButtonGrayColor { 0xff626262 };
const juce::Colour CommonLookAndFeel::SvgOriginalColor { 0xff000000 };
const juce::Colour CommonLookAndFeel::ButtonValue1Color { CommonLookAndFeel::BlueHighlightColor.brighter(0.2f) };
const juce::Colour CommonLookAndFeel::ButtonValue2Color { 0xff3c9a54 };

// Shared by every instance and read by the static font getters. Each construction overwrites it,
// and until the first one the getters choose Roboto. It is atomic because a getter may run on
// another thread than the constructor.
std::atomic<bool> CommonLookAndFeel::mShouldUseJapaneseFont { false };

namespace
{
// Holds one embedded font. The typeface is made from a private copy of the resource bytes;
// with a fallback, characters the face lacks are drawn from the fallback face.
class EmbeddedFontContainer
{
public:
    // An empty getFallback means the face is used by itself, as for the Japanese font.
    explicit EmbeddedFontContainer(const char* resourceName,
                                   std::function<juce::Typeface::Ptr()> getFallback = nullptr)
        : mFont(CreateTypeface(resourceName, std::move(getFallback)))
    {
    }

    // The font keeps the framework's default height. Callers copy it and set their own height, so
    // the shared one stays as it was loaded.
    const juce::Font& GetFont() const { return mFont; }

private:
    static juce::Typeface::Ptr CreateTypeface(const char* resourceName,
                                              std::function<juce::Typeface::Ptr()> getFallback)
    {
        // GetNamedResource writes the byte count into size. The check below runs before the
        // fallback is looked at, so a missing resource gives the empty typeface even when a
        // fallback was passed.
        int size = 0;
        const char* data = EmbeddedResources::GetNamedResource(resourceName, size);
        // The font loader cannot be given bytes that are not a font (it dereferences the
        // face it failed to open), so a missing resource becomes an empty typeface.
        if (data == nullptr || size <= 0)
            return new juce::CustomTypeface();
        auto typeface = juce::Typeface::createSystemTypefaceFor(data, static_cast<size_t>(size));
        // An empty std::function tests false, so the wrapper is made only when there is a fallback
        // to ask.
        if (getFallback)
            return new TypefaceWithFallback(typeface, std::move(getFallback));
        return typeface;
    }

    juce::Font mFont;
};

constexpr juce::uint32 kOpaqueBlack = 0xff000000;
constexpr juce::uint32 kTransparentBlack = 0x00000000;

// The look of a disabled control. Each of red, green and blue is divided by 1.25 and alpha is
// kept: the text colour's 0xb3 (179) becomes 143.
juce::Colour Darkened(juce::Colour colour) { return colour.darker(0.25f); }
} // namespace

// The language is read once per construction, so fonts follow a language change only after another
// look and feel is made. The two tables then fill the colours that findColour falls back to when a
// component has none of its own.
CommonLookAndFeel::CommonLookAndFeel()
{
    mShouldUseJapaneseFont = JuceUtil::IsJapaneseLanguage();

    // The ids are this class's own. Several share one colour on purpose of lookup: each id can be
    // set separately on a component, while a change to the palette constant reaches all ids built
    // from it.
    const std::pair<int, juce::Colour> ownColours[] = {
        { SelectedRowColorId, BlueHighlightColor },
        { DarkBackgroundColorId, DarkBackgroundColor },
        { LightBackgroundColorId, LightBackgroundColor },
        { BackgroundColorId, BackgroundColor },
        { OverlayDialogBackgroundColorId, BackgroundColor },
        { OverlayShadeColorId, juce::Colour(0x8a000000) },
        { OverlayDialogOutlineColorId, DividingLineColor },
        { DarkGreyColorId, juce::Colour(0xff555555) },
        { WhiteColorId, juce::Colour(0xffffffff) },
        { ContrastingOrangeColorId, ContrastingOrangeColor },
        { ReadOnlyTextEditorBackgroundColorId, DisabledTextEditBackgroundColor },
        { ReadOnlyTextEditorOutlineColorId, juce::Colour(kTransparentBlack) },
        { DisabledComboBoxBackgroundColorId, DisabledTextEditBackgroundColor },
        { DisabledOutlineColorId, DisabledOutlineColor },
        { EvenRowColorId, juce::Colour(0xff1b1b1b) },
        { OddRowColorId, juce::Colour(0xff242424) },
        { PanelShade1ColorId, juce::Colour(0xff292929) },
        { PanelShade2ColorId, juce::Colour(0xff333333) },
        { PanelShade3ColorId, juce::Colour(0xff393939) },
        { BlueHighlight1ColorId, BlueHighlightColor },
        { DisabledText1ColorId, DisabledTextColor },
        { DarkGrey1ColorId, juce::Colour(0xff555555) },
        { DarkGrey2ColorId, juce::Colour(0xff555555) },
        { BlueHighlight2ColorId, BlueHighlightColor },
        { DisabledText2ColorId, DisabledTextColor },
        { MediumGreyColorId, juce::Colour(0xff4d4d4d) },
        { AccentBlueColorId, juce::Colour(0xff358fff) },
        { AccentGreenColorId, juce::Colour(0xff6dd400) },
        { AccentAmberColorId, juce::Colour(0xfff7b500) },
        { AccentRedColorId, juce::Colour(0xffe02020) },
        { DividingLine1ColorId, DividingLineColor },
        { DividingLine2ColorId, DividingLineColor },
        { TooltipBackgroundColorId, DarkBackgroundColor },
        { DividingLine3ColorId, DividingLineColor },
        { Text1ColorId, TextColor },
        { PleasantGreen1ColorId, PleasantGreenColor },
        { Text2ColorId, TextColor },
        { DisabledLabelTextColorId, juce::Colour(0xff686868) },
        { OverlayDialogTitleColorId, TitleTextColor },
        { TitleTextColorId, TitleTextColor },
        { EnableGreenColorId, EnableGreenColor },
        { IndicatorGreenColorId, juce::Colour(0xff00b120) },
        { IndicatorRedColorId, juce::Colour(0xffdf0505) },
        { ProgressBarBackgroundColorId, juce::Colour(0xff111111) },
        { ProgressBarFillColorId, PleasantGreenColor },
    };
    for (const auto& [id, colour] : ownColours)
        setColour(id, colour);

    // The framework's ids. Outlines with a transparent colour are still drawn by the methods
    // below, but stay invisible until a component sets its own colour. Ids used below and absent
    // here, such as ToggleButton::tickColourId, keep what the base class gives them.
    const std::pair<int, juce::Colour> juceColours[] = {
        { juce::Label::textColourId, TextColor },
        { juce::CaretComponent::caretColourId, TextColor },
        { juce::TextEditor::textColourId, TextColor },
        { juce::TextEditor::backgroundColourId, TextEditBackgroundColor },
        { juce::TextEditor::highlightColourId, juce::Colour(0xffbbbbbb) },
        { juce::TextEditor::highlightedTextColourId, juce::Colour(kOpaqueBlack) },
        { juce::TextEditor::outlineColourId, juce::Colour(kTransparentBlack) },
        { juce::TextEditor::focusedOutlineColourId, juce::Colour(kTransparentBlack) },
        { juce::ComboBox::textColourId, TextColor },
        { juce::ComboBox::backgroundColourId, TextEditBackgroundColor },
        { juce::ComboBox::arrowColourId, TextColor },
        { juce::ComboBox::outlineColourId, juce::Colour(kTransparentBlack) },
        { juce::PopupMenu::backgroundColourId, PopupBackgroundColor },
        { juce::PopupMenu::textColourId, TextColor },
        { juce::PopupMenu::highlightedBackgroundColourId, BlueHighlightColor },
        { juce::PopupMenu::highlightedTextColourId, juce::Colour(0xffffffff) },
        { juce::TextButton::buttonColourId, LightBackgroundColor },
        { juce::TextButton::buttonOnColourId, juce::Colour(0xff555555) },
        { juce::TextButton::textColourOffId, TextColor },
        { juce::TextButton::textColourOnId, juce::Colour(0xffffffff) },
        { juce::ToggleButton::textColourId, TextColor },
        { juce::AlertWindow::backgroundColourId, BackgroundColor },
        { juce::AlertWindow::textColourId, TextColor },
        { juce::ScrollBar::backgroundColourId, juce::Colour(0xff1d1d1d) },
        { juce::ScrollBar::thumbColourId, juce::Colour(0xff484848) },
        { juce::ScrollBar::trackColourId, juce::Colour(0xff1d1d1d) },
        { juce::Slider::trackColourId, BlueHighlightColor.darker(0.6f) },
        { juce::Slider::thumbColourId, BlueHighlightColor },
        { juce::Slider::backgroundColourId, DarkBackgroundColor },
        { juce::TooltipWindow::textColourId, TextColor },
        { juce::TooltipWindow::backgroundColourId, TextEditBackgroundColor },
        { juce::ListBox::textColourId, TextColor },
        { juce::ListBox::backgroundColourId, juce::Colour(0xff1b1b1b) },
        { juce::TableHeaderComponent::textColourId, juce::Colour(kOpaqueBlack) },
        { juce::TableHeaderComponent::backgroundColourId, juce::Colour(0xffa3a3a3) },
    };
    for (const auto& [id, colour] : juceColours)
        setColour(id, colour);
}

CommonLookAndFeel::~CommonLookAndFeel() = default;

//==============================================================================
// Fonts

const juce::Font& CommonLookAndFeel::GetRobotoRegular()
{
    // Japanese characters in Roboto text are drawn from the Japanese face.
    static const EmbeddedFontContainer container("RobotoRegular_ttf",
                                                 [] { return GetNotoSansJpRegular().getTypefacePtr(); });
    // The container is a function static, built at the first call, so the embedded bytes are
    // loaded once and the returned reference stays valid until the program's statics are
    // destroyed.
    return container.GetFont();
}

// This face gets no fallback, because it is itself the one Roboto falls back to. Its shared
// typeface pointer also serves as the identity that GetLocalizedFont compares against.
const juce::Font& CommonLookAndFeel::GetNotoSansJpRegular()
{
    static const EmbeddedFontContainer container("NotoSansJPRegular_ttf");
    return container.GetFont();
}

// The Japanese face is set 1.2 times as high as asked: 13 gives 15.6, while Roboto stays at 13.
// Code that reserves room for text should measure the returned font, not the height it passed.
// setHeight works on a copy, so the shared font keeps its height.
juce::Font CommonLookAndFeel::GetLocalizedFont(float height)
{
    if (mShouldUseJapaneseFont)
    {
        juce::Font font(GetNotoSansJpRegular());
        font.setHeight(height * 1.2f);
        return font;
    }
    juce::Font font(GetRobotoRegular());
    font.setHeight(height);
    return font;
}

// Only the height of the given font is carried over, unless it is returned unchanged as the
// Japanese face. Typeface and style are replaced by those of the localized font: an 18 high bold
// font comes back as the 18 high regular Roboto.
juce::Font CommonLookAndFeel::GetLocalizedFont(const juce::Font& font)
{
    // A font that already is the Japanese face must not be scaled by 1.2 a second time.
    if (mShouldUseJapaneseFont && font.getTypefacePtr() == GetNotoSansJpRegular().getTypefacePtr())
        return font;
    return GetLocalizedFont(font.getHeight());
}

// Built directly and not through GetLocalizedFont, so its height stays 14 in Japanese too.
// GetDefaultFont and getComboBoxFont do the same with 13.
juce::Font CommonLookAndFeel::GetLibrarianListFont() { return juce::Font(14.0f); }
juce::Font CommonLookAndFeel::GetTextButtonFont() { return GetLocalizedFont(13.0f); }
juce::Font CommonLookAndFeel::GetDefaultFont() { return juce::Font(13.0f); }
bool CommonLookAndFeel::ShouldShowModulatedValueIndicator() { return true; }
// Distance in pixels from the right edge to the middle of the caret; DrawDownCaret subtracts it
// together with half the caret's width.
int CommonLookAndFeel::GetRightMarginForDownCaret() const { return 7; }

// Answers the framework's question about a button's font; drawButtonText below uses
// GetTextButtonFont instead. The height is 0.6 of the button's, at most 16: a button 20 high gives
// 12, one 30 high gives 16. The Japanese factor is applied after that limit, so 16 can become
// 19.2.
juce::Font CommonLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    return GetLocalizedFont(juce::Font(juce::jmin(0.6f * static_cast<float>(buttonHeight), 16.0f)));
}

void CommonLookAndFeel::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&,
                                     juce::TextLayout& textLayout)
{
    constexpr float corner = 4.0f;
    constexpr int iconColumn = 80; // what the framework's layout leaves left of the text
    const auto bounds = alert.getLocalBounds();
    // The 2-pixel stroke is centred on the edge, so its outer half falls outside the window. The
    // fill is drawn second and starts one pixel in, which leaves a visible outline one pixel wide.
    g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle(bounds.toFloat(), corner, 2.0f);
    g.setColour(alert.findColour(juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle(bounds.reduced(1).toFloat(), corner);

    const auto type = alert.getAlertType();
    // Without an icon the text starts at the left edge; with one it is moved right by the icon
    // column.
    int textLeft = bounds.getX();
    if (type != juce::MessageBoxIconType::NoIcon)
    {
        textLeft += iconColumn;
        // A fixed place in the window's top left corner. The icon ends at x = 68, within the 80
        // pixels kept free for it.
        const juce::Rectangle<float> icon(12.0f, 16.0f, 56.0f, 56.0f);
        const bool warning = type == juce::MessageBoxIconType::WarningIcon;
        juce::Path shape;
        auto markArea = icon;
        if (warning)
        {
            shape.addTriangle(icon.getCentreX(), icon.getY(), icon.getRight(), icon.getBottom(), icon.getX(),
                              icon.getBottom());
            // The rounding is done before the mark is added, so that it changes the triangle's
            // corners and not the glyph's.
            shape = shape.createPathWithRoundedCorners(4.0f);
            markArea = icon.withTrimmedTop(icon.getHeight() * 0.3f); // the mark sits in the wide part
        }
        else
            shape.addEllipse(icon);

        // Warning and info have their own marks; the types that remain, such as a question, get
        // "?".
        const juce::String mark = warning ? "!" : type == juce::MessageBoxIconType::InfoIcon ? "i" : "?";
        juce::GlyphArrangement glyphs;
        // The mark's size follows its area: 0.8 of 56 is 44.8 in the circle. In the triangle the
        // area has lost 16.8 at the top, so 0.8 of 39.2 is about 31.4.
        glyphs.addFittedText(juce::Font(markArea.getHeight() * 0.8f, juce::Font::bold), mark, markArea.getX(),
                             markArea.getY(), markArea.getWidth(), markArea.getHeight(), juce::Justification::centred,
                             1);
        // The glyph outline is added to the shape already in the path. Both must be in one path,
        // since the even-odd rule set next leaves a hole where they overlap.
        glyphs.createPath(shape);
        shape.setUsingNonZeroWinding(false); // the mark is cut out of the shape
        g.setColour(alert.findColour(warning ? AccentAmberColorId : AccentBlueColorId));
        g.fillPath(shape);
    }

    g.setColour(alert.findColour(juce::AlertWindow::textColourId));
    // The text starts 30 pixels down. The layout already holds its line breaks, so this rectangle
    // places the text and does not wrap it again.
    textLayout.draw(g, juce::Rectangle<int>(textLeft, 30, bounds.getWidth(),
                                            bounds.getHeight() - getAlertWindowButtonHeight() - 20)
                           .toFloat());
}

juce::Font CommonLookAndFeel::getAlertWindowTitleFont() { return GetLocalizedFont(juce::Font(18.0f, juce::Font::bold)); }
juce::Font CommonLookAndFeel::getAlertWindowMessageFont() { return GetLocalizedFont(juce::Font(16.0f)); }
juce::Font CommonLookAndFeel::getAlertWindowFont() { return GetLocalizedFont(juce::Font(14.0f)); }
juce::Font CommonLookAndFeel::getPopupMenuFont() { return GetLocalizedFont(15.0f); }

juce::Font CommonLookAndFeel::getMenuBarFont(juce::MenuBarComponent& bar, int, const juce::String&)
{
    return GetLocalizedFont(juce::Font(0.7f * static_cast<float>(bar.getHeight())));
}

juce::Font CommonLookAndFeel::getComboBoxFont(juce::ComboBox&) { return juce::Font(13.0f); }

//==============================================================================
// Buttons

void CommonLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                                             bool, bool)
{
    // Hover and press do not change the background; they show in the text colour that
    // DrawButtonTextWithFont chooses.
    g.setColour(button.isEnabled() ? background : Darkened(background));
    g.fillRect(button.getLocalBounds());
}

void CommonLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    DrawButtonTextWithFont(g, button, highlighted, down, GetTextButtonFont());
}

// Hovered, pressed and switched-on buttons share the "on" text colour. The text gets one line at a
// minimum horizontal scale of 1.0, so a caption that is too long is shortened with an ellipsis and
// not squeezed.
void CommonLookAndFeel::DrawButtonTextWithFont(juce::Graphics& g, juce::TextButton& button, bool highlighted,
                                               bool down, const juce::Font& font)
{
    const int colourId = (highlighted || down || button.getToggleState()) ? juce::TextButton::textColourOnId
                                                                          : juce::TextButton::textColourOffId;
    const auto colour = button.findColour(colourId);
    g.setColour(button.isEnabled() ? colour : Darkened(colour));
    g.setFont(font);
    g.drawFittedText(button.getButtonText(), 0, 0, button.getWidth(), button.getHeight(), juce::Justification::centred,
                     1, 1.0f);
}

// The tick box is 12 pixels square at x = 4 and centred vertically: in a button 20 high it starts
// at y = 4. The text starts at 22 and its width leaves 2 pixels free on the right, with zero as
// the lower limit for very narrow buttons.
void CommonLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down)
{
    const bool ticked = button.getToggleState();
    const bool enabled = button.isEnabled();
    drawTickBox(g, button, 4.0f, static_cast<float>(button.getHeight() - 12) / 2.0f, 12.0f, 12.0f, ticked, enabled,
                highlighted, down);

    g.setColour(button.findColour(juce::ToggleButton::textColourId));
    g.setFont(GetTextButtonFont());
    // This must follow setColour, which would replace the fill and its opacity. It fades the text
    // only, as the box is already drawn.
    if (!enabled)
        g.setOpacity(0.5f);
    g.drawFittedText(button.getButtonText(), 22, 0, juce::jmax(button.getWidth() - 24, 0), button.getHeight(),
                     juce::Justification::centredLeft, 1, 1.0f);
}

// The enabled, hover and press states are ignored. The frame uses the "tick disabled" colour
// whether ticked or not, and the tick has a colour of its own.
void CommonLookAndFeel::drawTickBox(juce::Graphics& g, juce::Component& component, float x, float y, float w, float h,
                                    bool ticked, bool, bool, bool)
{
    g.setColour(component.findColour(juce::ToggleButton::tickDisabledColourId));
    g.drawRect(juce::Rectangle<float>(x, y, w, h), 1.0f);

    if (ticked)
    {
        const auto tick = getTickShape(0.75f);
        // The tick stays 2 pixels inside the frame: a box of 12 leaves 8 by 8. The limits at zero
        // keep a box smaller than 4 from giving a negative size, and the false below lets the tick
        // stretch to fill the area.
        const juce::Rectangle<float> area(x + 2.0f, y + 2.0f, juce::jmax(w - 4.0f, 0.0f), juce::jmax(h - 4.0f, 0.0f));
        g.setColour(component.findColour(juce::ToggleButton::tickColourId));
        g.fillPath(tick, tick.getTransformToScaleToFit(area, false));
    }
}

//==============================================================================
// Text editors, menus

void CommonLookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // A disabled editor looks like a read-only one. The casts give both branches type int, because
    // the ids belong to different enums.
    const bool readOnly = editor.isReadOnly() || !editor.isEnabled();
    g.setColour(editor.findColour(readOnly ? static_cast<int>(ReadOnlyTextEditorBackgroundColorId)
                                           : static_cast<int>(juce::TextEditor::backgroundColourId)));
    g.fillRect(0, 0, width, height);
}

void CommonLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // The order decides: read-only or disabled wins over focus, so such an editor shows no focus
    // outline even while it holds the keyboard. Focus in a child component counts as the editor's
    // own.
    int colourId = juce::TextEditor::outlineColourId;
    if (editor.isReadOnly() || !editor.isEnabled())
        colourId = ReadOnlyTextEditorOutlineColorId;
    else if (editor.hasKeyboardFocus(true))
        colourId = juce::TextEditor::focusedOutlineColourId;
    g.setColour(editor.findColour(colourId));
    g.drawRect(juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)), 1.0f);
}

void CommonLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    // Two frames of one pixel, the darker outside, and then the fill from pixel 2 on: a menu of
    // 100 by 60 is filled over 96 by 56. The jmax calls keep sizes from going negative in tiny
    // menus. No component is passed in, so the colour comes from the look and feel itself.
    g.setColour(juce::Colour(0xff060606));
    g.drawRect(juce::Rectangle<int>(0, 0, width, height).toFloat(), 1.0f);
    g.setColour(juce::Colour(0xff555555));
    g.drawRect(juce::Rectangle<int>(1, 1, juce::jmax(width, 2) - 2, juce::jmax(height, 2) - 2).toFloat(), 1.0f);
    g.setColour(findColour(juce::PopupMenu::backgroundColourId));
    g.fillRect(2, 2, juce::jmax(width - 4, 0), juce::jmax(height - 4, 0));
}

void CommonLookAndFeel::drawMenuBarBackground(juce::Graphics& g, int width, int height, bool, juce::MenuBarComponent&)
{
    // The steps follow the height: 1 pixel shows the top line, 2 show both lines, and from 3 on
    // the background fills what lies between them.
    if (height <= 0)
        return;
    g.setColour(DisabledOutlineColor);
    g.fillRect(0, 0, width, 1);
    if (height >= 2)
        g.fillRect(0, height - 1, width, 1);
    if (height > 2)
    {
        g.setColour(BackgroundColor);
        g.fillRect(0, 1, width, height - 2);
    }
}

//==============================================================================
// Scroll bar, tooltips, resizer bars

void CommonLookAndFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                                      bool vertical, int thumbStart, int thumbSize, bool mouseOver, bool)
{
    // The track is not painted here, so whatever lies behind the bar shows around the thumb.
    // Hovering brightens the thumb; pressing has no look of its own.
    auto colour = bar.findColour(juce::ScrollBar::thumbColourId);
    if (mouseOver)
        colour = colour.brighter(0.25f);

    // The thumb is inset by 2 pixels on each side across the bar, so the default bar width of 8
    // gives a thumb 4 wide, whose corner radius of 2 makes round ends. Along the bar, thumbStart
    // is used as it is.
    const auto thumb = vertical
                           ? juce::Rectangle<int>(x + 2, thumbStart, juce::jmax(width - 4, 0), juce::jmax(thumbSize, 0))
                           : juce::Rectangle<int>(thumbStart, y + 2, juce::jmax(thumbSize, 0), juce::jmax(height - 4, 0));
    g.setColour(colour);
    g.fillRoundedRectangle(thumb.toFloat(), 2.0f);
}

int CommonLookAndFeel::getDefaultScrollbarWidth() { return 8; }

// Lines break between words and are balanced in length, within 400 pixels. The layout carries the
// colour, so the caller's current graphics colour has no effect on the text.
juce::TextLayout CommonLookAndFeel::GetTextLayoutForValuePopup(const juce::String& text, juce::Colour colour, int)
{
    juce::AttributedString attributed;
    attributed.setJustification(juce::Justification::centred);
    attributed.setWordWrap(juce::AttributedString::byWord);
    attributed.append(text, juce::Font(13.0f, juce::Font::bold), colour);

    juce::TextLayout layout;
    layout.createLayoutWithBalancedLineLengths(attributed, 400.0f);
    return layout;
}

// A tooltip holds its whole text: wrapped (as AsyncLabel wraps, so a long path breaks after a
// "/") at most this wide, or the screen's width, with this margin around the text.
constexpr int kTooltipMaxTextWidth = 560;
// Counted once on each side. getTooltipBounds adds these margins and drawTooltip takes the
// horizontal one off again, so both must use the same values or the text wraps differently from
// how it was measured.
constexpr int kTooltipMarginX = 7;
constexpr int kTooltipMarginY = 3;

// Wraps the text, sizes the box to the widest line and then places it. The wrap width is at least
// 1, so that a very narrow parent area still gives the wrapping a positive width.
juce::Rectangle<int> CommonLookAndFeel::getTooltipBounds(const juce::String& text, juce::Point<int> screenPos,
                                                         juce::Rectangle<int> parentArea)
{
    const auto font = GetDefaultFont();
    const auto maxWidth = float(juce::jmax(1, juce::jmin(kTooltipMaxTextWidth, parentArea.getWidth() - 2 * kTooltipMarginX)));
    const auto lines = AsyncLabel::WrapText(text, font, maxWidth);
    float widest = 0.0f;
    for (const auto& line : lines)
        widest = juce::jmax(widest, font.getStringWidthFloat(line));
    // Rounding up matters: drawTooltip wraps again at this width less the margins, and a width
    // rounded down could push a last word onto another line. Example: 212.3 becomes 213, the box
    // is 227 wide, and drawTooltip gets back 213.
    const int w = int(std::ceil(widest)) + 2 * kTooltipMarginX;
    // jmax gives the box the height of one line even when wrapping returns none.
    const int h = int(std::ceil(font.getHeight() * float(juce::jmax(1, lines.size())))) + 2 * kTooltipMarginY;

    // The box starts at the pointer's x, or is moved left to end at the parent's right edge. It
    // sits 16 below the pointer if it fits, else 28 above the parent's bottom: with a bottom of
    // 1080, a pointer at 1060 and a height of 20, it starts at 1032. The final constraint handles
    // boxes that would still stick out.
    const int x = screenPos.x + w <= parentArea.getRight() ? screenPos.x : parentArea.getRight() - w;
    const int y = screenPos.y + 16 + h <= parentArea.getBottom() ? screenPos.y + 16 : parentArea.getBottom() - h - 28;
    return juce::Rectangle<int>(x, y, w, h).constrainedWithin(parentArea);
}

void CommonLookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height)
{
    g.fillAll(findColour(TooltipBackgroundColorId));
    g.setColour(TextColor);
    const auto font = GetDefaultFont();
    g.setFont(font);
    // The lines getTooltipBounds measured: wrapped at the width it gave them.
    const auto textWidth = float(juce::jmax(1, width - 2 * kTooltipMarginX));
    const auto lines = AsyncLabel::WrapText(text, font, textWidth);
    const float lineHeight = font.getHeight();
    // The block of lines is centred vertically. One line is also centred horizontally, while
    // several are aligned left so that their starts line up.
    float y = (float(height) - lineHeight * float(lines.size())) / 2.0f;
    const auto justification = lines.size() == 1 ? juce::Justification::centred : juce::Justification::centredLeft;
    for (const auto& line : lines)
    {
        g.drawText(line, juce::Rectangle<float>(float(kTooltipMarginX), y, textWidth, lineHeight), justification, false);
        y += lineHeight;
    }
}

void CommonLookAndFeel::drawStretchableLayoutResizerBar(juce::Graphics& g, int, int, bool, bool mouseOver,
                                                        bool dragging)
{
    // At rest nothing is painted, so the bar is invisible until the mouse is over it or it is
    // dragged.
    if (mouseOver || dragging)
        g.fillAll(BlueHighlightColor);
}

//==============================================================================
// Combo boxes, table headers, list hooks

juce::Image CommonLookAndFeel::GetDownCaretImage() { return {}; }
// A null picture is a valid answer here and in CreateFavoritePicture: the header and cell drawing
// test for it and then draw no icon. A picture that is returned belongs to the caller.
std::unique_ptr<juce::Drawable> CommonLookAndFeel::CreateWriteProtectedPicture() { return nullptr; }
std::unique_ptr<juce::Drawable> CommonLookAndFeel::CreateFavoritePicture() { return nullptr; }

// An invalid image, like the empty one GetDownCaretImage returns above, ends the call before
// anything is drawn. A valid one is tinted and scaled to 16 by 16. With the margin of 7, a width
// of 100 puts its left edge at 85 and its middle at 93.
void CommonLookAndFeel::DrawDownCaret(juce::Graphics& g, juce::Colour caretColour, bool enabled, int width, int height)
{
    const auto caret = GetDownCaretImage();
    if (!caret.isValid())
        return;
    juce::DrawableImage drawable(caret);
    drawable.setOverlayColour(enabled ? caretColour : Darkened(caretColour));
    const juce::Rectangle<float> area(static_cast<float>(width - GetRightMarginForDownCaret() - 8),
                                      static_cast<float>(height / 2 - 8), 16.0f, 16.0f);
    drawable.drawWithin(g, area, juce::RectanglePlacement::stretchToFit, 1.0f);
}

void CommonLookAndFeel::drawComboBox(juce::Graphics& g, int, int, bool, int, int, int, int, juce::ComboBox& box)
{
    // The button area the framework passes is ignored; the whole box is filled, and the caret is
    // placed from its right edge.
    const bool enabled = box.isEnabled();
    g.setColour(box.findColour(enabled ? static_cast<int>(juce::ComboBox::backgroundColourId)
                                       : static_cast<int>(DisabledComboBoxBackgroundColorId)));
    g.fillRect(0, 0, box.getWidth(), box.getHeight());

    const auto caretColour = box.findColour(juce::ComboBox::arrowColourId);
    // A fully transparent arrow colour is the way to hide the caret of one box.
    if (caretColour.getAlpha() == 0)
        return;
    DrawDownCaret(g, caretColour, enabled, box.getWidth(), box.getHeight());
}

// The caller takes ownership of the returned label. The font is fixed at creation, since
// positionComboBoxText sets bounds only.
juce::Label* CommonLookAndFeel::createComboBoxTextBox(juce::ComboBox& box)
{
    auto* label = new ComboBoxLabel(juce::String(), getComboBoxFont(box), juce::Justification::centredLeft);
    label->setName({});
    // The label keeps its painted image, so repaints of the box around it need not draw the glyphs
    // again.
    label->setBufferedToImage(true);
    // The order is top, left, bottom, right. The border is set while the label still has no size,
    // so the first layout already uses it; a later change would need CookGlyphArrangement to be
    // called again.
    label->setBorderSize(juce::BorderSize<int>(0, 4, 0, 2));
    label->setComponentID("ComboBoxCachedGlyphLabel");
    return label;
}

void CommonLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    // The 14 pixels on the right are left to the caret. A change of size here makes the label lay
    // out its glyphs again.
    label.setBounds(0, 0, box.getWidth() - 14, box.getHeight());
}

// Recolouring changes the drawable, so it is done on a copy and the caller's picture stays as it
// was. Only parts that are exactly SvgOriginalColor change; other colours in the picture are kept.
// The picture keeps its proportions, centred in the area.
void CommonLookAndFeel::DrawPictureInColour(juce::Graphics& g, const juce::Drawable& picture, juce::Colour colour,
                                            juce::Rectangle<float> area)
{
    auto copy = picture.createCopy();
    copy->replaceColour(SvgOriginalColor, colour);
    copy->drawWithin(g, area, juce::RectanglePlacement::centred, 1.0f);
}

void CommonLookAndFeel::drawTableHeaderColumn(juce::Graphics& g, juce::TableHeaderComponent& header,
                                              const juce::String& columnName, int, int width, int height,
                                              bool isMouseOver, bool isMouseDown, int columnFlags)
{
    // Pressing wins over hovering. Hovering uses 0.625 of the highlight's alpha, so 200 becomes
    // 125; the cast to a byte selects the withAlpha overload that takes 0 to 255 and not the one
    // that takes a fraction.
    const auto highlight = findColour(juce::TableHeaderComponent::highlightColourId);
    if (isMouseDown)
        g.fillAll(highlight);
    else if (isMouseOver)
        g.fillAll(highlight.withAlpha(static_cast<juce::uint8>(
            juce::jmin(255, juce::roundToInt(static_cast<float>(highlight.getAlpha()) * 0.625f)))));

    // Four pixels stay free on each side of the content, and up to 10 of the rest are kept for the
    // sort arrow beside an icon. A column 60 wide gives w = 52 and a = 10.
    const int w = juce::jmax(width, 8) - 8;
    const int h = juce::jmax(height, 0);
    const int a = juce::jmin(w, 10);
    const auto textColour = header.findColour(juce::TableHeaderComponent::textColourId);

    int arrowX = 0;
    int arrowWidth = 0;
    // The two icon columns are recognised by these exact names, here and in
    // PaintLibrarianListCell. Renaming a column in one place alone would turn its icon into text
    // there.
    const bool writeProtected = columnName == "Write Protected";
    if (writeProtected || columnName == "Favorite")
    {
        const int size = writeProtected ? 12 : 11;
        const auto picture = writeProtected ? CreateWriteProtectedPicture() : CreateFavoritePicture();
        if (picture != nullptr)
        {
            // The icon is centred in what the arrow leaves free: with w = 52, a = 10 and size 12,
            // x is 30 / 2 + 4 = 19. The arrow's space is set below even when there is no picture.
            const juce::Rectangle<int> box((w - a - size) / 2 + 4, (h - size) / 2, size, size);
            DrawPictureInColour(g, *picture, findColour(juce::TableHeaderComponent::textColourId), box.toFloat());
        }
        arrowX = 4 + w - a;
        arrowWidth = a;
    }
    else
    {
        g.setColour(textColour);
        g.drawFittedText(columnName, 4, 0, w, h, juce::Justification::centredLeft, 1);
        // Measured with the font the name was just drawn in, plus a gap of 2. A name 30 wide in w
        // = 52 gives t = 32 and puts the arrow's space at 36. A name that fills the column gives t
        // = w and no space, and the arrow then covers the name's end but stays inside the column.
        const int t = juce::jmin(juce::roundToInt(g.getCurrentFont().getStringWidthFloat(columnName) + 2.0f), w);
        arrowX = 4 + t;
        arrowWidth = juce::jmin(w - t, 10);
    }

    const bool forwards = (columnFlags & juce::TableHeaderComponent::sortedForwards) != 0;
    const bool backwards = (columnFlags & juce::TableHeaderComponent::sortedBackwards) != 0;
    if (forwards || backwards)
    {
        juce::Path arrow;
        // The y axis points down, so the apex at -0.8 makes the ascending arrow point up and 0.8
        // makes the other point down. Fitting keeps the proportions: 1 by 0.8 in a box of 8 by 6
        // becomes 7.5 by 6.
        arrow.addTriangle(0.0f, 0.0f, 0.5f, forwards ? -0.8f : 0.8f, 1.0f, 0.0f);
        const juce::Rectangle<float> box(static_cast<float>(arrowX + (arrowWidth - 8) / 2),
                                         static_cast<float>((h - 6) / 2), 8.0f, 6.0f);
        g.setColour(textColour);
        g.fillPath(arrow, arrow.getTransformToScaleToFit(box, true));
    }
}

void CommonLookAndFeel::PaintLibrarianListRowBackground(juce::Graphics& g, int rowNumber, int width, int height,
                                                        bool rowIsSelected)
{
    // Selection wins over the stripes, and row 0 counts as even.
    int colourId = rowIsSelected ? SelectedRowColorId : (rowNumber % 2 == 0 ? EvenRowColorId : OddRowColorId);
    // Asking first avoids looking up an id that has no colour; black stands in for it.
    g.setColour(isColourSpecified(colourId) ? findColour(colourId) : juce::Colour(kOpaqueBlack));
    g.fillRect(0, 0, width, height);
}

void CommonLookAndFeel::PaintLibrarianListCell(juce::Graphics& g, int, int, const juce::String& columnName, int width,
                                               int height, bool rowIsSelected, juce::var value)
{
    // A void value means there is nothing to show, so the row background stays as painted.
    if (value.isVoid())
        return;

    // The icon's area leaves 2 pixels on each side; the text further down uses its own margin of
    // 4.
    const float aw = static_cast<float>(juce::jmax(width - 4, 0));
    const float ah = static_cast<float>(juce::jmax(height - 4, 0));
    const auto textColour = findColour(juce::ListBox::textColourId);

    const bool writeProtected = columnName == "Write Protected";
    if (writeProtected || columnName == "Favorite")
    {
        // The two columns hold different kinds of value: write protection counts as set when its
        // text is not empty, a favourite when its number is not zero.
        const bool show = writeProtected ? value.toString().isNotEmpty() : static_cast<int>(value) != 0;
        if (!show)
            return;
        const auto picture = writeProtected ? CreateWriteProtectedPicture() : CreateFavoritePicture();
        if (picture == nullptr)
            return;
        // The icon shrinks with low rows but does not grow beyond 12 or 11 pixels. In a cell of 30
        // by 20, aw is 26 and ah is 16, so a 12-pixel icon is drawn at x = 9 and y = 4.
        const float s = static_cast<float>(juce::jmin(static_cast<int>(ah), writeProtected ? 12 : 11));
        DrawPictureInColour(g, *picture, textColour,
                            juce::Rectangle<float>((aw - s) / 2.0f + 2.0f, (ah - s) / 2.0f + 2.0f, s, s));
        return;
    }

    // brighter(1.0) halves each channel's distance to white, so the default 0xb3 becomes 0xd9 on
    // the selected row.
    g.setColour(rowIsSelected ? textColour.brighter(1.0f) : textColour);
    g.setFont(GetLibrarianListFont());
    // Strings are aligned left and other values, such as numbers, right. Text that is too long
    // ends in an ellipsis.
    g.drawText(value.toString(), 4, 0, width - 8, height,
               value.isString() ? juce::Justification::centredLeft : juce::Justification::centredRight, true);
}

void CommonLookAndFeel::DrawSelectionIndicator(juce::Graphics& g, juce::Component& component)
{
    // The palette constant is used directly, so setting ContrastingOrangeColorId on the component
    // does not change this frame.
    g.setColour(ContrastingOrangeColor);
    g.drawRect(component.getLocalBounds().toFloat(), 1.0f);
}

// Makes a plain label look like a combo box. The colours are looked up on the label under the
// combo box ids, so those are the ids to set on it. The text comes from the parameter, not from
// the label.
void CommonLookAndFeel::DrawPopupMenuLabel(juce::Graphics& g, juce::Label* label, juce::String text,
                                           juce::Justification justification)
{
    if (label == nullptr)
        return;
    const int width = label->getWidth();
    const int height = label->getHeight();
    const bool enabled = label->isEnabled();

    g.setColour(label->findColour(enabled ? static_cast<int>(juce::ComboBox::backgroundColourId)
                                          : static_cast<int>(DisabledComboBoxBackgroundColorId)));
    g.fillRect(0, 0, width, height);

    const auto caretColour = label->findColour(juce::ComboBox::arrowColourId);
    // Unlike in drawComboBox, a transparent arrow colour skips only the caret, because the text
    // still has to be drawn.
    if (caretColour.getAlpha() != 0)
        DrawDownCaret(g, caretColour, enabled, width, height);

    const auto textColour = label->findColour(juce::ComboBox::textColourId);
    g.setColour(enabled ? textColour : Darkened(textColour));
    g.setFont(label->getFont());
    const auto border = label->getBorderSize();
    // The borders are cut to the width that exists, left first, so the text width cannot go below
    // zero: a label 3 wide with borders 4 and 2 gets left = 3, right = 0 and no text area. The
    // right border is also what keeps the text clear of the caret.
    const int left = juce::jmin(border.getLeft(), width);
    const int right = juce::jmin(border.getRight(), width - left);
    g.drawText(text, left, 0, width - left - right, height, justification, true);
}
} // namespace Calliven::Common
