// Prepares the virtual display, which runs no window manager, for the framework's windows.
//
// The atoms a window manager would have made (WM_PROTOCOLS, _NET_WM_STATE, ...) do not exist
// there, and the framework, which looks them up without creating them, would set window
// properties with a null atom and be stopped by the X server. These functions create them and
// keep a connection open for the whole run, so the server does not reset and forget them.
// It also answers what the window tests wait for: whether the server shows a window mapped,
// and that the server has handled every request the framework sent.
// Kept apart from the test code because Xlib's macros (None, Status) clash with GoogleTest.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

namespace Calliven::Common::TestSupport
{
void* PrepareDisplayWithoutWindowManager()
{
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return nullptr;
    const char* names[] = { "WM_PROTOCOLS",   "WM_TAKE_FOCUS",        "WM_DELETE_WINDOW", "_NET_WM_PING",
                            "WM_CHANGE_STATE", "WM_STATE",             "_NET_WM_WINDOW_TYPE",
                            "_NET_WM_STATE",   "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL" };
    for (const char* name : names)
        XInternAtom(display, name, False);
    XSync(display, False);
    return display;
}

bool IsWindowViewable(void* nativeWindow)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (display == nullptr || nativeWindow == nullptr)
        return false;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XWindowAttributes attributes {};
    return XGetWindowAttributes(display, reinterpret_cast<::Window>(nativeWindow), &attributes) != 0
           && attributes.map_state == IsViewable;
}

void WaitForDisplayToCatchUp()
{
    if (auto* display = juce::XWindowSystem::getInstance()->getDisplay())
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XSync(display, False);
    }
}

void ReleaseDisplay(void* display)
{
    if (display != nullptr)
        XCloseDisplay(static_cast<::Display*>(display));
}
} // namespace Calliven::Common::TestSupport
