// Test entry for code that needs JUCE's message manager: the GUI is initialised on the main
// thread, which stays the message thread for every test. The tests create application objects
// of their own, so the process is marked as a standalone application (as JUCE's application main
// does); JUCE then also installs its X error handlers instead of Xlib's, which exit.
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    // JUCE loads Xlib when the GUI starts and unloads it at shutdown. Xlib builds some tables
    // once (text conversion, on the first window title) and keeps them in its own globals; with
    // the library unloaded, the sanitizer build's leak checker would see them as lost. Held
    // loaded for the whole process, they stay reachable.
    ::dlopen("libX11.so.6", RTLD_NOW | RTLD_NODELETE);
    juce::ScopedJuceInitialiser_GUI gui;
    return RUN_ALL_TESTS();
}
