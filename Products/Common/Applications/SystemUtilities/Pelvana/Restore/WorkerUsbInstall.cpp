// Installation steps wired to the install page's worker.
#include "WorkerUsbInstall.h"

#include <thread>

namespace Calliven::Common
{
juce::String RunUsbInstall(juce::ZipFile& image, RestoreWorker& worker, const UsbRestoreSettings& settings)
{
    RestoreStepHooks hooks;
    hooks.mShowText = [&worker](const std::string& text) { worker.GetPage().SetMessageText(juce::String::fromUTF8(text.c_str())); };
    hooks.mSetProgress = [&worker](std::uint64_t current, std::uint64_t total) {
        worker.SetProgressTotal(total);
        worker.SetProgressCurrent(current);
        worker.ReportProgress();
    };
    hooks.mDeviceFound = [&worker] { worker.RequestStateUnlessCurrent(InstallState::DeviceFound); };
    hooks.mSleep = [&worker](std::chrono::microseconds duration) {
        // The device search's sub-millisecond polls stay real; longer waits are the
        // sleeper's, uninterrupted: once the device is claimed nothing may cut them short.
        if (duration < std::chrono::milliseconds(1))
            std::this_thread::sleep_for(duration);
        else
            worker.GetSleeper().Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
    };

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
