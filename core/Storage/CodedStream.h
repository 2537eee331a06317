// Calliven::CodedStreamOutput / CodedStreamInput: the byte streams object files are written
// and read through.
//
// Both wrap protobuf's coded streams over a POSIX file descriptor or memory. Object files are
// sequences of sized messages (a 32-bit little-endian length, then the bytes); reading is
// limited to the bytes that remain in the file, so a damaged length fails instead of running
// past the end or allocating what is not there.
#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace google
{
namespace protobuf
{
class Descriptor;
class Message;
class MessageLite;
class UnknownFieldSet;
namespace io
{
class FileInputStream;
class ZeroCopyOutputStream;
} // namespace io
} // namespace protobuf
} // namespace google

namespace Calliven
{
struct CodedStreamTextType;

/** Whether the size bytes at at are UTF-8 as a parse decides for a text that must be (a string
    of a proto3 message; size below 2 GiB). Reads none of the bytes after them. */
bool CodedStreamIsUtf8(const std::uint8_t* at, std::size_t size);

class CodedStreamOutput
{
public:
    CodedStreamOutput();
    /** Deletes the coded stream, then the sink, then closes an owned descriptor. */
    ~CodedStreamOutput();

    CodedStreamOutput(const CodedStreamOutput&) = delete;
    CodedStreamOutput& operator=(const CodedStreamOutput&) = delete;

    /** Opens path for writing at offset. With createFolders the missing parent folders are
        made; otherwise the parent folder must exist. The file is truncated only when truncate
        is set and offset is 0. False when a folder or the file cannot be made or the seek
        fails; the stream then stays unopened. */
    bool DoOpen(const std::string& path, std::int64_t offset, bool truncate, bool createFolders);

    /** Writes to the descriptor at its position; closes it on destruction when owns is set. */
    void OpenDescriptor(int fd, bool owns);

    /** Appends everything written to the string, which must outlive the stream. */
    void Open(std::string* output);

    bool IsOpen() const { return mCoded != nullptr || mString != nullptr; }

    /** The message's byte size (cached in the message) as 4 little-endian bytes, then the
        serialized message. Every sized write refuses an item larger than a reader takes
        (CodedStreamInput::kMaxMessageBytes) before writing any of it, and every sized write of
        a message with a descriptor one whose lists hold more entries than a reader counts
        (StoredListLimits::Check on the serialized bytes, for a message large enough to hold
        that many, as the reader decides; the cause is the reader's text) or whose texts a parse
        requires to be UTF-8 (strings of proto3 messages, at any depth) hold one that is not:
        the stream fails (Flush and Close report it) with the cause in GetError. Nothing is
        written after a failure. */
    void WriteSizedMessage(const google::protobuf::MessageLite& message);
    /** As WriteSizedMessage, with the unknown fields after (when given) written after the
        message's bytes, where protobuf writes a message's unknown fields: the bytes are those
        of the message holding them at its end, without copying them into it. */
    void WriteSizedMessage(const google::protobuf::Message& message, const google::protobuf::UnknownFieldSet* after);
    /** As WriteSizedMessage, for a message whose ByteSizeLong was just taken (its cached size
        is used as it is). */
    void WriteSizedMessageOfCachedSize(const google::protobuf::MessageLite& message);
    /** The byte count as 4 little-endian bytes, then the bytes. */
    void WriteSizedMessage(const std::string& bytes);
    /** Raw bytes without a length. */
    void WriteRaw(const void* data, int size);
    /** The raw bytes (a file's header), then the message and, when given, second, each as
        WriteSizedMessageOfCachedSize writes it (their ByteSizeLong just taken and checked
        against 2^31 - 1). A string output grows once, to its final length; a refused item
        leaves none of the three written. */
    void WriteRawThenSizedMessagesOfCachedSize(const std::string& raw,
                                               const google::protobuf::MessageLite& message,
                                               const google::protobuf::MessageLite* second);

    /** Pushes every buffered byte to the file (or string) and reports whether every write so
        far succeeded. The stream stays open. */
    bool Flush();

    /** Bytes written since the stream was opened (for a string, appended to it). */
    std::int64_t GetBytesWritten() const;

    /** Why the stream refused a write (an item beyond what a reader takes, too large to
        write, no memory for it); empty while it refused none. Write errors of the file
        itself show in Flush and Close. */
    const std::string& GetError() const { return mError; }

    /** Flushes and truncates the file to length. False without a file or on an error. */
    bool Truncate(std::int64_t length);

    /** Flushes, releases the streams and closes an owned descriptor; true when every write
        and the close succeeded. */
    bool Close();

private:
    void Release();
    /** Grows the string by size bytes; where they start, or null (failed) without memory. */
    std::uint8_t* AppendToString(size_t size);
    /** Writes size (the message's cached size) as 4 little-endian bytes and the message at
        target; where its bytes end. */
    static std::uint8_t* WriteSizedToArray(const google::protobuf::MessageLite& message, std::uint32_t size,
                                           std::uint8_t* target);

    std::string* mString = nullptr;  ///< the string being appended to, in place of the streams
    int mFd = -1;
    bool mOwnsFd = false;
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> mSink;
    std::unique_ptr<google::protobuf::io::CodedOutputStream> mCoded;
    bool mFailed = false;
    std::size_t mStringStart = 0;  ///< the string's size when it was opened
    std::string mError;
    /** An item that is checked before a file stream takes it. */
    std::string mScratch;

    /** Fails the stream with the cause unless it failed already; false. */
    bool Fail(std::string cause);
    /** False (the stream failed, with the cause) when an item of size bytes is beyond what a
        reader takes or the stream failed before. */
    bool MayWriteItem(std::size_t size);
    /** What is checked of a message's serialized bytes before they are written; nothing when
        both are null. */
    struct ItemCheck
    {
        /** The type whose lists are counted (a message large enough to hold more entries than
            a reader counts), or null. */
        const google::protobuf::Descriptor* lists = nullptr;
        /** The walk of the texts a parse requires to be UTF-8 (its type holds one at some
            depth), or null. */
        const CodedStreamTextType* texts = nullptr;
        bool Any() const { return lists != nullptr || texts != nullptr; }
    };
    /** What is checked of the message (of size bytes): nothing without a descriptor. Found
        once per class and type and kept by their addresses, so the message's type must live
        as long as the process (a dynamic pool is never freed). */
    static ItemCheck CheckOf(const google::protobuf::MessageLite& message, std::size_t size);
    /** False (the stream failed, with the cause) when the message's serialized bytes hold more
        list entries than a reader counts (the reader's text) or a text a parse requires to be
        UTF-8 (a string of a proto3 message, at any depth) that is not. */
    bool MayWriteChecked(const ItemCheck& check, const void* bytes, std::size_t size);
    /** Serializes an item of size bytes into the scratch buffer with serialize(target); false
        (the stream failed) without memory for it. */
    template <typename Serialize>
    bool SerializeToScratch(size_t size, Serialize&& serialize);
};

class CodedStreamInput
{
public:
    /** Most bytes one stream reads. */
    static constexpr std::int64_t kMaxReadBytes = 0x7FFFFFFE;
    /** Most bytes of one sized message read as a message or as bytes (64 MiB): a parse may
        build many times the bytes it reads, so a length beyond this is refused before
        anything is read. Skipping is not limited. */
    static constexpr std::uint32_t kMaxMessageBytes = 64u << 20;

    CodedStreamInput();
    ~CodedStreamInput();

    CodedStreamInput(const CodedStreamInput&) = delete;
    CodedStreamInput& operator=(const CodedStreamInput&) = delete;

    /** Opens path read-only at offset and limits reading to the bytes after it (at most
        kMaxReadBytes). False when the file does not open or the seek fails. */
    bool Open(const std::string& path, std::int64_t offset = 0);
    /** Reads from memory that must outlive the stream; always true. */
    bool OpenBuffer(const void* data, std::size_t length);
    bool OpenBuffer(const std::string& image) { return OpenBuffer(image.data(), image.size()); }

    bool IsOpen() const { return mCoded.has_value(); }
    /** The file's size taken at open (the buffer's length for buffers). */
    std::int64_t GetFileSize() const { return mFileSize; }
    /** Absolute position in the file (offset from the buffer's start for buffers). */
    std::int64_t GetPosition() const;
    /** Bytes left before the limit. */
    std::int64_t GetBytesRemaining() const;
    /** Bytes of the file (or buffer) after the most the stream reads (kMaxReadBytes from the
        offset): no read reaches them, but they are there. */
    std::int64_t GetBytesBeyondReach() const { return mBeyondReach; }

    /** Reads a 4-byte length and parses exactly that many bytes into the message. False when
        the length or the bytes are not there, the length is beyond kMaxMessageBytes or, with
        countLists (every stored message unless a caller says otherwise), a list of the message
        beyond StoredListLimits (counted before the parse; the reason in GetError), or the
        bytes do not parse. */
    bool ReadSizedMessage(google::protobuf::MessageLite& message, std::uint32_t* length = nullptr,
                          bool countLists = true);
    /** Reads a 4-byte length and then that many raw bytes (at most kMaxMessageBytes). */
    bool ReadSizedMessage(std::string& bytes, std::uint32_t* length = nullptr);
    /** Reads a 4-byte length and skips that many bytes. */
    bool SkipSizedMessage(std::uint32_t* length = nullptr);
    /** Skips count bytes; false for a negative count or past the end. */
    bool Skip(std::int64_t count);
    /** Reads exactly size raw bytes. */
    bool ReadRaw(void* data, int size);
    /** When the next bytes are exactly these (and lie in the stream's buffer), steps over
        them and returns true; otherwise reads nothing. */
    bool SkipIfNextBytesAre(const std::string& bytes);

    /** Releases the streams and closes the descriptor. */
    void Close();

    /** Why the last sized read or skip was refused for its length (none left, beyond the
        rest, beyond kMaxMessageBytes) or its lists; empty when it was not. */
    const std::string& GetError() const { return mError; }

private:
    /** The bytes buffered from the position on, read from the file only when there are
        none; false when none can be had. Nothing is consumed. */
    bool GetBuffered(const void*& data, int& size);
    bool ReadLength(std::uint32_t& length);
    /** ReadLength, then refuses a length beyond kMaxMessageBytes. */
    bool ReadMessageLength(std::uint32_t& length);

    int mFd = -1;
    bool mOwnsFd = false;
    std::int64_t mFileSize = 0;
    std::int64_t mStartOffset = 0;
    std::int64_t mBeyondReach = 0;
    std::unique_ptr<google::protobuf::io::FileInputStream> mFileStream;
    // Held in place: a stream is opened for every read of an image, often a small one.
    std::optional<google::protobuf::io::CodedInputStream> mCoded;
    std::string mError;
};
} // namespace Calliven
