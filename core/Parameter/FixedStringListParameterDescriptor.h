// Calliven::FixedStringListParameterDescriptor: a choice among fixed texts, stored as the
// index of the text.
#pragma once

#include "Parameter/BasicParameterDescriptor.h"

namespace Calliven
{
class FixedStringListParameterDescriptor : public BasicParameterDescriptor
{
public:
    /** strings: count texts, not copied. The range is minIndex to count - 1. */
    FixedStringListParameterDescriptor(const char* name, const char* const* strings, int count,
                                       const ParameterStorageConverter* storage, bool canModulate, int minIndex);

    /** Never smoothed. */
    bool ShouldSmooth() const override { return false; }
    /** The text at the value's index; empty for an index outside the list. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** The index of the first text equal byte for byte; 0 when none is. */
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    /** The length of the longest text. */
    int GetMaxTextLength() const override { return mMaxTextLength; }

private:
    const char* const* mStrings;
    int mNumStrings;
    int mMaxTextLength = 0;
};
} // namespace Calliven
