// The filter types a dynamic filter may hold: none until a voice model adds its own.
#include "SubRate/VoiceModels/WaveSequenceVoiceBlocks.h"

namespace Calliven
{
std::set<int> DynamicFilter::sValidFilterTypes;
} // namespace Calliven
