// Calliven::StringParameterDescriptor: text values of a bounded length (0: unlimited).
#pragma once

#include "Parameter/ServerParameterDescriptor.h"

namespace Calliven
{
class StringParameterDescriptor : public ServerParameterDescriptor
{
public:
    StringParameterDescriptor(const char* name, int maxLength);

    ParameterType GetParameterType() const override { return TypeString; }
    /** A string longer than the maximum keeps its first maxLength bytes, less the start of a
        UTF-8 character that does not fit whole; other kinds, and every value when the maximum
        is 0, stay as they are. */
    void ClipValue(ParameterValue& value) const override;
    /** False for a string that is not well-formed UTF-8: every stored form of the object
        (a file, an undo record) holds the text where a parse refuses anything else, so it is
        refused where it is set. Other kinds are valid. */
    bool IsValidValue(const ParameterValue& value) const override;
    int GetMinValue() const override { return 0; }
    int GetMaxValue() const override { return mMaxLength; }
    int GetMaxTextLength() const override { return mMaxLength; }
    ParameterValue ConvertTextToValue(const std::string& text) const override { return ParameterValue(text); }
    std::string ConvertValueToText(const ParameterValue& value) const override { return value.GetString(); }

private:
    int mMaxLength;
};
} // namespace Calliven
