// The defaults of the modulation source interface.
#include "SubRate/Modulation/ModulationSource.h"

namespace Calliven
{
// The names stand in the order of the ModulationSourceCategory values 0 to 4, because callers
// index the array by category.
const char* const ModulationSourceCategoryNames[kNumModulationSourceCategories] = {"Off", "EG", "LFO",
                                                                                   "KeyTrack", "Other"};

ModulationValue ModulationSource::GetModulationValueVector(const ModulationSourceData* data,
                                                           int outputIndex) const
{
    // This calls the virtual GetValueVector, so a source that overrides only that method also gets
    // a matching pair.
    return ModulationValue{GetValueVector(data, outputIndex), FloatVectorBase()};
}

bool ModulationSource::HasValidValue(const ModulationSourceData*) const
{
    return true;
}

bool ModulationSource::HasOutputIndex(int outputIndex) const
{
    return outputIndex == 0;
}

std::string ModulationSource::GetModulatorName(ModulationSourceId) const
{
    return mName;
}

ModulationSourceCategory ModulationSource::GetModulationSourceCategory() const
{
    return ModulationSourceCategoryOther;
}

ServerObject* ModulationSource::GetObject()
{
    return nullptr;
}

// The four hooks do nothing by default, so a source that keeps no record of its users can ignore
// them. ModulationSourceSelector still makes its two calls in pairs for whatever source it caches.
void ModulationSource::IncrementModulatorReferenceCount(ModulationSourceSelector*) {}
void ModulationSource::DecrementModulatorReferenceCount(ModulationSourceSelector*) {}
void ModulationSource::IncrementUsedAsBuiltInModulation() {}
void ModulationSource::DecrementUsedAsBuiltInModulation() {}
} // namespace Calliven
