// The strip at the top of the restore utility's window: the maker's logo header with two
// centred status lines under it, the device being restored and the version to install.
// A line is hidden while its value is empty; both can be set from any thread.
#pragma once

#include "VellLogoHeaderComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Calliven::Common
{
class AsyncLabel;

class UpdaterHeaderComponent : public VellLogoHeaderComponent
{
public:
    /** Message thread. `productLogoResourceName` as for the logo header (empty: maker's logo only). */
    explicit UpdaterHeaderComponent(const juce::String& productLogoResourceName = {});
    ~UpdaterHeaderComponent() override;

    void resized() override;

    /** Any thread. The device line reads TRANS("Device") + ": " + name; hidden when name is empty. */
    void SetDeviceName(juce::String name);
    /** Any thread. The version line reads TRANS("Version to install") + ": " + version; hidden
        when version is empty. */
    void SetVersionToInstall(juce::String version);

    AsyncLabel& GetDeviceLabel() const noexcept { return *mDeviceLabel; }
    AsyncLabel& GetVersionLabel() const noexcept { return *mVersionLabel; }

private:
    std::unique_ptr<AsyncLabel> mDeviceLabel;
    std::unique_ptr<AsyncLabel> mVersionLabel;
};
} // namespace Calliven::Common
