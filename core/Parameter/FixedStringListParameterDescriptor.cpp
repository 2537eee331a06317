// Calliven::FixedStringListParameterDescriptor.

#include "Parameter/FixedStringListParameterDescriptor.h"

#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/ParameterStorageConverter.h"

#include <algorithm>
#include <cstring>

namespace Calliven
{
// Translates between a list index, which is the parameter's value, and its text. The constructor
// sets the range and measures the longest text once; the two conversions then read the same array.
// That array is kept by pointer, so it must outlive the descriptor and hold count valid strings.
FixedStringListParameterDescriptor::FixedStringListParameterDescriptor(const char* name, const char* const* strings,
                                                                       int count,
                                                                       const ParameterStorageConverter* storage,
                                                                       bool canModulate, int minIndex)
    : BasicParameterDescriptor(name, minIndex, count - 1, nullptr, TypeStringList, storage, canModulate, true),
      mStrings(strings), mNumStrings(count)
{
    for (int i = 0; i < count; ++i)
        mMaxTextLength = std::max(mMaxTextLength, static_cast<int>(std::strlen(strings[i])));
    // A modulation intensity is an amount, not a choice from the list, so it gets decimal text and
    // pass-through storage.
    if (ModulationIntensityParameterDescriptor* intensity = GetMutableModulationIntensityDescriptor())
    {
        intensity->SetTextConverter(&IntegerNumberParameterTextConverter<false>::Instance);
        intensity->SetStorageConverter(&GenericParameterStorageConverter::m_instance);
    }
}

std::string FixedStringListParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    // Checked against the list, not the range: an index below minIndex still gives its text.
    const int index = value.GetInt();
    if (index < 0 || index >= mNumStrings)
        return std::string();
    return mStrings[index];
}

ParameterValue FixedStringListParameterDescriptor::ConvertTextToValue(const std::string& text) const
{
    // No match gives 0; a list starting above index 0 (or one whose range was narrowed) clips it.
    int index = 0;
    // Stops at the first match, so of two equal texts the later index is never returned.
    for (int i = 0; i < mNumStrings; ++i)
        if (text == mStrings[i])
        {
            index = i;
            break;
        }
    ParameterValue value(index);
    ClipValue(value);
    return value;
}
} // namespace Calliven
