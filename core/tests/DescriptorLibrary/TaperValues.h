// The break-point values of a piecewise-linear control taper, in order.
#pragma once

#include "Parameter/PiecewiseLinearParameterControlTaper.h"

#include <vector>

namespace DescriptorLibraryTestSupport
{
inline std::vector<int> TaperValues(const Calliven::ParameterControlTaper* taper)
{
    std::vector<int> values;
    for (const auto& point : static_cast<const Calliven::PiecewiseLinearParameterControlTaper*>(taper)->GetBreakPoints())
        values.push_back(point.value.GetInt());
    return values;
}
} // namespace DescriptorLibraryTestSupport
