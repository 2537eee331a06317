// UUID conversions and storage paths by UUID.
#include "Util/UuidUtil.h"

#include <cstdio>
#include <functional>
#include <string_view>

namespace Calliven
{
std::size_t UuidUtil::PocoUuidHash::operator()(const Poco::UUID& uuid) const
{
    char bytes[16];
    uuid.copyTo(bytes);
    // The view carries an explicit length, so zero bytes inside the UUID are hashed too instead of
    // ending the text.
    return std::hash<std::string_view>()(std::string_view(bytes, sizeof(bytes)));
}

namespace
{
// A copy of base that can take folders and a file name below it.
Poco::Path AsFolder(const Poco::Path& base)
{
    // Without makeDirectory, a base written without a trailing slash would keep its last name as a
    // file name, and setFileName would replace it.
    Poco::Path folder(base);
    folder.makeDirectory();
    return folder;
}

std::string GetBytes(const Poco::UUID& uuid)
{
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    return bytes;
}
} // namespace

bool UuidUtil::IsVellUuid(const Poco::UUID& uuid)
{
    // GetBytes always yields 16 bytes, so indices 6 and 7 exist for every UUID, the null one
    // included.
    const std::string bytes = GetBytes(uuid);
    return bytes.compare(0, 4, "Vell") == 0 && bytes[6] == 0 && bytes[7] == 0;
}

bool UuidUtil::CopyFromBytes(const std::string& bytes, Poco::UUID& uuid)
{
    if (bytes.size() != static_cast<size_t>(VellUuid::kNumBytes))
    {
        // The output is reset on failure so the caller does not go on with the UUID it held
        // before.
        uuid = Poco::UUID::null();
        return false;
    }
    uuid.copyFrom(bytes.data());
    return true;
}

void UuidUtil::CopyToBytes(const Poco::UUID& uuid, std::string& bytes)
{
    // The string must have its full size first, because copyTo writes 16 bytes straight into its
    // buffer.
    bytes.assign(static_cast<size_t>(VellUuid::kNumBytes), '\0');
    uuid.copyTo(&bytes[0]);
}

bool UuidUtil::CopyToBytesIfNotNull(const Poco::UUID& uuid, std::string& bytes)
{
    if (uuid.isNull())
    {
        bytes.clear();
        return false;
    }
    CopyToBytes(uuid, bytes);
    return true;
}

std::string UuidUtil::GetUuid8BitHashString(const std::string& bytes)
{
    unsigned sum = 0;
    for (const char byte : bytes)
        sum += static_cast<unsigned char>(byte);
    // Room for two digits and the terminator; the modulo keeps the value within two digits, so a
    // sum of 257 gives "01".
    char text[3];
    std::snprintf(text, sizeof(text), "%02X", sum % 256);
    return text;
}

Poco::Path UuidUtil::GetFilePathWithHashForUuid(const Poco::Path& base, const Poco::UUID& uuid)
{
    Poco::Path path = AsFolder(base);
    // The folder depends on the UUID's bytes alone, so a file is found again without a search.
    // Changing the hash would make files already stored unreachable by this path.
    path.pushDirectory(GetUuid8BitHashString(GetBytes(uuid)));
    path.setFileName(uuid.toString());
    return path;
}

Poco::Path UuidUtil::GetFolderPathForCollectionUuid(const Poco::Path& base, const VellUuid& uuid)
{
    char vendorAndBank[16];
    // Two digits, a dash and four digits make 7 characters, since the vendor is one byte and the
    // bank two.
    std::snprintf(vendorAndBank, sizeof(vendorAndBank), "%02X-%04X",
                  static_cast<unsigned>(uuid.GetVendorId()),
                  static_cast<unsigned>(uuid.GetBankNumber()));
    Poco::Path path = AsFolder(base);
    // Types 1 to 4 share the name "Sample", so with equal vendor and bank they land in one folder.
    // The file name, which holds the whole UUID, keeps their files apart.
    path.pushDirectory(VellUuid::GetCollectionTypeName(uuid.GetType()));
    path.pushDirectory(vendorAndBank);
    return path;
}

Poco::Path UuidUtil::GetFilePathForCollectionUuid(const Poco::Path& base, const VellUuid& uuid)
{
    Poco::Path path = GetFolderPathForCollectionUuid(base, uuid);
    path.setFileName(static_cast<Poco::UUID>(uuid).toString());
    return path;
}

Poco::UUID UuidUtil::GetUuidFromFilePath(const Poco::Path& path)
{
    Poco::UUID uuid;
    // tryParse reports a bad name by its result instead of throwing, so names that are no UUID
    // simply give the null UUID.
    if (!uuid.tryParse(path.getFileName()))
        return Poco::UUID::null();
    return uuid;
}

Poco::UUID UuidUtil::GetUuidFromFileText(const std::string& path)
{
    // Text without a slash is taken whole as the name; text ending in a slash leaves an empty name
    // and gives the null UUID.
    const std::string::size_type slash = path.find_last_of('/');
    Poco::UUID uuid;
    if (!uuid.tryParse(slash == std::string::npos ? path : path.substr(slash + 1)))
        return Poco::UUID::null();
    return uuid;
}
} // namespace Calliven
