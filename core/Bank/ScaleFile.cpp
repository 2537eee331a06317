// Scale object files.
#include "Bank/ScaleFile.h"

#include "Storage/StorableObjectBase.h"

namespace Calliven
{
namespace ScaleFile
{
const std::string& GetStorageTypeName()
{
    static const std::string name = VellProtocolMessage::Scale::descriptor()->name();
    return name;
}

bool Write(const std::string& path, const VellProtocolMessage::Scale& scale,
           const VellProtocolMessage::ObjectInfo& info, bool createFolders)
{
    return StorableObjectBase::WriteToFileStatic(path, scale, GetStorageTypeName(),
                                                 VellProtocolMessage::Scale::CURRENT_VERSION, &info, createFolders);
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
    return StorableObjectBase::WriteObjectInfoToFile(path, info);
}
} // namespace ScaleFile
} // namespace Calliven
