// Test entry of the page tests: the JUCE GUI runtime on the main thread, which is the
// message thread the pages expect, and the utility's own context for the whole run, which
// installs its look and feel and fonts as the application does (and keeps them installed
// while the tests create and delete contexts of their own).
#include "CommonLookAndFeel.h"
#include "Source/PelvanaApplicationContext.h"
#include "UpdaterLookAndFeel.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

namespace
{
// A bare virtual display without a window manager has never seen the protocol atoms that
// JUCE only looks up (never creates) when it opens a window, and the X server then rejects
// the window's properties. Creating them once on our own connection is what a window
// manager would have done. The connection stays open until the end: a display whose last
// client disconnects resets and forgets its atoms.
Display* CreateWindowManagerAtoms()
{
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr)
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                                  "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE",
                                  "_NET_WM_STATE_HIDDEN" })
            XInternAtom(display, name, False);
    return display;
}
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    Display* atomKeeper = CreateWindowManagerAtoms();
    juce::ScopedJuceInitialiser_GUI gui;
    int result = 0;
    {
        Calliven::Common::PelvanaApplicationContext context;
        context.InstallLookAndFeel(std::make_unique<Calliven::Common::UpdaterLookAndFeel>(),
                                   Calliven::Common::CommonLookAndFeel::GetLocalizedFont(15.0f));
        result = RUN_ALL_TESTS();
    }
    if (atomKeeper != nullptr)
        XCloseDisplay(atomKeeper);
    return result;
}
