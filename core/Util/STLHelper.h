// Calliven::STLHelper: shared empty results for functions that return references, and
// small container helpers. The statics are built before main and destroyed at exit.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace Calliven
{

class STLHelper
{
public:
    // Returned by reference where there is nothing to return. Never modify them.
    static const std::string sEmptyString;
    static const std::vector<std::string> sEmptyStringVector;

    // Appends the value unless an element equals it (linear search). Returns true when it
    // was appended. Not synchronised.
    template <typename Vector, typename Value>
    static bool push_back_unique(Vector& vector, const Value& value)
    {
        if (std::find(vector.begin(), vector.end(), value) != vector.end())
            return false;
        vector.push_back(value);
        return true;
    }
};

} // namespace Calliven
