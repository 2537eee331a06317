// main() for test programs that create components: the JUCE message manager exists for the
// whole run, on the main thread, so components, posted calls and timers behave as in the
// application. Nothing here opens a window, and no display is opened: with DISPLAY unset the
// framework would open ":0.0", which may be the virtual display of this or another test run,
// stopped when that run's window tests end; a program still connected to it then ends with an
// X I/O error after its tests passed. A name that is no display's keeps it from opening any.
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    ::setenv("DISPLAY", "none", 1);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
