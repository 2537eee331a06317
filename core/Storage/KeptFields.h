// Fields an object does not interpret but writes back as it read them (deprecated fields of
// older files, fields of later versions or other writers, unknown fields).
//
// An object keeps its read message without the fields that its children or rebuilt lists
// write (KeepAllFieldsExcept), starts its store from that copy and writes its own fields over
// it, so whatever it does not write itself survives at every depth of its own fields.
#pragma once

#include <google/protobuf/message.h>

#include <initializer_list>

namespace Calliven
{
/** Clears the fields with the given numbers; every other field and every unknown field stays
    as it is, at every depth. */
void KeepAllFieldsExcept(google::protobuf::Message& message, std::initializer_list<int> fieldNumbers);
} // namespace Calliven
