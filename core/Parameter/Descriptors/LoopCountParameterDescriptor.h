// Calliven::LoopCountParameterDescriptor: how many times a loop repeats. "Off" for 0, "Inf"
// for the maximum and above (endless), the number otherwise.
#pragma once

#include "Parameter/BasicParameterDescriptor.h"

namespace Calliven
{
class LoopCountParameterDescriptor : public BasicParameterDescriptor
{
public:
    /** An integer range min .. max with the plain decimal text and storage. */
    LoopCountParameterDescriptor(const char* name, int min, int max, bool canModulate, bool smooth);

    /** "Inf" at or above the maximum, "Off" for 0, else the decimal number; a value that is
        not an integer counts as 0. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
};
} // namespace Calliven
