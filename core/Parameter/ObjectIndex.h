// Object-index parameters: an integer that selects one child of another object (its group),
// and is its own descriptor with the range 0 .. children - 1. It listens to the group, so
// it keeps pointing at the same child when children are inserted, removed or rearranged.
// NullableObjectIndex also allows -1 ("None"); DynamicallyNullableObjectIndex allows -1
// only while the group is missing or empty.
#pragma once

#include "Object/Object.h"
#include "Parameter/IntParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Calliven
{
class ModulationIntensityParameterDescriptor;

class ObjectIndex : public IntParameter, public IntParameterDescriptor, public Object::Listener
{
public:
    /** Value 0, enabled, its own descriptor; listens to the group when there is one. */
    ObjectIndex(const char* name, Object* group);
    /** Stops listening, deletes the routings, then the intensity descriptor they used. */
    ~ObjectIndex() override;

    /** Listens to another group (nothing when unchanged), then GroupObjectChanged. */
    void SetGroupObject(Object* group);
    Object* GetGroupObject() const { return mGroupObject; }
    /** From now on the index carries routings; their intensity range follows the group.
        The intensity descriptor is made on the first call and kept: later calls change
        nothing. Edit side. */
    void EnableModulation();

    // --- the descriptor part -------------------------------------------------------------
    bool CanModulate() const override { return GetModulationIntensityDescriptor() != nullptr; }
    /** Any thread: lock-free, and the descriptor lives as long as the index. */
    const ModulationIntensityParameterDescriptor* GetModulationIntensityDescriptor() const override;
    int GetMinValue() const override { return 0; }
    /** The larger of the minimum and the last child's index; the minimum without a group. */
    int GetMaxValue() const override;
    bool ShouldSmooth() const override { return false; }
    ParameterType GetParameterType() const override { return TypeNumericInt; }
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** A decimal integer (',' groups thousands); anything else gives the minimum. */
    ParameterValue ConvertTextToValue(const std::string& text) const override;

    // --- the group's notifications -------------------------------------------------------
    void ObjectDeleted(Object* group) override;
    void ChildAdded(Object* group, int index, int count) override;
    void ChildRemoved(Object* group, int index, int count) override;
    void ChildRearranged(Object* group, const std::vector<int>& newPositions) override;

protected:
    virtual void GroupObjectChanged() {}
    /** The descriptor listeners, the intensity range and the routings follow the new size. */
    void HandleGroupSizeChanged();
    void SetIndexValue(int value);

    Object* mGroupObject = nullptr;
    std::unique_ptr<ModulationIntensityParameterDescriptor> mModulationIntensityDescriptor;
    /** The descriptor above, for readers on other threads (the tick). */
    std::atomic<const ModulationIntensityParameterDescriptor*> mModulationIntensity{nullptr};
};

class NullableObjectIndex : public ObjectIndex
{
public:
    /** As ObjectIndex, then -1. */
    NullableObjectIndex(const char* name, Object* group);
    int GetMinValue() const override { return -1; }
    /** -1 shows as "None". */
    std::string ConvertValueToText(const ParameterValue& value) const override;
};

class DynamicallyNullableObjectIndex : public NullableObjectIndex
{
public:
    DynamicallyNullableObjectIndex(const char* name, Object* group);
    int GetMinValue() const override { return mNullable ? -1 : 0; }

    void ChildAdded(Object* group, int index, int count) override;
    void ChildRemoved(Object* group, int index, int count) override;

protected:
    void GroupObjectChanged() override;

private:
    void UpdateNullable();

    bool mNullable = true;
};
} // namespace Calliven
