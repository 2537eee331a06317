/*
 * Sets 96 voices and 96 streaming buffers; the ninth entry, 0, makes fixed polyphony use the voice
 * limit.
 */
#include "Engine/SynthLimits.h"

namespace Calliven
{
std::array<int, 14> SynthLimits::sConfiguration{4, 1, 96, 1, 4, 3, 14, 96, 0, 3, 0, 0, 0, 0};
} // namespace Calliven
