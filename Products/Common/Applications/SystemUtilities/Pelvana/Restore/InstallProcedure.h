// The seam between the USB boot page's worker and the installation steps (USB boot of the
// compute module, then writing, verifying and unmounting the restore files). The page's
// worker calls one InstallProcedure after Start: the product's is RunUsbInstall
// (WorkerUsbInstall.h); tests plug in their own.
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
} // namespace Calliven::Common
