// Scroll bars of the main window's viewport.
#include "ScrollBarLookAndFeel.h"

namespace Calliven::Common
{
ScrollBarLookAndFeel::~ScrollBarLookAndFeel() = default;

// The last parameter, the pressed state, is unnamed because a pressed thumb has no look of its
// own.
void ScrollBarLookAndFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                                         bool vertical, int thumbStart, int thumbSize, bool mouseOver, bool)
{
    g.setColour(bar.findColour(juce::ScrollBar::backgroundColourId));
    g.fillRect(x, y, width, height);
    g.setColour(bar.findColour(juce::ScrollBar::trackColourId));
    // jmax keeps the size from going negative: a width of 1 gives 0, not -1.
    g.fillRect(x + 1, y + 1, juce::jmax(width, 2) - 2, juce::jmax(height, 2) - 2);

    auto thumbColour = bar.findColour(juce::ScrollBar::thumbColourId);
    if (mouseOver)
        thumbColour = thumbColour.brighter(0.25f);
    // thumbStart and thumbSize run along the bar's long axis, so they serve as y and height when
    // vertical, x and width otherwise. A vertical bar 12 wide with a thumbSize of 40 gets a thumb
    // of 6 by 34.
    const auto thumb = vertical ? juce::Rectangle<int>(x + 3, thumbStart + 3, juce::jmax(width, 6) - 6,
                                                       juce::jmax(thumbSize, 6) - 6)
                                : juce::Rectangle<int>(thumbStart + 3, y + 3, juce::jmax(thumbSize, 6) - 6,
                                                       juce::jmax(height, 6) - 6);
    g.setColour(thumbColour);
    g.fillRoundedRectangle(thumb.toFloat(), 4.0f);
}

int ScrollBarLookAndFeel::getDefaultScrollbarWidth() { return 12; }
} // namespace Calliven::Common
