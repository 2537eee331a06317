// Progress bar driven from worker threads; drawing follows the framework's flat style.
#include "ProgressBarComponent.h"

#include "CommonLookAndFeel.h"

#include <cmath>

namespace Calliven::Common
{
ProgressBarComponent::ProgressBarComponent(const juce::String& componentName) : juce::Component(componentName) {}

ProgressBarComponent::~ProgressBarComponent()
{
    stopTimer();
    cancelPendingUpdate();
}

void ProgressBarComponent::SetProgress(float value)
{
    // NaN would reach an int conversion in paint; it counts as no progress.
    if (std::isnan(value))
        value = 0.0f;
    const double clamped = value < 0.0f ? 0.0 : (value > 1.0f ? 1.0 : static_cast<double>(value));
    if (mProgress.exchange(clamped) != clamped)
        triggerAsyncUpdate();
}

void ProgressBarComponent::handleAsyncUpdate() { repaint(); }

void ProgressBarComponent::SetFailed(bool failed)
{
    if (mFailed != failed)
    {
        mFailed = failed;
        repaint();
    }
}

void ProgressBarComponent::timerCallback()
{
    double progress = mProgress.load() + mProgressStep;
    if (mIndeterminate && progress >= 1.0)
        progress = 0.0;
    mProgress.store(progress);
    repaint();
}

void ProgressBarComponent::paint(juce::Graphics& g)
{
    const int width = getWidth();
    const int height = getHeight();
    g.setColour(findColour(CommonLookAndFeel::ProgressBarBackgroundColorId));
    g.fillRect(0, 0, width, height);

    g.setColour(findColour(mFailed ? CommonLookAndFeel::AccentRedColorId : CommonLookAndFeel::ProgressBarFillColorId));
    const int inner = juce::jmax(width - 4, 0);
    // A failed bar is red from end to end, whatever it had reached.
    const int position = mFailed ? inner : static_cast<int>(inner * mProgress.load());
    const int barHeight = juce::jmax(height - 4, 0);

    if (!mIndeterminate || mFailed)
    {
        g.fillRect(2, 2, juce::jmin(position, inner), barHeight);
        return;
    }
    // A block 36 pixels wide around the position, narrowing near the left end.
    const int middle = juce::jmax(position, 20);
    const int right = juce::jmin(position + 18, middle + inner - 18);
    const int left = juce::jmin(middle - 18, right);
    g.fillRect(left, 2, right - left, barHeight);
}
} // namespace Calliven::Common
