// The install page's state. The worker requests states; only the message thread applies
// them (UpdaterInstallComponentBase::HandlePendingStateChange).
#pragma once

#include <cstdint>

namespace Calliven::Common
{
enum class InstallState : int32_t
{
    Validating = 0,       // the worker validates the image
    ReadyToInstall = 1,   // validation passed; waiting for Start
    Transferring = 2,     // the worker installs
    DeviceFound = 3,      // the installation reached the device; it can no longer be cancelled
    InstallFailed = 4,    // validation or installation failed; the message line holds the reason
    InstallComplete = 5   // the installation finished
};

/** The state's name as written in code ("Validating", ...); for logs and test dumps. */
const char* GetInstallStateName(InstallState state) noexcept;
} // namespace Calliven::Common
