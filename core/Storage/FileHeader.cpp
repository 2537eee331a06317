// Calliven::FileHeader: writing and validating the object file header.

#include "Storage/FileHeader.h"

#include "Storage/CodedStream.h"

#include <cstring>
#include <exception>

namespace Calliven
{
constexpr char FileHeader::kMagic[4];

FileHeader::FileHeader()
{
    mInfo.set_vell_file_version(VellProtocolMessage::FileInfo::VELL_FILE_FORMAT_CURRENT_VERSION);
}

void FileHeader::AddPayload(const std::string& type, int version, int numItems)
{
    VellProtocolMessage::PayloadInfo* payload = mInfo.add_payload_info();
    payload->set_type(type);
    payload->set_version(version);
    payload->set_num_items(numItems);
}

void FileHeader::Write(CodedStreamOutput& output) const
{
    output.WriteRaw(kMagic, sizeof(kMagic));
    output.WriteSizedMessage(mInfo);
}

bool FileHeader::Read(CodedStreamInput& input)
{
    try
    {
        char magic[4];
        if (!input.ReadRaw(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(magic)) != 0)
            return false;
        if (!input.ReadSizedMessage(mInfo))
            return false;
        return mInfo.vell_file_version() == VellProtocolMessage::FileInfo::VELL_FILE_FORMAT_CURRENT_VERSION;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::size_t FileHeader::ByteSize() const
{
    return mInfo.ByteSizeLong() + 8;
}

bool FileHeader::HasObjectInfoLast() const
{
    const int n = mInfo.payload_info_size();
    return n > 0 && mInfo.payload_info(n - 1).type() == kObjectInfoTypeName;
}
} // namespace Calliven
