// Number-to-text helpers; see StringUtil.h.
#include "Util/StringUtil.h"

#include <climits>
#include <cstdio>

namespace Calliven
{
namespace StringUtil
{

std::string ToStringHelper<long long>::Convert(const long long& value)
{
    std::string text;
    if (value >= INT_MIN && value <= INT_MAX)
    {
        Append(text, int(value));
        return text;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%lld", value);
    text = buffer;
    return text;
}

} // namespace StringUtil
} // namespace Calliven
