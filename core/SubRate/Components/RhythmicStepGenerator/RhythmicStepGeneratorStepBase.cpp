/*
 * Gives sequence steps their shared probability parameter, plus two static helpers that work on
 * whichever parameter a derived step passes in. One reads a modulated value for a single voice
 * lane on the sub-rate thread, the other puts a parameter back to a default on the edit side.
 * Neither helper touches the step's own state.
 */
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"

namespace Calliven
{
RhythmicStepGeneratorStepBase::RhythmicStepGeneratorStepBase(const char* name) : ServerObject(name)
{
    RegisterParameter(mProbability, "Probability", &PercentParameterDescriptor::UnsignedInstance, ParameterValue(100),
                      Enabled);
}

RhythmicStepGeneratorStepBase::~RhythmicStepGeneratorStepBase()
{
    // Members leave before they are taken apart.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

float RhythmicStepGeneratorStepBase::GetValueForVoice(const ModulatableIntParameterBase& parameter,
                                                      const ModulationSourceData* data, int lane)
{
    const ModulationIntensityParameterDescriptor* intensity =
        parameter.GetParameterDescriptor()->GetModulationIntensityDescriptor();
    // Without routings, or without a descriptor to scale by, the plain integer is returned and
    // modulation is skipped.
    if (!parameter.HasRoutings() || intensity == nullptr)
        return static_cast<float>(parameter.GetRawValue());
    const FloatVectorBase normalized = parameter.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f));
    // Scales back to the parameter's units: 0.25 with a magnitude of 100 gives 25. The mask keeps
    // the lane within 0 to 3.
    return normalized.GetLane(lane & 3) * static_cast<float>(intensity->GetMagnitude());
}

void RhythmicStepGeneratorStepBase::ResetToDefault(ModulatableIntParameterBase& parameter, int value,
                                                   bool removeModulations)
{
    parameter.SetValue(ParameterValue(value), InternalImmediate);
    if (removeModulations && parameter.GetNumChildObjects() > 0)
        parameter.DeleteChildObjects(0, parameter.GetNumChildObjects(), InternalImmediate);
}
} // namespace Calliven
