// Calliven::ParameterStorageConverter: turns a parameter value into the form written into
// its stored message and back; GenericParameterStorageConverter passes values through.
// Stateless and shared; any thread.
#pragma once

#include "Parameter/ParameterValue.h"

namespace Calliven
{

class ParameterDescriptor;

class ParameterStorageConverter
{
public:
    constexpr ParameterStorageConverter() = default;
    virtual ~ParameterStorageConverter() = default;

    virtual ParameterValue ConvertValueToStorage(const ParameterDescriptor& descriptor,
                                                 const ParameterValue& value) const = 0;
    virtual ParameterValue ConvertValueFromStorage(const ParameterDescriptor& descriptor,
                                                   const ParameterValue& stored) const = 0;
};

class GenericParameterStorageConverter : public ParameterStorageConverter
{
public:
    constexpr GenericParameterStorageConverter() = default;

    // Both directions return a copy of the value.
    ParameterValue ConvertValueToStorage(const ParameterDescriptor&, const ParameterValue& value) const override
    {
        return value;
    }
    ParameterValue ConvertValueFromStorage(const ParameterDescriptor&, const ParameterValue& stored) const override
    {
        return stored;
    }

    // The shared instance (constant-initialised, so usable during static initialisation).
    static const GenericParameterStorageConverter m_instance;
};

} // namespace Calliven
