// The "Patch Voice Type" descriptor: a program patch's choice of voice model. Its value is
// the model's index in VoiceModelManager's registration order; its stored form is the
// model's UUID, so a stored choice survives another registration order, and a UUID that is
// not registered recalls as 0 ("Off"). Every operation asks the manager's instance.
#pragma once

#include "Parameter/IntParameterDescriptor.h"
#include "Parameter/ParameterStorageConverter.h"

namespace Calliven
{
class ParameterDescriptorPatchVoiceType : public IntParameterDescriptor
{
public:
    /** Model index to UUID and back. */
    class StorageConverter : public ParameterStorageConverter
    {
    public:
        constexpr StorageConverter() = default;
        /** The model's UUID (the nil UUID when the index holds none). */
        ParameterValue ConvertValueToStorage(const ParameterDescriptor& descriptor,
                                             const ParameterValue& value) const override;
        /** The index of the model with the stored UUID; 0 when none has it. */
        ParameterValue ConvertValueFromStorage(const ParameterDescriptor& descriptor,
                                               const ParameterValue& stored) const override;
    };

    explicit ParameterDescriptorPatchVoiceType(const char* name);

    int GetMinValue() const override { return 0; }
    /** The number of registered models - 1. */
    int GetMaxValue() const override;
    /** The model's name; "" for an index that holds none. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** GetVoiceModelIndex(text): unknown text gives 0. */
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    ParameterType GetParameterType() const override { return TypeStringList; }

    static const StorageConverter sStorageConverter;
};

/** "Patch Voice Type", built before main. */
extern ParameterDescriptorPatchVoiceType sParamDescPatchVoiceType;
} // namespace Calliven
