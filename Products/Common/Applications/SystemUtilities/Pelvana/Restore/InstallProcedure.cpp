// Fallback installation of builds without the USB steps.
#include "InstallProcedure.h"

namespace Calliven::Common
{
juce::String RunUnavailableInstall(juce::ZipFile&, RestoreWorker&)
{
    return TRANS("Internal Error. USB Boot Mode Failure.");
}
} // namespace Calliven::Common
