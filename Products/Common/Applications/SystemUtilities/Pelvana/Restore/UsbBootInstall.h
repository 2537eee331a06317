// The installation procedure of the USB boot page (an InstallProcedure): the page's worker runs
// the USB restore steps (RunUsbRestore: boot, then the instrument's volume) with the worker's
// message line, progress, state requests, sleeper and abort flag.
#pragma once

#include "Restore/InstallProcedure.h"
#include "Restore/UsbRestore.h"

namespace Calliven::Common
{
/** Boots the instrument and installs `image`'s restore files, on the worker thread. Texts go
    to the page's message line, progress to its bar (steps 0..5 of the boot, then bytes),
    DeviceFound is requested once the device is claimed and InstallComplete after success
    (returning the empty text); an abort (Cancel during the device search, or the page going
    away) returns the empty text; any failure returns its translated text. */
juce::String RunUsbBootInstall(juce::ZipFile& image, RestoreWorker& worker);

/** The same with other boot files or volume access (tests and the headless command). */
juce::String RunUsbBootInstall(juce::ZipFile& image, RestoreWorker& worker,
                               const UsbRestoreSettings& settings);
} // namespace Calliven::Common
