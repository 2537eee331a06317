// Restore application look and feel.
#include "UpdaterLookAndFeel.h"

namespace Calliven::Common
{
UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    // The row colours are set twice on purpose: the later values are the ones in use.
    setColour(EvenRowColorId, juce::Colour(0xff202020));
    setColour(OddRowColorId, juce::Colour(0xff202020));
    setColour(juce::HyperlinkButton::textColourId, BlueSelectionColor.brighter(0.4f));
    setColour(juce::ListBox::outlineColourId, TextColor);
    // White at alpha 16 and 5 of 255, so rows lighten whatever lies beneath them instead of
    // covering it.
    setColour(EvenRowColorId, juce::Colour(0x10ffffff));
    setColour(OddRowColorId, juce::Colour(0x05ffffff));
}

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

void UpdaterLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down)
{
    // The size is fixed, so the button's height does not change its text.
    DrawButtonTextWithFont(g, button, highlighted, down, GetLocalizedFont(15.0f));
}

void UpdaterLookAndFeel::PaintLibrarianListRowBackground(juce::Graphics& g, int rowNumber, int width, int height,
                                                         bool rowIsSelected)
{
    // Comes first so that the separator lands on top of the background.
    CommonLookAndFeel::PaintLibrarianListRowBackground(g, rowNumber, width, height, rowIsSelected);

    const auto clip = g.getClipBounds();
    if (clip.isEmpty())
        return;
    // The even-row colour is used for odd rows too, so all separators look alike.
    g.setColour(findColour(EvenRowColorId).brighter(0.1f));
    // The line follows the clip, not height: a clip from y = 0 to 24 puts it at y = 23.
    g.fillRect(clip.getX(), clip.getBottom() - 1, clip.getWidth(), 1);
}
} // namespace Calliven::Common
