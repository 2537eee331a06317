// Remapping multisample references by name: the multisamples of source banks are matched by
// name among the rows of target banks, and every stored performance, program, multisample set
// and piano type is rewritten where it refers to a matched source. The database is only read;
// no listener is told.
#include "Database/SoundLibrary.h"

#include "Database/SoundLibraryUtil.h"
#include "File/FileSystem.h"
#include "Util/FileUtil.h"

#include <sstream>

namespace Calliven
{
using namespace VellProtocolMessage::SoundDatabase;

bool SoundLibrary::GetCollectionMultiSampleList(std::vector<std::pair<Poco::UUID, std::string>>& uuidNames,
                                                const std::set<std::string>& bankNames)
{
    if (!HasDatabase())
        return false;
    mSoundDatabase->GetBankMultiSampleUuidNameList(bankNames, uuidNames);
    return true;
}

bool SoundLibrary::GetMultiSampleRemapTable(const std::map<Poco::UUID, std::string>& sourceUuidNames,
                                            const std::set<std::string>& targetBankNames,
                                            std::map<Poco::UUID, Poco::UUID>* remapTable, std::string* log)
{
    if (!HasDatabase() || remapTable == nullptr || log == nullptr)
        return false;
    for (const auto& [source, name] : sourceUuidNames)
    {
        bool isUnique = true;
        const Poco::UUID target = mSoundDatabase->FindMultiSampleMatchingNameInBanks(name, targetBankNames, isUnique);
        if (target.isNull())
        {
            *log += "No match found for '" + name + "'\n";
            continue;
        }
        *log += "Matched '" + source.toString() + "' ('" + name + "') at " + target.toString() +
                (isUnique ? " uniquely\n" : " WITH DUPLICATE\n");
        (*remapTable)[source] = target;
    }
    return true;
}

template <typename T>
int SoundLibrary::RemapUuidMultiSampleReferences(const Poco::UUID& uuid,
                                                 const std::map<Poco::UUID, Poco::UUID>& remapTable, std::string* log)
{
    return SoundLibraryUtil::RemapFileMultiSampleReferences<T>(GetFilePathForUuid(uuid), remapTable, log);
}

template int SoundLibrary::RemapUuidMultiSampleReferences<VellProtocolMessage::Performance>(
    const Poco::UUID&, const std::map<Poco::UUID, Poco::UUID>&, std::string*);
template int SoundLibrary::RemapUuidMultiSampleReferences<VellProtocolMessage::Program>(
    const Poco::UUID&, const std::map<Poco::UUID, Poco::UUID>&, std::string*);
template int SoundLibrary::RemapUuidMultiSampleReferences<VellProtocolMessage::MultiSampleSet>(
    const Poco::UUID&, const std::map<Poco::UUID, Poco::UUID>&, std::string*);
template int SoundLibrary::RemapUuidMultiSampleReferences<VellProtocolMessage::PmqPianoType>(
    const Poco::UUID&, const std::map<Poco::UUID, Poco::UUID>&, std::string*);

namespace
{
template <typename T>
int RemapAllOfType(SoundLibrary& library, DataType type, const std::map<Poco::UUID, Poco::UUID>& remapTable,
                   std::string* log)
{
    // A set of this type's own: the query adds to the set it is given.
    std::set<Poco::UUID> uuids;
    library.GetSoundDatabase().GetUuidsMatchingDataType(type, uuids);
    int count = 0;
    for (const Poco::UUID& uuid : uuids)
        count += library.RemapUuidMultiSampleReferences<T>(uuid, remapTable, log);
    return count;
}
} // namespace

int SoundLibrary::RemapAllMultiSampleReferences(const std::map<Poco::UUID, std::string>& sourceUuidNames,
                                                const std::set<std::string>& targetBankNames, std::string* log)
{
    std::map<Poco::UUID, Poco::UUID> remapTable;
    if (!GetMultiSampleRemapTable(sourceUuidNames, targetBankNames, &remapTable, log))
        return 0;
    int count = 0;
    bool placed = false;
    // The files' lines wait until it is known whether their rewrites stay.
    std::string fileLines;
    {
        // The rewritten files go in place together after one flush.
        FileUtil::ScopedDeferredFlush deferred;
        count += RemapAllOfType<VellProtocolMessage::Performance>(*this, DATA_TYPE_PERFORMANCE, remapTable, &fileLines);
        count += RemapAllOfType<VellProtocolMessage::Program>(*this, DATA_TYPE_PROGRAM, remapTable, &fileLines);
        count += RemapAllOfType<VellProtocolMessage::MultiSampleSet>(*this, DATA_TYPE_MULTISAMPLE_SET, remapTable,
                                                                     &fileLines);
        count += RemapAllOfType<VellProtocolMessage::PmqPianoType>(*this, DATA_TYPE_PIANO_TYPE, remapTable, &fileLines);
        FileSystem& fileSystem = *FileSystem::GetInstance();
        placed = SynchronizeFileSystemWithProgress(nullptr) && FileUtil::CommitPendingRenames()
                 && fileSystem.Synchronize();
        FileUtil::FinishPendingRenames(placed);
    }
    if (placed)
    {
        *log += fileLines;
        return count;
    }
    // Files that could not be put in place keep their old references: no rewrite is reported
    // as done.
    std::istringstream lines(fileLines);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Success: Rewrote ", 0) != 0)
            *log += line + "\n";
    *log += "ERROR: Unable to put the rewritten files in place; every file keeps its previous references\n";
    return 0;
}
} // namespace Calliven
