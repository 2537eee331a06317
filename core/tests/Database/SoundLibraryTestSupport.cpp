// Sound records for the sound library tests.
#include "SoundLibraryTestSupport.h"

#include "Util/UuidUtil.h"

namespace SoundLibraryTestSupport
{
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
