// Calliven::FileHeader: the start of every object file: the magic "Vell", then the FileInfo
// message (format version and one entry per payload) as a sized message.
#pragma once

#include "Storage/FileInfo.pb.h"

#include <cstdint>
#include <string>

namespace Calliven
{
class CodedStreamInput;
class CodedStreamOutput;

class FileHeader
{
public:
    static constexpr char kMagic[4] = {'V', 'e', 'l', 'l'};
    static constexpr const char* kObjectInfoTypeName = "ObjectInfo";

    /** A header of the current format version without payloads. */
    FileHeader();

    /** Appends a payload entry. */
    void AddPayload(const std::string& type, int version, int numItems);

    /** The magic, then the FileInfo as a sized message. */
    void Write(CodedStreamOutput& output) const;

    /** Reads the magic and the FileInfo; true only when both are there, the FileInfo parses
        and its version is the current one. Why it is refused in GetError. */
    bool Read(CodedStreamInput& input);
    /** Why the last Read refused the header; empty after one that read it. */
    const std::string& GetError() const { return mError; }

    /** Bytes the header takes in a file: the FileInfo's size plus 8. */
    std::size_t ByteSize() const;

    int GetNumPayloads() const { return mInfo.payload_info_size(); }
    const VellProtocolMessage::PayloadInfo& GetPayload(int index) const { return mInfo.payload_info(index); }
    /** Whether the last payload holds the object information. */
    bool HasObjectInfoLast() const;

    const VellProtocolMessage::FileInfo& GetFileInfo() const { return mInfo; }
    VellProtocolMessage::FileInfo& GetMutableFileInfo() { return mInfo; }

private:
    VellProtocolMessage::FileInfo mInfo;
    std::string mError;
};
} // namespace Calliven
