// The fixture of the modulator list tests: a context, its root, the patch and two sets of
// selectors on the patch's context.
#pragma once

#include "ModulatorListTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace Calliven::Testing
{
class ModulatorListFixture : public ::testing::Test
{
protected:
    ModulatorListFixture()
    {
        root.AddChildObject(&patch);
        root.AddChildObject(&selectors);
        root.AddChildObject(&otherSelectors);
    }
    ~ModulatorListFixture() override
    {
        root.RemoveChildObject(root.GetIndexOfChildObject(&otherSelectors), 1, false);
        root.RemoveChildObject(root.GetIndexOfChildObject(&selectors), 1, false);
        patch.GetModulatorList().Deactivate();
        root.RemoveChildObject(root.GetIndexOfChildObject(&patch), 1, false);
    }

    CommonModulatorList& List() { return patch.GetModulatorList(); }
    DynamicCommonModulator& Slot(int i) { return patch.Slot(i); }
    void AddSlots(int n) { ASSERT_EQ(List().CreateChildObjectsAt(List().GetNumChildObjects(), n, Object::InternalImmediate), n); }
    void SetType(int slot, int type, Object::ChangeType how = Object::InternalImmediate)
    {
        Slot(slot).GetTypeParameter().SetValue(ParameterValue(type), how);
    }
    std::string SlotName(int i) { return Slot(i).GetNameParameter().GetRawValue(); }
    UndoManager& Manager() { return root.mUndoManager; }

    Context context;
    TestContextRoot root{context, "Root"};
    ListTestPatch patch{context, &root};
    SelectorHolder selectors{"Selectors", &patch, 8};
    /** Selectors limited to the category "Other" (an Off slot is not one). */
    SelectorHolder otherSelectors{"Other Selectors", &patch, 2, ModulationSourceCategoryOther};
};
} // namespace Calliven::Testing
