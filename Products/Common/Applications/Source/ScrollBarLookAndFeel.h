// The look and feel of the main window's scroll bars: a 12-pixel bar with a background, an
// inset track and a rounded thumb inset by 3 pixels. Message thread only.
#pragma once

#include "CommonLookAndFeel.h"

namespace Calliven::Common
{
class ScrollBarLookAndFeel : public CommonLookAndFeel
{
public:
    ScrollBarLookAndFeel() = default;
    ~ScrollBarLookAndFeel() override;

    void drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height, bool vertical,
                       int thumbStart, int thumbSize, bool mouseOver, bool mouseDown) override;
    int getDefaultScrollbarWidth() override;

private:
    JUCE_DECLARE_NON_COPYABLE(ScrollBarLookAndFeel)
};
} // namespace Calliven::Common
