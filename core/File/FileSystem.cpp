// The platform's file system over the local disk.
#include "File/FileSystem.h"

#include "File/BinaryFileRead.h"
#include "ProductBase/ProductBase.h"
#include "Util/FileUtil.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <climits>
#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Calliven
{
namespace
{
// Copies the whole content of the file at fromFd into toFd (both at their start).
bool CopyContent(int fromFd, int toFd)
{
    std::vector<char> buffer(1 << 16);
    for (;;)
    {
        const int64_t got = FileUtil::ReadAll(fromFd, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!FileUtil::WriteAll(toFd, buffer.data(), static_cast<size_t>(got)))
            return false;
    }
}
} // namespace

FileSystem* FileSystem::sInstance = nullptr;

FileSystem* FileSystem::GetInstance()
{
    if (sInstance == nullptr)
        sInstance = new FileSystem();
    return sInstance;
}

FileSystem::~FileSystem()
{
    Synchronize();
    if (sInstance == this)
        sInstance = nullptr;
}

Poco::Path FileSystem::GetDefaultsPath(const std::string& subfolder) const
{
    Poco::Path path = GetInternalRootPath();
    path.makeDirectory();
    path.pushDirectory("Defaults");
    path.pushDirectory(subfolder);
    return path;
}

Poco::Path FileSystem::GetDefaultsFilePathForType(const std::string& subfolder, const std::string& typeName) const
{
    Poco::Path path = GetDefaultsPath(subfolder);
    path.setFileName(typeName);
    path.setExtension("defaults");
    return path;
}

bool FileSystem::Synchronize()
{
    return true;
}

bool FileSystem::GetFileList(const Poco::Path& folder, std::vector<FileNode>& list, bool recursive)
{
    return GetFileOrFolderList(folder, list, recursive, false);
}

bool FileSystem::GetFileOrFolderList(const Poco::Path& folder, std::vector<FileNode>& list, bool recursive,
                                     bool foldersOnly)
{
    try
    {
        const Poco::File file(folder);
        if (!file.exists() || !file.isDirectory())
            return false;

        const Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(folder); it != end; ++it)
        {
            if (!it->exists())
                continue;
            const bool isFolder = it->isDirectory();
            if (!isFolder && !it->isFile())
                continue;
            if (foldersOnly && !isFolder)
                continue;

            FileNode node;
            node.name = it->path();
            node.isFolder = isFolder;
            node.size = static_cast<uint64_t>(it->getSize());
            list.push_back(std::move(node));

            // A linked folder may lead back to an ancestor: list it, but do not enter it.
            if (recursive && isFolder && !it->isLink()
                && !GetFileOrFolderList(it.path(), list.back().children, true, false))
                return false;
        }
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool FileSystem::WriteFile(const Poco::Path& path, int64_t offset, const std::string& bytes)
{
    if (offset < 0 || offset > INT_MAX)
        return false;
    try
    {
        const Poco::Path parent = path.parent();
        if (!IsEmptyPath(parent))
            Poco::File(parent).createDirectories();

        const std::string target = path.toString();
        std::string temporaryPath;
        const int fd = FileUtil::CreateTemporaryFileBeside(target, temporaryPath);
        if (fd < 0)
            return false;

        bool ok = true;
        const int existing = FileUtil::OpenBinaryRead(target);
        if (existing >= 0)
        {
            ok = CopyContent(existing, fd);
            ::close(existing);
        }
        ok = ok && FileUtil::WriteAllAt(fd, bytes.data(), bytes.size(), offset);
        if (!ok)
        {
            ::close(fd);
            ::unlink(temporaryPath.c_str());
            return false;
        }
        if (!FileUtil::ReplaceFile(fd, temporaryPath, target))
            return false;
        return Synchronize();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool FileSystem::ReadFile(const Poco::Path& path, int64_t offset, int64_t size, std::string& bytes)
{
    if (offset < 0 || size < 0)
        return false;
    BinaryFileRead reader;
    if (!reader.Open(path.toString()))
        return false;
    // Checked before the buffer is sized, so a bad request cannot ask for more memory than
    // the file holds.
    if (offset > reader.GetSize() || size > reader.GetSize() - offset)
        return false;
    if (!reader.Seek(offset, BinaryFileRead::SeekFromStart))
        return false;
    try
    {
        bytes.resize(static_cast<size_t>(size));
    }
    catch (const std::exception&)
    {
        return false;  // more than this process can hold
    }
    return reader.Read(bytes.empty() ? nullptr : &bytes[0], bytes.size());
}

bool FileSystem::DeleteFile(const Poco::Path& path, bool recursive)
{
    try
    {
        Poco::File file(path);
        if (!file.exists() || !file.canWrite())
            return false;
        file.remove(recursive);
        return Synchronize();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool FileSystem::GetAvailableUserStorageSpace(int64_t& bytes, int /*deviceIndex*/)
{
    // The product knows its user storage; it is always asked for device 0.
    ProductBase* product = ProductBase::sInstance;
    if (product == nullptr)
        return false;
    bytes = product->GetAvailableUserStorageBytes(0);
    return true;
}

bool FileSystem::GetFolderSize(const Poco::Path& folder, bool recursive, uint64_t& size)
{
    try
    {
        const Poco::File file(folder);
        if (!file.exists() || !file.isDirectory())
            return false;
        uint64_t total = 0;
        const Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(folder); it != end; ++it)
        {
            if (!it->exists())
                continue;
            if (it->isFile())
            {
                total += static_cast<uint64_t>(it->getSize());
            }
            else if (recursive && it->isDirectory() && !it->isLink())
            {
                uint64_t subfolderSize = 0;
                if (GetFolderSize(it.path(), true, subfolderSize))
                    total += subfolderSize;
            }
        }
        size = total;
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool FileSystem::GetFileSize(const Poco::Path& path, uint64_t& size)
{
    try
    {
        const Poco::File file(path);
        if (!file.exists() || !file.isFile())
            return false;
        size = static_cast<uint64_t>(file.getSize());
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}
} // namespace Calliven
