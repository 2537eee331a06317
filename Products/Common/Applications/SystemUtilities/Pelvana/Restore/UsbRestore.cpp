// The installation sequence: boot, then the volume steps.
#include "Restore/UsbRestore.h"

namespace Calliven::Common
{
RestoreResult RunUsbRestore(juce::ZipFile& image, const std::atomic<bool>& abort,
                            const RestoreStepHooks& hooks, const UsbRestoreSettings& settings)
{
    const BootFileSet& files = settings.mBootFiles != nullptr ? *settings.mBootFiles : GetEmbeddedBootFiles();
    // Whatever is mounted now is not the instrument's volume, whatever its name.
    const std::vector<Platform::MountedVolume> mountsBeforeBoot = ListMountedVolumes(settings.mVolume);
    RestoreResult boot = rpi_boot_main(abort, hooks, files);
    if (boot.mOutcome != RestoreOutcome::Completed)
        return boot;
    return InstallRestoreFiles(image, abort, hooks, settings.mVolume, mountsBeforeBoot);
}
} // namespace Calliven::Common
