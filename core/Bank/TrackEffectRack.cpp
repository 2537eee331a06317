// The effect rack.
#include "Bank/TrackEffectRack.h"

namespace Calliven
{
TrackEffectRack::TrackEffectRack(const char* name) : StorableServerObject<MessageType, ServerObject>(name) {}
} // namespace Calliven
