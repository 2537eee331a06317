// Reading a process's or processor's selected source on the sub-rate thread.

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessBase.h"

#include "SubRate/Modulation/ModulationSourceSelector.h"

namespace Calliven
{
ModulationSource* ResolveSelectedSource(const ModulationSourceSelector& selector)
{
    // The cached pointer is tried first, so an update is requested only while there is none.
    ModulationSource* source = selector.GetCachedSource();
    if (source != nullptr)
        return source;
    selector.RequestUpdateSource();
    return selector.GetSourceForReading();
}

FloatVectorBase ReadSelectedSourceValue(const ModulationSourceSelector& selector, const ModulationSourceData* data)
{
    const ModulationSource* source = ResolveSelectedSource(selector);
    // A selector that yields no source gives a default-built vector instead of a dereferenced
    // null.
    if (source == nullptr)
        return FloatVectorBase();
    // The selected id also determines which of the source's outputs is read.
    return source->GetValueVector(data, GetModulationSourceOutputIndex(selector.GetSourceId()));
}
} // namespace Calliven
