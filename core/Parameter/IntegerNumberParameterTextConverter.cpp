// Integer text converters; see IntegerNumberParameterTextConverter.h.
#include "Parameter/IntegerNumberParameterTextConverter.h"

#include <Poco/NumberFormatter.h>

#include <climits>
#include <cstdlib>

namespace Calliven
{

// Converts an int to decimal text and back; ShowPlusSign is fixed at compile time and only changes
// ConvertValueToText, so both instantiations at the end parse alike.
template <bool ShowPlusSign>
std::string IntegerNumberParameterTextConverter<ShowPlusSign>::ConvertValueToText(int value) const
{
    std::string text;
    // Zero gets no sign: the signed form gives "+5", "0" and "-5".
    if (ShowPlusSign && value > 0)
        text = "+";
    Poco::NumberFormatter::append(text, value);
    return text;
}

template <bool ShowPlusSign>
int IntegerNumberParameterTextConverter<ShowPlusSign>::ConvertTextToValue(const std::string& text) const
{
    // Where long has 32 bits, strtol itself saturates, so the checks below then change nothing.
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // Saturate rather than keep the low 32 bits: "4294967297" must not read as 1.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return int(value);
}

template class IntegerNumberParameterTextConverter<false>;
template class IntegerNumberParameterTextConverter<true>;

} // namespace Calliven
