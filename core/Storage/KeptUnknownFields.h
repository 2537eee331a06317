// Calliven::KeptUnknownFields: the fields a read message carried that the current schema does
// not define, at every depth, so that an object which recalls the message into its children
// writes them back where they were when it stores again.
//
// Repeated sub-messages are matched by position, but the top message's by a match its owner
// gives (so that an element follows its object through deletes and reorders, and an element
// of no recalled object gets nothing); a oneof member gets its fields back only
// when the stored message holds that same member.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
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
    /** For an element of a repeated field of the top message (field number, index in the
        stored message): the index of the read element whose kept fields it gets back, or -1
        for none. */
    using ElementMatch = std::function<int(int fieldNumber, int index)>;
    /** As Restore, with the top message's repeated fields matched by match. */
    void Restore(google::protobuf::Message& message, const ElementMatch& match) const;
    bool IsEmpty() const { return mKept == nullptr; }

private:
    /** A copy of the read message with every known field that leads to no unknown field
        cleared; null when the message held none. */
    std::unique_ptr<google::protobuf::Message> mKept;
};
} // namespace Calliven
