// Calliven::KeptUnknownFields: the fields a read message carried that the current schema does
// not define, at every depth, so that an object which recalls the message into its children
// writes them back where they were when it stores again.
//
// Repeated sub-messages are matched by position; a oneof member gets its fields back only
// when the stored message holds that same member.
#pragma once

#include <google/protobuf/message.h>

#include <memory>

namespace Calliven
{
class KeptUnknownFields
{
public:
    /** Keeps the unknown fields of the message and of every sub-message (and no others);
        forgets what was kept before. Any thread (reads the message only). */
    void Keep(const google::protobuf::Message& message);
    /** Appends the kept unknown fields to the message and its sub-messages. A singular
        sub-message that held some is created when the message lacks it. */
    void Restore(google::protobuf::Message& message) const;
    bool IsEmpty() const { return mKept == nullptr; }

private:
    /** A copy of the read message with every known field that leads to no unknown field
        cleared; null when the message held none. */
    std::unique_ptr<google::protobuf::Message> mKept;
};
} // namespace Calliven
