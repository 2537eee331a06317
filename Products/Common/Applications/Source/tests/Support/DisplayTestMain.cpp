// main() for test programs that open windows on the virtual display: the display is prepared
// for windows without a window manager (VirtualDisplay.cpp), then the JUCE message manager
// exists for the whole run on the main thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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
    // Listing the tests (at build time, without a display) needs none; running them does, and
    // without the prepared atoms the first window would end the program with an X error.
    if (display == nullptr && !testing::GTEST_FLAG(list_tests))
    {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "Cannot open the X display \"%s\" that the window tests run on.\n",
                     name != nullptr ? name : "");
        return 1;
    }
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    ReleaseDisplay(display);
    return result;
}
