// The install page's state table.
#include "InstallStateTable.h"

namespace Calliven::Common
{
// Maps an install state to what the page must do: GetInstallStateChanges lists the widget changes
// for a newly applied state, and GetStartButtonRequest gives the state a press of Start asks for.
// Each case fills in just the fields it changes. The rest keep their defaults, so those widgets
// stay as earlier states left them and the page's look depends on the path taken. Neither function
// keeps state of its own.
InstallStateChanges GetInstallStateChanges(InstallState state)
{
    InstallStateChanges changes;
    switch (state)
    {
        case InstallState::Validating:
            changes.mMessage = TRANS("Validating files...");
            changes.mMessageLabel = WidgetChange::Show;
            changes.mCancelButton = WidgetChange::Show;
            changes.mCancelText = TRANS("Cancel");
            changes.mStartButton = WidgetChange::Hide;
            changes.mProgressBar = WidgetChange::Show;
            changes.mBusy = true;
            changes.mStartWorker = true;
            break;
        case InstallState::ReadyToInstall:
            changes.mMessage = TRANS("Press Start to begin install.");
            changes.mCancelButton = WidgetChange::Show;
            changes.mStartButton = WidgetChange::Show;
            changes.mStartText = TRANS("Start");
            changes.mProgressBar = WidgetChange::Hide;
            changes.mResetProgress = true;
            changes.mBusy = false;
            break;
        case InstallState::Transferring:
            changes.mMessage = TRANS("Transferring files...");
            changes.mStartButton = WidgetChange::Hide;
            changes.mProgressBar = WidgetChange::Show;
            changes.mStartWorker = true;
            break;
        case InstallState::DeviceFound:
            // The message, progress bar and busy flag carry over from the state before.
            changes.mCancelButton = WidgetChange::Hide;
            break;
        case InstallState::InstallFailed:
            // DeviceFound may have hidden this button, so it is shown again. No message is set
            // here, which leaves the failure reason in place.
            changes.mCancelButton = WidgetChange::Show;
            changes.mStartButton = WidgetChange::Hide;
            changes.mBusy = false;
            break;
        case InstallState::InstallComplete:
            changes.mBusy = false;
            break;
    }
    return changes;
}

std::optional<InstallState> GetStartButtonRequest(InstallState current) noexcept
{
    if (current == InstallState::InstallComplete)
        return InstallState::ReadyToInstall;
    if (current == InstallState::ReadyToInstall)
        return InstallState::Transferring;
    // An empty result covers the states where the worker runs, and InstallFailed.
    return std::nullopt;
}
} // namespace Calliven::Common
