// Remapping multisample references by name: the multisamples of source banks are matched by
// name among the rows of target banks, and every stored performance, program, multisample set
// and piano type is rewritten where it refers to a matched source. The database is only read;
// no listener is told.
#include "Database/SoundLibrary.h"

#include "Database/SoundLibraryUtil.h"
#include "File/FileSystem.h"
#include "Util/FileUtil.h"

#include <Poco/Logger.h>

#include <string>
#include <vector>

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
// A rewritten file's "Success: Rewrote" line in the log, with the failure line that replaces it
// when the rewritten files cannot be put in place.
struct RewriteLine
{
    std::size_t begin;
    std::size_t end;
    std::string failed;
};

template <typename T>
int RemapAllOfType(SoundLibrary& library, DataType type, const std::map<Poco::UUID, Poco::UUID>& remapTable,
                   std::string* log, std::vector<RewriteLine>& rewrites)
{
    const std::string typeName = SoundLibraryUtil::GetStorageTypeName<T>();
    // A set of this type's own: the query adds to the set it is given.
    std::set<Poco::UUID> uuids;
    library.GetSoundDatabase().GetUuidsMatchingDataType(type, uuids);
    int count = 0;
    for (const Poco::UUID& uuid : uuids)
    {
        const std::size_t begin = log->size();
        const int remapped = library.RemapUuidMultiSampleReferences<T>(uuid, remapTable, log);
        count += remapped;
        if (remapped == 0)
            continue;
        // A rewritten file's lines end with its success line, and the lines before it name
        // only UUIDs: the line starts at the first success head from here, and the name lies
        // between that head and the line's known tail.
        const std::string pathText = library.GetFilePathForUuid(uuid).toString();
        const std::string unnamed = SoundLibraryUtil::RewroteLine(typeName, "", remapped, pathText);
        const std::size_t headSize = unnamed.find('\'') + 1;
        const std::size_t tailSize = unnamed.size() - headSize;
        const std::size_t at = log->find(unnamed.data(), begin, headSize);
        if (at == std::string::npos || log->size() < at + headSize + tailSize ||
            log->compare(log->size() - tailSize, tailSize, unnamed, headSize, tailSize) != 0)
            continue;
        const std::string name = log->substr(at + headSize, log->size() - tailSize - at - headSize);
        rewrites.push_back({at, log->size(), SoundLibraryUtil::RewriteFailedLine(typeName, name, pathText)});
    }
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
    // The files' lines go to the caller's log once it is known whether their rewrites stay.
    std::string fileLines;
    std::vector<RewriteLine> rewrites;
    {
        // The rewritten files go in place together after one flush, journalled in a
        // transaction of the sound database: a call killed after its commit is finished at the
        // next start, one killed before it leaves every file as it was.
        auto session = mSoundDatabase->GetSession().Lock();
        SQLiteDatabase::ScopedTransaction transaction(mSoundDatabase.get());
        // Stored files are read only once every earlier call's are in place.
        std::string busy;
        if (!WaitForEarlierCallsFiles(busy))
        {
            Poco::Logger::get("Calliven.SoundLibrary").error(busy);
            return 0;
        }
        FileUtil::ScopedDeferredFlush deferred;
        count += RemapAllOfType<VellProtocolMessage::Performance>(*this, DATA_TYPE_PERFORMANCE, remapTable,
                                                                  &fileLines, rewrites);
        count += RemapAllOfType<VellProtocolMessage::Program>(*this, DATA_TYPE_PROGRAM, remapTable, &fileLines,
                                                              rewrites);
        count += RemapAllOfType<VellProtocolMessage::MultiSampleSet>(*this, DATA_TYPE_MULTISAMPLE_SET, remapTable,
                                                                     &fileLines, rewrites);
        count += RemapAllOfType<VellProtocolMessage::PmqPianoType>(*this, DATA_TYPE_PIANO_TYPE, remapTable,
                                                                   &fileLines, rewrites);
        // Flushed, then journalled and committed; the renames keep each replaced file under a
        // second name until all are done, so one that fails takes every rewrite back (a remap
        // changes no row). A process killed among them is finished from the journal at the
        // next start.
        FileSystem& fileSystem = *FileSystem::GetInstance();
        long long call = 0;
        try
        {
            transaction.mCommit = SynchronizeFileSystemWithProgress(nullptr);
            if (transaction.mCommit)
                call = JournalPendingRenames();
        }
        catch (const std::exception& e)
        {
            Poco::Logger::get("Calliven.SoundLibrary").error(std::string("A remap cannot journal its files: ") + e.what());
            transaction.mCommit = false;
        }
        // Held from before the commit through the renames (never across the journal's
        // clearing below, which needs the database's write lock again): another writer's
        // files of the same UUIDs go in place wholly before or after these.
        PublishLock publishLock;
        if (transaction.mCommit)
        {
            std::string busy;
            if (!publishLock.Take(mLibraryPath, busy))
            {
                Poco::Logger::get("Calliven.SoundLibrary").error(busy);
                transaction.mCommit = false;
            }
        }
        if (transaction.mCommit && transaction.End())
        {
            placed = FileUtil::CommitPendingRenames() && fileSystem.Synchronize();
            FileUtil::FinishPendingRenames(placed);
            publishLock.Release();
            try
            {
                ClearRenameJournal(call);
            }
            catch (const std::exception& e)
            {
                Poco::Logger::get("Calliven.SoundLibrary")
                    .warning(std::string("The journal of renames keeps done entries: ") + e.what());
            }
        }
    }
    if (placed)
    {
        *log += fileLines;
        return count;
    }
    // Files that could not be put in place keep their old references: each rewrite is logged
    // as failed, and none counts.
    std::size_t from = 0;
    for (const RewriteLine& rewrite : rewrites)
    {
        log->append(fileLines, from, rewrite.begin - from);
        *log += rewrite.failed;
        from = rewrite.end;
    }
    log->append(fileLines, from, std::string::npos);
    return 0;
}
} // namespace Calliven
