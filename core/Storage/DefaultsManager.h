// Calliven::DefaultsManager: the saved default settings of each storage type, held in memory
// as object file images and kept on disk as defaults files ("<type>.defaults" in the user or
// factory defaults folder). Used from the thread that edits objects; not locked.
#pragma once

#include "DeletedAtShutdown.h"

#include <cstdint>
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

    /** Files larger than this are no defaults files: they are refused unread. */
    static constexpr int64_t kMaxDefaultsFileBytes = 16 * 1024 * 1024;

    /** Reads the whole file and holds it as the image of the type, replacing any image held
        before. False (the image held before kept) when the path is no regular file, is larger
        than kMaxDefaultsFileBytes, does not open or not all of it arrives.

        Every refusal of this class (a load, an import, a check) sets
        StorableObjectBase::GetLastReadError to its cause. */
    bool LoadDefaultsFromFilePath(const std::string& typeName, const std::string& path);

    /** The part of the file name before the last "." when the part after it is exactly
        "defaults"; otherwise empty. */
    static std::string GetDefaultsFileType(const std::string& fileName);

    /** Copies a defaults file into the user (or factory) defaults folder, creating the
        folder when missing, and holds it as the image of its type. The file is read first and
        must be a regular file of at most kMaxDefaultsFileBytes holding a whole object file
        whose first payload is of the type its name gives and holds one item (every payload
        item there, each of well-formed wire format, nothing after the last). The copy is written beside the file it replaces and renamed
        over it (within a FileUtil::ScopedDeferredFlush the rename, and with it the change of
        the held image, waits until the owner keeps its renames; the image held before stays
        when they are dropped or undone). A file that already lies there (the same file by
        device and inode) is only loaded. False, with the folder's file and the image held before
        unchanged, when the name is no defaults file name, the file is refused, or the write
        fails. */
    bool ImportDefaultsFile(const std::string& path, bool user);

    /** Whether ImportDefaultsFile would take the file: a defaults file name, a regular file of
        at most kMaxDefaultsFileBytes, a whole object file whose first payload is of that type.
        Reads the file; writes nothing. */
    static bool IsImportableDefaultsFile(const std::string& path);

    /** The image held for the type, or null. */
    const std::string* GetDefaultsImage(const std::string& typeName) const;
    bool HasDefaults(const std::string& typeName) const { return GetDefaultsImage(typeName) != nullptr; }

    static const char* const UserDefaultsDirectoryName;
    static const char* const FactoryDefaultsDirectoryName;

private:
    DefaultsManager() = default;

    /** The checks of IsImportableDefaultsFile; the type and the file's bytes when it passes. */
    static bool ReadDefaultsFile(const std::string& path, std::string& type, std::string& image);

    std::map<std::string, std::string> mImages;
};
} // namespace Calliven
