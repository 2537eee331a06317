// Calliven::ParameterTextConverter: turns an integer parameter value into the text shown to
// the user and back. Converters are stateless apart from their construction parameters,
// shared by many descriptors and used from any thread; descriptors clip before and after.
#pragma once

#include <string>

namespace Calliven
{

class ParameterTextConverter
{
public:
    constexpr ParameterTextConverter() = default;
    virtual ~ParameterTextConverter() = default;

    virtual std::string ConvertValueToText(int value) const = 0;
    // Text that does not parse gives what the converter defines (0 for the numeric ones).
    virtual int ConvertTextToValue(const std::string& text) const = 0;
    // The longest text the converter produces, 0 when it has no limit.
    virtual int GetMaxTextLength() const { return 0; }
    // The unit shown after the value, empty when none.
    virtual std::string GetUnitText() const { return std::string(); }
};

} // namespace Calliven
