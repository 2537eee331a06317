// Names of the install page's states.
#include "InstallState.h"

namespace Calliven::Common
{
// Gives a string literal, so the caller may keep the pointer and must not free it.
const char* GetInstallStateName(InstallState state) noexcept
{
    switch (state)
    {
        case InstallState::Validating: return "Validating";
        case InstallState::ReadyToInstall: return "ReadyToInstall";
        case InstallState::Transferring: return "Transferring";
        case InstallState::DeviceFound: return "DeviceFound";
        case InstallState::InstallFailed: return "InstallFailed";
        case InstallState::InstallComplete: return "InstallComplete";
    }
    // Reached only by a value outside the cases above, such as a bad cast.
    return "Unknown";
}
} // namespace Calliven::Common
