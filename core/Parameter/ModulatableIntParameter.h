// Integer parameters that modulation routings can drive, evaluated for four voices at once.
//
// Besides the value the parameter keeps it in the normalised unit of its modulation-intensity
// descriptor (value times the descriptor's scale); routings add their contributions in that
// unit. The four-lane functions read only atomics, the child list and shared descriptors:
// they take no lock and allocate nothing, so the sub-rate thread calls them every tick.
#pragma once

#include "Parameter/ParameterBase.h"
#include "Util/FloatVectorBase.h"

#include <array>
#include <cstdint>

namespace VellProtocolMessage
{
class BoolParameter;
class IntParameter;
class FloatParameter;
class ModulationList;
} // namespace VellProtocolMessage

namespace Calliven
{
class ModulationSourceData;

/** Four 32-bit integer lanes, one per voice of a voice vector. */
using IntLanes = std::array<std::int32_t, 4>;

class ModulatableIntParameterBase : public ParameterBaseWithValue<int>
{
public:
    ModulatableIntParameterBase(const char* name, const ParameterDescriptor* descriptor, int initial = 0)
        : ParameterBaseWithValue<int>(name, descriptor, initial)
    {
        StoreIntValue(initial);
    }

    bool IsSynthesisParameter() const override { return true; }

    /** The lane-wise sum of every routing's contribution (normalised units): the bits of each
        routing's CalculateImpl with a scale of 1, added in the routings' order. Sub-rate safe. */
    FloatVectorBase GetModulationsSumNormalized(const ModulationSourceData* sources) const;
    /** sum x factor + normalised value, clamped into the normalised bounds. */
    FloatVectorBase GetValueWithModulationsNormalized(const ModulationSourceData* sources,
                                                      FloatVectorBase factor) const;
    /** The value with modulations in the parameter's own unit, rounded with floor(x + 0.5);
        the value itself in every lane when there are no routings (nothing evaluated). */
    IntLanes GetValueWithModulationsInteger(const ModulationSourceData* sources) const;
    /** The normalised value moved toward the upper (adjust > 0) or lower (adjust < 0) bound
        by the fraction |adjust| of the distance, plus the modulations, clamped. */
    FloatVectorBase GetRelativeAdjustedValueWithModulationsNormalized(const ModulationSourceData* sources,
                                                                      float adjust) const;

    float GetNormalizedValue() const { return mNormalizedValue.load(std::memory_order_relaxed); }
    /** Writes the value and its normalised form directly: no clipping, no change notification,
        no undo. For an owner that keeps another object's member parameter in step with its
        own settings, with a value inside the parameter's range. Edit side. */
    void SetValueWithoutNotification(int value) { StoreIntValue(value); }
    /** Whether any routing drives the parameter (its children are its routings). Sub-rate safe. */
    bool HasRoutings() const
    {
        const std::vector<Object*>* children = GetChildListForReading();
        return children != nullptr && !children->empty();
    }

    // Stored forms; the owner's schema decides which message a parameter uses. A store sets
    // the value and, when the parameter can be modulated, replaces the routings of the list;
    // everything else in the message (a switch modulation mode, fields of other writers) stays
    // as the owner left it, so an owner that stores over the message it read keeps them.
    void StoreParameter(VellProtocolMessage::BoolParameter* message) const;
    void StoreParameter(VellProtocolMessage::IntParameter* message) const;
    void StoreParameter(VellProtocolMessage::FloatParameter* message) const;
    void RecallParameter(const VellProtocolMessage::BoolParameter& message);
    void RecallParameter(const VellProtocolMessage::IntParameter& message);
    void RecallParameter(const VellProtocolMessage::FloatParameter& message);

    /** After a recall set the value from a stored one (read): read is remembered until the
        value is next set (a value set to the one it holds sets nothing); the undo of the
        user's edit that first set it remembers it again. Edit side. */
    void NoteRecalledStoredValue(double read);
    /** What a store writes: GetValueForStorage(), or, when that is 0 while the value is still
        the one recalled from a stored value other than 0 (a value the parameter cannot hold,
        such as a number no entry of its list has), that stored value as read. Edit side. */
    ParameterValue GetValueToStore() const;
    /** The stored value last recalled, when it was not 0 and the value has not been set
        since; false otherwise. Edit side. */
    bool GetRecalledStoredValue(double& read) const;

    /** While a recalled stored value is remembered (GetRecalledStoredValue), an action whose
        undo also gives that value back: undoing the user's edits restores the stored form as
        it was before them. Otherwise the plain value change. Edit side. */
    UndoableAction* CreateValueChangeAction(const ParameterValue& value) override;

protected:
    /** Registers each new routing with the context's matrix, then renames those after it. */
    void HandleChildAdded(int index, int count) override;
    /** Stores the integer and its normalised form. */
    void StoreIntValue(int value);

private:
    void StoreModulations(VellProtocolMessage::ModulationList* list) const;
    void RecallModulations(const VellProtocolMessage::ModulationList& list);

    std::atomic<float> mNormalizedValue{0.0f};
    /** Set by NoteRecalledStoredValue, cleared by any value set (on whichever thread sets it). */
    std::atomic<bool> mKeepsUnheldStoredValue{false};
    double mUnheldStoredValue = 0.0;
};

class IntParameter : public ModulatableIntParameterBase
{
public:
    explicit IntParameter(const char* name, const ParameterDescriptor* descriptor = nullptr, int initial = 0)
        : ModulatableIntParameterBase(name, descriptor, initial)
    {
    }

protected:
    void SetParameterValueInternal(const ParameterValue& value) override { StoreIntValue(value.GetInt()); }
};

/** An integer parameter holding 0 or 1: only a non-zero Int32Type value sets it. */
class BoolParameter : public ModulatableIntParameterBase
{
public:
    explicit BoolParameter(const char* name, const ParameterDescriptor* descriptor = nullptr, bool initial = false)
        : ModulatableIntParameterBase(name, descriptor, initial ? 1 : 0)
    {
    }

protected:
    void SetParameterValueInternal(const ParameterValue& value) override
    {
        StoreIntValue(value.GetType() == ParameterValue::Int32Type && value.GetInt() != 0 ? 1 : 0);
    }
};
} // namespace Calliven
