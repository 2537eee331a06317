// The header's two status lines set from another thread.
#include "InstallPageFixtures.h"

#include <gtest/gtest.h>

using namespace Calliven::Common;
using namespace Calliven::Common::Testing;

// Checks that the header's lines take values set on a worker thread once the message loop has run,
// and that their bounds stay inside the header. An empty value hides its line and leaves only the
// prefix as text.
TEST(UpdaterHeaderComponent, LinesFollowTheirValuesFromAnyThread)
{
    UpdaterHeaderComponent header;
    header.setSize(800, 66);
    EXPECT_FALSE(header.GetDeviceLabel().isVisible());
    EXPECT_EQ(header.GetDeviceLabel().getText(), "Device: ");
    EXPECT_EQ(header.GetVersionLabel().getText(), "Version to install: ");
    EXPECT_EQ(header.GetDeviceLabel().getBounds(), juce::Rectangle<int>(0, 13, 800, 18));
    EXPECT_EQ(header.GetVersionLabel().getBounds(), juce::Rectangle<int>(0, 34, 800, 18));

    std::thread worker([&] {
        header.SetDeviceName("Pelvana Synth (original)");
        header.SetVersionToInstall("2.0");
        header.SetVersionToInstall("");
    });
    // Joining before Pump puts whatever the setters posted ahead of Pump's marker, so the checks
    // see the last value of each line.
    worker.join();
    Pump(50);
    EXPECT_TRUE(header.GetDeviceLabel().isVisible());
    EXPECT_EQ(header.GetDeviceLabel().getText(), "Device: Pelvana Synth (original)");
    EXPECT_FALSE(header.GetVersionLabel().isVisible());
    EXPECT_EQ(header.GetVersionLabel().getText(), "Version to install: ");

    header.SetDeviceName("");
    Pump(50);
    EXPECT_FALSE(header.GetDeviceLabel().isVisible());
    EXPECT_EQ(header.GetDeviceLabel().getText(), "Device: ");
}

TEST(UpdaterHeaderComponent, ShortHeaderClipsTheLines)
{
    UpdaterHeaderComponent header;
    // The device line starts at 13 and keeps 20 - 13 = 7 of its 18 pixels; the version line would
    // start at 34, so it is moved to 20 with no height.
    header.setSize(300, 20);
    EXPECT_EQ(header.GetDeviceLabel().getBounds(), juce::Rectangle<int>(0, 13, 300, 7));
    EXPECT_EQ(header.GetVersionLabel().getBounds(), juce::Rectangle<int>(0, 20, 300, 0));
}
