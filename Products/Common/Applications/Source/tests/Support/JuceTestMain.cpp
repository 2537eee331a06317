// main() for test programs that create components: the JUCE message manager exists for the
// whole run, on the main thread, so components, posted calls and timers behave as in the
// application. Nothing here opens a window.
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
