// The application's single document window: the product's main component in a scrolling
// viewport, the placement kept across runs under "MainWindow" in the user settings, tooltips
// unless "EnableTooltips" is off, the command manager's key presses, and close meaning quit.
// Created by the application object in CreateWindows, deleted in DeleteWindows; message
// thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Calliven::Common
{
class ApplicationContext;
class ScrollBarLookAndFeel;

class MainWindow : public juce::DocumentWindow
{
public:
    /** A tooltip window that shows nothing while the setting "EnableTooltips" is off. */
    class HidableTooltipWindow : public juce::TooltipWindow
    {
    public:
        HidableTooltipWindow(juce::Component* parent, int millisecondsBeforeTipAppears);

        /** The usual tip for component when "EnableTooltips" is on or missing (or there are
            no settings yet), else an empty string. */
        juce::String getTipFor(juce::Component& component) override;

        ApplicationContext* mContext = nullptr;
    };

    /** Shows mainComponent (ownership passes to the window's viewport) at its current size,
        centred on the screen or at the placement saved under "MainWindow", and makes the
        window visible. context must outlive the window. */
    MainWindow(const juce::String& name, ApplicationContext* context, juce::Component* mainComponent);

    /** Stores the window's placement under "MainWindow" (the settings object writes the file
        later), then deletes the viewport and with it the main component. */
    ~MainWindow() override;

    void paint(juce::Graphics& g) override;

    /** Asks the running application to quit, as the Quit command does. */
    void closeButtonPressed() override;

private:
    ApplicationContext* mContext;
    HidableTooltipWindow mTooltipWindow;
    std::unique_ptr<juce::Viewport> mViewport;
    std::unique_ptr<ScrollBarLookAndFeel> mScrollBarLookAndFeel;

    JUCE_DECLARE_NON_COPYABLE(MainWindow)
};
} // namespace Calliven::Common
