// Calliven::FileHeader: writing and validating the object file header.

#include "Storage/FileHeader.h"

#include "Storage/CodedStream.h"

#include <cstring>
#include <string>
#include <exception>

namespace Calliven
{
// Before C++17 a static constexpr array whose address is taken, as Write and Read do, needs this
// definition to link.
constexpr char FileHeader::kMagic[4];

FileHeader::FileHeader()
{
    mInfo.set_vell_file_version(VellProtocolMessage::FileInfo::VELL_FILE_FORMAT_CURRENT_VERSION);
}

// Entries keep the order of the calls, and a reader walks the items by it: numItems has to match
// the items written after the header.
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
    mError.clear();
    try
    {
        // The comparison runs only once all four bytes have arrived, so a short file never has
        // unset bytes compared.
        char magic[4];
        if (!input.ReadRaw(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(magic)) != 0)
        {
            mError = "the file does not start as an object file";
            return false;
        }
        std::uint32_t length = 0;
        if (!input.ReadSizedMessage(mInfo, &length))
        {
            // No error from the stream is taken to mean that the bytes came but are no FileInfo.
            mError = input.GetError().empty() ? "the file header's " + std::to_string(length) + " bytes do not parse"
                                              : "the file header: " + input.GetError();
            return false;
        }
        // An empty header reads as version 0; its cause is the length.
        if (length == 0)
        {
            mError = "the file header's length is 0: a header holds at least its format version";
            return false;
        }
        // Only an equal version passes; older and newer files are both refused.
        if (mInfo.vell_file_version() != VellProtocolMessage::FileInfo::VELL_FILE_FORMAT_CURRENT_VERSION)
        {
            mError = "the file format version " + std::to_string(mInfo.vell_file_version()) + " is not the " +
                     std::to_string(VellProtocolMessage::FileInfo::VELL_FILE_FORMAT_CURRENT_VERSION) + " this reads";
            return false;
        }
        return true;
    }
    catch (const std::exception&)
    {
        mError = "the file header cannot be read";
        return false;
    }
}

std::size_t FileHeader::ByteSize() const
{
    // The magic is 4 of the 8: a FileInfo of 20 bytes gives 28. Each later AddPayload raises the
    // result.
    return mInfo.ByteSizeLong() + 8;
}

bool FileHeader::HasObjectInfoLast() const
{
    // Without payloads the test of n stops before index -1 is read.
    const int n = mInfo.payload_info_size();
    return n > 0 && mInfo.payload_info(n - 1).type() == kObjectInfoTypeName;
}
} // namespace Calliven
