// Stored scales: object files whose only payload is a VellProtocolMessage::Scale, with the
// scale's name in the file's ObjectInfo. The payload type is the message's name, as for every
// stored object ("Scale", which the sound library files as a scale), version CURRENT_VERSION.
#pragma once

#include "Bank/Scale.pb.h"
#include "Storage/ObjectInfo.pb.h"

#include <string>

namespace Calliven
{
namespace ScaleFile
{
/** The payload type of scale files. */
const std::string& GetStorageTypeName();

/** Writes the scale and its info (which holds the name) as an object file at path, beside
    it first and then renamed over it. False, writing nothing, when a text of either is not
    UTF-8 (the file would not read back). */
bool Write(const std::string& path, const VellProtocolMessage::Scale& scale,
           const VellProtocolMessage::ObjectInfo& info, bool createFolders);

/** Reads a scale file; false (a clear refusal) for any other payload type or version, a
    file without ObjectInfo, or a payload that does not parse. */
bool Read(const std::string& path, VellProtocolMessage::Scale& scale, VellProtocolMessage::ObjectInfo* info);

/** Gives the stored scale a new name: the file must read as a scale; only the name in its
    ObjectInfo changes. A name that is not UTF-8 is refused. A failure leaves the file as it
    was. */
bool Rename(const std::string& path, const std::string& name);
} // namespace ScaleFile
} // namespace Calliven
