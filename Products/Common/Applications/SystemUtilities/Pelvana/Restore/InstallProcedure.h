// The seam between the USB boot page's worker and the installation steps (USB boot of the
// compute module, then writing, verifying and unmounting the restore files). The page's
// worker calls one InstallProcedure after Start; the steps live beside this file without
// any UI and can be run headless with the same worker.
//
// What a procedure may use of the worker, all on the worker thread:
//   - IsAbortRequested() / GetAbortFlag(): set by Cancel (and by a relaunch or the page's
//     destruction); the device search polls it and ends quietly (return the empty text).
//   - SetProgressTotal / SetProgressCurrent / ReportProgress, and CheckMD5 for verification.
//   - GetPage().SetMessageText(text) for the message line; RequestStateUnlessCurrent for
//     DeviceFound (Cancel is hidden from then on) and InstallComplete (on success).
//   - GetSleeper() for every wait, so tests run without real time.
#pragma once

#include "RestoreWorker.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace Calliven::Common
{
/** Installs the opened restore image. Returns the empty text after success (having requested
    InstallComplete) or after an abort, else the failure text shown as it is. */
using InstallProcedure = std::function<juce::String(juce::ZipFile& image, RestoreWorker& worker)>;

/** The procedure used while no USB installation is available in this build: fails at once
    with the USB set-up failure text "Internal Error. USB Boot Mode Failure." (translated). */
juce::String RunUnavailableInstall(juce::ZipFile& image, RestoreWorker& worker);
} // namespace Calliven::Common
