// Test entry for code that needs JUCE's message manager: the GUI is initialised on the main
// thread, which stays the message thread for every test. The tests create application objects
// of their own, so the process is marked as a standalone application (as JUCE's application main
// does); JUCE then also installs its X error handlers instead of Xlib's, which exit.
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI gui;
    return RUN_ALL_TESTS();
}
