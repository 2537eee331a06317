// The USB boot page's installation: the USB boot and the volume steps (RunUsbRestore) run on
// the page's worker, with their texts, progress, device-found report and waits routed
// through the worker to the page.
#pragma once

#include "Restore/RestoreWorker.h"
#include "Restore/UsbRestore.h"

#include <juce_core/juce_core.h>

namespace Calliven::Common
{
/** Boots the instrument and installs `image` on its volume, on the worker thread. Requests
    DeviceFound once the device is claimed and InstallComplete after success; returns the
    empty text after success or an abort (the device search polls the worker's abort flag),
    else the failure text to show. Waits of a millisecond or more go through the worker's
    sleeper. */
juce::String RunUsbInstall(juce::ZipFile& image, RestoreWorker& worker, const UsbRestoreSettings& settings = {});
} // namespace Calliven::Common
