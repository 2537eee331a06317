// Object-index parameters.

#include "Parameter/ObjectIndex.h"

#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "SubRate/Modulation/Modulation.h"

#include <Poco/NumberParser.h>

#include <algorithm>

namespace Calliven
{
// Holds the position of one child in a group object, acting as both the parameter and its
// descriptor. The handlers for added, removed and rearranged children first announce the new size
// to descriptor listeners and routings, then move the stored value along with its child. The
// intensity descriptor is owned on the edit side and published to the tick through an atomic
// pointer. The nullable classes lower the minimum to -1, the last one switching it as the group
// fills or empties.
ObjectIndex::ObjectIndex(const char* name, Object* group)
    : IntParameter(name), IntParameterDescriptor("Object Index", nullptr, nullptr)
{
    InitializeValue(name, this, ParameterValue(0), Enabled);
    mGroupObject = group;
    if (mGroupObject != nullptr)
        mGroupObject->AddListener(this);
}

ObjectIndex::~ObjectIndex()
{
    if (mGroupObject != nullptr)
        mGroupObject->RemoveListener(this);
    // The routings use the intensity descriptor: they go first.
    IntParameter::DeleteChildObjects(0, GetNumChildObjects(), InternalImmediate);
    mModulationIntensity.store(nullptr, std::memory_order_release);
    mModulationIntensityDescriptor.reset();
    // The descriptor part goes before the parameter part: whoever hears of the parameter's
    // deletion must not reach it.
    SetParameterDescriptor(nullptr);
}

void ObjectIndex::SetGroupObject(Object* group)
{
    if (group == mGroupObject)
        return;
    if (mGroupObject != nullptr)
        mGroupObject->RemoveListener(this);
    mGroupObject = group;
    if (mGroupObject != nullptr)
        mGroupObject->AddListener(this);
    // The hook runs last, so an override already sees the new group and its child count.
    GroupObjectChanged();
}

void ObjectIndex::EnableModulation()
{
    // Made once and kept until the index goes: the tick reads it without a lock, so enabling
    // again changes nothing (Refresh follows the group's size instead).
    if (mModulationIntensity.load(std::memory_order_acquire) != nullptr)
        return;
    // The owning pointer is filled before the release store below, so a thread that loads the
    // atomic pointer with acquire sees a fully built descriptor. From that store on, CanModulate
    // gives true.
    mModulationIntensityDescriptor =
        std::make_unique<ModulationIntensityParameterDescriptor>(this, nullptr, nullptr, 0, 0);
    mModulationIntensity.store(mModulationIntensityDescriptor.get(), std::memory_order_release);
    const int n = GetNumChildObjects();
    for (int i = 0; i < n; ++i)
        if (auto* modulation = dynamic_cast<ModulationBase*>(GetMutableChildObject(i)))
            modulation->NotifyParameterDescriptorReassigned(this);
}

const ModulationIntensityParameterDescriptor* ObjectIndex::GetModulationIntensityDescriptor() const
{
    return mModulationIntensity.load(std::memory_order_acquire);
}

int ObjectIndex::GetMaxValue() const
{
    const int minimum = GetMinValue();
    if (mGroupObject == nullptr)
        return minimum;
    // Five children give 4. An empty group would give -1, which the minimum of a plain index lifts
    // to 0.
    return std::max(minimum, mGroupObject->GetNumChildObjects() - 1);
}

std::string ObjectIndex::ConvertValueToText(const ParameterValue& value) const
{
    // Clips a copy, so a stale index shows as the nearest one in range.
    ParameterValue clipped(value);
    ClipValue(clipped);
    return IntParameterDescriptor::ConvertValueToText(clipped);
}

ParameterValue ObjectIndex::ConvertTextToValue(const std::string& text) const
{
    int parsed = 0;
    if (Poco::NumberParser::tryParse(text, parsed, ','))
        return ParameterValue(parsed);
    // The minimum is virtual: for a NullableObjectIndex the text "None" fails to parse and so
    // comes back as -1. A number that parses is returned unclipped.
    return ParameterValue(GetMinValue());
}

void ObjectIndex::SetIndexValue(int value)
{
    SetValue(ParameterValue(value), InternalImmediate);
}

void ObjectIndex::HandleGroupSizeChanged()
{
    IntParameterDescriptor::Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
    if (mModulationIntensityDescriptor != nullptr)
    {
        // The intensity range must be refreshed before the routings are told, since they take it
        // up in response.
        mModulationIntensityDescriptor->Refresh();
        const int n = GetNumChildObjects();
        for (int i = 0; i < n; ++i)
            if (auto* modulation = dynamic_cast<ModulationBase*>(GetMutableChildObject(i)))
                modulation->NotifyParameterDescriptorReassigned(this);
    }
}

void ObjectIndex::ObjectDeleted(Object* group)
{
    // Clearing the pointer keeps the destructor and SetGroupObject from calling RemoveListener on
    // a deleted group. The stored value is left alone.
    if (group == mGroupObject)
        mGroupObject = nullptr;
}

void ObjectIndex::ChildAdded(Object*, int index, int count)
{
    HandleGroupSizeChanged();
    // With value 2, one child inserted at 1 gives 3; an insertion at 3 leaves 2. The size change
    // is announced first, so the larger range already holds when the value moves.
    const int value = GetRawValue();
    if (value >= index)
        SetIndexValue(value + count);
}

void ObjectIndex::ChildRemoved(Object*, int index, int count)
{
    HandleGroupSizeChanged();
    // With two children removed at 2, value 5 becomes 3. Value 3 pointed at a removed child, so it
    // keeps its number unless the shorter range forces it down. A value of -1 lies below every
    // index and stays.
    const int value = GetRawValue();
    if (value >= index + count)
        SetIndexValue(value - count);
    else if (value >= index)
        SetIndexValue(value); // clipped to the new range
}

void ObjectIndex::ChildRearranged(Object*, const std::vector<int>& newPositions)
{
    HandleGroupSizeChanged();
    const int value = GetRawValue();
    // The list is read by old position and gives the new one: with {2, 0, 1}, value 0 becomes 2.
    // The bounds check leaves -1 untouched.
    if (value >= 0 && value < static_cast<int>(newPositions.size()))
        SetIndexValue(newPositions[static_cast<std::size_t>(value)]);
}

NullableObjectIndex::NullableObjectIndex(const char* name, Object* group) : ObjectIndex(name, group)
{
    // Set here because GetMinValue still resolves to the base's 0 while the ObjectIndex
    // constructor runs.
    SetIndexValue(-1);
}

std::string NullableObjectIndex::ConvertValueToText(const ParameterValue& value) const
{
    // Tested before the base class clips, which could otherwise turn -1 into an ordinary index.
    if (value.GetType() == ParameterValue::Int32Type && value.GetInt() == -1)
        return "None";
    return ObjectIndex::ConvertValueToText(value);
}

DynamicallyNullableObjectIndex::DynamicallyNullableObjectIndex(const char* name, Object* group)
    : NullableObjectIndex(name, group)
{
    // The base constructors cannot reach this class's override, so the first update is made here.
    GroupObjectChanged();
}

void DynamicallyNullableObjectIndex::UpdateNullable()
{
    mNullable = mGroupObject == nullptr || mGroupObject->GetNumChildObjects() == 0;
}

void DynamicallyNullableObjectIndex::GroupObjectChanged()
{
    UpdateNullable();
    // Setting the value to itself passes it through the new range: a -1 becomes 0 when the group
    // has children.
    SetIndexValue(GetRawValue());
}

void DynamicallyNullableObjectIndex::ChildAdded(Object* group, int index, int count)
{
    if (!mNullable)
    {
        ObjectIndex::ChildAdded(group, index, count);
        return;
    }
    // The first children have arrived: the minimum must be 0 before the base announces the range.
    // The base leaves -1 where it is, so the first child is then selected explicitly.
    mNullable = false;
    ObjectIndex::ChildAdded(group, index, count);
    SetIndexValue(0);
}

void DynamicallyNullableObjectIndex::ChildRemoved(Object* group, int index, int count)
{
    if (group != nullptr && group->GetNumChildObjects() > 0)
    {
        ObjectIndex::ChildRemoved(group, index, count);
        return;
    }
    // The group is now empty: -1 must be allowed before the base announces the range and before it
    // is set below.
    mNullable = true;
    ObjectIndex::ChildRemoved(group, index, count);
    SetIndexValue(-1);
}
} // namespace Calliven
