// The main window: viewport with the window's own scroll bars, saved placement, tooltips.
#include "MainWindow.h"

#include "ApplicationContext.h"
#include "ScrollBarLookAndFeel.h"

namespace Calliven::Common
{
namespace
{
constexpr int kTooltipDelayMilliseconds = 700;
constexpr int kScrollBarThickness = 12;
} // namespace

MainWindow::HidableTooltipWindow::HidableTooltipWindow(juce::Component* parent, int millisecondsBeforeTipAppears)
    : juce::TooltipWindow(parent, millisecondsBeforeTipAppears)
{
}

juce::String MainWindow::HidableTooltipWindow::getTipFor(juce::Component& component)
{
    // The base constructor runs before mContext is set, and the settings can be missing; in both
    // cases the tip is shown as usual.
    auto* settings = mContext != nullptr ? mContext->GetUserSettings() : nullptr;
    if (settings != nullptr && !settings->getBoolValue(SettingsKeys::EnableTooltips, true))
        return {};
    return juce::TooltipWindow::getTipFor(component);
}

MainWindow::MainWindow(const juce::String& name, ApplicationContext* context, juce::Component* mainComponent)
    : juce::DocumentWindow(name,
                           juce::LookAndFeel::getDefaultLookAndFeel().findColour(
                               juce::ResizableWindow::backgroundColourId),
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true),
      mContext(context),
      mTooltipWindow(this, kTooltipDelayMilliseconds)
{
    mTooltipWindow.mContext = context;
    // Chosen before the content is set, because the frame's borders count when the window is sized
    // to fit its content.
    setUsingNativeTitleBar(true);

    mViewport = std::make_unique<juce::Viewport>(juce::String());
    mViewport->setSize(mainComponent->getWidth(), mainComponent->getHeight());
    mViewport->setScrollBarsShown(true, true, false, false);
    mViewport->setScrollBarThickness(kScrollBarThickness);

    mScrollBarLookAndFeel = std::make_unique<ScrollBarLookAndFeel>();
    mScrollBarLookAndFeel->setColour(juce::ScrollBar::backgroundColourId, juce::Colour(0xff000000));
    mViewport->getHorizontalScrollBar().setLookAndFeel(mScrollBarLookAndFeel.get());
    mViewport->getVerticalScrollBar().setLookAndFeel(mScrollBarLookAndFeel.get());

    // True hands mainComponent to the viewport, which deletes it; the viewport itself stays with
    // mViewport, so the window takes it as non-owned content.
    mViewport->setViewedComponent(mainComponent, true);
    setContentNonOwned(mViewport.get(), true);
    // Centring comes first as the fallback: an empty saved state, as on a first run, restores
    // nothing and leaves this position.
    centreWithSize(getWidth(), getHeight());

    if (auto* settings = mContext->GetUserSettings())
        restoreWindowStateFromString(settings->getValue(SettingsKeys::MainWindow, juce::String()));
    // The context must not be null, but its settings and command manager may each be.
    if (mContext->mCommandManager != nullptr)
        addKeyListener(mContext->mCommandManager->getKeyMappings());

    setVisible(true);
}

MainWindow::~MainWindow()
{
    if (auto* settings = mContext->GetUserSettings())
        settings->setValue(SettingsKeys::MainWindow, getWindowStateAsString());
    if (mContext->mCommandManager != nullptr)
        removeKeyListener(mContext->mCommandManager->getKeyMappings());

    // A component does not own its look and feel, so both bars let go of it before it is deleted.
    // The window likewise drops its content before the viewport, and with it the main component,
    // is destroyed.
    mViewport->getHorizontalScrollBar().setLookAndFeel(nullptr);
    mViewport->getVerticalScrollBar().setLookAndFeel(nullptr);
    clearContentComponent();
    mScrollBarLookAndFeel.reset();
    mViewport.reset();
}

// Replaces the base painting, so the background colour given to the constructor is not drawn here.
void MainWindow::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xff000000)); }

void MainWindow::closeButtonPressed()
{
    // The window is not deleted here; that is left to the application's shutdown.
    if (auto* application = juce::JUCEApplication::getInstance())
        application->systemRequestedQuit();
}
} // namespace Calliven::Common
