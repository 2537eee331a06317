// A label that lays its text out once, when its text or size changes, and draws the stored
// glyphs at every repaint. The overlay dialog's title, the new-version dialog's texts and the
// combo boxes' text parts are such labels. Message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Calliven::Common
{
class CachedGlyphLabel : public juce::Label
{
public:
    /** A label named after its text, with the given font and justification. */
    CachedGlyphLabel(const juce::String& text, juce::Font font, juce::Justification justification);
    ~CachedGlyphLabel() override;

    /** Lays the text out again inside the border, with as many lines as fit the font's
        height (at least one). A change of font or justification shows after this runs. */
    void CookGlyphArrangement();

    void paint(juce::Graphics& g) override;
    void resized() override;

    /** The text colour: Label::textColourId while the label and its parents are enabled,
        else the look and feel's DisabledLabelTextColorId. */
    virtual juce::Colour GetTextColor();

    /** The outline colour: Label::outlineColourId, darkened by 0.4 when disabled. */
    virtual juce::Colour GetOutlineColor();

protected:
    void textWasChanged() override;

private:
    juce::GlyphArrangement mGlyphArrangement;

    JUCE_DECLARE_NON_COPYABLE(CachedGlyphLabel)
};
} // namespace Calliven::Common
