// Updater header: logo header plus the device and version lines.
#include "UpdaterHeaderComponent.h"

#include "AsyncLabel.h"
#include "CommonLookAndFeel.h"

#include <algorithm>

namespace Calliven::Common
{
namespace
{
std::unique_ptr<AsyncLabel> MakeStatusLabel(const juce::String& name, const juce::String& text)
{
    auto label = std::make_unique<AsyncLabel>(name, text);
    label->setJustificationType(juce::Justification::centred);
    label->setFont(CommonLookAndFeel::GetLocalizedFont(15.0f));
    return label;
}
} // namespace

UpdaterHeaderComponent::UpdaterHeaderComponent(const juce::String& productLogoResourceName)
    : VellLogoHeaderComponent(productLogoResourceName)
{
    mDeviceLabel = MakeStatusLabel("Device", TRANS("Device") + ": ");
    mVersionLabel = MakeStatusLabel("NewVersion", TRANS("Version to install") + ": ");
    // Both lines start hidden and appear only when a setter receives a non-empty value.
    addChildComponent(*mDeviceLabel);
    addChildComponent(*mVersionLabel);
}

UpdaterHeaderComponent::~UpdaterHeaderComponent() = default;

void UpdaterHeaderComponent::resized()
{
    auto area = getLocalBounds();
    area.removeFromTop(std::min(area.getHeight(), 13));
    mDeviceLabel->setBounds(area.removeFromTop(std::min(area.getHeight(), 18)));
    area.removeFromTop(std::min(area.getHeight(), 3));
    mVersionLabel->setBounds(area.removeFromTop(std::min(area.getHeight(), 18)));
}

void UpdaterHeaderComponent::SetDeviceName(juce::String name)
{
    // Text and visibility are both handed over asynchronously, which is what lets a worker call
    // this. An empty name leaves only the prefix in the label and hides it.
    mDeviceLabel->SetTextAsync(TRANS("Device") + ": " + name, juce::dontSendNotification);
    mDeviceLabel->SetVisibleAsync(name.isNotEmpty());
}

void UpdaterHeaderComponent::SetVersionToInstall(juce::String version)
{
    mVersionLabel->SetTextAsync(TRANS("Version to install") + ": " + version, juce::dontSendNotification);
    mVersionLabel->SetVisibleAsync(version.isNotEmpty());
}
} // namespace Calliven::Common
