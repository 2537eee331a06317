// Shared pieces of the window tests: settings in a temporary configuration folder, and a
// capture of a window as the X server shows it.
#pragma once

#include "../Support/TestContext.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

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

/** Runs the message loop long enough for windows to appear and paint. */
inline void LetWindowsSettle(int milliseconds = 300)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}
} // namespace Calliven::Common::TestSupport
