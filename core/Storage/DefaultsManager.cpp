// Calliven::DefaultsManager: defaults images by storage type.

#include "Storage/DefaultsManager.h"

#include "File/BinaryFileRead.h"
#include "File/FileSystem.h"
#include "Threading/SingletonHolder.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <exception>
#include <sys/stat.h>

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
    BinaryFileRead file;
    if (!file.Open(path))
        return false;
    std::string image;
    if (!file.ReadEntireFile(image))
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

bool DefaultsManager::ImportDefaultsFile(const std::string& path, bool user)
{
    try
    {
        const Poco::Path source(path);
        const std::string type = GetDefaultsFileType(source.getFileName());
        if (type.empty())
            return false;
        const Poco::Path folder =
            FileSystem::GetInstance()->GetDefaultsPath(user ? UserDefaultsDirectoryName : FactoryDefaultsDirectoryName);
        Poco::File(folder).createDirectories();
        // A file that already is the one in the folder stays as it is: copying it onto itself
        // would empty it.
        Poco::Path target(folder);
        target.setFileName(source.getFileName());
        if (!IsSameFile(path, target.toString()))
            Poco::File(source).copyTo(folder.toString());
        return LoadDefaultsFromFilePath(type, path);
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
