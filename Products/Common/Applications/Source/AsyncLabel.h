// A label whose text and visibility worker threads may change: each change is posted to the
// message thread and applied there, or dropped if the label no longer exists by then. The
// install page, the download popup and the page header show worker progress through it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Calliven::Common
{
class AsyncLabel : public juce::Label
{
public:
    /** Constructed like a juce::Label. Message thread. */
    explicit AsyncLabel(const juce::String& componentName = {}, const juce::String& labelText = {});
    ~AsyncLabel() override;

    /** Any thread, while the label exists. Posts setText(text, notification), applied on the
        message thread after the message being handled, in the order of the calls. */
    void SetTextAsync(const juce::String& text, juce::NotificationType notification);

    /** Any thread, while the label exists. Posts setVisible(visible) the same way. */
    void SetVisibleAsync(bool visible);

private:
    template <typename Change>
    void PostChange(Change change);

    JUCE_DECLARE_NON_COPYABLE(AsyncLabel)
};
} // namespace Calliven::Common
