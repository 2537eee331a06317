// Decimal text converter; see DecimalNumberParameterTextConverter.h.
#include "Parameter/DecimalNumberParameterTextConverter.h"

#include "Parameter/ParameterValue.h"

#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>

#include <cmath>

namespace Calliven
{

// Converts between a scaled integer and its decimal text, the divisor linking the two directions.
// With a divisor of 10, 125 is shown as "12.5" and "12.5" is read back as 125.
std::string DecimalNumberParameterTextConverter::ConvertValueToText(int value) const
{
    std::string text;
    if (mShowPlusSign && value > 0)
        text = "+";
    if (mDivisor == 1)
    {
        Poco::NumberFormatter::append(text, value);
        return text;
    }
    std::string number;
    Poco::floatToFixedStr(number, static_cast<float>(value) / static_cast<float>(mDivisor), mNumDecimals);
    return text + number;
}

int DecimalNumberParameterTextConverter::ConvertTextToValue(const std::string& text) const
{
    double parsed = 0.0;
    if (!Poco::NumberParser::tryParseFloat(text, parsed, '.', ','))
        return 0;
    // Scaling comes before rounding, so surplus decimals are rounded and not cut off: with a
    // divisor of 10, "1.27" becomes about 12.7 and then 13.
    const float scaled = ParameterValue::ConvertDoubleToFloat(parsed * double(mDivisor));
    return ParameterValue::SaturateFloatToInt32(std::nearbyint(scaled));
}

} // namespace Calliven
