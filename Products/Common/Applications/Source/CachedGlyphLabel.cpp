// Cached glyph layout for labels whose text rarely changes but which repaint often.
#include "CachedGlyphLabel.h"

#include "CommonLookAndFeel.h"

namespace Calliven::Common
{
// The text becomes both the component's name and its content. Nothing is laid out here: the label
// has no size yet, so the first resize that gives it one fills the glyphs.
CachedGlyphLabel::CachedGlyphLabel(const juce::String& text, juce::Font font, juce::Justification justification)
    : juce::Label(text, text)
{
    setFont(font);
    setJustificationType(justification);
}

CachedGlyphLabel::~CachedGlyphLabel() = default;

// Clearing comes first, so that an empty text, or a border that leaves no room, shows nothing
// instead of the previous glyphs. Example: an inner height of 30 with a font 13 high gives
// int(2.3) = 2 lines.
void CachedGlyphLabel::CookGlyphArrangement()
{
    mGlyphArrangement.clear();
    const auto text = getText();
    if (text.isEmpty())
        return;

    const auto border = getBorderSize();
    const int width = getWidth() - border.getLeftAndRight();
    const int height = getHeight() - border.getTopAndBottom();
    if (width <= 0 || height <= 0)
        return;

    const auto font = getFont();
    const int maxLines = juce::jmax(1, static_cast<int>(static_cast<float>(height) / font.getHeight()));
    mGlyphArrangement.addFittedText(font, text, static_cast<float>(border.getLeft()),
                                    static_cast<float>(border.getTop()), static_cast<float>(width),
                                    static_cast<float>(height), getJustificationType(), maxLines,
                                    getMinimumHorizontalScale());
}

// The framework's own label painting is not called, so background, text and outline are all drawn
// here. The stored glyph positions already include the border, so they need no offset.
void CachedGlyphLabel::paint(juce::Graphics& g)
{
    g.fillAll(findColour(juce::Label::backgroundColourId));

    if (isBeingEdited())
    {
        if (isEnabled())
            g.setColour(GetOutlineColor());
    }
    else if (g.clipRegionIntersects(getLocalBounds()))
    {
        g.setColour(GetTextColor());
        g.setFont(getFont());
        mGlyphArrangement.draw(g);
        g.setColour(GetOutlineColor());
    }
    g.drawRect(getLocalBounds().toFloat(), 1.0f);
}

// This replaces the framework's version, so it must also keep an open editor at the label's size.
void CachedGlyphLabel::resized()
{
    if (auto* editor = getCurrentTextEditor())
        editor->setBounds(0, 0, getWidth(), getHeight());
    CookGlyphArrangement();
}

void CachedGlyphLabel::textWasChanged() { CookGlyphArrangement(); }

juce::Colour CachedGlyphLabel::GetTextColor()
{
    return isEnabled() ? findColour(juce::Label::textColourId)
                       : findColour(CommonLookAndFeel::DisabledLabelTextColorId);
}

juce::Colour CachedGlyphLabel::GetOutlineColor()
{
    const auto colour = findColour(juce::Label::outlineColourId);
    return isEnabled() ? colour : colour.darker(0.4f);
}
} // namespace Calliven::Common
