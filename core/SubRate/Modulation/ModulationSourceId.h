// Dense modulation source ids and their stored form.
//
// Inside the engine a source is named by one dense integer from 0 (Off) to 969: the
// built-in sources, then blocks of four ids (one per output) for each modulator of an owner,
// 32 modulators per owner. Stored sounds never hold dense ids: they hold a
// VellProtocolMessage::ModulationSource, a stable type number plus an output index, so the
// dense layout can change without breaking stored data. The conversions live here.
#pragma once

#include <cstdint>

namespace Calliven
{
using ModulationSourceId = std::int32_t;

/** The highest id of the default layout. */
constexpr ModulationSourceId kMaxModulationSourceId = 969;

/** The output index of a dense id: 0 below 319, else (id + 2) AND 3 (every four-output block
    starts at an id that leaves 2 when divided by 4). Only the low two bits of id take part, so
    no id overflows. */
constexpr int GetModulationSourceOutputIndex(ModulationSourceId id)
{
    return id < 319 ? 0 : ((id & 3) + 2) & 3;
}

/** The stored type number of a dense id; ids without a source (5, 277, negative ids) give 0
    (Off). Ids from 842 up map into the voice-model block without an upper bound. */
int ConvertModuluationSourceIdToStorage(ModulationSourceId id);

/** The dense id of a stored type and output index; 0 (Off) for types without a dense id.
    Single-output types ignore the output index; four-output types accept only 0..3 and give
    Off for any other index (stored data is not trusted). */
ModulationSourceId ConvertModuluationSourceIdFromStorage(int type, int outputIndex);
} // namespace Calliven
