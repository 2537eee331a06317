// Calliven::DefaultsManager: defaults images by storage type.

#include "Storage/DefaultsManager.h"

#include "File/BinaryFileRead.h"
#include "File/FileSystem.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/StorableObjectBase.h"
#include "Threading/SingletonHolder.h"
#include "Util/FileUtil.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

// Sets StorableObjectBase's last read error; false.
bool RefuseDefaults(std::string cause)
{
    StorableObjectBase::SetLastReadError(std::move(cause));
    return false;
}

// The whole of a regular file of at most kMaxDefaultsFileBytes. Anything else (a folder, a
// pipe that would block the open, a larger file) is refused before a byte is read.
bool ReadBoundedFile(const std::string& path, std::string& image)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return RefuseDefaults("the defaults file " + path + " cannot be found: " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return RefuseDefaults("the defaults file " + path + " is no regular file");
    BinaryFileRead file;
    if (!file.Open(path))
        return RefuseDefaults("the defaults file " + path + " does not open: " + std::strerror(errno));
    if (file.GetSize() > DefaultsManager::kMaxDefaultsFileBytes)
        return RefuseDefaults("a defaults file of " + std::to_string(file.GetSize()) + " bytes, more than the " +
                              std::to_string(DefaultsManager::kMaxDefaultsFileBytes) + " a defaults file may have");
    if (!file.ReadEntireFile(image))
        return RefuseDefaults("the defaults file " + path + " cannot be read whole");
    return true;
}

// Whether image is an object file whose first payload is of type and holds one item, with
// every item of every payload there whole and each of well-formed wire format, and nothing
// after the last item: a file cut short or damaged inside would replace a working defaults
// file with one no recall can read. A refusal names its cause.
bool IsWholeObjectImageOfType(const std::string& image, const std::string& type)
{
    CodedStreamInput input;
    FileHeader header;
    input.OpenBuffer(image);
    if (!header.Read(input))
        return RefuseDefaults(header.GetError());
    if (header.GetNumPayloads() < 1)
        return RefuseDefaults("the file header names no payload");
    if (header.GetPayload(0).type() != type)
        return RefuseDefaults("the file holds a " + header.GetPayload(0).type() + ", not the " + type +
                              " its name gives");
    if (header.GetPayload(0).num_items() != 1)
        return RefuseDefaults("the file header gives the " + type + " payload " +
                              std::to_string(header.GetPayload(0).num_items()) + " items, not the 1 it holds");
    std::string item;
    for (int p = 0; p < header.GetNumPayloads(); ++p)
    {
        if (header.GetPayload(p).num_items() < 0)
            return RefuseDefaults("the file header gives a payload a negative number of items");
        for (int i = 0; i < header.GetPayload(p).num_items(); ++i)
        {
            if (!input.ReadSizedMessage(item))
                return RefuseDefaults("item " + std::to_string(i) + " of the file's " + header.GetPayload(p).type() +
                                      " payload is not there whole" +
                                      (input.GetError().empty() ? std::string() : ": " + input.GetError()));
            google::protobuf::io::CodedInputStream message(reinterpret_cast<const std::uint8_t*>(item.data()),
                                                          static_cast<int>(item.size()));
            if (!google::protobuf::internal::WireFormatLite::SkipMessage(&message) || !message.ConsumedEntireMessage())
                return RefuseDefaults("item " + std::to_string(i) + " of the file's " + header.GetPayload(p).type() +
                                      " payload is no well-formed message");
        }
    }
    if (input.GetBytesRemaining() != 0)
        return RefuseDefaults(std::to_string(input.GetBytesRemaining()) +
                              " bytes follow the file's last item: an item or header length does not match the "
                              "file's bytes");
    return true;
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
    StorableObjectBase::SetLastReadError(std::string());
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
    StorableObjectBase::SetLastReadError(std::string());
    try
    {
        // The name is the text after the last "/" (every imported file's path comes here).
        const size_t slash = path.rfind('/');
        type = GetDefaultsFileType(slash == std::string::npos ? path : path.substr(slash + 1));
        if (type.empty())
            return RefuseDefaults("the name of " + path + " is no defaults file name (<type>.defaults)");
        return ReadBoundedFile(path, image) && IsWholeObjectImageOfType(image, type);
    }
    catch (const std::exception& error)
    {
        return RefuseDefaults("the defaults file " + path + " cannot be read: " + error.what());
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
            return RefuseDefaults("the defaults file cannot be written to " + target.toString() + ": " +
                                  std::strerror(errno));
        // The image changes with the file: inside a deferral only once its owner keeps the
        // rename, so an import that is rolled back leaves the image held before as well.
        FileUtil::RunWhenRenamesKept([this, type, held = std::move(image)]() mutable { mImages[type].swap(held); });
        return true;
    }
    catch (const Poco::Exception& error)
    {
        return RefuseDefaults("the defaults file cannot be imported: " + error.displayText());
    }
    catch (const std::exception& error)
    {
        return RefuseDefaults(std::string("the defaults file cannot be imported: ") + error.what());
    }
}

const std::string* DefaultsManager::GetDefaultsImage(const std::string& typeName) const
{
    const auto found = mImages.find(typeName);
    return found == mImages.end() ? nullptr : &found->second;
}
} // namespace Calliven
