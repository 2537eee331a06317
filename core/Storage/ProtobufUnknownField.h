// Calliven::ProtobufUnknownField: finds fields that a stored message carries but the current
// schema does not define (kept by the message library when the message was parsed).
#pragma once

#include <functional>

namespace google
{
namespace protobuf
{
class Message;
}
} // namespace google

namespace Calliven
{
class ProtobufUnknownField
{
public:
    /** The number of the first unknown field, in stored order, for which the predicate is
        true; -1 when there is none. Any thread (reads the message only). */
    static int FindFirstUnknownFieldNumber(const google::protobuf::Message& message,
                                           const std::function<bool(int)>& predicate);
};
} // namespace Calliven
