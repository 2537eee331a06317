// Calliven::IntParameterDescriptor: integer values shown through a text converter and stored
// through a storage converter, clipped to the descriptor's range on the way in and out.
#pragma once

#include "Parameter/ServerParameterDescriptor.h"

namespace Calliven
{
class ModulatableIntParameterBase;
class ModulationSourceData;
class ParameterStorageConverter;
class ParameterTextConverter;

class IntParameterDescriptor : public ServerParameterDescriptor
{
public:
    /** Null converters mean the plain decimal text converter and the pass-through storage
        converter. */
    IntParameterDescriptor(const char* name, const ParameterTextConverter* text,
                           const ParameterStorageConverter* storage);

    /** The integer (0 for other kinds) raised to GetMinValue, then lowered to GetMaxValue. */
    void ClipValue(ParameterValue& value) const override;
    bool IsValidValue(const ParameterValue& value) const override;
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    std::string ConvertValueToText(const ParameterValue& value) const override;
    ParameterValue ConvertValueToStorage(const ParameterValue& value) const override;
    ParameterValue ConvertValueFromStorage(const ParameterValue& stored) const override;
    int GetMaxTextLength() const override;
    std::string GetUnitText() const override;

    /** The control position of one lane (0..3, clamped) of the parameter's value with
        modulations. Sub-rate thread: allocates nothing. */
    virtual float GetValueWithModulationsAsControlPosition(const ModulatableIntParameterBase& parameter,
                                                           const ModulationSourceData* sources, int lane) const;

    const ParameterTextConverter* GetTextConverter() const { return mTextConverter; }
    const ParameterStorageConverter* GetStorageConverter() const { return mStorageConverter; }

protected:
    void SetTextConverter(const ParameterTextConverter* text);
    void SetStorageConverter(const ParameterStorageConverter* storage);

private:
    const ParameterTextConverter* mTextConverter;
    const ParameterStorageConverter* mStorageConverter;
};
} // namespace Calliven
