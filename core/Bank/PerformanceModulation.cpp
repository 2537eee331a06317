// The performance's modulation scope: its modulator list, vector envelope and macros.
#include "Bank/PerformanceModulation.h"

namespace Calliven
{
// Joins the performance's modulators, vector envelope, macros and physics as children of one scope
// and finds modulation sources by id in it. Physics ids are answered here, other ids by the
// DynamicModulatorOwner base. On destruction the slots and macros are deleted first, then the
// member children are detached, and the modulation context is shut down last.
PerformanceModulation::PerformanceModulation(const char* name, Context* context)
    : ServerObject(name),
      DynamicModulatorOwner(context, nullptr, &kDescription, kFirstModulatorSourceId, kLastModulatorSourceId, "Perf")
{
    AddChildObject(&GetModulatorList());
    AddChildObject(&mVectorEG);
    AddChildObject(&mAssignableMacros);
    AddChildObject(&mPhysics);
}

PerformanceModulation::~PerformanceModulation()
{
    // The slots see the context and the vector envelope's trigger its selector: both go
    // while the scope is whole.
    GetModulatorList().DeleteChildObjects(0, GetModulatorList().GetNumChildObjects(), InternalImmediate);
    mAssignableMacros.DeleteChildObjects(0, mAssignableMacros.GetNumChildObjects(), InternalImmediate);
    RemoveChildObject(0, GetNumChildObjects(), false);
    UninitializeModulationContext();
}

Context* PerformanceModulation::GetContext() const
{
    // Both calls are qualified because an unqualified one would enter this override again.
    Context* context = ModulationContext::GetContext();
    return context != nullptr ? context : ServerObject::GetContext();
}

ModulationSource* PerformanceModulation::GetModulationSourceInContext(ModulationSourceId id)
{
    if (id >= kFirstPhysicsSourceId && id <= kLastPhysicsSourceId)
    {
        // One output object serves a whole stretch of ids: unipolar from this bound up, bipolar
        // below it.
        if (id >= kFirstPhysicsUnipolarSourceId)
            return &mPhysics.GetUnipolarOutputs();
        return &mPhysics.GetBipolarOutputs();
    }
    return DynamicModulatorOwner::GetModulationSourceInContext(id);
}

DynamicCommonModulator* PerformanceModulation::GetModulator(int index)
{
    return static_cast<DynamicCommonModulator*>(GetModulatorList().GetModulator(index));
}

const DynamicCommonModulator* PerformanceModulation::GetModulator(int index) const
{
    return const_cast<PerformanceModulation*>(this)->GetModulator(index);
}
} // namespace Calliven
