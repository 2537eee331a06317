#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"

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
} // namespace Calliven
