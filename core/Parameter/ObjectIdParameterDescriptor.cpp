// Calliven::ObjectIdParameterDescriptor: object ids as hexadecimal text.

#include "Parameter/ObjectIdParameterDescriptor.h"

#include <Poco/NumberParser.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace Calliven
{
// Converts ids to hexadecimal text and back through an unsigned 64-bit number, so an id with its
// top bit set keeps its bits.
ObjectIdParameterDescriptor ObjectIdParameterDescriptor::sInstance("Object ID");

std::string ObjectIdParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    // Room for 16 digits and the terminator: -1 prints as FFFFFFFFFFFFFFFF.
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRIX64, static_cast<std::uint64_t>(value.GetInt64()));
    return text;
}

ParameterValue ObjectIdParameterDescriptor::ConvertTextToValue(const std::string& text) const
{
    Poco::UInt64 id = 0;
    // Unparsable text ends as the same id as "0".
    if (!Poco::NumberParser::tryParseHex64(text, id))
        id = 0;
    return ParameterValue(static_cast<long long>(id));
}
} // namespace Calliven
