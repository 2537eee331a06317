// Process entry of the restore utility: the framework's application main runs the
// application object on the main thread, which is the message thread.
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
class PelvanaApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Vell Pelvana"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }

    void initialise(const juce::String&) override
    {
        mWindow = std::make_unique<juce::DocumentWindow>(getApplicationName(), juce::Colours::black,
                                                         juce::DocumentWindow::closeButton);
        mWindow->setUsingNativeTitleBar(true);
        mWindow->centreWithSize(800, 710);
        mWindow->setVisible(true);
    }

    void shutdown() override { mWindow.reset(); }

private:
    std::unique_ptr<juce::DocumentWindow> mWindow;
};
} // namespace

START_JUCE_APPLICATION(PelvanaApplication)
