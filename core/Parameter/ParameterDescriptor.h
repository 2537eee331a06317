// Calliven::ParameterDescriptor: the shared description of one kind of parameter: range and
// valid values, clipping, text, storage, relative steps, the mapping between a control
// position (0..1) and a value, smoothing, undo and modulation, and the listeners that hear
// when the description changes. Descriptors are static objects built before main and
// shared by every parameter of their kind; parameters point to them and never own them.
// Every operation only reads the descriptor and may run on any thread (audio and sub-rate
// threads included); the listener list has its own lock and calls listeners without it.
#pragma once

#include "Parameter/ParameterValue.h"
#include "Util/ListenerList.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VellProtocolMessage
{
namespace SoundDatabase
{
enum DataType : int;
}
} // namespace VellProtocolMessage

namespace Calliven
{

class Object;
class ParameterControlTaper;
class ModulationIntensityParameterDescriptor;

class ParameterDescriptor
{
public:
    // The kind of a descriptor in the object model (the message's Type numbers differ for
    // the last three; sParameterTypeStorageConverter converts).
    enum ParameterType
    {
        TypeNumericInt = 0,
        TypeNumericFloat = 1,
        TypeString = 2,
        TypeStringList = 3,
        TypeToggle = 4,
        TypeDatabaseSelector = 5,
        TypeDatabaseUuidSelector = 6,
        TypeObjectAlias = 7,
        TypeObjectSelector = 8,
    };

    class Listener
    {
    public:
        virtual ~Listener() = default;
        // The description (range, valid values, texts) changed. Called on the changing thread.
        virtual void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) = 0;
        // The descriptor is being destroyed; do not use it after returning.
        virtual void ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) {}
    };

    // name: not copied; a literal or a string the derived descriptor holds.
    explicit ParameterDescriptor(const char* name);
    ParameterDescriptor(const ParameterDescriptor&) = delete;
    ParameterDescriptor& operator=(const ParameterDescriptor&) = delete;
    // Notifies ParameterDescriptorDeleted to every listener first.
    virtual ~ParameterDescriptor();

    // --- Virtual operations (base behaviour in brackets) ---------------------------------
    virtual ParameterValue GetMinValueAsParameterValue() const; // [Int32Type GetMinValue()]
    virtual ParameterValue GetMaxValueAsParameterValue() const; // [Int32Type GetMaxValue()]
    virtual int GetMinValue() const { return 0; }
    virtual int GetMaxValue() const { return 0; }
    virtual void ClipValue(ParameterValue& value) const {}
    // Clears the list, then appends Int32Type i for every i from min to max that
    // IsValidValue accepts (nothing when max < min).
    virtual void GetValidValues(std::vector<ParameterValue>& values) const;
    virtual int GetCoarseChangeMultiplier() const { return 1; }
    // Int32Type: the value moved by steps (coarse: 1/250 of the control range per step for
    // ranges of 250 values or more and a multiplier of 1, else steps x multiplier). Not
    // clipped; sums beyond the 32-bit range saturate.
    virtual ParameterValue GetValueWithRelativeSteps(const ParameterValue& value, int steps, bool coarse) const;
    virtual bool ShouldSmooth() const { return GetParameterType() == TypeNumericInt; }
    virtual bool AllowUndo() const { return true; }
    virtual bool IsValidValue(const ParameterValue& value) const { return true; }
    virtual ParameterType GetParameterType() const = 0;
    virtual bool CanModulate() const { return false; }
    virtual const ModulationIntensityParameterDescriptor* GetModulationIntensityDescriptor() const { return nullptr; }
    virtual Object* GetModulationSourceObject(int index) const { return nullptr; }
    virtual const ParameterControlTaper* GetControlTaper() const { return nullptr; }
    virtual int GetMinValueForModulation() const { return GetMinValue(); }
    virtual int GetMaxValueForModulation() const { return GetMaxValue(); }
    virtual ParameterValue ConvertTextToValue(const std::string& text) const = 0;
    virtual std::string ConvertValueToText(const ParameterValue& value) const = 0;
    virtual int GetMaxTextLength() const { return 0; }
    virtual std::string GetUnitText() const { return std::string(); }
    virtual int GetValueGroupForParameterValue(const ParameterValue& value) const { return 0; }
    virtual int GetNumValueGroups() const { return 0; }
    virtual const char* GetValueGroupName(int group) const { return ""; }
    virtual ParameterValue ConvertValueToStorage(const ParameterValue& value) const { return value; }
    virtual ParameterValue ConvertValueFromStorage(const ParameterValue& stored) const { return stored; }
    // A list of sound-database record types ended by 0 (DATA_TYPE_UNKNOWN), or null.
    virtual const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const { return nullptr; }
    virtual Object* GetAssociatedRootObject() const { return nullptr; }
    virtual bool IsAssociatedLeafObject(Object* object) const { return false; }
    // Calls the member function with this descriptor on every listener registered when the
    // call starts and not removed meanwhile, with the list's lock released around each call.
    virtual void Notify(void (Listener::*memberFunction)(const ParameterDescriptor*)) const;

    // --- Control positions ----------------------------------------------------------------
    // The value for a control position (clamped into [0, 1]; NaN counts as 0): through the
    // taper when there is one, else onto the valid-value list when it is filled, else onto
    // min..max in equal bins. With quantize, the result is rounded to the step that the
    // segment's slope times scale calls for (halves away from zero), except at the segment's
    // ends and for valid-value lists.
    ParameterValue TransformControlPositionToValue(float position, bool quantize, float scale) const;
    // The control position (0..1) of a value (clamped into min..max first).
    float TransformValueToControlPosition(const ParameterValue& value) const;

    // The quantization step for h = slope x scale / 1001: the taper's listed step for
    // trunc(h) when it lists any, else the smallest of 1, 5, 10, 50, 100, ... not below h.
    static int64_t GetQuantizationStepForSlope(float h, const ParameterControlTaper* taper);
    // v rounded to the nearest multiple of step, halves away from zero (step >= 2).
    static int64_t RoundToStep(int64_t v, int64_t step);

    // --- Identity and listeners -------------------------------------------------------------
    uint64_t GetId() const { return mId; }
    const char* GetName() const { return mName; }
    // Adds without duplicates / removes; any thread (descriptors are shared as const).
    void AddListener(Listener* listener) const { mListeners.Add(listener); }
    void RemoveListener(Listener* listener) const { mListeners.Remove(listener); }
    size_t GetNumListeners() const { return mListeners.GetNumListeners(); }
    const std::vector<int32_t>& GetValidValueList() const { return mValidValueList; }

protected:
    // For the registry, which numbers registered descriptors.
    void SetId(uint64_t id) { mId = id; }
    // For derived descriptors that hold their own name text.
    void SetName(const char* name) { mName = name; }

    uint64_t mId = 0;
    const char* mName;
    mutable ListenerList<Listener> mListeners;
    // Ascending; when filled, control positions map onto its entries.
    std::vector<int32_t> mValidValueList;
};

} // namespace Calliven
