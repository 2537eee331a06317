// Quantization list of a control taper; see ParameterControlTaper.h. The message side
// (RecallCommon) is in ControlTaperMessages.cpp.
#include "Parameter/ParameterControlTaper.h"

namespace Calliven
{

int ParameterControlTaper::FindParamQuantization(int step) const
{
    if (mQuantizationList.empty())
        return 1;
    auto it = mQuantizationList.lower_bound(step);
    return it != mQuantizationList.end() ? *it : *mQuantizationList.rbegin();
}

void ParameterControlTaper::AddQuantizationStep(int step)
{
    if (step > 0)
        mQuantizationList.insert(step);
}

} // namespace Calliven
