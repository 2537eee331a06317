// Sound records for the sound library tests.
#include "SoundLibraryTestSupport.h"

#include "DatabaseTestSupport.h"
#include "Storage/CodedStream.h"
#include "Storage/StorableObjectBase.h"
#include "Util/UuidUtil.h"

namespace SoundLibraryTestSupport
{
std::string Bytes(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

std::string Md5(const std::string& path)
{
    return DatabaseTestSupport::RunCommand("md5sum < '" + path + "'");
}

std::string MakeObjectImage(const std::string& typeName, const VellProtocolMessage::ObjectInfo& info,
                            const std::string& ownName, size_t padding)
{
    VellProtocolMessage::ObjectInfo own;
    own.set_name(ownName);
    own.set_note(std::string(padding, 'p'));
    std::string image;
    Calliven::CodedStreamOutput output;
    output.Open(&image);
    Calliven::StorableObjectBase::WriteToStreamStatic(output, own, typeName, 0, &info);
    output.Close();
    return image;
}

Calliven::SoundLibraryBase::Record MakeSound(VellProtocolMessage::SoundDatabase::DataType type, const std::string& name,
                                             const Poco::UUID& uuid, const std::string& collection)
{
    Calliven::SoundLibraryBase::Record record;
    record.set_data_type(type);
    record.mutable_info()->set_name(name);
    Calliven::UuidUtil::CopyToBytes(uuid, *record.mutable_info()->mutable_uuid());
    record.mutable_info()->set_collection_name(collection);
    return record;
}
} // namespace SoundLibraryTestSupport
