// Calliven::NameStringParameterDescriptor: the one shared descriptor of an object's free-text
// name ("Name String", at most 256 bytes, cut without splitting a UTF-8 character).
#pragma once

#include "Parameter/StringParameterDescriptor.h"

namespace Calliven
{
class NameStringParameterDescriptor : public StringParameterDescriptor
{
public:
    /** Built before main; every name parameter points to it. */
    static const NameStringParameterDescriptor Instance;

private:
    NameStringParameterDescriptor();
};
} // namespace Calliven
