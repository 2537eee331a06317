// The main window on a real (virtual) display: placement kept across a restart, tooltips
// switched by the settings, and a viewport that keeps its size when the content grows.
#include "MainWindow.h"
#include "ScrollBarLookAndFeel.h"

#include "WindowTestSupport.h"

#include <gtest/gtest.h>

using Calliven::Common::MainWindow;
using Calliven::Common::ScrollBarLookAndFeel;
using namespace Calliven::Common::TestSupport;

namespace
{
juce::Component* MakeContent(int width, int height)
{
    auto* content = new juce::Component("Content");
    content->setSize(width, height);
    return content;
}

TEST(MainWindow, PlacementSurvivesARestart)
{
    TemporarySettingsFolder folder;
    juce::Rectangle<int> moved;
    {
        TestContext context;
        context.Initialize("Window Test", "1.0.2");
        MainWindow window("Window Test", &context, MakeContent(400, 300));
        LetWindowsSettle();
        // First run: centred at the content's size.
        const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
        EXPECT_NEAR(window.getBounds().getCentreX(), screen.getCentreX(), 2);
        EXPECT_EQ(window.getContentComponent()->getWidth(), 400);

        window.setTopLeftPosition(123, 145);
        LetWindowsSettle();
        moved = window.getBounds();
    } // the window stores its placement, the context writes the file

    const auto settingsFile = folder.GetFolder().getChildFile("VELL/Window Test/Window Test.preferences");
    ASSERT_TRUE(settingsFile.existsAsFile());
    EXPECT_TRUE(settingsFile.loadFileAsString().contains("MainWindow"));

    TestContext context;
    context.Initialize("Window Test", "1.0.2");
    MainWindow window("Window Test", &context, MakeContent(400, 300));
    LetWindowsSettle();
    EXPECT_EQ(window.getBounds(), moved);
    EXPECT_EQ(window.getX(), 123);
}

TEST(MainWindow, UnreadablePlacementKeepsTheCentredWindow)
{
    TemporarySettingsFolder folder;
    TestContext context;
    context.Initialize("Window Test", "1.0.2");
    context.GetUserSettings()->setValue("MainWindow", "not a window state");
    MainWindow window("Window Test", &context, MakeContent(300, 200));
    LetWindowsSettle();
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    EXPECT_NEAR(window.getBounds().getCentreX(), screen.getCentreX(), 2);
    EXPECT_EQ(window.getContentComponent()->getHeight(), 200);
}

TEST(MainWindow, TooltipsFollowTheSetting)
{
    TemporarySettingsFolder folder;
    TestContext context;
    context.Initialize("Window Test", "1.0.2");

    // Tips are only given for a focused application, so the button sits in a focused window.
    juce::Component host;
    juce::TextButton button("Start");
    button.setTooltip("Begins the restore");
    host.setBounds(10, 10, 100, 40);
    button.setBounds(0, 0, 100, 40);
    host.addAndMakeVisible(button);
    host.addToDesktop(0);
    host.setVisible(true);
    host.toFront(true);
    LetWindowsSettle();

    MainWindow::HidableTooltipWindow tooltips(nullptr, 700);
    tooltips.mContext = &context;
    auto* settings = context.GetUserSettings();
    // Other test programs share the display and may take the focus; take it back each time.
    auto tipNow = [&] {
        host.toFront(true);
        return tooltips.getTipFor(button);
    };
    EXPECT_EQ(tipNow(), "Begins the restore"); // a missing key counts as on
    settings->setValue("EnableTooltips", 0);
    EXPECT_TRUE(tipNow().isEmpty());
    settings->setValue("EnableTooltips", 1);
    EXPECT_EQ(tipNow(), "Begins the restore");
    host.removeFromDesktop();
}

// Records a quit request instead of quitting, as the running application would receive it.
class QuitRecorder : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Window Test"; }
    const juce::String getApplicationVersion() override { return "1.0.2"; }
    void initialise(const juce::String&) override {}
    void shutdown() override {}
    void systemRequestedQuit() override { ++mQuitRequests; }

    int mQuitRequests = 0;
};

TEST(MainWindow, CloseButtonAsksTheApplicationToQuit)
{
    TemporarySettingsFolder folder;
    TestContext context;
    context.Initialize("Window Test", "1.0.2");
    MainWindow window("Window Test", &context, MakeContent(200, 100));
    window.closeButtonPressed(); // no application object: nothing happens

    QuitRecorder application;
    window.closeButtonPressed();
    EXPECT_EQ(application.mQuitRequests, 1);
}

TEST(MainWindow, ViewportKeepsItsSizeAndShowsTheWindowScrollBars)
{
    TemporarySettingsFolder folder;
    TestContext context;
    context.Initialize("Window Test", "1.0.2");
    auto* content = MakeContent(400, 300);
    MainWindow window("Window Test", &context, content);
    LetWindowsSettle();
    auto* viewport = dynamic_cast<juce::Viewport*>(window.getContentComponent());
    ASSERT_NE(viewport, nullptr);
    EXPECT_FALSE(viewport->getVerticalScrollBar().isVisible());

    content->setSize(600, 500);
    LetWindowsSettle();
    EXPECT_EQ(viewport->getWidth(), 400);
    EXPECT_EQ(viewport->getHeight(), 300);
    EXPECT_TRUE(viewport->getVerticalScrollBar().isVisible());
    EXPECT_TRUE(viewport->getHorizontalScrollBar().isVisible());
    EXPECT_EQ(viewport->getScrollBarThickness(), 12);
    EXPECT_NE(dynamic_cast<ScrollBarLookAndFeel*>(&viewport->getVerticalScrollBar().getLookAndFeel()), nullptr);
    EXPECT_EQ(viewport->getVerticalScrollBar().findColour(juce::ScrollBar::backgroundColourId).getARGB(),
              0xff000000u);
}
} // namespace
