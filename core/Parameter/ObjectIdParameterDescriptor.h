// Calliven::ObjectIdParameterDescriptor: 64-bit object ids, shown as upper-case hexadecimal.
#pragma once

#include "Parameter/ServerParameterDescriptor.h"

namespace Calliven
{
class ObjectIdParameterDescriptor : public ServerParameterDescriptor
{
public:
    explicit ObjectIdParameterDescriptor(const char* name) : ServerParameterDescriptor(name) {}

    ParameterType GetParameterType() const override { return TypeObjectAlias; }
    /** The id as upper-case hexadecimal digits, without prefix or padding. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** Hexadecimal text as an Int64Type value; 0 when it does not parse. */
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    int GetMaxTextLength() const override { return 16; }

    /** The shared instance, "Object ID", built before main. */
    static ObjectIdParameterDescriptor sInstance;
};
} // namespace Calliven
