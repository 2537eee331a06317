// main() for test programs that open windows on the virtual display: the display is prepared
// for windows without a window manager (VirtualDisplay.cpp), then the JUCE message manager
// exists for the whole run on the main thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace Calliven::Common::TestSupport
{
void* PrepareDisplayWithoutWindowManager();
void ReleaseDisplay(void* display);
} // namespace Calliven::Common::TestSupport

int main(int argc, char** argv)
{
    using namespace Calliven::Common::TestSupport;
    testing::InitGoogleTest(&argc, argv);
    void* display = PrepareDisplayWithoutWindowManager();
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    ReleaseDisplay(display);
    return result;
}
