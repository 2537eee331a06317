// The descriptors of modulation source selectors: values are dense source ids of one
// modulation context, shown by the source's name and stored in their stored form.
//
// ModulationSourceParameterDescriptor offers every source of its context;
// FilteredModulationSourceParameterDescriptor only those of one category. A descriptor bound
// to a context with a parent listens to the parent's all-sources descriptor and passes its
// changes on, so lists of an inner scope refresh when an outer scope's sources change.
#pragma once

#include "Parameter/IntParameterDescriptor.h"
#include "SubRate/Modulation/ModulationSource.h"

#include <string>

namespace Calliven
{
class ModulationContext;

class ModulationSourceParameterDescriptor : public IntParameterDescriptor, public ParameterDescriptor::Listener
{
public:
    /** "Main", "Macro Modifiers", "Utility", "CC +", "CC +/-". */
    static const char* const ValueGroupName[5];

    explicit ModulationSourceParameterDescriptor(const char* name);
    ~ModulationSourceParameterDescriptor() override;

    /** Binds the descriptor to its context (once). */
    void Initialize(ModulationContext* context);
    ModulationContext* GetModulationContext() const { return mContext; }

    int GetMinValue() const override { return 0; }
    int GetMaxValue() const override;
    int GetCoarseChangeMultiplier() const override { return 1; }
    bool AllowUndo() const override { return true; }
    bool IsValidValue(const ParameterValue& value) const override;
    ParameterType GetParameterType() const override { return TypeStringList; }
    bool CanModulate() const override { return false; }
    Object* GetModulationSourceObject(int id) const override;
    std::string ConvertValueToText(const ParameterValue& value) const override;
    int GetMaxTextLength() const override { return 32; }
    int GetValueGroupForParameterValue(const ParameterValue& value) const override;
    int GetNumValueGroups() const override { return 5; }
    const char* GetValueGroupName(int group) const override;
    ParameterValue ConvertValueToStorage(const ParameterValue& value) const override;
    ParameterValue ConvertValueFromStorage(const ParameterValue& stored) const override;

    void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) override;

protected:
    /** The id a value stands for: its integer, 0 for other kinds. */
    static ModulationSourceId GetId(const ParameterValue& value);
    /** The source of the id in the bound context (built-in ids also without one). */
    ModulationSource* Resolve(ModulationSourceId id) const;

private:
    ModulationContext* mContext = nullptr;
    const ModulationSourceParameterDescriptor* mParentDescriptor = nullptr;
};

class FilteredModulationSourceParameterDescriptor : public ModulationSourceParameterDescriptor
{
public:
    FilteredModulationSourceParameterDescriptor();

    /** Binds to the context and names the descriptor "<name> <category name>". */
    void Initialize(const char* name, ModulationContext* context, ModulationSourceCategory category);
    /** Non-integers and 0 are valid; else only sources of the category. */
    bool IsValidValue(const ParameterValue& value) const override;
    int GetCategory() const { return mCategory; }

private:
    int mCategory = -1;
    std::string mNameStorage;
};
} // namespace Calliven
