// Calliven::StorableObjectBase: object files of an object and of single messages, and reading
// and replacing a file's metadata.

#include "Storage/StorableObjectBase.h"

#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/ObjectInfo.pb.h"
#include "Storage/StoredListLimits.h"
#include "Util/FileUtil.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
const std::string kObjectInfoType = FileHeader::kObjectInfoTypeName;

std::string& LastReadError()
{
    thread_local std::string error;
    return error;
}

std::string& LastWriteError()
{
    thread_local std::string error;
    return error;
}

/** Sets the thread's last write error; false. */
bool RefuseWrite(std::string error)
{
    LastWriteError() = std::move(error);
    return false;
}

/** The refusal of an item beyond what a reader takes, before anything is written. */
bool RefuseOversizedItem(const char* what, std::size_t size)
{
    return RefuseWrite(std::string(what) + " of " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(CodedStreamInput::kMaxMessageBytes) + " a reader takes");
}

/** False, with the cause as the thread's last write error, when no reader would take the
    metadata: larger than a reader takes, or with more list entries than a reader counts
    (StoredListLimits, checked on its bytes only when it is large enough to hold as many). */
bool MayWriteInfo(const VellProtocolMessage::ObjectInfo& info)
{
    const std::size_t size = info.ByteSizeLong();
    if (size > CodedStreamInput::kMaxMessageBytes)
        return RefuseOversizedItem("the object information", size);
    if (!StoredListLimits::MayExceed(size))
        return true;
    const std::string bytes = info.SerializeAsString();
    std::string error;
    if (!StoredListLimits::Check(bytes.data(), bytes.size(), info.GetDescriptor(), error))
        return RefuseWrite("the object information: " + error);
    return true;
}

/** Skips the items of payloads [first, last) of the header. */
bool SkipPayloads(CodedStreamInput& input, const FileHeader& header, int first, int last)
{
    for (int p = first; p < last; ++p)
        for (int i = 0; i < header.GetPayload(p).num_items(); ++i)
            if (!input.SkipSizedMessage())
                return false;
    return true;
}

/** The header bytes of a file of one message of typeName and version, with the metadata
    payload after it when withInfo is set. The last few are kept per thread: building and
    serializing the header message costs as much as a small payload. */
const std::string& GetSimpleHeaderBytes(std::string_view typeName, int version, bool withInfo)
{
    struct Entry
    {
        std::string typeName;
        int version = 0;
        bool withInfo = false;
        std::string bytes;
    };
    static thread_local Entry sEntries[4];
    static thread_local unsigned sNext = 0;
    for (const Entry& entry : sEntries)
        if (!entry.bytes.empty() && entry.version == version && entry.withInfo == withInfo
            && entry.typeName == typeName)
            return entry.bytes;
    Entry& entry = sEntries[sNext++ % 4];
    entry.bytes.clear();
    FileHeader header;
    StorableObjectBase::PrepareSimpleHeaderStatic(header, typeName, version, withInfo);
    CodedStreamOutput output;
    output.Open(&entry.bytes);
    header.Write(output);
    output.Close();
    entry.typeName = typeName;
    entry.version = version;
    entry.withInfo = withInfo;
    return entry.bytes;
}

/** Sets the thread's last read error; false. */
bool Refuse(std::string error)
{
    StorableObjectBase::SetLastReadError(std::move(error));
    return false;
}

/** Sets the thread's last read error to what, with the stream's reason when it has one,
    unless a deeper read already gave one; false. */
bool RefuseItem(const CodedStreamInput& input, const std::string& what)
{
    if (!StorableObjectBase::GetLastReadError().empty())
        return false;
    return Refuse(input.GetError().empty() ? what + " does not parse" : what + ": " + input.GetError());
}

/** The bytes after the stream's position, those beyond what the stream reads included. */
std::int64_t BytesAfter(const CodedStreamInput& input)
{
    return input.GetBytesRemaining() + input.GetBytesBeyondReach();
}

/** Steps over the items of the payloads from first on that were not read, then refuses any
    byte after the last item: each length must end where the next item starts and the last
    item where the file ends, or the lengths do not describe the bytes. */
bool EndsWithLastItem(CodedStreamInput& input, const FileHeader& header, int first)
{
    if (!SkipPayloads(input, header, first, header.GetNumPayloads()))
        return RefuseItem(input, "a payload of the file");
    const std::int64_t left = BytesAfter(input);
    if (left == 0)
        return true;
    return Refuse(std::to_string(left) + " bytes follow the file's last item: an item or header length does not "
                                         "match the file's bytes");
}

/** Refuses a header whose item counts cannot describe the file: payload 0 (the object's
    message) holds one item, and so does the metadata payload that a reader reads. */
bool HasOneItemWhereOneIsRead(const FileHeader& header, int infoPayload)
{
    const VellProtocolMessage::PayloadInfo& first = header.GetPayload(0);
    if (first.num_items() != 1)
        return Refuse("the file header gives the " + first.type() + " payload " + std::to_string(first.num_items()) +
                      " items, not the 1 it holds");
    if (infoPayload > 0 && header.GetPayload(infoPayload).num_items() != 1)
        return Refuse("the file header gives the object information " +
                      std::to_string(header.GetPayload(infoPayload).num_items()) + " items, not the 1 it holds");
    return true;
}

bool ReadFirstPayloadType(CodedStreamInput& input, std::string& type)
{
    StorableObjectBase::SetLastReadError(std::string());
    FileHeader header;
    if (!header.Read(input))
        return Refuse(header.GetError());
    if (header.GetNumPayloads() < 1)
        return Refuse("the file header names no payload");
    type = header.GetPayload(0).type();
    return true;
}
} // namespace

const std::string& StorableObjectBase::GetLastReadError()
{
    return LastReadError();
}

void StorableObjectBase::SetLastReadError(std::string error)
{
    LastReadError() = std::move(error);
}

const std::string& StorableObjectBase::GetLastWriteError()
{
    return LastWriteError();
}

void StorableObjectBase::SetLastWriteError(std::string error)
{
    LastWriteError() = std::move(error);
}

// --- Writing files -------------------------------------------------------------------------------

bool StorableObjectBase::WriteFileReplacing(const std::string& path, bool createFolders,
                                            const std::function<bool(CodedStreamOutput&)>& writer)
{
    LastWriteError().clear();
    // Below the root no folder is made outside it (the temporary file's place refuses it too).
    std::string place;
    if (!FileUtil::ResolveWritePlace(path, place))
        return RefuseWrite("the file " + path + " has no place it may be written to");
    // Below the root missing folders are made walking down from it without following links.
    if (createFolders && !FileUtil::CreateWritePlaceFolders(path))
        return RefuseWrite("the folders of " + path + " cannot be made: " + std::strerror(errno));
    std::string temporaryPath;
    const int fd = FileUtil::CreateTemporaryFileBeside(path, temporaryPath);
    if (fd < 0)
        return RefuseWrite("no file can be made beside " + path + ": " + std::strerror(errno));
    bool ok = false;
    std::string cause;
    {
        CodedStreamOutput output;
        output.OpenDescriptor(fd, false);
        try
        {
            ok = writer(output);
        }
        catch (const std::exception& error)
        {
            ok = false;
            cause = std::string("the write failed: ") + error.what();
        }
        // A stream reader reads no more than this: a longer file could never be read whole.
        const std::int64_t written = output.GetBytesWritten();
        if (ok && written > CodedStreamInput::kMaxReadBytes)
        {
            ok = false;
            cause = "a file of " + std::to_string(written) + " bytes, more than the " +
                    std::to_string(CodedStreamInput::kMaxReadBytes) + " a reader takes";
        }
        const bool closed = output.Close();
        const int closeError = closed ? 0 : errno;
        if (cause.empty() && !output.GetError().empty())
            cause = output.GetError();
        if (cause.empty() && !LastWriteError().empty())
            cause = LastWriteError();
        if (cause.empty() && closeError != 0)
            cause = std::string("the file cannot be written: ") + std::strerror(closeError);
        ok = ok && closed && cause.empty();
        if (!ok && cause.empty())
            cause = "the file cannot be written";
    }
    if (!ok)
    {
        ::close(fd);
        ::unlink(temporaryPath.c_str());
        return RefuseWrite(cause + " (" + path + " is left as it was)");
    }
    if (!FileUtil::ReplaceFile(fd, temporaryPath, path))
        return RefuseWrite("the written file cannot replace " + path + ": " + std::strerror(errno));
    return true;
}

void StorableObjectBase::PrepareSimpleHeaderStatic(FileHeader& header, std::string_view typeName, int version,
                                                   bool withInfo)
{
    header.AddPayload(std::string(typeName), version, 1);
    if (withInfo)
        header.AddPayload(kObjectInfoType, VellProtocolMessage::ObjectInfo::CURRENT_VERSION, 1);
}

bool StorableObjectBase::WriteToStreamStatic(CodedStreamOutput& output, const google::protobuf::MessageLite& message,
                                             std::string_view typeName, int version,
                                             const VellProtocolMessage::ObjectInfo* info)
{
    try
    {
        const std::string& header = GetSimpleHeaderBytes(typeName, version, info != nullptr);
        // One growth for the whole image when it goes to memory; the sizes taken here stay
        // cached in the messages for the writes.
        const size_t messageSize = message.ByteSizeLong();
        // An item larger than any reader takes would leave a file that can never be read.
        if (messageSize > CodedStreamInput::kMaxMessageBytes)
            return RefuseOversizedItem(("the " + std::string(typeName)).c_str(), messageSize);
        if (info != nullptr && !MayWriteInfo(*info))
            return false;
        // The stream counts the message's lists on its bytes as a reader does, and refuses
        // the image whole when a reader would refuse them.
        const bool failedBefore = !output.GetError().empty();
        output.WriteRawThenSizedMessagesOfCachedSize(header, message, info);
        if (!failedBefore && !output.GetError().empty())
            return RefuseWrite("the " + std::string(typeName) + ": " + output.GetError());
        return true;
    }
    catch (const std::exception& error)
    {
        return RefuseWrite(std::string("the write failed: ") + error.what());
    }
}

bool StorableObjectBase::WriteToFileStatic(const std::string& path, const google::protobuf::MessageLite& message,
                                           std::string_view typeName, int version,
                                           const VellProtocolMessage::ObjectInfo* info, bool createFolders)
{
    return WriteFileReplacing(path, createFolders, [&](CodedStreamOutput& output) {
        return WriteToStreamStatic(output, message, typeName, version, info);
    });
}

void StorableObjectBase::WriteHeader(CodedStreamOutput& output, const VellProtocolMessage::ObjectInfo* info) const
{
    FileHeader header;
    header.AddPayload(GetStorageTypeName(), GetStorageVersion(), 1);
    AddExtraFilePayloadsToFileHeader(header);
    if (info != nullptr)
        header.AddPayload(kObjectInfoType, VellProtocolMessage::ObjectInfo::CURRENT_VERSION, 1);
    header.Write(output);
}

bool StorableObjectBase::WriteToFile(const std::string& path, const VellProtocolMessage::ObjectInfo* info) const
{
    // Metadata no reader takes is refused before anything is made; an item of the object's
    // own beyond that (its size, or its lists as a reader counts them) is refused by the
    // stream before a byte of it is written, and the file beside path is removed.
    if (info != nullptr && !MayWriteInfo(*info))
        return false;
    return WriteFileReplacing(path, true, [&](CodedStreamOutput& output) {
        WriteHeader(output, info);
        WriteToCodedStream(output);
        WriteExtraPayloadsToCodedStream(output);
        if (info != nullptr)
            output.WriteSizedMessage(*info);
        return true;
    });
}

// --- Reading files -------------------------------------------------------------------------------

bool StorableObjectBase::ReadExtraPayloadFromCodedStream(CodedStreamInput& input,
                                                         const VellProtocolMessage::PayloadInfo& payload)
{
    for (int i = 0; i < payload.num_items(); ++i)
        if (!input.SkipSizedMessage())
            return false;
    return true;
}

bool StorableObjectBase::ReadHeaderAndConfirmValidFileStatic(CodedStreamInput& input, FileHeader& header,
                                                             std::string_view typeName, int version,
                                                             bool requireInfo)
{
    if (!header.Read(input))
        return Refuse(header.GetError());
    const int n = header.GetNumPayloads();
    if (n < 1)
        return Refuse("the file header names no payload");
    const VellProtocolMessage::PayloadInfo& first = header.GetPayload(0);
    if (first.type() != typeName || first.version() != version)
        return Refuse("the file holds a " + first.type() + " of version " + std::to_string(first.version()) +
                      ", not a " + std::string(typeName) + " of version " + std::to_string(version));
    for (int p = 0; p < n; ++p)
        if (header.GetPayload(p).num_items() < 0)
            return Refuse("the file header gives a payload a negative number of items");
    if (requireInfo && (n < 2 || !header.HasObjectInfoLast()))
        return Refuse("the file holds no object information");
    return HasOneItemWhereOneIsRead(header, requireInfo ? n - 1 : 0);
}

namespace
{
/** Reads a sized message, its lists counted first; a refusal is the thread's last read error. */
bool ReadCountedMessage(CodedStreamInput& input, google::protobuf::MessageLite& message, std::string_view typeName)
{
    return input.ReadSizedMessage(message, nullptr, true) || RefuseItem(input, "the file's " + std::string(typeName));
}

/** Reads the object information item. */
bool ReadInfo(CodedStreamInput& input, VellProtocolMessage::ObjectInfo& info)
{
    return input.ReadSizedMessage(info) || RefuseItem(input, "the file's object information");
}
} // namespace

bool StorableObjectBase::ReadFromStreamStatic(CodedStreamInput& input, google::protobuf::MessageLite& message,
                                              std::string_view typeName, int version,
                                              VellProtocolMessage::ObjectInfo* info)
{
    LastReadError().clear();
    try
    {
        // The common case, a file as WriteToStreamStatic writes it, is recognised by its
        // header bytes without parsing them; anything else is read in full.
        // The message's lists are counted before it is parsed (StoredListLimits), as for
        // every stored message an object reads.
        if (input.SkipIfNextBytesAre(GetSimpleHeaderBytes(typeName, version, info != nullptr)))
        {
            if (!ReadCountedMessage(input, message, typeName) || (info != nullptr && !ReadInfo(input, *info)))
                return false;
            return BytesAfter(input) == 0 ||
                   Refuse(std::to_string(BytesAfter(input)) +
                          " bytes follow the file's last item: an item or header length does not match the file's "
                          "bytes");
        }
        FileHeader header;
        if (!ReadHeaderAndConfirmValidFileStatic(input, header, typeName, version, info != nullptr))
            return false;
        if (!ReadCountedMessage(input, message, typeName))
            return false;
        if (info == nullptr || !header.HasObjectInfoLast())
            return EndsWithLastItem(input, header, 1);
        // Payloads between the message and the metadata are stepped over, so the metadata is
        // never parsed from another payload's bytes.
        if (!SkipPayloads(input, header, 1, header.GetNumPayloads() - 1))
            return RefuseItem(input, "a payload of the file");
        return ReadInfo(input, *info) && EndsWithLastItem(input, header, header.GetNumPayloads());
    }
    catch (const std::exception& error)
    {
        return Refuse(std::string("the file cannot be read: ") + error.what());
    }
}

bool StorableObjectBase::ReadFromFileStatic(const std::string& path, google::protobuf::MessageLite& message,
                                            std::string_view typeName, int version,
                                            VellProtocolMessage::ObjectInfo* info)
{
    CodedStreamInput input;
    if (!input.Open(path, 0))
        return Refuse("the file " + path + " does not open: " + std::strerror(errno));
    return ReadFromStreamStatic(input, message, typeName, version, info);
}

bool StorableObjectBase::ReadFromFileForEditStatic(const std::string& path, google::protobuf::MessageLite& message,
                                                   std::string_view typeName, int version,
                                                   VellProtocolMessage::ObjectInfo& info, KeptObjectFileBytes& kept)
{
    LastReadError().clear();
    try
    {
        // One snapshot of the file: the kept bytes and the items read come from the same bytes
        // even if the file is replaced meanwhile.
        std::string image;
        {
            CodedStreamInput file;
            if (!file.Open(path, 0))
                return Refuse("the file " + path + " does not open: " + std::strerror(errno));
            const std::int64_t size = file.GetFileSize();
            if (size > CodedStreamInput::kMaxReadBytes)
                return Refuse("a file of " + std::to_string(size) + " bytes, more than the " +
                              std::to_string(CodedStreamInput::kMaxReadBytes) + " a reader reads");
            image.resize(static_cast<std::size_t>(size));
            if (size > 0 && !file.ReadRaw(&image[0], static_cast<int>(size)))
                return Refuse("the file " + path + " cannot be read");
        }
        CodedStreamInput input;
        if (!input.OpenBuffer(image))
            return Refuse("the file " + path + " cannot be read");
        FileHeader header;
        if (!ReadHeaderAndConfirmValidFileStatic(input, header, typeName, version, true))
            return false;
        const std::int64_t messageStart = input.GetPosition();
        if (!ReadCountedMessage(input, message, typeName))
            return false;
        const std::int64_t messageEnd = input.GetPosition();
        if (!SkipPayloads(input, header, 1, header.GetNumPayloads() - 1))
            return RefuseItem(input, "a payload of the file");
        const std::int64_t infoStart = input.GetPosition();
        if (!ReadInfo(input, info) || !EndsWithLastItem(input, header, header.GetNumPayloads()))
            return false;
        kept.header.assign(image, 0, static_cast<std::size_t>(messageStart));
        kept.between.assign(image, static_cast<std::size_t>(messageEnd),
                            static_cast<std::size_t>(infoStart - messageEnd));
        return true;
    }
    catch (const std::exception& error)
    {
        return Refuse(std::string("the file cannot be read: ") + error.what());
    }
}

bool StorableObjectBase::WriteEditedFileStatic(const std::string& path, const google::protobuf::MessageLite& message,
                                               const VellProtocolMessage::ObjectInfo& info,
                                               const KeptObjectFileBytes& kept)
{
    // Metadata no reader takes is refused before anything is made; the message is refused by
    // the stream before a byte of it is written, as the object readers would refuse it.
    if (!MayWriteInfo(info))
        return false;
    return WriteFileReplacing(path, false, [&](CodedStreamOutput& output) {
        output.WriteRaw(kept.header.data(), static_cast<int>(kept.header.size()));
        output.WriteSizedMessage(message);
        output.WriteRaw(kept.between.data(), static_cast<int>(kept.between.size()));
        output.WriteSizedMessage(info);
        return true;
    });
}

bool StorableObjectBase::ReadFirstPayloadTypeFromFile(const std::string& path, std::string& type)
{
    CodedStreamInput input;
    if (!input.Open(path, 0))
        return Refuse("the file " + path + " does not open: " + std::strerror(errno));
    return ReadFirstPayloadType(input, type);
}

bool StorableObjectBase::ReadFirstPayloadTypeFromBuffer(const std::string& image, std::string& type)
{
    CodedStreamInput input;
    return input.OpenBuffer(image) && ReadFirstPayloadType(input, type);
}

namespace
{
/** Reads payload 0's item as an object reader reads it (StoredPayloadCheck); steps over it
    when no reader here reads its type. A refusal is the thread's last read error. */
bool ReadFirstPayloadAsItsType(CodedStreamInput& input, const std::string& type, const StoredPayloadCheck& check)
{
    const google::protobuf::Message* prototype = check.prototypeOf != nullptr ? check.prototypeOf(type) : nullptr;
    if (prototype == nullptr)
        return input.SkipSizedMessage() || RefuseItem(input, "a payload of the file");
    // On a local arena whose first block is on the stack, as a recall parses.
    alignas(16) char block[8192];
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = sizeof(block);
    options.start_block_size = 256;
    options.max_block_size = 8192;
    google::protobuf::Arena arena(options);
    google::protobuf::Message* message = prototype->New(&arena);
    if (!input.ReadSizedMessage(*message, nullptr, true))
        return Refuse(input.GetError().empty() ? "the stored " + type + " does not parse"
                                               : "the file's " + type + ": " + input.GetError());
    std::string error;
    if (check.checkStoredForm != nullptr && !check.checkStoredForm(*message, error))
        return Refuse(error);
    return true;
}

/** ReadObjectInfoFromStream; the position of the metadata item in infoStart when given. */
bool ReadObjectInfoAndPlace(CodedStreamInput& input, VellProtocolMessage::ObjectInfo& info, std::string* firstType,
                            const StoredPayloadCheck* firstPayload, std::int64_t* infoStart)
{
    StorableObjectBase::SetLastReadError(std::string());
    try
    {
        FileHeader header;
        if (!header.Read(input))
            return Refuse(header.GetError());
        const int n = header.GetNumPayloads();
        if (n < 1)
            return Refuse("the file header names no payload");
        for (int p = 0; p < n; ++p)
            if (header.GetPayload(p).num_items() < 0)
                return Refuse("the file header gives a payload a negative number of items");
        // The metadata is the last payload, as the object readers and the metadata writer take
        // it: one elsewhere is refused, and of two the last is read.
        if (n < 2 || !header.HasObjectInfoLast())
            return Refuse("the file holds no object information");
        const int infoPayload = n - 1;
        if (!HasOneItemWhereOneIsRead(header, infoPayload))
            return false;
        if (firstType != nullptr)
            *firstType = header.GetPayload(0).type();
        // The items before the metadata are stepped over by their lengths (payload 0 read as
        // its type when asked), and those after it too: as for the object readers, the
        // lengths must describe the file's bytes.
        int next = 0;
        if (firstPayload != nullptr)
        {
            if (!ReadFirstPayloadAsItsType(input, header.GetPayload(0).type(), *firstPayload))
                return false;
            next = 1;
        }
        if (!SkipPayloads(input, header, next, infoPayload))
            return RefuseItem(input, "a payload of the file");
        if (infoStart != nullptr)
            *infoStart = input.GetPosition();
        return ReadInfo(input, info) && EndsWithLastItem(input, header, infoPayload + 1);
    }
    catch (const std::exception& error)
    {
        return Refuse(std::string("the file cannot be read: ") + error.what());
    }
}
} // namespace

bool StorableObjectBase::ReadObjectInfoFromStream(CodedStreamInput& input, VellProtocolMessage::ObjectInfo& info,
                                                  std::string* firstType, const StoredPayloadCheck* firstPayload)
{
    return ReadObjectInfoAndPlace(input, info, firstType, firstPayload, nullptr);
}

bool StorableObjectBase::ReadObjectInfoFromFile(const std::string& path, VellProtocolMessage::ObjectInfo& info,
                                                std::string* firstType, const StoredPayloadCheck* firstPayload)
{
    CodedStreamInput input;
    if (!input.Open(path, 0))
        return Refuse("the file " + path + " does not open: " + std::strerror(errno));
    return ReadObjectInfoFromStream(input, info, firstType, firstPayload);
}

bool StorableObjectBase::ReadObjectInfoFromBuffer(const std::string& image, VellProtocolMessage::ObjectInfo& info,
                                                  std::string* firstType, const StoredPayloadCheck* firstPayload)
{
    CodedStreamInput input;
    return input.OpenBuffer(image) && ReadObjectInfoFromStream(input, info, firstType, firstPayload);
}

bool StorableObjectBase::ReadObjectInfoAndOffsetFromBuffer(const std::string& image,
                                                           VellProtocolMessage::ObjectInfo& info,
                                                           std::int64_t& infoStart)
{
    CodedStreamInput input;
    return input.OpenBuffer(image) && ReadObjectInfoAndPlace(input, info, nullptr, nullptr, &infoStart);
}

namespace
{
/** The whole file at path in image, in one open and one read of the size it has when opened.
    False, the cause in cause, when it does not open, is no regular file, is longer than a
    reader reads or cannot be read. */
bool ReadFileImage(const std::string& path, std::string& image, std::string& cause)
{
    // Not waiting: a FIFO put at the place would otherwise hold the open (and the caller's
    // session) until a writer came.
    const int fd = FileUtil::OpenBinaryReadNoWait(path);
    if (fd < 0)
    {
        cause = std::string("does not open: ") + std::strerror(errno);
        return false;
    }
    struct stat status;
    bool ok = ::fstat(fd, &status) == 0;
    if (!ok)
        cause = std::string("cannot be read: ") + std::strerror(errno);
    else if (!S_ISREG(status.st_mode))
    {
        ok = false;
        cause = "is no regular file";
    }
    else if (status.st_size > CodedStreamInput::kMaxReadBytes)
    {
        ok = false;
        cause = "is a file of " + std::to_string(status.st_size) + " bytes, more than the " +
                std::to_string(CodedStreamInput::kMaxReadBytes) + " a reader reads";
    }
    else
    {
        image.resize(static_cast<std::size_t>(status.st_size));
        const std::int64_t read = image.empty() ? 0 : FileUtil::ReadAll(fd, &image[0], image.size());
        if (read < 0)
        {
            ok = false;
            cause = std::string("cannot be read: ") + std::strerror(errno);
        }
        else
            image.resize(static_cast<std::size_t>(read)); // a file cut meanwhile is refused by its lengths
    }
    ::close(fd);
    return ok;
}

/** The newest content of path (a write of the same call may still wait under its temporary
    name, FileUtil::GetPendingPath) read once into image, with its metadata and where the
    metadata's item starts. A file the metadata reader refuses (item counts or lengths that do
    not describe its bytes) is refused: a rewrite would report success for a file no reader
    takes, or drop the bytes of an item its header does not count. A refusal is the thread's
    last write error; the thread's last read error is left as it was. */
bool ReadForInfoReplacement(const std::string& path, std::string& image, VellProtocolMessage::ObjectInfo& info,
                            std::int64_t& infoStart)
{
    std::string cause;
    if (!ReadFileImage(FileUtil::GetPendingPath(path), image, cause))
        return RefuseWrite("the file " + path + " " + cause);
    const std::string readError = LastReadError();
    const bool readable = StorableObjectBase::ReadObjectInfoAndOffsetFromBuffer(image, info, infoStart);
    cause = LastReadError();
    LastReadError() = readError;
    if (!readable)
        return RefuseWrite("the object information of " + path + " is not replaced: " + cause);
    return true;
}

/** Writes the bytes of image before infoStart (kept byte for byte), then info, as the new file
    at path: it ends right after the new metadata, so nothing of a longer old one stays. With
    stage, within a deferral, the new file is staged on a file worker where it may be
    (FileUtil::StageReplacementInBackground), so its write overlaps the reads of the call's
    next files; otherwise, and where it may not be, it is written here. */
bool WriteWithInfoAt(const std::string& path, std::string& image, std::int64_t infoStart,
                     const VellProtocolMessage::ObjectInfo& info, bool stage)
{
    if (stage && FileUtil::IsFlushDeferred())
    {
        // The image becomes the new file: the bytes before the metadata stay where they are.
        image.resize(static_cast<std::size_t>(infoStart));
        CodedStreamOutput output;
        output.Open(&image);
        output.WriteSizedMessage(info);
        if (output.Close() && output.GetError().empty() &&
            FileUtil::StageReplacementInBackground(path, image.data(), image.size()))
        {
            LastWriteError().clear();
            return true;
        }
    }
    return StorableObjectBase::WriteFileReplacing(path, true, [&](CodedStreamOutput& output) {
        output.WriteRaw(image.data(), static_cast<int>(infoStart));
        output.WriteSizedMessage(info);
        return true;
    });
}
} // namespace

bool StorableObjectBase::WriteObjectInfoToFile(const std::string& path, const VellProtocolMessage::ObjectInfo& info)
{
    try
    {
        if (!MayWriteInfo(info))
            return false;
        std::string image;
        VellProtocolMessage::ObjectInfo old;
        std::int64_t infoStart = 0;
        return ReadForInfoReplacement(path, image, old, infoStart) &&
               WriteWithInfoAt(path, image, infoStart, info, false);
    }
    catch (const std::exception& error)
    {
        return RefuseWrite(std::string("the write failed: ") + error.what());
    }
}

bool StorableObjectBase::EditObjectInfoInFile(const std::string& path,
                                              const std::function<void(VellProtocolMessage::ObjectInfo&)>& edit)
{
    try
    {
        std::string image;
        VellProtocolMessage::ObjectInfo info;
        std::int64_t infoStart = 0;
        if (!ReadForInfoReplacement(path, image, info, infoStart))
            return false;
        edit(info);
        return MayWriteInfo(info) && WriteWithInfoAt(path, image, infoStart, info, true);
    }
    catch (const std::exception& error)
    {
        return RefuseWrite(std::string("the write failed: ") + error.what());
    }
}

bool StorableObjectBase::WriteObjectInfoToBuffer(std::string& outputImage, const std::string& inputImage,
                                                 const VellProtocolMessage::ObjectInfo& info)
{
    try
    {
        if (!MayWriteInfo(info))
            return false;
        // An image with metadata that the metadata reader refuses is not copied: its items as
        // the header counts them would drop bytes of the image or leave one no reader takes.
        // (One without metadata is copied as it is.)
        FileHeader peek;
        CodedStreamInput peekInput;
        if (peekInput.OpenBuffer(inputImage) && peek.Read(peekInput) && peek.HasObjectInfoLast())
        {
            CodedStreamInput check;
            if (!check.OpenBuffer(inputImage))
                return RefuseWrite("the image of " + std::to_string(inputImage.size()) + " bytes cannot be read");
            const std::string readError = LastReadError();
            VellProtocolMessage::ObjectInfo old;
            const bool readable = ReadObjectInfoAndPlace(check, old, nullptr, nullptr, nullptr);
            const std::string cause = LastReadError();
            LastReadError() = readError;
            if (!readable)
                return RefuseWrite("the object information of the image is not replaced: " + cause);
        }
        CodedStreamInput input;
        FileHeader header;
        if (!input.OpenBuffer(inputImage) || !header.Read(input))
            return RefuseWrite("the image's header cannot be read");
        std::string image;
        {
            CodedStreamOutput output;
            output.Open(&image);
            header.Write(output);
            for (int p = 0; p < header.GetNumPayloads(); ++p)
            {
                const VellProtocolMessage::PayloadInfo& payload = header.GetPayload(p);
                for (int i = 0; i < payload.num_items(); ++i)
                {
                    if (payload.type() == kObjectInfoType)
                    {
                        if (!input.SkipSizedMessage())
                            return false;
                        output.WriteSizedMessage(info);
                        continue;
                    }
                    std::string bytes;
                    if (!input.ReadSizedMessage(bytes))
                        return false;
                    output.WriteSizedMessage(bytes);
                }
            }
            if (!output.Close())
                return false;
        }
        outputImage.swap(image);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// --- Object files of this object -----------------------------------------------------------------

bool StorableObjectBase::ReadHeaderAndConfirmValidFile(CodedStreamInput& input, FileHeader& header,
                                                       bool requireInfo) const
{
    if (!ReadHeaderAndConfirmValidFileStatic(input, header, GetStorageTypeName(), GetStorageVersion(), requireInfo))
        return false;
    const int extra = header.GetNumPayloads() - 1 - (header.HasObjectInfoLast() ? 1 : 0);
    for (int i = 1; i <= extra; ++i)
        if (!ConfirmExtraPayloadInFileHeader(header, i))
            return Refuse("the file's payload " + header.GetPayload(i).type() + " is not one a " +
                          GetStorageTypeName() + " file holds");
    return true;
}

bool StorableObjectBase::ReadFromStream(CodedStreamInput& input, VellProtocolMessage::ObjectInfo* info)
{
    LastReadError().clear();
    try
    {
        FileHeader header;
        if (!ReadHeaderAndConfirmValidFile(input, header, info != nullptr))
            return false;
        if (!ReadFromCodedStream(input))
            return RefuseItem(input, "the file's " + GetStorageTypeName());
        const int extra = header.GetNumPayloads() - 1 - (header.HasObjectInfoLast() ? 1 : 0);
        for (int i = 1; i <= extra; ++i)
            if (!ReadExtraPayloadFromCodedStream(input, header.GetPayload(i)))
                return RefuseItem(input, "the file's payload " + header.GetPayload(i).type());
        if (info != nullptr && !ReadInfo(input, *info))
            return false;
        // The object may have recalled its item already when the bytes after it are refused.
        return EndsWithLastItem(input, header, 1 + extra + (info != nullptr ? 1 : 0));
    }
    catch (const std::exception& error)
    {
        return Refuse(std::string("the file cannot be read: ") + error.what());
    }
}

bool StorableObjectBase::ReadFromFile(const std::string& path, VellProtocolMessage::ObjectInfo* info)
{
    CodedStreamInput input;
    if (!input.Open(path, 0))
        return Refuse("the file " + path + " does not open: " + std::strerror(errno));
    return ReadFromStream(input, info);
}

bool StorableObjectBase::ReadFromFileBuffer(const std::string& image, VellProtocolMessage::ObjectInfo* info)
{
    CodedStreamInput input;
    return input.OpenBuffer(image) && ReadFromStream(input, info);
}
} // namespace Calliven
