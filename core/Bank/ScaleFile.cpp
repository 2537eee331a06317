// Scale object files.
#include "Bank/ScaleFile.h"

#include "Storage/StorableObjectBase.h"

#include <memory>

namespace Calliven
{
namespace ScaleFile
{
namespace
{
/** Whether the message parses back from its bytes: a string field that is not UTF-8 is
    written all the same but fails every later read of the file. */
bool ReadsBack(const google::protobuf::MessageLite& message)
{
    const std::unique_ptr<google::protobuf::MessageLite> copy(message.New());
    return copy->ParseFromString(message.SerializeAsString());
}
} // namespace

const std::string& GetStorageTypeName()
{
    static const std::string name = VellProtocolMessage::Scale::descriptor()->name();
    return name;
}

bool Write(const std::string& path, const VellProtocolMessage::Scale& scale,
           const VellProtocolMessage::ObjectInfo& info, bool createFolders)
{
    if (!ReadsBack(scale) || !ReadsBack(info))
        return false;
    return StorableObjectBase::WriteToFileStatic(
        path, scale, GetStorageTypeName(), VellProtocolMessage::Scale::CURRENT_VERSION, &info, createFolders);
}

bool Read(const std::string& path, VellProtocolMessage::Scale& scale, VellProtocolMessage::ObjectInfo* info)
{
    VellProtocolMessage::ObjectInfo ignored;
    return StorableObjectBase::ReadFromFileStatic(path, scale, GetStorageTypeName(),
                                                  VellProtocolMessage::Scale::CURRENT_VERSION,
                                                  info != nullptr ? info : &ignored);
}

bool Rename(const std::string& path, const std::string& name)
{
    VellProtocolMessage::Scale scale;
    VellProtocolMessage::ObjectInfo info;
    if (!Read(path, scale, &info))
        return false;
    info.set_name(name);
    if (!ReadsBack(info))
        return false;
    return StorableObjectBase::WriteObjectInfoToFile(path, info);
}
} // namespace ScaleFile
} // namespace Calliven
