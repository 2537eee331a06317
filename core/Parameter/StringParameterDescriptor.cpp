// Calliven::StringParameterDescriptor.

#include "Parameter/StringParameterDescriptor.h"

namespace Calliven
{
StringParameterDescriptor::StringParameterDescriptor(const char* name, int maxLength)
    : ServerParameterDescriptor(name), mMaxLength(maxLength)
{
}

void StringParameterDescriptor::ClipValue(ParameterValue& value) const
{
    if (mMaxLength <= 0 || !value.IsString())
        return;
    const std::string text = value.GetString();
    if (text.size() > static_cast<size_t>(mMaxLength))
        value.Set(text.substr(0, static_cast<size_t>(mMaxLength)));
}

} // namespace Calliven
