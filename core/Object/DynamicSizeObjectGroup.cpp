// Creation and index naming of dynamic child groups.
#include "Object/DynamicSizeObjectGroup.h"

#include <algorithm>
#include <vector>

namespace Calliven
{
// Creates a group's children and renames those whose position shifts. New children get their names
// when constructed, before they are inserted, so an insertion only renames the children behind
// them.
int DynamicSizeObjectGroupBase::GetNumCreatableChildObjects(int requested) const
{
    const int max = GetMaxNumObjects();
    if (max < 1)
        return requested;
    // With a maximum of 16 and 14 children, a request for 5 gives 2; a full group gives 0.
    return std::min(requested, std::max(0, max - GetNumChildObjects()));
}

int DynamicSizeObjectGroupBase::DoCreateChildObjects(int index, int count)
{
    const int k = GetNumCreatableChildObjects(count);
    if (k <= 0)
        return k;
    std::vector<Object*> children(static_cast<std::size_t>(k));
    for (int j = 0; j < k; ++j)
        children[static_cast<std::size_t>(j)] = ConstructChildObject(index + j);
    AddChildObjects(children.data(), k, index);
    return k;
}

void DynamicSizeObjectGroupBase::TransferParameterValuesWithModulations(const Object* source)
{
    if (source == nullptr)
        return;
    // The children must exist before the values are transferred by name.
    SetNumChildObjects(source->GetNumChildObjects());
    ServerObject::TransferParameterValuesWithModulations(source);
}

void DynamicSizeObjectGroupBase::RenameChildrenFrom(int index)
{
    const int n = GetNumChildObjects();
    for (int i = std::max(index, 0); i < n; ++i)
        if (Object* child = GetMutableChildObject(i))
            child->SetName(LiteralNumberStrings::GetIndexName(i));
}

void DynamicSizeObjectGroupBase::HandleChildAdded(int index, int count)
{
    // Inserting 2 children at 1 renames from 3 on, as 1 and 2 already have their names.
    RenameChildrenFrom(index + count);
}

void DynamicSizeObjectGroupBase::HandleChildRemoved(int index, int)
{
    RenameChildrenFrom(index);
}

void DynamicSizeObjectGroupBase::HandleChildRearranged(const std::vector<int>&)
{
    RenameChildrenFrom(0);
}
} // namespace Calliven
