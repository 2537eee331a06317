// Shared pieces of the window tests: settings in a temporary configuration folder, waits for
// what the display does (a window mapped and painted), and a capture of a window as the X
// server shows it.
#pragma once

#include "../Support/TestContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace Calliven::Common::TestSupport
{
/** Points the user settings folder at a fresh temporary folder for the fixture's lifetime. */
class TemporarySettingsFolder
{
public:
    TemporarySettingsFolder()
        : mFolder(juce::File::createTempFile("settings"))
    {
        mFolder.createDirectory();
        if (const char* previous = std::getenv("XDG_CONFIG_HOME"))
            mPrevious = previous;
        setenv("XDG_CONFIG_HOME", mFolder.getFullPathName().toRawUTF8(), 1);
    }
    ~TemporarySettingsFolder()
    {
        if (mPrevious.isEmpty())
            unsetenv("XDG_CONFIG_HOME");
        else
            setenv("XDG_CONFIG_HOME", mPrevious.toRawUTF8(), 1);
        mFolder.deleteRecursively();
    }
    const juce::File& GetFolder() const { return mFolder; }

private:
    juce::File mFolder;
    juce::String mPrevious;
};

/** Captures the on-screen window of component (which must be on the desktop) into file with
    the X server's own tools; returns the loaded picture, or an invalid image on failure. */
inline juce::Image CaptureWindow(juce::Component& component, const juce::File& file)
{
    auto* peer = component.getPeer();
    if (peer == nullptr)
        return {};
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    const auto windowId = juce::String::toHexString(static_cast<juce::pointer_sized_int>(
        reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle())));
    juce::ChildProcess capture;
    if (!capture.start(juce::StringArray { "import", "-window", "0x" + windowId, file.getFullPathName() }))
        return {};
    capture.waitForProcessToFinish(20000);
    if (capture.getExitCode() != 0)
        return {};
    return juce::ImageFileFormat::loadFrom(file);
}

// In VirtualDisplay.cpp, on the framework's own connection to the X server. Message thread.
bool IsWindowViewable(void* nativeWindow);
void WaitForDisplayToCatchUp();

/** How long a window test waits for the display before it reports a failure: only reached when
    something is wrong, so generous for a starved two-core machine beside other builds; never
    past four minutes, so that the test reports it before CTest's 300 s limit ends it. */
inline juce::uint32 DisplayWaitLimitMilliseconds()
{
    return juce::uint32(std::min(120000 * PELVANA_TEST_TIME_FACTOR, 240000));
}

/** Runs the message loop until condition is true or the display wait limit has passed;
    returns the condition's last value. Message thread. */
template <typename Condition>
bool RunMessagesUntil(Condition&& condition)
{
    const auto end = juce::Time::getMillisecondCounter() + DisplayWaitLimitMilliseconds();
    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return condition();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

/** Runs the message loop until every message posted before the call has been handled. */
inline bool HandlePostedMessages()
{
    auto handled = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([handled] { *handled = true; });
    return RunMessagesUntil([&] { return handled->load(); });
}

/** Runs the message loop until component's window is mapped on the X server and shows a paint
    of the whole component made after that, and the server has handled it (so that a capture
    taken next sees it). A paint is seen through a transparent child laid over the component
    for the wait (the frontmost, so painted last in the same pass). Fails the test if that does
    not happen within the display wait limit. Message thread; component on the desktop. */
inline bool WaitUntilShown(juce::Component& component)
{
    auto* peer = component.getPeer();
    if (peer == nullptr || !component.isVisible())
    {
        ADD_FAILURE() << "waiting for a window that is not on the desktop: " << component.getName();
        return false;
    }
    struct PaintProbe : juce::Component
    {
        void paint(juce::Graphics&) override { ++mPaints; }
        int mPaints = 0;
    } probe;
    probe.setInterceptsMouseClicks(false, false);
    probe.setBounds(component.getLocalBounds());
    // Through the base class: windows refuse children added past their content otherwise.
    static_cast<juce::Component&>(component).addAndMakeVisible(probe);

    const bool mapped = RunMessagesUntil([&] { return IsWindowViewable(peer->getNativeHandle()); });
    probe.mPaints = 0;
    component.repaint();
    const bool painted = mapped && RunMessagesUntil([&] { return probe.mPaints > 0; });
    static_cast<juce::Component&>(component).removeChildComponent(&probe);
    WaitForDisplayToCatchUp();
    if (!mapped)
        ADD_FAILURE() << "the window of " << component.getName() << " was not mapped";
    else if (!painted)
        ADD_FAILURE() << "the window of " << component.getName() << " was not painted";
    return painted;
}

/** Handles every message posted so far, then waits until every visible window on the desktop
    is shown (WaitUntilShown). Message thread. */
inline void LetWindowsSettle()
{
    EXPECT_TRUE(HandlePostedMessages()) << "posted messages were not handled";
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent(i); window != nullptr && window->isVisible())
            WaitUntilShown(*window);
}
} // namespace Calliven::Common::TestSupport
