// UUIDs of stored sample references and multisample sets.
#include "Bank/PCM/SampleReferenceUtil.h"

#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Bank/PCM/SampleReference.pb.h"
#include "Util/UuidUtil.h"

namespace Calliven
{
namespace SampleReferenceUtil
{
namespace
{
Poco::UUID ReadUuidField(const std::string& bytes)
{
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(bytes, uuid); // null unless exactly 16 bytes
    return uuid;
}
} // namespace

Poco::UUID GetMultiSampleUuid(const VellProtocolMessage::SampleReference& reference)
{
    return ReadUuidField(reference.uuid());
}

Poco::UUID GetCopiedFromUuid(const VellProtocolMessage::MultiSampleSet& set)
{
    return ReadUuidField(set.copied_from_uuid());
}
} // namespace SampleReferenceUtil
} // namespace Calliven
