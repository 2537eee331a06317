// Reading the UUIDs of stored sample references and multisample sets. They come from files and
// may hold any number of bytes; only exactly 16 bytes are a UUID, anything else reads as none.
#pragma once

#include <Poco/UUID.h>

namespace VellProtocolMessage
{
class SampleReference;
class MultiSampleSet;
} // namespace VellProtocolMessage

namespace Calliven
{
namespace SampleReferenceUtil
{
/** The referenced multisample's UUID; the null UUID when `uuid` is empty or not exactly 16
    bytes long. Any thread. */
Poco::UUID GetMultiSampleUuid(const VellProtocolMessage::SampleReference& reference);

/** The UUID of the stored sound the set was copied from; the null UUID under the same rule. */
Poco::UUID GetCopiedFromUuid(const VellProtocolMessage::MultiSampleSet& set);
} // namespace SampleReferenceUtil
} // namespace Calliven
