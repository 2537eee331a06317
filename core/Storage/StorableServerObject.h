// Calliven::StorableServerObject<Message, Base, IsModulation>: a storable engine object.
//
// Recalls from a buffer or a stream tell the listeners that a recall starts, stop the
// smoothers of the object's descendants (their targets would overwrite the recalled values),
// recall, and tell the listeners that the recall is complete. A message that does not parse,
// or that CheckStoredForm refuses, recalls nothing and sends nothing; a recall that runs out of
// memory ends with the completion notice and a refused read. IsModulation marks the
// modulation messages; it changes nothing here.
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
            [&](MessageType& message) { return StorageDetail::ParseStoredBuffer(buffer, message); },
            [this](MessageType& message) { return RecallWithNotifications(message); });
    }

    bool ReadFromCodedStream(CodedStreamInput& input) override
    {
        return StorageDetail::ParseForRecall<MessageType>(
            [&](MessageType& message) { return this->ReadSizedMessageNotingErrors(input, message); },
            [this](MessageType& message) { return RecallWithNotifications(message); });
    }

private:
    /** A message that fails CheckStoredForm is refused before any notification. */
    bool RecallWithNotifications(MessageType& message)
    {
        std::string error;
        if (!this->CheckStoredForm(message, error))
        {
            StorableObjectBase::SetLastReadError(error);
            return false;
        }
        this->NotifyObjectRecallStarted();
        this->CancelSmoothersForDescendants(this->GetContext(), false);
        try
        {
            // A list entry read on its own (an undone deletion) keeps its own fields.
            UnwrittenFields::EntryRead entries;
            this->RecallTaking(message);
            entries.Finish(message, [this](MessageType& written) { this->Store(written); });
        }
        catch (const std::bad_alloc&)
        {
            // Listeners that saw the start see the end; the read is refused (ParseForRecall).
            this->NotifyObjectRecallCompleted();
            throw;
        }
        this->NotifyObjectRecallCompleted();
        return true;
    }
};
} // namespace Calliven
