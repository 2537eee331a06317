// The master tune read by pitch modulation.
#include "SubRate/Components/PitchMod/SystemMasterTune.h"

#include "Engine/Context.h"
#include "Engine/SystemPreferences.h"

namespace Calliven
{
float GetSystemMasterTune(const Context* context)
{
    return context != nullptr ? context->GetSystemPreferences().GetMasterTune() : 0.0f;
}
} // namespace Calliven
