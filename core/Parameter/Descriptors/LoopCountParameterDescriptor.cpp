// Loop repeat counts with "Off" and "Inf".
#include "Parameter/Descriptors/LoopCountParameterDescriptor.h"

#include "Parameter/ParameterValue.h"

#include <string>

namespace Calliven
{
// Changes only how an integer count is displayed; the null text and storage converters leave
// parsing and storage to the base class.
LoopCountParameterDescriptor::LoopCountParameterDescriptor(const char* name, int min, int max, bool canModulate,
                                                           bool smooth)
    : BasicParameterDescriptor(name, min, max, nullptr, TypeNumericInt, nullptr, canModulate, smooth)
{
}

std::string LoopCountParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    const int v = value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0;
    // The maximum is tested first, so a descriptor whose maximum is 0 shows 0 as "Inf".
    if (v >= GetMaxValue())
        return "Inf";
    if (v == 0)
        return "Off";
    return std::to_string(v);
}
} // namespace Calliven
