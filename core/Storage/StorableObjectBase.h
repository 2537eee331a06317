// Storage interface at the root of every platform object.
//
// An object names its storage type and version and can be turned into one message and back.
// This header holds the interface with its "not storable" defaults; typed storage, object
// files and defaults build on it.
#pragma once

#include <string>

namespace VellProtocolMessage
{
class ObjectInfo;
}

namespace Calliven
{
class StorableObjectBase
{
public:
    virtual ~StorableObjectBase() = default;

    /** The simple name of the stored message; "Unknown" for objects without one. */
    virtual std::string GetStorageTypeName() const { return "Unknown"; }
    virtual int GetStorageVersion() const { return 0; }
    /** The object's stored metadata, or null. */
    virtual const VellProtocolMessage::ObjectInfo* GetObjectInfo() const { return nullptr; }
    virtual void SetObjectInfo(const VellProtocolMessage::ObjectInfo&) {}
    virtual bool IsStorable() const { return false; }
    /** Recalls the object from a serialized message; false when it does not parse. */
    virtual bool ReadFromBuffer(const std::string&) { return false; }
    /** Serializes the object's message into the buffer; false on failure. */
    virtual bool WriteToBuffer(std::string&) const { return false; }
    virtual std::string DebugString() const { return {}; }
    virtual bool HasDefaultSettings() const { return false; }
    virtual bool WriteAsDefaults() const { return false; }
    virtual bool RecallDefaultSettings() { return false; }
};
} // namespace Calliven
