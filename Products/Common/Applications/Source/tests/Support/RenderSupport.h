// Helpers for off-screen rendering tests: paint into a juce::Image and read pixels back as
// ARGB numbers, so expectations read like the palette (0xff282828).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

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

/** Runs the message loop until every message posted before the call (posted calls, async
    updates) has been handled: a marker posted last comes out last. A loop run for a time could
    end, on a loaded machine, with messages still waiting. Fails the test if the marker is not
    handled within 20 s (stretched in the sanitizer trees). Message thread. */
inline void PumpMessages()
{
    auto handled = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([handled] { *handled = true; });
    const auto end = juce::Time::getMillisecondCounter() + juce::uint32(20000 * PELVANA_TEST_TIME_FACTOR);
    while (!handled->load() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    EXPECT_TRUE(handled->load()) << "the posted messages were not handled";
}
} // namespace Calliven::Common::TestSupport
