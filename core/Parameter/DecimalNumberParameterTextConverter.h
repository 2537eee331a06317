// Calliven::DecimalNumberParameterTextConverter: an integer value holding a quantity times
// a divisor, shown as the quantity with as many decimals as the divisor needs (10: one,
// 100: two, 1000: three), "+" before positive values when asked. Any thread.
#pragma once

#include "Parameter/ParameterTextConverter.h"

#include <cstdint>

namespace Calliven
{

class DecimalNumberParameterTextConverter : public ParameterTextConverter
{
public:
    // Decimals: 1 when the divisor is at most 10, else the smallest k with 10^k >= divisor.
    // The divisor is positive (1, 2, 10, 100, 1000 in practice).
    constexpr DecimalNumberParameterTextConverter(int divisor, bool showPlusSign)
        : mNumDecimals(CountDecimals(divisor)),
          mDivisor(divisor),
          mShowPlusSign(showPlusSign)
    {
    }

    // "+" when asked and v > 0; then the integer for a divisor of 1, else v / divisor in
    // single precision in fixed notation with the decimals above.
    std::string ConvertValueToText(int value) const override;

    // The text as a double ('.' decimal point, ',' thousands separator) times the divisor,
    // narrowed to float and rounded to nearest, ties to even. Text that does not parse gives
    // 0; a result outside the 32-bit range gives the most negative integer.
    int ConvertTextToValue(const std::string& text) const override;

    int GetNumDecimals() const { return mNumDecimals; }
    int GetDivisor() const { return mDivisor; }
    bool GetShowPlusSign() const { return mShowPlusSign; }

private:
    static constexpr int CountDecimals(int divisor)
    {
        if (divisor <= 10)
            return 1;
        int decimals = 0;
        long long power = 1;
        while (power < divisor)
        {
            power *= 10;
            ++decimals;
        }
        return decimals;
    }

    int32_t mNumDecimals;
    int32_t mDivisor;
    bool mShowPlusSign;
};

} // namespace Calliven
