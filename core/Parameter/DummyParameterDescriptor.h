// Calliven::DummyParameterDescriptor: the placeholder descriptor of objects without a value
// and of parameters initialised without one. It keeps every base behaviour, is an integer
// descriptor, reads every text as 0 and shows every value as empty text. Not registered:
// its id stays 0.
#pragma once

#include "Parameter/ParameterDescriptor.h"

namespace Calliven
{

class DummyParameterDescriptor : public ParameterDescriptor
{
public:
    explicit DummyParameterDescriptor(const char* name) : ParameterDescriptor(name) {}

    ParameterType GetParameterType() const override { return TypeNumericInt; }
    ParameterValue ConvertTextToValue(const std::string&) const override { return ParameterValue(0); }
    std::string ConvertValueToText(const ParameterValue&) const override { return std::string(); }

    // The shared instance, named "Dummy", built before main.
    static DummyParameterDescriptor sInstance;
};

} // namespace Calliven
