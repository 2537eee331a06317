// Small objects for the object-model tests: an integer range descriptor, an object holding
// an integer value, and a listener that writes down what it hears.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterValue.h"

#include <string>
#include <vector>

namespace Calliven::Testing
{
class RangeDescriptor : public ParameterDescriptor
{
public:
    // The limits are stored unchecked, so the caller must pass min <= max.
    RangeDescriptor(int min, int max, std::string unit = {}, bool allowUndo = true, bool canModulate = false)
        : ParameterDescriptor("Range"), mMin(min), mMax(max), mUnit(std::move(unit)), mAllowUndo(allowUndo),
          mCanModulate(canModulate)
    {
    }
    int GetMinValue() const override { return mMin; }
    int GetMaxValue() const override { return mMax; }
    void ClipValue(ParameterValue& value) const override
    {
        // Values of other types pass through unchanged. With limits 0 and 10, 15 becomes 10 and -3
        // becomes 0.
        if (value.GetType() == ParameterValue::Int32Type)
            value = ParameterValue(std::min(std::max(value.GetInt(), mMin), mMax));
    }
    // Looks at the type alone, so with limits 0 and 10 an integer 15 still counts as valid;
    // ClipValue is what applies the limits.
    bool IsValidValue(const ParameterValue& value) const override { return value.GetType() == ParameterValue::Int32Type; }
    bool AllowUndo() const override { return mAllowUndo; }
    bool CanModulate() const override { return mCanModulate; }
    ParameterType GetParameterType() const override { return TypeNumericInt; }
    // std::stoi reads leading digits and ignores what follows, so "12 ms" gives 12. It throws when
    // no number can be read or the number does not fit an int. The result is not clipped.
    ParameterValue ConvertTextToValue(const std::string& text) const override { return ParameterValue(std::stoi(text)); }
    std::string ConvertValueToText(const ParameterValue& value) const override { return std::to_string(value.ToInt32()); }
    std::string GetUnitText() const override { return mUnit; }

private:
    int mMin;
    int mMax;
    std::string mUnit;
    bool mAllowUndo;
    bool mCanModulate;
};

/** A server object with an integer value. */
class IntValueObject : public ServerObject
{
public:
    IntValueObject(const char* name, const ParameterDescriptor* descriptor, int initial = 0)
        : ServerObject(name), mDescriptor(descriptor), mValue(initial)
    {
    }
    const ParameterDescriptor* GetParameterDescriptor() const override { return mDescriptor; }
    ParameterValue GetValue() const override { return mValue; }

protected:
    // Replaces value and type together, without consulting the descriptor.
    void SetParameterValueInternal(const ParameterValue& value) override { mValue = value; }

private:
    // Not owned.
    const ParameterDescriptor* mDescriptor;
    ParameterValue mValue;
};

/** Writes each notification as one line: "<event> <object name> <arguments>". */
class RecordingListener : public Object::Listener
{
public:
    void ObjectDeleted(Object* o) override { Add("deleted", o); }
    void ObjectEnablementChanged(Object* o) override { Add("enablement", o); }
    void ObjectRenamed(Object* o) override { Add("renamed", o); }
    void ObjectValueAboutToChange(Object* o) override { Add("about-to-change", o); }
    void ObjectValueChanged(Object* o, Object::ChangeType t) override { Add("changed", o, std::to_string(int(t))); }
    void ChildAdded(Object* o, int index, int count) override { Add("added", o, Args(index, count)); }
    void ChildRemoved(Object* o, int index, int count) override { Add("removed", o, Args(index, count)); }
    void ChildRearranged(Object* o, const std::vector<int>& order) override
    {
        std::string text;
        // The comma goes in front of every index but the first: {2, 0, 1} gives "2,0,1".
        for (int i : order)
            text += (text.empty() ? "" : ",") + std::to_string(i);
        Add("rearranged", o, text);
    }

    // Grows in the order of the callbacks and is not cleared here, so a test can check the
    // sequence of events as well as their content.
    std::vector<std::string> mEvents;

private:
    static std::string Args(int a, int b) { return std::to_string(a) + " " + std::to_string(b); }
    // Reads the object's name at once, so o must not be null. Without arguments no trailing space
    // is written.
    void Add(const char* what, Object* o, const std::string& args = {})
    {
        mEvents.push_back(std::string(what) + " " + o->GetName() + (args.empty() ? "" : " " + args));
    }
};
} // namespace Calliven::Testing
