// Connects RunUsbRestore's hooks to the install page's worker.
#include "Restore/UsbBootInstall.h"

#include <algorithm>

namespace Calliven::Common
{
// Runs a USB restore for the install page by turning the restore's hooks into calls on the worker,
// then its result into a page state and a text. Success and abort both return an empty text; only
// success requests InstallComplete.
juce::String RunUsbBootInstall(juce::ZipFile& image, RestoreWorker& worker)
{
    return RunUsbBootInstall(image, worker, UsbRestoreSettings{});
}

juce::String RunUsbBootInstall(juce::ZipFile& image, RestoreWorker& worker,
                               const UsbRestoreSettings& settings)
{
    // The hooks hold the worker by reference, which is enough because RunUsbRestore uses them
    // during this call.
    RestoreStepHooks hooks;
    hooks.mShowText = [&worker](const std::string& text)
    { worker.GetPage().SetMessageText(juce::String::fromUTF8(text.c_str())); };
    hooks.mSetProgress = [&worker](std::uint64_t current, std::uint64_t total)
    {
        worker.SetProgressTotal(total);
        worker.SetProgressCurrent(current);
        worker.ReportProgress();
    };
    hooks.mDeviceFound = [&worker] { worker.RequestStateUnlessCurrent(InstallState::DeviceFound); };
    // For example 1500 microseconds become 2 ms, and zero becomes 1 ms. The abort flag is handed
    // to the sleeper with each wait.
    hooks.mSleep = [&worker](std::chrono::microseconds duration)
    {
        // The sleeper counts whole milliseconds; the device search's short waits round up.
        const int64_t milliseconds = std::max<int64_t>(1, (duration.count() + 999) / 1000);
        worker.GetSleeper().Sleep(milliseconds, &worker.GetAbortFlag());
    };

    hooks.mLog = settings.mLog;

    const RestoreResult result = RunUsbRestore(image, worker.GetAbortFlag(), hooks, settings);
    switch (result.mOutcome)
    {
    case RestoreOutcome::Completed:
        worker.RequestStateUnlessCurrent(InstallState::InstallComplete);
        return {};
    case RestoreOutcome::Aborted:
        return {};
    case RestoreOutcome::Failed:
        break;
    }
    return juce::String::fromUTF8(result.mMessage.c_str());
}
} // namespace Calliven::Common
