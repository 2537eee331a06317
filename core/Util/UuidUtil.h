// UUID helpers of the storage layer: telling maker UUIDs from random ones, the 16-byte form
// that stored and remote messages carry, and the storage paths of files named by UUID
// (ordinary files spread over 256 hash folders, collections by type, vendor and bank).
#pragma once

#include "Util/VellUuid.h"

#include <Poco/Path.h>
#include <Poco/UUID.h>

#include <string>

namespace Calliven
{
class UuidUtil
{
public:
    /** Hash of a Poco::UUID (for unordered containers). */
    struct PocoUuidHash
    {
        std::size_t operator()(const Poco::UUID& uuid) const;
    };

    /** True when bytes 0-3 are "Vell" and bytes 6 and 7 are zero. */
    static bool IsVellUuid(const Poco::UUID& uuid);

    /** With exactly 16 bytes the UUID takes them in order and the result is true; any other
        length sets the null UUID and gives false. */
    static bool CopyFromBytes(const std::string& bytes, Poco::UUID& uuid);

    /** The 16 bytes of the UUID in order. */
    static void CopyToBytes(const Poco::UUID& uuid, std::string& bytes);

    /** The 16 bytes and true for a non-null UUID; an empty string and false for the null one. */
    static bool CopyToBytesIfNotNull(const Poco::UUID& uuid, std::string& bytes);

    /** The sum of the bytes (a UUID's 16) modulo 256 as two upper-case hex digits. */
    static std::string GetUuid8BitHashString(const std::string& bytes);

    /** base / <hash folder of the UUID's bytes> / <UUID text>. */
    static Poco::Path GetFilePathWithHashForUuid(const Poco::Path& base, const Poco::UUID& uuid);

    /** base / <collection type name of byte 9> / <vendor as 2 hex digits>-<bank as 4 hex
        digits>, upper case; for example Program/02-0102. */
    static Poco::Path GetFolderPathForCollectionUuid(const Poco::Path& base, const VellUuid& uuid);

    /** The collection folder, then the file named by the UUID's text. */
    static Poco::Path GetFilePathForCollectionUuid(const Poco::Path& base, const VellUuid& uuid);

    /** The UUID parsed from the path's file name, or the null UUID when it does not parse. */
    static Poco::UUID GetUuidFromFilePath(const Poco::Path& path);
    /** The same from a path's text: the name after its last "/". */
    static Poco::UUID GetUuidFromFileText(const std::string& path);
};
} // namespace Calliven
