// The master tune read by pitch modulation.
#include "SubRate/Components/PitchMod/SystemMasterTune.h"

#include <atomic>

namespace Calliven
{
namespace
{
std::atomic<float> sSystemMasterTuneSemitones{0.0f};
} // namespace

float GetSystemMasterTune(const Context* /*context*/)
{
    return sSystemMasterTuneSemitones.load(std::memory_order_relaxed);
}

void SetSystemMasterTune(float semitones)
{
    sSystemMasterTuneSemitones.store(semitones, std::memory_order_relaxed);
}
} // namespace Calliven
