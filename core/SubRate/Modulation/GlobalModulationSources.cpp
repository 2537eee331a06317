// Values of the global modulation sources.
#include "SubRate/Modulation/GlobalModulationSources.h"

#include "Engine/Context.h"
#include "SubRate/Modulation/ModulationScaling.h"
#include "SubRate/Modulation/ModulationSourceData.h"

namespace Calliven
{
// The data argument is never read here, so this is the one source besides Constant Max that does
// not depend on the evaluated voices or performance.
FloatVectorBase ModulationSourceOff::GetValueVector(const ModulationSourceData*, int) const
{
    return FloatVectorBase();
}

bool ModulationSourceOff::HasValidValue(const ModulationSourceData*) const
{
    return false;
}

// No index is accepted, not even 0.
bool ModulationSourceOff::HasOutputIndex(int) const
{
    return false;
}

ModulationSourceCategory ModulationSourceOff::GetModulationSourceCategory() const
{
    return ModulationSourceCategoryOff;
}

// Gives one tempo for all lanes. The data pointer is dereferenced at once and must not be null;
// what it returns may be null and is checked before use.
FloatVectorBase ModulationSourceTempo::GetValueVector(const ModulationSourceData* data, int) const
{
    const PerformanceModulationData* performance = data->GetPerformance();
    const Context* context = data->GetContext();
    if (performance == nullptr || context == nullptr)
        return FloatVectorBase();
    // The index is the performance's own signed byte; the tempo state answers 0 outside it.
    return FloatVectorBase(context->GetTempoState().GetTempo(data->UsesAlternatePerformanceState(),
                                                             performance->GetTempoIndex()));
}

FloatVectorBase ModulationSourceNoteCount::GetValueVector(const ModulationSourceData* data, int) const
{
    const PerformanceModulationData* performance = data->GetPerformance();
    if (performance == nullptr)
        return FloatVectorBase();
    // Plain auto makes a copy, so the count is formed from one local set of counters.
    const auto counters = performance->GetNoteCounters(data->UsesAlternatePerformanceState());
    return FloatVectorBase(ModulationScaling::GetCount(PerformanceModulationData::GetNoteCount(counters)));
}

FloatVectorBase ModulationSourceVoiceCount::GetValueVector(const ModulationSourceData* data, int) const
{
    const PerformanceModulationData* performance = data->GetPerformance();
    if (performance == nullptr)
        return FloatVectorBase();
    // The argument is a fixed false and UsesAlternatePerformanceState() is not consulted, unlike
    // in the tempo and note count sources.
    return FloatVectorBase(
        ModulationScaling::GetCount(performance->GetNumSoundingVoicesForActiveTracks(false)));
}

FloatVectorBase ModulationSourceConstantMax::GetValueVector(const ModulationSourceData*, int) const
{
    return FloatVectorBase(1.0f);
}

FloatVectorBase ModulationSourcePolyLegato::GetValueVector(const ModulationSourceData* data, int) const
{
    const VoiceVectorModulationValues* values = data->GetVoiceVectorModulationValues();
    if (values == nullptr)
        return FloatVectorBase();
    // Chosen lane by lane: a mask set in lanes 0 and 2 gives 1, 0, 1, 0.
    return FloatVectorBase::Select(values->mLegatoMask, FloatVectorBase(1.0f), FloatVectorBase());
}

// Slot is fixed at compile time, so the lookup needs no range check at run time; it must be a
// valid index of mRandom.
template <typename T, int Slot>
FloatVectorBase ModulationSourceRandom<T, Slot>::GetValueVector(const ModulationSourceData* data, int) const
{
    const VoiceVectorModulationValues* values = data->GetVoiceVectorModulationValues();
    if (values == nullptr)
        return FloatVectorBase();
    return values->mRandom[Slot];
}

// The template body is visible only in this file, and the header declares these four as extern.
// Another random source needs a matching line in both places, or its GetValueVector will not link.
template class ModulationSourceRandom<ModulationSourceRandom1Unipolar, 0>;
template class ModulationSourceRandom<ModulationSourceRandom2Unipolar, 1>;
template class ModulationSourceRandom<ModulationSourceRandom3Bipolar, 2>;
template class ModulationSourceRandom<ModulationSourceRandom4Bipolar, 3>;
} // namespace Calliven
