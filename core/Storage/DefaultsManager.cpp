// Calliven::DefaultsManager: defaults images by storage type.

#include "Storage/DefaultsManager.h"

#include "File/BinaryFileRead.h"
#include "File/FileSystem.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Threading/SingletonHolder.h"
#include "Util/FileUtil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <exception>
#include <sys/stat.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
SingletonHolder<DefaultsManager> sDefaultsManagerHolder;

// Whether both paths lead to one file (the same device and inode; links followed).
bool IsSameFile(const std::string& a, const std::string& b)
{
    struct stat first;
    struct stat second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev
           && first.st_ino == second.st_ino;
}

// The whole of a regular file of at most kMaxDefaultsFileBytes. Anything else (a folder, a
// pipe that would block the open, a larger file) is refused before a byte is read.
bool ReadBoundedFile(const std::string& path, std::string& image)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    BinaryFileRead file;
    if (!file.Open(path) || file.GetSize() > DefaultsManager::kMaxDefaultsFileBytes)
        return false;
    return file.ReadEntireFile(image);
}

// Whether image is an object file whose first payload is of type, with every item of every
// payload there whole and each of well-formed wire format, and nothing after the last item: a
// file cut short or damaged inside would replace a working defaults file with one no recall
// can read.
bool IsWholeObjectImageOfType(const std::string& image, const std::string& type)
{
    CodedStreamInput input;
    FileHeader header;
    if (!input.OpenBuffer(image) || !header.Read(input) || header.GetNumPayloads() < 1
        || header.GetPayload(0).type() != type)
        return false;
    std::string item;
    for (int p = 0; p < header.GetNumPayloads(); ++p)
        for (int i = 0; i < header.GetPayload(p).num_items(); ++i)
        {
            if (!input.ReadSizedMessage(item))
                return false;
            google::protobuf::io::CodedInputStream message(reinterpret_cast<const std::uint8_t*>(item.data()),
                                                          static_cast<int>(item.size()));
            if (!google::protobuf::internal::WireFormatLite::SkipMessage(&message) || !message.ConsumedEntireMessage())
                return false;
        }
    return input.GetBytesRemaining() == 0;
}

// Writes image beside path and renames it over path, so a failed write leaves the file
// there as it was. Inside a deferred flush the rename waits for its owner's commit.
bool WriteFileReplacing(const std::string& path, const std::string& image)
{
    std::string temporaryPath;
    const int fd = FileUtil::CreateTemporaryFileBeside(path, temporaryPath);
    if (fd < 0)
        return false;
    if (!FileUtil::WriteAll(fd, image.data(), image.size()))
    {
        ::close(fd);
        ::unlink(temporaryPath.c_str());
        return false;
    }
    return FileUtil::ReplaceFile(fd, temporaryPath, path);
}
} // namespace

const char* const DefaultsManager::UserDefaultsDirectoryName = "User";
const char* const DefaultsManager::FactoryDefaultsDirectoryName = "Factory";

DefaultsManager* DefaultsManager::GetInstance()
{
    return sDefaultsManagerHolder.GetOrCreate([] { return new DefaultsManager(); });
}

DefaultsManager::~DefaultsManager()
{
    sDefaultsManagerHolder.Forget(this);
}

bool DefaultsManager::LoadDefaultsFromFilePath(const std::string& typeName, const std::string& path)
{
    std::string image;
    if (!ReadBoundedFile(path, image))
        return false;
    mImages[typeName].swap(image);
    return true;
}

std::string DefaultsManager::GetDefaultsFileType(const std::string& fileName)
{
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || fileName.compare(dot + 1, std::string::npos, "defaults") != 0)
        return std::string();
    return fileName.substr(0, dot);
}

bool DefaultsManager::ReadDefaultsFile(const std::string& path, std::string& type, std::string& image)
{
    try
    {
        // The name is the text after the last "/" (every imported file's path comes here).
        const size_t slash = path.rfind('/');
        type = GetDefaultsFileType(slash == std::string::npos ? path : path.substr(slash + 1));
        return !type.empty() && ReadBoundedFile(path, image) && IsWholeObjectImageOfType(image, type);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool DefaultsManager::IsImportableDefaultsFile(const std::string& path)
{
    std::string type;
    std::string image;
    return ReadDefaultsFile(path, type, image);
}

bool DefaultsManager::ImportDefaultsFile(const std::string& path, bool user)
{
    try
    {
        // The file is read and checked before anything is written: a file that is refused
        // never replaces the one in the folder.
        std::string type;
        std::string image;
        if (!ReadDefaultsFile(path, type, image))
            return false;
        const Poco::Path source(path);
        const Poco::Path folder =
            FileSystem::GetInstance()->GetDefaultsPath(user ? UserDefaultsDirectoryName : FactoryDefaultsDirectoryName);
        Poco::File(folder).createDirectories();
        // A file that already is the one in the folder stays as it is: writing it onto itself
        // gains nothing.
        Poco::Path target(folder);
        target.setFileName(source.getFileName());
        if (IsSameFile(path, target.toString()))
        {
            mImages[type].swap(image);
            return true;
        }
        if (!WriteFileReplacing(target.toString(), image))
            return false;
        // The image changes with the file: inside a deferral only once its owner keeps the
        // rename, so an import that is rolled back leaves the image held before as well.
        FileUtil::RunWhenRenamesKept([this, type, held = std::move(image)]() mutable { mImages[type].swap(held); });
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

const std::string* DefaultsManager::GetDefaultsImage(const std::string& typeName) const
{
    const auto found = mImages.find(typeName);
    return found == mImages.end() ? nullptr : &found->second;
}
} // namespace Calliven
