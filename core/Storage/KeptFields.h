// Fields an object does not interpret but writes back as it read them (deprecated fields of
// older files): a copy of the read message reduced to those fields.
#pragma once

#include <google/protobuf/message.h>

#include <initializer_list>

namespace Calliven
{
/** Clears every field of the message except those with the given numbers, and drops
    unknown fields (at every depth). */
void KeepOnlyFields(google::protobuf::Message& message, std::initializer_list<int> fieldNumbers);
} // namespace Calliven
