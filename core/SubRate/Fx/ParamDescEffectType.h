// The "Effect Type" descriptor: an effect slot's choice of algorithm. Its value is the
// algorithm's index in the registration order of EffectAlgorithmManager; its stored form is
// the algorithm's UUID, so a stored choice survives another registration order, and a UUID
// that is not registered recalls as 0 ("Off"). Every operation asks the manager's instance.
#pragma once

#include "Parameter/IntParameterDescriptor.h"
#include "Parameter/ParameterStorageConverter.h"

namespace Calliven
{
class ParameterDescriptorEffectType : public IntParameterDescriptor
{
public:
    /** Algorithm index to UUID and back. */
    class StorageConverter : public ParameterStorageConverter
    {
    public:
        constexpr StorageConverter() = default;
        /** The algorithm's UUID (the nil UUID when the index holds none). */
        ParameterValue ConvertValueToStorage(const ParameterDescriptor& descriptor,
                                             const ParameterValue& value) const override;
        /** The index of the algorithm with the stored UUID; 0 when none has it. */
        ParameterValue ConvertValueFromStorage(const ParameterDescriptor& descriptor,
                                               const ParameterValue& stored) const override;
    };

    explicit ParameterDescriptorEffectType(const char* name);

    int GetMinValue() const override { return 0; }
    /** The number of registered algorithms - 1. */
    int GetMaxValue() const override;
    /** In range, and the algorithm at the index is not hidden. */
    bool IsValidValue(const ParameterValue& value) const override;
    /** The algorithm's name. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    ParameterType GetParameterType() const override { return TypeStringList; }

    static const StorageConverter sStorageConverter;
};

/** "Effect Type", built before main. */
extern ParameterDescriptorEffectType ParamDescEffectType;
} // namespace Calliven
