// A program patch stand-in for the modulator list tests: a real Context, its root (the undo
// manager and the parent modulation context), a patch that owns the common modulator list of
// the ids 586..713 with the name prefix "Patch", and selectors that choose its slots.
#pragma once

#include "RoutingTestSupport.h"

#include "SubRate/Components/Modulator/DynamicModulator.h"
#include "SubRate/Components/Modulator/ModulatorList.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Calliven::Testing
{
class ListTestPatch : public ServerObject, public DynamicModulatorOwner<CommonModulatorList>
{
public:
    static constexpr ContextDescription kPatchDescription{"Modulation Source Patch", "Modulation Target Patch"};

    ListTestPatch(Context& context, ModulationContext* parent)
        : ServerObject("Patch"), DynamicModulatorOwner(&context, parent, &kPatchDescription, 586, 713, "Patch")
    {
        AddChildObject(&GetModulatorList());
    }
    ~ListTestPatch() override
    {
        GetModulatorList().DeleteChildObjects(0, GetModulatorList().GetNumChildObjects(), InternalImmediate);
        UninitializeModulationContext();
    }

    Context* GetContext() const override { return ModulationContext::GetContext(); }
    ModulationContext* GetModulationContext() const override { return const_cast<ListTestPatch*>(this); }
    Object* GetModulationContextOwnerObject() override { return this; }

    void HandleChildSubratePauseCountChange(int delta) override
    {
        mPauseChanges.fetch_add(1);
        mPauseLevel.fetch_add(delta);
        ServerObject::HandleChildSubratePauseCountChange(delta);
    }

    std::atomic<int> mPauseChanges{0};
    /** Above 0 while some slot below has paused its sub-rate processing. */
    std::atomic<int> mPauseLevel{0};

    DynamicCommonModulator& Slot(int i)
    {
        return *dynamic_cast<DynamicCommonModulator*>(GetModulatorList().GetModulator(i));
    }
};

/** Source selectors under the root (so that undo records find them by path), all on the
    patch's context. */
class SelectorHolder : public ServerObject
{
public:
    /** category: -1 for all sources, else the one category the selectors accept. */
    SelectorHolder(const char* name, ModulationContext* context, int count, int category = -1) : ServerObject(name)
    {
        for (int i = 0; i < count; ++i)
        {
            mSelectors.push_back(std::make_unique<ModulationSourceSelector>(
                LiteralNumberStrings::GetIndexName(i), context, category));
            AddChildObject(mSelectors.back().get());
        }
    }
    ~SelectorHolder() override { RemoveChildObject(0, GetNumChildObjects(), false); }

    ModulationSourceSelector& operator[](int i) { return *mSelectors[static_cast<std::size_t>(i)]; }
    void Select(int i, int id) { (*this)[i].SetValue(ParameterValue(id), InternalImmediate); }
    int Id(int i) { return (*this)[i].GetSourceId(); }

    std::vector<std::unique_ptr<ModulationSourceSelector>> mSelectors;
};

/** Every modulation source selector in the subtree of object, depth first. */
inline void CollectSelectors(Object* object, std::vector<ModulationSourceSelector*>& selectors)
{
    if (object == nullptr)
        return;
    if (auto* selector = dynamic_cast<ModulationSourceSelector*>(object))
        selectors.push_back(selector);
    for (int i = 0; i < object->GetNumChildObjects(); ++i)
        CollectSelectors(object->GetMutableChildObject(i), selectors);
}

} // namespace Calliven::Testing
