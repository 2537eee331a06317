// Calliven::IntegerNumberParameterTextConverter<ShowPlusSign>: an integer value as plain
// decimal text, with "+" before positive values in the signed form. The two shared
// instances are constant-initialised, so descriptors built during static initialisation
// can use them whatever the order of the source files.
#pragma once

#include "Parameter/ParameterTextConverter.h"

namespace Calliven
{

template <bool ShowPlusSign>
class IntegerNumberParameterTextConverter : public ParameterTextConverter
{
public:
    constexpr IntegerNumberParameterTextConverter() = default;

    // "+" (signed form, v > 0), then the decimal digits with "-" for negative numbers.
    std::string ConvertValueToText(int value) const override;

    // strtol in base 10: leading white space and a sign accepted, parsing stops at the first
    // other character, no digits give 0. Values beyond the 32-bit range saturate.
    int ConvertTextToValue(const std::string& text) const override;

    static const IntegerNumberParameterTextConverter Instance;
};

template <bool ShowPlusSign>
const IntegerNumberParameterTextConverter<ShowPlusSign> IntegerNumberParameterTextConverter<ShowPlusSign>::Instance;

extern template class IntegerNumberParameterTextConverter<false>;
extern template class IntegerNumberParameterTextConverter<true>;

} // namespace Calliven
