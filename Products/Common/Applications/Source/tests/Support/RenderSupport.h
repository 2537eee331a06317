// Helpers for off-screen rendering tests: paint into a juce::Image and read pixels back as
// ARGB numbers, so expectations read like the palette (0xff282828).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Calliven::Common::TestSupport
{
/** An opaque image of the given size filled with background, painted by draw. */
inline juce::Image RenderOpaque(int width, int height, juce::Colour background,
                                const std::function<void(juce::Graphics&)>& draw)
{
    juce::Image image(juce::Image::RGB, width, height, false);
    juce::Graphics g(image);
    g.fillAll(background);
    draw(g);
    return image;
}

/** component painted with its children onto an opaque background. */
inline juce::Image RenderComponent(juce::Component& component, juce::Colour background = juce::Colour(0xff000000))
{
    return RenderOpaque(component.getWidth(), component.getHeight(), background,
                        [&](juce::Graphics& g) { component.paintEntireComponent(g, true); });
}

/** The pixel at x, y as 0xAARRGGBB. */
inline juce::uint32 Pixel(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getARGB(); }

/** Runs the message loop for the given time, so posted calls and async updates are handled. */
inline void PumpMessages(int milliseconds = 50)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}
} // namespace Calliven::Common::TestSupport
