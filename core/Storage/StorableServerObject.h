// Calliven::StorableServerObject<Message, Base, IsModulation>: a storable engine object.
//
// Recalls from a buffer or a stream tell the listeners that a recall starts, stop the
// smoothers of the object's descendants (their targets would overwrite the recalled values),
// recall, and tell the listeners that the recall is complete. A message that does not parse
// recalls nothing and sends nothing. IsModulation marks the modulation messages; it changes
// nothing here.
#pragma once

#include "Storage/TypedStorableObjectBase.h"

namespace Calliven
{
template <typename MessageType, typename Base, bool IsModulation = false>
class StorableServerObject : public TypedStorableObjectBase<MessageType, Base>
{
public:
    using TypedStorableObjectBase<MessageType, Base>::TypedStorableObjectBase;

    bool ReadFromBuffer(const std::string& buffer) override
    {
        return StorageDetail::ParseForRecall<MessageType>(
            [&](MessageType& message) { return message.ParseFromString(buffer); },
            [this](const MessageType& message) { RecallWithNotifications(message); });
    }

    bool ReadFromCodedStream(CodedStreamInput& input) override
    {
        return StorageDetail::ParseForRecall<MessageType>(
            [&](MessageType& message) { return input.ReadSizedMessage(message); },
            [this](const MessageType& message) { RecallWithNotifications(message); });
    }

private:
    void RecallWithNotifications(const MessageType& message)
    {
        this->NotifyObjectRecallStarted();
        this->CancelSmoothersForDescendants(this->GetContext(), false);
        this->Recall(message);
        this->NotifyObjectRecallCompleted();
    }
};
} // namespace Calliven
