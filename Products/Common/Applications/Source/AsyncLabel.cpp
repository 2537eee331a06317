// Posted label changes, guarded by the component's weak reference.
#include "AsyncLabel.h"

namespace Calliven::Common
{
AsyncLabel::AsyncLabel(const juce::String& componentName, const juce::String& labelText)
    : juce::Label(componentName, labelText)
{
    // Create the weak reference's shared part here, on the message thread: created lazily, it
    // would be written by whichever thread asked first, a worker included.
    juce::Component::SafePointer<AsyncLabel> created(this);
}

AsyncLabel::~AsyncLabel() = default;

template <typename Change>
void AsyncLabel::PostChange(Change change)
{
    juce::Component::SafePointer<juce::Component> target(this);
    juce::MessageManager::callAsync([target, change] {
        if (auto* label = dynamic_cast<AsyncLabel*>(target.getComponent()))
            change(*label);
    });
}

void AsyncLabel::SetTextAsync(const juce::String& text, juce::NotificationType notification)
{
    PostChange([text, notification](AsyncLabel& label) { label.setText(text, notification); });
}

void AsyncLabel::SetVisibleAsync(bool visible)
{
    PostChange([visible](AsyncLabel& label) { label.setVisible(visible); });
}
} // namespace Calliven::Common
