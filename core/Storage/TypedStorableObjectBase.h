// Calliven::TypedStorableObjectBase<Message, Base>: binds a class to its stored message.
//
// The class fills a message in Store and takes one in Recall; this template turns those into
// the buffer, coded-stream and debug operations of StorableObjectBase. Messages parsed for a
// recall, and messages filled for a write, live on a local arena whose first block is on the
// stack.
#pragma once

#include "Storage/CodedStream.h"
#include "Storage/StorableObjectBase.h"
#include "Storage/KeptFields.h"
#include "Storage/StoredListLimits.h"

#include <google/protobuf/arena.h>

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
    succeeds, hands it to recall(message), which returns whether it took it. False when the
    parse fails or recall refused the message; also for want of memory in either (no
    std::bad_alloc leaves a read: the reason is the thread's last read error; an object whose
    recall ran out of memory is left as an empty stored form leaves it). */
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
            recall(MessageType::default_instance());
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

/** Fills a message of the type on a local arena with store(message) and hands it to
    write(message); returns what write returns. */
template <typename MessageType, typename Store, typename Write>
auto StoreForWrite(Store&& store, Write&& write)
{
    alignas(16) char block[8192];
    google::protobuf::Arena arena(MakeRecallArenaOptions(block, sizeof(block)));
    auto* message = google::protobuf::Arena::CreateMessage<MessageType>(&arena);
    store(*message);
    return write(*message);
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
            [this](const MessageType& message) { return CheckThenRecall(message); });
    }

    bool WriteToBuffer(std::string& buffer) const override
    {
        return StorageDetail::StoreForWrite<MessageType>(
            [this](MessageType& message) { Store(message); },
            [&](const MessageType& message) { return message.SerializeToString(&buffer); });
    }

    void WriteToCodedStream(CodedStreamOutput& output) const override
    {
        StorageDetail::StoreForWrite<MessageType>([this](MessageType& message) { Store(message); },
                                                  [&](const MessageType& message) { output.WriteSizedMessage(message); });
    }

    bool ReadFromCodedStream(CodedStreamInput& input) override
    {
        return StorageDetail::ParseForRecall<MessageType>(
            [&](MessageType& message) { return ReadSizedMessageNotingErrors(input, message); },
            [this](const MessageType& message) { return CheckThenRecall(message); });
    }

    std::string DebugString() const override
    {
        MessageType message;
        Store(message);
        return message.DebugString();
    }

protected:
    /** CheckStoredForm, then Recall when it passed; a refusal is kept as the thread's last
        read error. */
    bool CheckThenRecall(const MessageType& message)
    {
        std::string error;
        if (!CheckStoredForm(message, error))
        {
            StorableObjectBase::SetLastReadError(error);
            return false;
        }
        // A list entry read on its own (an undone deletion) keeps its own fields.
        UnwrittenFields::EntryRead entries;
        Recall(message);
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
