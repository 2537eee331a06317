// Calliven::TypedStorableObjectBase<Message, Base>: binds a class to its stored message.
//
// The class fills a message in Store and takes one in Recall; this template turns those into
// the buffer, coded-stream and debug operations of StorableObjectBase. Messages parsed for a
// recall, and messages filled for a write, live on a local arena whose first block is on the
// stack. A class that keeps what it read may take it from the parsed message (RecallTaking)
// and hand its kept unknown fields to the write apart (StoreForWrite), so they are moved, not
// copied, on the way in and out.
#pragma once

#include "Storage/CodedStream.h"
#include "Storage/StorableObjectBase.h"
#include "Storage/KeptFields.h"
#include "Storage/StoredListLimits.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format.h>

#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace Calliven
{
namespace StorageDetail
{
/** Arena options for recalls: an 8192-byte first block supplied by the caller, further
    blocks from 256 up to 8192 bytes. */
inline google::protobuf::ArenaOptions MakeRecallArenaOptions(char* block, std::size_t size)
{
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = size;
    options.start_block_size = 256;
    options.max_block_size = 8192;
    return options;
}

/** Parses a message of the type on a local arena with read(message) and, when that
    succeeds, hands it to recall(message), which returns whether it took it and may take parts
    of the message (it is freed right after). False when the parse fails or recall refused the
    message; also for want of memory in either (no std::bad_alloc leaves a read: the reason is
    the thread's last read error; an object whose recall ran out of memory is left as an empty
    stored form leaves it). */
template <typename MessageType, typename Read, typename Recall>
bool ParseForRecall(Read&& read, Recall&& recall)
{
    alignas(16) char block[8192];
    google::protobuf::Arena arena(MakeRecallArenaOptions(block, sizeof(block)));
    auto* message = google::protobuf::Arena::CreateMessage<MessageType>(&arena);
    StorableObjectBase::SetLastReadError(std::string());
    bool parsed = false;
    try
    {
        parsed = read(*message);
    }
    catch (const std::bad_alloc&)
    {
        StorableObjectBase::SetLastReadError("out of memory reading the stored " + MessageType::descriptor()->name());
        return false;
    }
    if (!parsed)
    {
        if (!StorableObjectBase::GetLastReadError().empty())
            return false;
        StorableObjectBase::SetLastReadError("the stored " + MessageType::descriptor()->name() + " does not parse");
        return false;
    }
    try
    {
        const RecalledRead owned(&arena);
        return recall(*message);
    }
    catch (const std::bad_alloc&)
    {
        // The recall (kept copies, the objects it builds) ran out of memory midway. The object
        // is not left holding part of the message: with the parsed message freed, it recalls an
        // empty stored form (its defaults, lists emptied), which asks little memory. A copy of
        // its state before every read would cost each read a store; an undoable read puts that
        // state back itself (RecallActionBase). The read is refused either way.
        arena.Reset();
        try
        {
            MessageType empty;
            recall(empty);
        }
        catch (const std::bad_alloc&)
        {
        }
        StorableObjectBase::SetLastReadError("out of memory recalling the stored " + MessageType::descriptor()->name());
        return false;
    }
}

/** Parses a whole buffer as a stored message: a buffer beyond the most bytes a stored message
    may have (CodedStreamInput::kMaxMessageBytes, as for messages read from files) or with
    lists beyond StoredListLimits is refused before it is parsed, with the reason as the
    thread's last read error. */
template <typename MessageType>
bool ParseStoredBuffer(const std::string& buffer, MessageType& message)
{
    if (buffer.size() > CodedStreamInput::kMaxMessageBytes)
    {
        StorableObjectBase::SetLastReadError("a stored message of " + std::to_string(buffer.size()) +
                                             " bytes, more than the " +
                                             std::to_string(CodedStreamInput::kMaxMessageBytes) +
                                             " a message may have");
        return false;
    }
    std::string error;
    if (!StoredListLimits::Check(buffer.data(), buffer.size(), MessageType::descriptor(), error))
    {
        StorableObjectBase::SetLastReadError(error);
        return false;
    }
    return message.ParseFromString(buffer);
}

/** Fills a message of the type on a local arena with store(message), which returns the
    unknown fields to write after the message's own or null, and hands both to
    write(message, after); returns what write returns. */
template <typename MessageType, typename Store, typename Write>
auto StoreForWrite(Store&& store, Write&& write)
{
    alignas(16) char block[8192];
    google::protobuf::Arena arena(MakeRecallArenaOptions(block, sizeof(block)));
    auto* message = google::protobuf::Arena::CreateMessage<MessageType>(&arena);
    const google::protobuf::UnknownFieldSet* after = store(*message);
    return write(*message, after != nullptr && !after->empty() ? after : nullptr);
}

/** Serializes the message into the buffer, then the unknown fields after (when given) where
    protobuf puts a message's unknown fields, so the bytes are those of the message holding
    them at its end. False when the message is not initialized or beyond 2 GiB. */
inline bool SerializeWithUnknownFieldsAfter(const google::protobuf::Message& message,
                                            const google::protobuf::UnknownFieldSet* after, std::string& buffer)
{
    if (after == nullptr)
        return message.SerializeToString(&buffer);
    const std::size_t own = message.ByteSizeLong();
    const std::size_t size = own + google::protobuf::internal::WireFormat::ComputeUnknownFieldsSize(*after);
    if (size > static_cast<std::size_t>(INT_MAX) || !message.IsInitialized())
        return false;
    buffer.clear();
    buffer.resize(size);
    auto* target = reinterpret_cast<std::uint8_t*>(&buffer[0]);
    target = message.SerializeWithCachedSizesToArray(target);
    google::protobuf::internal::WireFormat::SerializeUnknownFieldsToArray(*after, target);
    return true;
}
} // namespace StorageDetail

template <typename MessageType, typename Base = StorableObjectBase>
class TypedStorableObjectBase : public Base
{
public:
    template <typename... Args>
    explicit TypedStorableObjectBase(Args&&... args) : Base(std::forward<Args>(args)...)
    {
    }

    /** Fills the message with the object's state. */
    virtual void Store(MessageType& message) const = 0;
    /** Takes the state from the message. */
    virtual void Recall(const MessageType& message) = 0;
    /** Recall from a message that the read owns and frees right after: the object may take the
        fields it keeps as read out of it instead of copying them. Default: Recall. */
    virtual void RecallTaking(MessageType& message) { Recall(message); }
    /** For a write: fills the message as Store does, except that the object may leave the
        unknown fields it keeps at the message's top level out and return them; the write puts
        their bytes after the message's own, where protobuf writes unknown fields, so they are
        never copied into the message. Default: Store, nothing returned. */
    virtual const google::protobuf::UnknownFieldSet* StoreForWrite(MessageType& message) const
    {
        Store(message);
        return nullptr;
    }
    /** Whether the message stays within what the object may build from it (its limits on
        repeated entries, at every depth it recalls); false with the reason in error. Reads
        from buffers and streams ask this before Recall and recall nothing when it fails. */
    virtual bool CheckStoredForm(const MessageType&, std::string&) const { return true; }

    /** The simple name of the message type, for example "MidiSync". */
    std::string GetStorageTypeName() const override { return MessageType::descriptor()->name(); }
    bool IsStorable() const override { return true; }

    bool ReadFromBuffer(const std::string& buffer) override
    {
        return StorageDetail::ParseForRecall<MessageType>(
            [&](MessageType& message) { return StorageDetail::ParseStoredBuffer(buffer, message); },
            [this](MessageType& message) { return CheckThenRecall(message); });
    }

    bool WriteToBuffer(std::string& buffer) const override
    {
        return StorageDetail::StoreForWrite<MessageType>(
            [this](MessageType& message) { return StoreForWrite(message); },
            [&](const MessageType& message, const google::protobuf::UnknownFieldSet* after) {
                return StorageDetail::SerializeWithUnknownFieldsAfter(message, after, buffer);
            });
    }

    void WriteToCodedStream(CodedStreamOutput& output) const override
    {
        StorageDetail::StoreForWrite<MessageType>(
            [this](MessageType& message) { return StoreForWrite(message); },
            [&](const MessageType& message, const google::protobuf::UnknownFieldSet* after) {
                output.WriteSizedMessage(message, after);
            });
    }

    bool ReadFromCodedStream(CodedStreamInput& input) override
    {
        return StorageDetail::ParseForRecall<MessageType>(
            [&](MessageType& message) { return ReadSizedMessageNotingErrors(input, message); },
            [this](MessageType& message) { return CheckThenRecall(message); });
    }

    std::string DebugString() const override
    {
        MessageType message;
        Store(message);
        return message.DebugString();
    }

protected:
    /** CheckStoredForm, then RecallTaking when it passed; a refusal is kept as the thread's
        last read error. */
    bool CheckThenRecall(MessageType& message)
    {
        std::string error;
        if (!CheckStoredForm(message, error))
        {
            StorableObjectBase::SetLastReadError(error);
            return false;
        }
        // A list entry read on its own (an undone deletion) keeps its own fields.
        UnwrittenFields::EntryRead entries;
        RecallTaking(message);
        entries.Finish(message, [this](MessageType& written) { Store(written); });
        return true;
    }

    /** ReadSizedMessage; when the stream refuses the message's size, its reason becomes the
        thread's last read error. */
    static bool ReadSizedMessageNotingErrors(CodedStreamInput& input, MessageType& message)
    {
        if (input.ReadSizedMessage(message, nullptr, true))
            return true;
        if (!input.GetError().empty())
            StorableObjectBase::SetLastReadError(input.GetError());
        return false;
    }
};
} // namespace Calliven
