// Storage interface at the root of every platform object.
//
// An object names its storage type and version, can be turned into one message and back,
// and can be written and read as an object file ("Vell", the header, the object's payload,
// optional extra payloads and optional metadata last). The static helpers handle object files
// of one message without an object. Files are written beside the target and renamed over it,
// so a failed write leaves the previous file as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace google
{
namespace protobuf
{
class Message;
class MessageLite;
} // namespace protobuf
} // namespace google

namespace VellProtocolMessage
{
class ObjectInfo;
class PayloadInfo;
} // namespace VellProtocolMessage

namespace Calliven
{
class CodedStreamInput;
class CodedStreamOutput;
class FileHeader;

/** How the metadata-only reader reads payload 0 as an object reader reads it. prototypeOf
    gives the message a payload type is parsed as, or null when no reader of this process
    reads that type (its payload is then stepped over by its length); checkStoredForm, when
    given, what the object refuses in the parsed message beyond its lists (its own limits),
    false with the reason in error. Both are called on any thread. */
/** The bytes of an object file of one message that an edit of its message and metadata keeps
    as they were read: the header, and the items of the payloads between the message and the
    metadata (extra payloads of other writers, of types no reader here knows) in their order. */
struct KeptObjectFileBytes
{
    std::string header;
    std::string between;
};

struct StoredPayloadCheck
{
    const google::protobuf::Message* (*prototypeOf)(const std::string& type) = nullptr;
    bool (*checkStoredForm)(const google::protobuf::Message& message, std::string& error) = nullptr;
};

class StorableObjectBase
{
public:
    virtual ~StorableObjectBase() = default;

    /** Why the calling thread's last read of an object's message from a buffer, stream or
        object file failed (a size or a count beyond its limit, a message that does not parse,
        a header or lengths that do not describe the file); empty after a read that
        succeeded. */
    static const std::string& GetLastReadError();
    static void SetLastReadError(std::string error);
    /** Why the calling thread's last write of an object file failed (an item or a file larger
        than a reader takes, a file that cannot be made, written or put in place); empty after
        a write that succeeded. */
    static const std::string& GetLastWriteError();
    static void SetLastWriteError(std::string error);

    /** The simple name of the stored message; "Unknown" for objects without one. */
    virtual std::string GetStorageTypeName() const { return "Unknown"; }
    virtual int GetStorageVersion() const { return 0; }
    /** The object's stored metadata, or null. */
    virtual const VellProtocolMessage::ObjectInfo* GetObjectInfo() const { return nullptr; }
    virtual void SetObjectInfo(const VellProtocolMessage::ObjectInfo&) {}
    virtual bool IsStorable() const { return false; }
    /** Recalls the object from a serialized message; false when it does not parse. */
    virtual bool ReadFromBuffer(const std::string&) { return false; }
    /** Serializes the object's message into the buffer; false on failure. */
    virtual bool WriteToBuffer(std::string&) const { return false; }
    /** Writes the object's message as one sized message. */
    virtual void WriteToCodedStream(CodedStreamOutput&) const {}
    /** Reads one sized message and recalls it; false when it is not there or does not parse. */
    virtual bool ReadFromCodedStream(CodedStreamInput&) { return false; }
    virtual std::string DebugString() const { return {}; }
    virtual bool HasDefaultSettings() const { return false; }
    virtual bool WriteAsDefaults() const { return false; }
    virtual bool RecallDefaultSettings() { return false; }
    // Extra payloads after the object's own; a class that adds them must add, confirm, read
    // and write them in the same order.
    virtual void AddExtraFilePayloadsToFileHeader(FileHeader&) const {}
    virtual bool ConfirmExtraPayloadInFileHeader(const FileHeader&, int /*payloadIndex*/) const { return true; }
    /** Reads the items of one extra payload; this one steps over them (a payload of another
        writer or a later version), false when one is not there whole. */
    virtual bool ReadExtraPayloadFromCodedStream(CodedStreamInput& input, const VellProtocolMessage::PayloadInfo& payload);
    virtual void WriteExtraPayloadsToCodedStream(CodedStreamOutput&) const {}

    // --- Object files of this object --------------------------------------------------------
    /** The header for this object: its payload, the extra payloads, and "ObjectInfo" when
        info is given; written to the output. */
    void WriteHeader(CodedStreamOutput& output, const VellProtocolMessage::ObjectInfo* info) const;
    /** Writes the object (and info, when given) as an object file at path, creating missing
        folders. The file is written beside path and renamed over it; false (and path
        unchanged, the cause as the thread's last write error) when an item (the object's
        message, an extra payload's item, the info) is larger than a reader takes
        (CodedStreamInput::kMaxMessageBytes) or, being a message, holds more list entries than
        a reader counts (StoredListLimits; both refused before any of it is written), the file
        would be longer than a reader reads, or any write, the flush or the rename fails. */
    bool WriteToFile(const std::string& path, const VellProtocolMessage::ObjectInfo* info) const;
    /** Validates the header against this object's type and version (metadata required when
        requireInfo) and confirms every extra payload. */
    bool ReadHeaderAndConfirmValidFile(CodedStreamInput& input, FileHeader& header, bool requireInfo) const;
    /** Reads an object file: header, the object's message, the extra payloads and, when info
        is given, the metadata; the payloads not read are stepped over and nothing may follow
        the last item (lengths that do not describe the file's bytes refuse it). False on any
        failure, with its cause as the thread's last read error; the object may already have
        recalled its main payload when a later step fails. */
    bool ReadFromStream(CodedStreamInput& input, VellProtocolMessage::ObjectInfo* info);
    bool ReadFromFile(const std::string& path, VellProtocolMessage::ObjectInfo* info);
    /** As ReadFromFile from a complete file image in memory. */
    bool ReadFromFileBuffer(const std::string& image, VellProtocolMessage::ObjectInfo* info);
    /** Reads item itemIndex of payload payloadIndex of a collection file (and, when info is
        given, the same item of the "ObjectInfo" payload that follows) through the process's
        collection file cache. Edit side, one thread at a time. */
    bool ReadFromCollectionFile(const std::string& path, int payloadIndex, int itemIndex,
                                VellProtocolMessage::ObjectInfo* info);

    // --- Object files of one message ----------------------------------------------------------
    /** Adds (typeName, version, 1 item) and, with withInfo, ("ObjectInfo", 0, 1 item). */
    static void PrepareSimpleHeaderStatic(FileHeader& header, std::string_view typeName, int version, bool withInfo);
    /** Writes the header, the message and the info when given. False, with nothing written
        and the cause as the thread's last write error, when the message or the info is larger
        than a reader takes (CodedStreamInput::kMaxMessageBytes), holds more list entries than
        a reader counts (StoredListLimits, the reader's text; the stream fails too) or an
        exception occurs; write errors show when the stream is flushed or closed. */
    static bool WriteToStreamStatic(CodedStreamOutput& output, const google::protobuf::MessageLite& message,
                                    std::string_view typeName, int version,
                                    const VellProtocolMessage::ObjectInfo* info);
    /** Writes an object file of the message at path (beside it, then renamed over it). */
    static bool WriteToFileStatic(const std::string& path, const google::protobuf::MessageLite& message,
                                  std::string_view typeName, int version,
                                  const VellProtocolMessage::ObjectInfo* info, bool createFolders);
    /** Reads the header and checks: valid magic and version, at least one payload (two with
        requireInfo), payload 0 of exactly this type and version holding one item, and with
        requireInfo the last payload "ObjectInfo" holding one item. A refusal sets the thread's
        last read error. */
    static bool ReadHeaderAndConfirmValidFileStatic(CodedStreamInput& input, FileHeader& header,
                                                    std::string_view typeName, int version, bool requireInfo);
    /** As ReadFromStream for a file of one message of typeName and version (extra payloads
        stepped over). */
    static bool ReadFromStreamStatic(CodedStreamInput& input, google::protobuf::MessageLite& message,
                                     std::string_view typeName, int version, VellProtocolMessage::ObjectInfo* info);
    static bool ReadFromFileStatic(const std::string& path, google::protobuf::MessageLite& message,
                                   std::string_view typeName, int version, VellProtocolMessage::ObjectInfo* info);
    /** As ReadFromFileStatic with the metadata required, for an edit: the bytes of the file that
        are neither the message nor the metadata go to kept. The file is read whole once, so
        what is kept is of the same file as the message and the metadata. A refusal sets the
        thread's last read error. */
    static bool ReadFromFileForEditStatic(const std::string& path, google::protobuf::MessageLite& message,
                                          std::string_view typeName, int version,
                                          VellProtocolMessage::ObjectInfo& info, KeptObjectFileBytes& kept);
    /** Writes a file read by ReadFromFileForEditStatic back at path with the message and the
        metadata given and every kept byte as it was read, so the edit drops none of the file's
        other items and changes neither their order nor the header. Beside path, then renamed
        over it; false, path unchanged and the cause as the thread's last write error, when the
        message or the metadata is refused as WriteToStreamStatic refuses them, the file would be
        longer than a reader reads, or a write or the rename fails (WriteFileReplacing). */
    static bool WriteEditedFileStatic(const std::string& path, const google::protobuf::MessageLite& message,
                                      const VellProtocolMessage::ObjectInfo& info, const KeptObjectFileBytes& kept);
    /** The type of payload 0 of a valid header; false without payloads (the cause as the
        thread's last read error). */
    static bool ReadFirstPayloadTypeFromFile(const std::string& path, std::string& type);
    static bool ReadFirstPayloadTypeFromBuffer(const std::string& image, std::string& type);
    /** Reads only the metadata (the last payload, "ObjectInfo", at index 1 or later: a file
        whose metadata is elsewhere is refused, as the object readers refuse it), and
        payload 0's type when firstType is given. The file is checked as the object readers
        check it, except that no payload but the metadata is parsed: a valid header whose
        payload 0 and metadata payload each hold one item, every item's length within the file
        and nothing after the last item. With firstPayload, payload 0 is read too, as the
        object readers read it whatever its version: parsed whole as the message its type names
        (its lists counted first, StoredListLimits) and checked by checkStoredForm, so a file
        whose object message alone is damaged is refused. A refusal sets the thread's last
        read error. */
    static bool ReadObjectInfoFromStream(CodedStreamInput& input, VellProtocolMessage::ObjectInfo& info,
                                         std::string* firstType = nullptr,
                                         const StoredPayloadCheck* firstPayload = nullptr);
    static bool ReadObjectInfoFromFile(const std::string& path, VellProtocolMessage::ObjectInfo& info,
                                       std::string* firstType = nullptr,
                                       const StoredPayloadCheck* firstPayload = nullptr);
    static bool ReadObjectInfoFromBuffer(const std::string& image, VellProtocolMessage::ObjectInfo& info,
                                         std::string* firstType = nullptr,
                                         const StoredPayloadCheck* firstPayload = nullptr);
    /** As ReadObjectInfoFromBuffer, with where the metadata's item (its length, then its
        bytes) starts in the image in infoStart: the image's bytes before it are the file a new
        metadata item completes. Refuses exactly what ReadObjectInfoFromStream refuses, the
        cause as the thread's last read error. */
    static bool ReadObjectInfoAndOffsetFromBuffer(const std::string& image, VellProtocolMessage::ObjectInfo& info,
                                                  std::int64_t& infoStart);
    /** Replaces the metadata (the last payload, which must be "ObjectInfo") of a file of
        single-item payloads. The newest content of path (its pending copy while a write of
        the same deferral waits, FileUtil::GetPendingPath) is read whole once; its bytes before
        the metadata are kept byte for byte. The new file is written beside the old one and
        renamed over it, so it ends right after the new metadata and a failure leaves the old
        file intact. A
        file the metadata reader refuses (ReadObjectInfoFromStream: item counts, lengths or
        bytes after the last item that do not describe the file) is refused, its cause in the
        thread's last write error, and left as it is. */
    static bool WriteObjectInfoToFile(const std::string& path, const VellProtocolMessage::ObjectInfo& info);
    /** As WriteObjectInfoToFile with the metadata the file holds, changed by edit: the newest
        content of path (its pending copy while a write of the same deferral waits,
        FileUtil::GetPendingPath) is read whole once, its metadata given to edit, and the file
        written back as its bytes before the metadata and the edited metadata. A file the
        metadata reader refuses is left as it is and edit is not called; edited metadata no
        reader takes is refused before anything is made. False with the cause as the thread's
        last write error. Within a deferral the new file is staged on a file worker where it
        may be (FileUtil::StageReplacementInBackground): a write that fails there is told by
        TakeBackgroundWriteFailure and keeps the deferral's renames from running, so the owner
        of the deferral takes the whole call back. */
    static bool EditObjectInfoInFile(const std::string& path,
                                     const std::function<void(VellProtocolMessage::ObjectInfo&)>& edit);
    /** A copy of the file image with every "ObjectInfo" payload replaced by info. False, the
        cause as the thread's last write error, for an image whose header puts metadata last
        that the metadata reader refuses (ReadObjectInfoFromStream), or for metadata no reader
        takes; an image without metadata is copied as it is. */
    static bool WriteObjectInfoToBuffer(std::string& outputImage, const std::string& inputImage,
                                        const VellProtocolMessage::ObjectInfo& info);

    /** Writes a file beside path through writer and renames it over path when the writer
        returned true, the stream refused no item (CodedStreamOutput::GetError), the file is no
        longer than a reader reads (CodedStreamInput::kMaxReadBytes) and every write, the
        flush and the rename succeeded; otherwise path is left as it was, the file beside it is
        removed and the cause is the thread's last write error. With createFolders, missing
        parent folders are made first. */
    static bool WriteFileReplacing(const std::string& path, bool createFolders,
                                   const std::function<bool(CodedStreamOutput&)>& writer);
};
} // namespace Calliven
