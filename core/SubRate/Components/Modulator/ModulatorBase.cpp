// The abstract modulator's base behaviour and the kind of an empty slot.

#include "SubRate/Components/Modulator/ModulatorBase.h"

namespace Calliven
{
ModulatorBase::ModulatorBase(const char* name, int subRateModulo) : ServerObject(name), mSubRateModulo(subRateModulo) {}

void ModulatorBase::StartProcessingWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                                      const ModulatorBaseSubRateParams&, int, int variation)
{
    InitializeVoiceVariation(voice, params, variation);
    params.mActiveLanes.SetLane(voice.GetLane(), true);
}

void ModulatorBase::DoStartProcessing(const ModulationSourceData*, ModulatorBaseSubRateParams& params, int lane)
{
    params.mActiveLanes.SetLane(lane, true);
}

ModulatorBaseSubRateParams* ModulatorOff::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<ModulatorBaseSubRateParams>(memory);
}
} // namespace Calliven
