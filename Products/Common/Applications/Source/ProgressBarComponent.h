// A flat progress bar whose value worker threads may set. The value is clamped to 0..1 and
// the repaint is posted to the message thread; several values set before the message thread
// runs cost one repaint. Colours: ProgressBarBackgroundColorId and ProgressBarFillColorId.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace Calliven::Common
{
class ProgressBarComponent : public juce::Component, private juce::AsyncUpdater, private juce::Timer
{
public:
    /** Message thread. The timer is not running after construction. */
    explicit ProgressBarComponent(const juce::String& componentName);
    ~ProgressBarComponent() override;

    /** Any thread, while the bar exists (stop the worker before deleting the bar). Stores the
        value clamped to 0..1 and posts a repaint when it differs from the current one. */
    void SetProgress(float value);

    /** The current value, 0 to 1. Any thread. */
    double GetProgress() const { return mProgress.load(); }

    /** Failed: the whole bar is drawn in AccentRedColorId instead of the fill colour up to
        the value, so a failure never looks like a finished or a running bar. Message thread. */
    void SetFailed(bool failed);
    bool IsFailed() const { return mFailed; }

    void paint(juce::Graphics& g) override;

protected:
    void handleAsyncUpdate() override;
    void timerCallback() override;

    /** Written by workers and read by paint, hence atomic. */
    std::atomic<double> mProgress { 0.0 };
    /** Amount the timer adds on each tick (message thread). */
    double mProgressStep = 0.0;
    /** Draw a sliding block and wrap the value at 1 (message thread). */
    bool mIndeterminate = false;
    /** Message thread. */
    bool mFailed = false;

private:
    JUCE_DECLARE_NON_COPYABLE(ProgressBarComponent)
};
} // namespace Calliven::Common
