// Calliven::DefaultsManager: the saved default settings of each storage type, held in memory
// as object file images and kept on disk as defaults files ("<type>.defaults" in the user or
// factory defaults folder). Used from the thread that edits objects; not locked.
#pragma once

#include "DeletedAtShutdown.h"

#include <map>
#include <string>

namespace Calliven
{
class DefaultsManager : public DeletedAtShutdown
{
public:
    /** The manager, created on first use. */
    static DefaultsManager* GetInstance();
    ~DefaultsManager() override;

    /** Reads the whole file and holds it as the image of the type, replacing any image held
        before. False when the file does not open or not all of it arrives. */
    bool LoadDefaultsFromFilePath(const std::string& typeName, const std::string& path);

    /** The part of the file name before the last "." when the part after it is exactly
        "defaults"; otherwise empty. */
    static std::string GetDefaultsFileType(const std::string& fileName);

    /** Copies a defaults file into the user (or factory) defaults folder, creating the
        folder when missing, and loads it for its type. A file that already lies there (the
        same file by device and inode) is only loaded. False when the name is no defaults
        file name, or the copy or the load failed. */
    bool ImportDefaultsFile(const std::string& path, bool user);

    /** The image held for the type, or null. */
    const std::string* GetDefaultsImage(const std::string& typeName) const;
    bool HasDefaults(const std::string& typeName) const { return GetDefaultsImage(typeName) != nullptr; }

    static const char* const UserDefaultsDirectoryName;
    static const char* const FactoryDefaultsDirectoryName;

private:
    DefaultsManager() = default;

    std::map<std::string, std::string> mImages;
};
} // namespace Calliven
