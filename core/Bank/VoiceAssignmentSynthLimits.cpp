// The static synthesis configuration.
#include "Bank/VoiceAssignmentSynthLimits.h"

namespace Calliven
{
int SynthLimits::sConfiguration[kNumConfigurationValues] = {4, 1, 96, 1, 4, 3, 14, 96, 0, 3, 0, 0, 0, 0};
} // namespace Calliven
