// Tests of file and folder imports and of the rebuild on a real SQLite file and real files:
// a fixture tree of every kind of file (stored sounds with and without UUID, a write-protected
// newer stored sound, sound lists of two versions, an ObjectInfo-only file, PCM, defaults (one
// that is no object file of its type is skipped),
// hidden entries, junk, a cut file, a link back into the tree) imported, imported again, as a
// dry run, by moving; internal folders; announcements only after the commit; the rebuild;
// files of one UUID met again deeper in the tree, with and without file workers.
#include "DatabaseTestSupport.h"
#include "FailingWorkerAllocations.h"
#include "FileWorkersForTests.h"
#include "SoundLibraryTestSupport.h"
#include "Bank/Program.pb.h"
#include "Database/SoundList.pb.h"
#include "File/FileSystem.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/DefaultsManager.h"
#include "Storage/StorableObjectBase.h"
#include "Storage/StoredListLimits.h"
#include "Util/FileUtil.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <malloc.h>
#include <sys/stat.h>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;

/** Counts how often each of a set of folders is opened (to list it), from the moment it is made:
    the kernel reports each open of a watched folder (inotify). Test thread. */
class FolderOpenCounter
{
public:
    explicit FolderOpenCounter(const std::vector<std::string>& folders) : mQueue(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(mQueue, 0) << std::strerror(errno);
        for (std::size_t i = 0; i < folders.size() && mQueue >= 0; ++i)
        {
            const int watch = ::inotify_add_watch(mQueue, folders[i].c_str(), IN_OPEN | IN_ONLYDIR);
            EXPECT_GE(watch, 0) << folders[i] << ": " << std::strerror(errno);
            mIndexOfWatch[watch] = i;
        }
        mCounts.assign(folders.size(), 0);
    }
    ~FolderOpenCounter()
    {
        if (mQueue >= 0)
            ::close(mQueue);
    }
    FolderOpenCounter(const FolderOpenCounter&) = delete;
    FolderOpenCounter& operator=(const FolderOpenCounter&) = delete;

    /** The opens of each folder (in the order given) so far. A queue that overflowed (more
        opens than it holds, far more than a walk of the folders makes) is a failure. */
    std::vector<int> Collect()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t got;
        while (mQueue >= 0 && (got = ::read(mQueue, buffer, sizeof(buffer))) > 0)
        {
            for (ssize_t at = 0; at < got;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_Q_OVERFLOW) != 0)
                    ADD_FAILURE() << "more folder opens than the event queue holds";
                // An open of the watched folder itself carries no name; one with a name is an
                // entry inside it, watched (and counted) on its own if it is a folder.
                const auto watched = mIndexOfWatch.find(event->wd);
                if ((event->mask & IN_OPEN) != 0 && event->len == 0 && watched != mIndexOfWatch.end())
                    ++mCounts[watched->second];
            }
        }
        return mCounts;
    }

private:
    int mQueue;
    std::unordered_map<int, std::size_t> mIndexOfWatch;
    std::vector<int> mCounts;
};
using FileTestSupport::ReadWholeFile;
using FileTestSupport::WriteWholeFile;
using SoundLibraryTestSupport::MakeObjectImage;
using SoundLibraryTestSupport::Md5;
using SoundLibraryTestSupport::ProgressWatch;
using SoundLibraryTestSupport::RecordingLibraryListener;
using SoundLibraryTestSupport::SoundLibraryTest;

Poco::UUID TreeUuid(int i)
{
    const std::string n = std::to_string(i);
    return Poco::UUID("7ca7b810-9dad-41d1-80b4-" + std::string(12 - n.size(), '0') + n);
}

VellProtocolMessage::ObjectInfo TreeInfo(const Poco::UUID& uuid, const std::string& name, std::int64_t time = 1000,
                                         unsigned rating = 0)
{
    VellProtocolMessage::ObjectInfo info;
    if (!uuid.isNull())
        UuidUtil::CopyToBytes(uuid, *info.mutable_uuid());
    info.set_name(name);
    info.set_rating(rating);
    info.set_last_modified_unix_time(time);
    return info;
}

// Every path below the folder with its size, one a line.
std::string TreeListing(const std::string& folder)
{
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        lines.push_back(entry.path().string() +
                        (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : std::string()));
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Hears additions and whether the library's transaction was still open then.
class AnnouncementWatch : public SoundLibraryBase::Listener
{
public:
    void SoundLibrarySoundAdded(SoundLibraryBase* library, const SoundLibraryBase::RowIds&) override
    {
        mInTransaction.push_back(
            static_cast<SoundLibrary*>(library)->GetSoundDatabase().GetSession().IsInTransaction());
    }
    std::vector<bool> mInTransaction;
};

class FolderImportTest : public SoundLibraryTest
{
protected:
    void SetUp() override
    {
        SoundLibraryTest::SetUp();
        mLibrary->mListeners.Add(&mListener);
        mSource = mFolder.GetPath() + "/Source";
    }
    void TearDown() override
    {
        mLibrary->mListeners.Remove(&mListener);
        SoundLibraryTest::TearDown();
    }

    std::string Sql(const std::string& command) const
    {
        return DatabaseTestSupport::RunShell(mLibrary->GetDatabaseFilePath().toString(), command);
    }
    std::string StoredFile(const Poco::UUID& uuid) const { return mLibrary->GetFilePathForUuid(uuid).toString(); }
    void Write(const std::string& relative, const std::string& bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(mSource + "/" + relative).parent_path());
        WriteWholeFile(mSource + "/" + relative, bytes);
    }
    void WriteSound(const std::string& relative, const std::string& type, const VellProtocolMessage::ObjectInfo& info)
    {
        Write(relative, MakeObjectImage(type, info, info.name(), 300));
    }

    // The tree of every kind of file; "Sub" holds an ObjectInfo-only file for Alpha, a
    // Program and a link back to the top.
    void MakeTree()
    {
        WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
        WriteSound("noid.prog", "Program", TreeInfo(Poco::UUID::null(), "NoId"));
        WriteSound("kept.prog", "Program", TreeInfo(TreeUuid(2), "Kept", 1000));
        WriteSound("major.scale", "Scale", TreeInfo(TreeUuid(3), "Major"));
        WriteSound("set.mss", "MultiSampleSet", TreeInfo(TreeUuid(4), "Set"));
        WriteSound("wave.pcm", "PCM", TreeInfo(TreeUuid(6), "Wave"));
        VellProtocolMessage::SoundList list;
        const VellProtocolMessage::ObjectInfo listInfo = TreeInfo(TreeUuid(5), "Favourites");
        ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(mSource + "/list0.list", list, "SoundList", 0, &listInfo,
                                                          false));
        const VellProtocolMessage::ObjectInfo newerListInfo = TreeInfo(TreeUuid(8), "Newer");
        ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(mSource + "/list1.list", list, "SoundList", 1,
                                                          &newerListInfo, false));
        ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(mSource + "/Voice.defaults", TreeInfo(TreeUuid(12), "Voice"),
                                                          "Voice", 0, nullptr, false));
        Write("Broken.defaults", "defaults bytes");
        Write("junk.bin", "not an object file at all");
        const std::string whole = MakeObjectImage("Program", TreeInfo(TreeUuid(9), "Cut"), "Cut", 300);
        Write("cut.prog", whole.substr(0, whole.size() / 2));
        WriteSound(".hidden.prog", "Program", TreeInfo(TreeUuid(10), "Hidden"));
        WriteSound(".HiddenFolder/inside.prog", "Program", TreeInfo(TreeUuid(11), "Inside"));
        ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(mSource + "/../oi.tmp", TreeInfo(TreeUuid(1), "Alpha Renamed"),
                                                          "ObjectInfo", 0, nullptr, false));
        std::filesystem::create_directories(mSource + "/Sub");
        std::filesystem::rename(mSource + "/../oi.tmp", mSource + "/Sub/alpha.info");
        WriteSound("Sub/beta.prog", "Program", TreeInfo(TreeUuid(7), "Beta"));
        std::filesystem::create_directory_symlink(mSource, mSource + "/Sub/Loop");
    }

    // The stored sound Kept: write-protected and newer than the tree's file.
    void StoreNewerWriteProtectedKept()
    {
        VellProtocolMessage::ObjectInfo info = TreeInfo(TreeUuid(2), "Kept", 2000);
        info.set_write_protected(true);
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ASSERT_TRUE(mLibrary->ImportFromBuffer(MakeObjectImage("Program", info, "Kept stored", 300), option, result));
    }

    SoundLibraryBase::ImportOption FolderOption() const
    {
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(mSource);
        return option;
    }

    RecordingLibraryListener mListener;
    std::string mSource;
};

TEST_F(FolderImportTest, AFixtureTreeIsImportedByKindAndPlacedByUuid)
{
    MakeTree();
    StoreNewerWriteProtectedKept();
    const std::string keptStored = ReadWholeFile(StoredFile(TreeUuid(2)));
    AnnouncementWatch watch;
    mLibrary->mListeners.Add(&watch);
    Context context;
    ProgressWatch progress(context);
    SoundLibraryBase::ImportOption option = FolderOption();
    option.context = &context;
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    mLibrary->mListeners.Remove(&watch);

    // Top: alpha, noid, kept (declined, still imported), scale, set, PCM, list0, defaults;
    // Sub: the ObjectInfo file and beta. The link back to the top is not walked again.
    EXPECT_EQ(result.num_files_imported, 10);
    std::vector<std::string> skipped = result.skipped_file;
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"Broken.defaults", "cut.prog", "junk.bin", "list1.list"}));
    EXPECT_EQ(result.num_pcm_bank_files_imported, 1);
    EXPECT_EQ(result.num_object_infos_updated, 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "7\n");
    EXPECT_EQ(Sql("SELECT name FROM Sounds ORDER BY name"), "Alpha Renamed\nBeta\nFavourites\nKept\nMajor\nNoId\nSet\n");

    // Stored files are byte copies of their sources, at the places of their UUIDs.
    EXPECT_EQ(Md5(StoredFile(TreeUuid(7))), Md5(mSource + "/Sub/beta.prog"));
    EXPECT_EQ(Md5(StoredFile(TreeUuid(3))), Md5(mSource + "/major.scale"));
    EXPECT_EQ(Md5(StoredFile(TreeUuid(4))), Md5(mSource + "/set.mss"));
    EXPECT_EQ(Md5(StoredFile(TreeUuid(5))), Md5(mSource + "/list0.list"));
    EXPECT_EQ(Md5(StoredFile(TreeUuid(6))), Md5(mSource + "/wave.pcm"));
    EXPECT_TRUE(StoredFile(TreeUuid(7)).find("/Sounds/") != std::string::npos);
    EXPECT_EQ(ReadWholeFile(StoredFile(TreeUuid(2))), keptStored);
    // The ObjectInfo file (walked after the files of the top) renamed Alpha, row and file.
    VellProtocolMessage::ObjectInfo alpha;
    ASSERT_TRUE(StorableObjectBase::ReadObjectInfoFromFile(StoredFile(TreeUuid(1)), alpha));
    EXPECT_EQ(alpha.name(), "Alpha Renamed");
    // The file without UUID is stored under its new UUID, written into its ObjectInfo.
    SoundLibraryBase::Record noId;
    const long long noIdRow = std::stoll(Sql("SELECT id FROM Sounds WHERE name='NoId'"));
    ASSERT_TRUE(mLibrary->ReadRecord(noIdRow, noId));
    Poco::UUID noIdUuid;
    UuidUtil::CopyFromBytes(noId.info().uuid(), noIdUuid);
    VellProtocolMessage::ObjectInfo stored;
    ASSERT_TRUE(StorableObjectBase::ReadObjectInfoFromFile(StoredFile(noIdUuid), stored));
    EXPECT_EQ(stored.uuid(), noId.info().uuid());
    // Hidden entries are neither imported nor listed; the defaults file is in the user folder,
    // the one that is no object file of its type is not.
    const Poco::Path userDefaults = FileSystem::GetInstance()->GetDefaultsPath(DefaultsManager::UserDefaultsDirectoryName);
    EXPECT_EQ(Md5(Poco::Path(userDefaults, "Voice.defaults").toString()), Md5(mSource + "/Voice.defaults"));
    EXPECT_FALSE(Poco::File(Poco::Path(userDefaults, "Broken.defaults")).exists());
    EXPECT_FALSE(Poco::File(StoredFile(TreeUuid(10))).exists());
    EXPECT_FALSE(Poco::File(StoredFile(TreeUuid(11))).exists());
    EXPECT_FALSE(Poco::File(StoredFile(TreeUuid(8))).exists());

    // Announced once, after the commit.
    EXPECT_EQ(watch.mInTransaction, (std::vector<bool>{false}));
    // One item per folder level (the loop's level ends at once), then "Finalizing".
    EXPECT_EQ(progress.mLines.front(), "added Importing Files In \"Source\" " +
                                           std::to_string(FileUtil::CountFilesInPath(Poco::Path(mSource), true)));
    EXPECT_EQ(progress.mLines.back(), "deleted at 100");
    EXPECT_NE(std::find(progress.mLines.begin(), progress.mLines.end(), "added Finalizing 1"), progress.mLines.end());
}

TEST_F(FolderImportTest, ImportingAgainFindsEverythingStoredButAFileWithoutUuid)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    WriteSound("noid.prog", "Program", TreeInfo(Poco::UUID::null(), "NoId"));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), first));
    EXPECT_EQ(first.num_records_imported, 2);

    SoundLibraryBase::ImportResult again;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), again));
    EXPECT_EQ(again.num_files_imported, 2);
    EXPECT_EQ(again.num_records_updated, 0);
    // Alpha exists already; the file without UUID is a new sound each time, under its name.
    EXPECT_EQ(again.num_records_imported, 1);
    ASSERT_EQ(again.imported_record.size(), 2u);
    for (const auto& entry : again.imported_record)
        EXPECT_EQ(entry.already_existed, entry.uuid == TreeUuid(1)) << entry.name;
    EXPECT_EQ(Sql("SELECT name FROM Sounds ORDER BY id"), "Alpha\nNoId\nNoId\n");
}

TEST_F(FolderImportTest, ADryRunOnlyCounts)
{
    MakeTree();
    const std::string rowsBefore = Sql("SELECT count(*) FROM Sounds");
    const auto listBefore = TreeListing(mFolder.GetPath() + "/Root");
    SoundLibraryBase::ImportOption option = FolderOption();
    option.dry_run = true;
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    EXPECT_EQ(result.num_files_imported, 10);
    // Alpha, NoId, Kept, Major, Set, Favourites, Beta (PCM has no row).
    EXPECT_EQ(result.num_records_imported, 7);
    EXPECT_EQ(result.num_object_infos_updated, 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), rowsBefore);
    EXPECT_EQ(TreeListing(mFolder.GetPath() + "/Root"), listBefore);
    EXPECT_TRUE(mListener.GetLines().empty());
}

TEST_F(FolderImportTest, IgnoreRatingKeepsTheStoredRating)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha", 1000, 3));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), first));
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha", 1000, 5));
    SoundLibraryBase::ImportOption option = FolderOption();
    option.ignore_rating = true;
    SoundLibraryBase::ImportResult again;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, again));
    // Only the rating differs: with it kept the content equals the stored file.
    EXPECT_EQ(again.num_records_updated, 0);
    EXPECT_EQ(Sql("SELECT rating FROM Sounds"), "3\n");
    VellProtocolMessage::ObjectInfo stored;
    ASSERT_TRUE(StorableObjectBase::ReadObjectInfoFromFile(StoredFile(TreeUuid(1)), stored));
    EXPECT_EQ(stored.rating(), 3u);
}

TEST_F(FolderImportTest, MovingLeavesNoImportedFileBehind)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    WriteSound("Sub/beta.prog", "Program", TreeInfo(TreeUuid(7), "Beta"));
    Write("junk.bin", "junk");
    const std::string alphaMd5 = Md5(mSource + "/alpha.prog");
    SoundLibraryBase::ImportOption option = FolderOption();
    option.move_files = true;
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    EXPECT_FALSE(Poco::File(mSource + "/alpha.prog").exists());
    EXPECT_FALSE(Poco::File(mSource + "/Sub/beta.prog").exists());
    EXPECT_TRUE(Poco::File(mSource + "/junk.bin").exists());
    EXPECT_EQ(Md5(StoredFile(TreeUuid(1))), alphaMd5);
}

TEST_F(FolderImportTest, InternalFoldersAreRefusedUnlessAllowedAndACopyInPlaceLosesNothing)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    const std::string storedMd5 = Md5(StoredFile(TreeUuid(1)));

    SoundLibraryBase::ImportOption option;
    option.path = mLibrary->GetLibraryPath();
    SoundLibraryBase::ImportResult internal;
    EXPECT_FALSE(mLibrary->ImportFilesFromFolder(option, internal));
    EXPECT_EQ(internal.num_files_imported, 0);
    option.path = Poco::Path(StoredFile(TreeUuid(1)));
    EXPECT_FALSE(mLibrary->ImportFile(option, internal));
    option.allow_internal_path = true;
    EXPECT_FALSE(mLibrary->ImportFile(option, internal));

    // Allowed: every stored file is copied onto itself.
    option.path = mLibrary->GetLibraryPath();
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, internal));
    EXPECT_EQ(internal.num_files_imported, 1);
    EXPECT_EQ(Md5(StoredFile(TreeUuid(1))), storedMd5);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "1\n");
}

TEST_F(FolderImportTest, ASingleFileIsImportedAndAnnouncedAfterItsCommit)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    Write("junk.bin", "junk");
    AnnouncementWatch watch;
    mLibrary->mListeners.Add(&watch);
    SoundLibraryBase::ImportOption option;
    option.path = Poco::Path(mSource + "/alpha.prog");
    SoundLibraryBase::ImportResult result;
    EXPECT_TRUE(mLibrary->ImportFile(option, result));
    EXPECT_EQ(result.num_files_imported, 1);
    option.path = Poco::Path(mSource + "/junk.bin");
    EXPECT_FALSE(mLibrary->ImportFile(option, result));
    option.path = Poco::Path(mSource + "/missing.prog");
    EXPECT_FALSE(mLibrary->ImportFile(option, result));
    mLibrary->mListeners.Remove(&watch);
    EXPECT_EQ(watch.mInTransaction, (std::vector<bool>{false}));
    EXPECT_EQ(Sql("SELECT name FROM Sounds"), "Alpha\n");
}

TEST_F(FolderImportTest, AnObjectClaimingACollectionFilesPlaceIsSkipped)
{
    // A maker UUID with index FF FF FF FF in the ObjectInfo of an ordinary file name.
    std::string bytes = "Vell";
    bytes += std::string("\x01\x02\x00\x00\x00\x05\x00\x00\xff\xff\xff\xff", 12);
    Poco::UUID uuid;
    ASSERT_TRUE(UuidUtil::CopyFromBytes(bytes, uuid));
    ASSERT_TRUE(SoundLibrary::IsCollectionFileUuid(uuid));
    WriteSound("claim.prog", "Program", TreeInfo(uuid, "Claim"));
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.skipped_file, (std::vector<std::string>{"claim.prog"}));
    EXPECT_FALSE(Poco::File(StoredFile(uuid)).exists());
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");
}

TEST_F(FolderImportTest, TheRebuildIndexesThePlacedFilesAndAFailedOneKeepsTheRows)
{
    MakeTree();
    SoundLibraryBase::ImportResult imported;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), imported));
    const std::string names = Sql("SELECT name FROM Sounds ORDER BY name");
    ASSERT_EQ(Sql("SELECT count(*) FROM Sounds"), "7\n");
    Sql("DELETE FROM Sounds WHERE name='Beta'");

    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult rebuilt;
    ASSERT_TRUE(mLibrary->RebuildDatabase(option, rebuilt));
    EXPECT_EQ(Sql("SELECT name FROM Sounds ORDER BY name"), names);
    EXPECT_TRUE(rebuilt.skipped_file.empty());

    // A dry run counts and keeps the rows.
    SoundLibraryBase::ImportOption dryRun;
    dryRun.dry_run = true;
    SoundLibraryBase::ImportResult counted;
    ASSERT_TRUE(mLibrary->RebuildDatabase(dryRun, counted));
    EXPECT_EQ(counted.num_records_imported, 7);
    EXPECT_EQ(Sql("SELECT name FROM Sounds ORDER BY name"), names);

    // The library folder gone: the walk fails, the rows stay.
    const std::string library = mLibrary->GetLibraryPath().toString();
    std::filesystem::rename(library, mFolder.GetPath() + "/Away");
    SoundLibraryBase::ImportResult failed;
    EXPECT_FALSE(mLibrary->RebuildDatabase(option, failed));
    EXPECT_EQ(Sql("SELECT name FROM Sounds ORDER BY name"), names);
}

TEST_F(FolderImportTest, ARebuildAfterTheDatabaseFileWasDeletedBringsBackEveryRow)
{
    MakeTree();
    SoundLibraryBase::ImportResult imported;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), imported));
    const std::string count = Sql("SELECT count(*) FROM Sounds");
    const std::string names = Sql("SELECT name FROM Sounds ORDER BY name");
    ASSERT_EQ(count, "7\n");

    // Closed, its file (and any journal beside it) deleted, opened again: an empty table.
    const std::string database = mLibrary->GetDatabaseFilePath().toString();
    mLibrary->mListeners.Remove(&mListener);
    delete mLibrary;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(database + suffix);
    ASSERT_FALSE(std::filesystem::exists(database));
    mLibrary = SoundLibrary::GetInstance();
    ASSERT_TRUE(mLibrary->SetUp());
    mLibrary->mListeners.Add(&mListener);
    ASSERT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");

    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult rebuilt;
    ASSERT_TRUE(mLibrary->RebuildDatabase(option, rebuilt));
    EXPECT_TRUE(rebuilt.skipped_file.empty());
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), count);
    EXPECT_EQ(Sql("SELECT name FROM Sounds ORDER BY name"), names);
    // Announced after the commit, as one addition of the new ids.
    ASSERT_FALSE(mListener.GetLines().empty());
    EXPECT_EQ(mListener.GetLines().back(), "added [1,8)");
}

TEST_F(FolderImportTest, AFileThatCannotBePlacedLeavesNoRow)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    WriteSound("beta.prog", "Program", TreeInfo(TreeUuid(7), "Beta"));
    // A non-empty folder in Alpha's place: the copy cannot replace it.
    std::filesystem::create_directories(StoredFile(TreeUuid(1)) + "/inside");
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.skipped_file, (std::vector<std::string>{"alpha.prog"}));
    EXPECT_EQ(result.num_records_imported, 1);
    EXPECT_EQ(Sql("SELECT name FROM Sounds"), "Beta\n");
    EXPECT_EQ(mListener.GetLines(), (std::vector<std::string>{"refresh 1 false", "added [1,2)"}));
}

// The id an import reports (and announces) for a new row is the row's id in the table, also
// when the table's last row was deleted before.
TEST_F(FolderImportTest, ANewRowsReportedIdIsItsIdInTheTableAfterADelete)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    WriteSound("beta.prog", "Program", TreeInfo(TreeUuid(2), "Beta"));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), first));
    Sql("DELETE FROM Sounds WHERE name='Beta'");
    std::filesystem::remove(mSource + "/beta.prog");
    WriteSound("gamma.prog", "Program", TreeInfo(TreeUuid(3), "Gamma"));
    const std::size_t linesBefore = mListener.GetNumLines();
    SoundLibraryBase::ImportResult again;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), again));
    const std::string gammaId = Sql("SELECT id FROM Sounds WHERE name='Gamma'");
    ASSERT_FALSE(gammaId.empty());
    const auto gamma = std::find_if(again.imported_record.begin(), again.imported_record.end(),
                                    [](const SoundLibraryBase::ImportedRecord& r) { return r.uuid == TreeUuid(3); });
    ASSERT_NE(gamma, again.imported_record.end());
    EXPECT_EQ(std::to_string(gamma->row_id) + "\n", gammaId);
    const std::string added = "added [" + std::to_string(gamma->row_id) + "," + std::to_string(gamma->row_id + 1) + ")";
    const std::vector<std::string> lines = mListener.GetLines();
    EXPECT_NE(std::find(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end(), added), lines.end());
}

TEST_F(FolderImportTest, HostileFilesAreSkippedAndEarlierRowsStay)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), first));
    std::filesystem::remove(mSource + "/alpha.prog");

    // A header that claims far more items than the file holds, then its few real bytes.
    FileHeader header;
    header.AddPayload("Program", 0, 100000);
    header.AddPayload("ObjectInfo", 0, 1);
    std::string lying;
    CodedStreamOutput output;
    output.Open(&lying);
    header.Write(output);
    output.Close();
    Write("lying.prog", lying + "abc");
    const std::string whole = MakeObjectImage("Program", TreeInfo(TreeUuid(9), "Cut"), "Cut", 300);
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{9}, whole.size() - 1})
        Write("cut" + std::to_string(cut) + ".prog", whole.substr(0, cut));
    Write("magic.prog", whole.substr(0, 4) + std::string(64, '\xff'));
    Write("empty.prog", "");
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.num_files_imported, 0);
    EXPECT_EQ(result.skipped_file.size(), 7u);
    EXPECT_EQ(Sql("SELECT name FROM Sounds"), "Alpha\n");
}
// One file under 1,000 nested folders: each folder's progress total (its files at any depth
// and its folders of the first level) comes from one count of the tree, not a count per level.
// The folders' opens are counted: each is listed once by the count and opened once or twice by
// the walk, the same at every depth (a count per level would list the folder at depth k k + 1
// times, half a million listings in all). How
// fast such a tree imports: SoundLibraryFolderImportBenchmark.
TEST_F(FolderImportTest, ADeepTreeIsCountedOnceAndWalkedOnce)
{
    const int depth = 1000;
    std::string folder = mSource;
    std::vector<std::string> folders{folder};
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    for (int level = 0; level < depth; ++level)
    {
        folder += "/d";
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0) << level;
        folders.push_back(folder);
    }
    WriteWholeFile(folder + "/deep.prog", MakeObjectImage("Program", TreeInfo(TreeUuid(1), "Deep"), "Deep", 300));
    Context context;
    ProgressWatch progress(context);
    SoundLibraryBase::ImportOption option = FolderOption();
    option.context = &context;
    SoundLibraryBase::ImportResult result;

    FolderOpenCounter opens(folders);
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    const std::vector<int> counts = opens.Collect();
    ASSERT_EQ(counts.size(), folders.size());
    // The walk opens a subfolder from its parent's descriptor, without following a link, before
    // it lists it, so a folder below the root may be opened once more than the root: at most
    // three opens a folder, the same at every depth.
    for (std::size_t level = 0; level < counts.size(); ++level)
    {
        if (counts[level] < 2 || counts[level] > 3 || (level > 1 && counts[level] != counts[1]))
        {
            ADD_FAILURE() << "the folder at depth " << level << " was opened " << counts[level]
                          << " times (at depth 1: " << counts[1]
                          << "), not once to count and once or twice to walk";
            break;
        }
    }

    EXPECT_EQ(result.num_files_imported, 1);
    EXPECT_EQ(Sql("SELECT name FROM Sounds"), "Deep\n");
    std::vector<std::string> totals;
    for (const std::string& line : progress.mLines)
        if (line.rfind("added Importing Files In", 0) == 0)
            totals.push_back(line);
    ASSERT_EQ(totals.size(), size_t(depth + 1));
    EXPECT_EQ(totals.front(), "added Importing Files In \"Source\" 2");
    EXPECT_EQ(totals[depth - 1], "added Importing Files In \"d\" 2");
    EXPECT_EQ(totals.back(), "added Importing Files In \"d\" 1");
}

// Each folder's total equals a count of that folder alone, also for a folder reached through
// a link (not counted with the tree) and the folders below it.
TEST_F(FolderImportTest, EachFolderTotalIsTheCountOfThatFolder)
{
    MakeTree();
    WriteSound("A/B/one.prog", "Program", TreeInfo(TreeUuid(21), "One"));
    WriteSound("A/two.prog", "Program", TreeInfo(TreeUuid(22), "Two"));
    WriteSound("A/B/C/three.prog", "Program", TreeInfo(TreeUuid(23), "Three"));
    const std::string outside = mFolder.GetPath() + "/Linked";
    std::filesystem::create_directories(outside + "/Inner");
    WriteWholeFile(outside + "/Inner/four.prog", MakeObjectImage("Program", TreeInfo(TreeUuid(24), "Four"), "Four", 300));
    std::filesystem::create_directory_symlink(outside, mSource + "/A/Link");
    Context context;
    ProgressWatch progress(context);
    SoundLibraryBase::ImportOption option = FolderOption();
    option.context = &context;
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));

    const std::pair<std::string, std::string> folders[] = {
        {"Source", mSource}, {"A", mSource + "/A"}, {"B", mSource + "/A/B"}, {"C", mSource + "/A/B/C"},
        {"Sub", mSource + "/Sub"}, {"Link", mSource + "/A/Link"}, {"Inner", mSource + "/A/Link/Inner"}};
    for (const auto& [name, path] : folders)
    {
        SCOPED_TRACE(name);
        const std::string expected = "added Importing Files In \"" + name + "\" " +
                                     std::to_string(FileUtil::CountFilesInPath(Poco::Path(path), true));
        EXPECT_NE(std::find(progress.mLines.begin(), progress.mLines.end(), expected), progress.mLines.end());
    }
}

TEST_F(FolderImportTest, AnObjectInfoFileWithoutItsRowIsSkippedAndNotCounted)
{
    std::filesystem::create_directories(mSource);
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(mSource + "/orphan.info", TreeInfo(TreeUuid(30), "Orphan"),
                                                      "ObjectInfo", 0, nullptr, false));
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.num_object_infos_updated, 0);
    EXPECT_EQ(result.skipped_file, std::vector<std::string>{"orphan.info"});
}

// An item holding the list separator would read back from its row as two items: every way a
// record enters refuses it, as the metadata edits do.
TEST_F(FolderImportTest, AListItemHoldingTheSeparatorIsRefusedWhereverItEnters)
{
    VellProtocolMessage::ObjectInfo tagged = TreeInfo(TreeUuid(31), "Tagged");
    tagged.add_tag("plain");
    tagged.add_tag("weird;tag");
    VellProtocolMessage::ObjectInfo genre = TreeInfo(TreeUuid(32), "Genre");
    genre.add_genre("rock;pop");
    WriteSound("tagged.prog", "Program", tagged);
    WriteSound("genre.prog", "Program", genre);
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    std::vector<std::string> skipped = result.skipped_file;
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"genre.prog", "tagged.prog"}));

    SoundLibraryBase::ImportOption option;
    EXPECT_FALSE(mLibrary->ImportFromBuffer(MakeObjectImage("Program", tagged, "Tagged", 300), option, result));
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");

    // An info update of a stored sound refuses it too, leaving row and file as they were.
    VellProtocolMessage::ObjectInfo stored = TreeInfo(TreeUuid(33), "Stored");
    ASSERT_TRUE(mLibrary->ImportFromBuffer(MakeObjectImage("Program", stored, "Stored", 300), option, result));
    const std::string rows = Sql("SELECT * FROM Sounds");
    const std::string file = ReadWholeFile(StoredFile(TreeUuid(33)));
    stored.add_tag("a;b");
    long long row = 0;
    EXPECT_FALSE(mLibrary->UpdateObjectInfo(stored, row));
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);
    EXPECT_EQ(ReadWholeFile(StoredFile(TreeUuid(33))), file);
}
// Every kind of call that places files, with its commit refused: at the commit no stored file
// has changed yet (files are put in place only after it), and afterwards rows and files are as
// they were, with no temporary file left.
TEST_F(FolderImportTest, ACallWhoseCommitFailsLeavesRowsAndFilesAsTheyWere)
{
    SoundLibraryBase::ImportOption bufferOption;
    SoundLibraryBase::ImportResult stored;
    ASSERT_TRUE(mLibrary->ImportFromBuffer(MakeObjectImage("Program", TreeInfo(TreeUuid(40), "Stored"), "Stored", 300),
                                           bufferOption, stored));
    const long long storedRow = std::stoll(Sql("SELECT id FROM Sounds WHERE name='Stored'"));
    SoundLibraryBase::RowIds storedRows;
    storedRows.AddRange({storedRow, storedRow + 1});
    std::vector<std::string> keptTag{"kept"};
    ASSERT_TRUE(mLibrary->AddTag(storedRows, keptTag));
    WriteSound("folder/new.prog", "Program", TreeInfo(TreeUuid(41), "FromFolder"));
    WriteSound("folder/stored.prog", "Program", TreeInfo(TreeUuid(40), "Stored Again", 1000, 3));
    std::filesystem::create_directories(mSource + "/linked");
    ASSERT_EQ(::symlink((mSource + "/folder/stored.prog").c_str(), (mSource + "/linked/stored.prog").c_str()), 0);

    struct Call
    {
        const char* name;
        std::function<void()> run;
    };
    const Call calls[] = {
        {"buffers",
         [&] {
             SoundLibraryBase::ImportResult result;
             mLibrary->ImportFromBuffers(
                 {MakeObjectImage("Program", TreeInfo(TreeUuid(42), "New"), "New", 300),
                  MakeObjectImage("Program", TreeInfo(TreeUuid(40), "Stored Changed", 1000, 5), "Stored", 300)},
                 bufferOption, result, 0);
         }},
        {"folder",
         [&] {
             SoundLibraryBase::ImportOption option;
             option.path = Poco::Path(mSource + "/folder");
             SoundLibraryBase::ImportResult result;
             mLibrary->ImportFilesFromFolder(option, result);
         }},
        // A linked file is moved by copying its bytes and removing the link.
        {"move of a link",
         [&] {
             SoundLibraryBase::ImportOption option;
             option.path = Poco::Path(mSource + "/linked");
             option.move_files = true;
             SoundLibraryBase::ImportResult result;
             mLibrary->ImportFilesFromFolder(option, result);
             EXPECT_EQ(ReadWholeFile(mSource + "/linked/stored.prog"), ReadWholeFile(mSource + "/folder/stored.prog"));
         }},
        {"duplicate",
         [&] {
             SoundLibraryBase::DuplicateResult result;
             mLibrary->DuplicateSounds({storedRow}, {}, result, 0);
         }},
        {"metadata",
         [&] {
             SoundLibraryBase::RowIds rows;
             rows.AddRange({storedRow, storedRow + 1});
             SoundLibraryBase::Record example;
             example.mutable_info()->set_rating(4);
             mLibrary->UpdateMetadata(rows, {COLUMN_RATING}, example);
         }},
        {"tag added",
         [&] {
             std::vector<std::string> tags{"added"};
             EXPECT_FALSE(mLibrary->AddTag(storedRows, tags));
         }},
        {"tag removed",
         [&] {
             std::vector<std::string> tags{"kept"};
             EXPECT_FALSE(mLibrary->RemoveTag(storedRows, tags));
         }},
        {"object info",
         [&] {
             long long row = 0;
             EXPECT_FALSE(mLibrary->UpdateObjectInfo(TreeInfo(TreeUuid(40), "Info Changed", 1000, 7), row));
         }},
        {"object infos",
         [&] {
             SoundLibraryBase::RowIds changed;
             EXPECT_FALSE(mLibrary->UpdateObjectInfos(
                 {TreeInfo(TreeUuid(40), "Infos Changed", 1000, 8), TreeInfo(TreeUuid(43), "No Row")}, changed, 0));
         }},
    };
    // The files below the library (hidden ones too) with their sizes; folders a staged file
    // made may stay empty.
    const auto files = [&] {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(mFolder.GetPath() + "/Root/Internal"))
            if (entry.is_regular_file() && entry.path().filename().string().rfind("SoundDatabase.db", 0) != 0)
                text += entry.path().string() + " " + std::to_string(entry.file_size()) + "\n";
        return text;
    };
    for (const Call& call : calls)
    {
        SCOPED_TRACE(call.name);
        const std::string rows = Sql("SELECT * FROM Sounds");
        const std::string filesBefore = files();
        const std::string storedBytes = ReadWholeFile(StoredFile(TreeUuid(40)));
        std::vector<std::string> atCommit;
        {
            DatabaseTestSupport::CommitRefusal refusal(mLibrary->GetSoundDatabase().GetSession(), [&] {
                atCommit.push_back(ReadWholeFile(StoredFile(TreeUuid(40))));
            });
            call.run();
            EXPECT_GE(refusal.GetNumRefused(), 1);
        }
        for (const std::string& bytes : atCommit)
            EXPECT_EQ(bytes, storedBytes);
        EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);
        EXPECT_EQ(files(), filesBefore);
        EXPECT_EQ(ReadWholeFile(StoredFile(TreeUuid(40))), storedBytes);
    }
}
} // namespace
} // namespace Calliven

namespace Calliven
{
namespace
{
// Runs a step when the import's progress item of the name appears: "Finalizing" (before the
// flush that precedes the placing of the files) unless told another.
class FinalizingHook : public Calliven::Object::Listener
{
public:
    FinalizingHook(Calliven::Context& context, std::function<void()> step, std::string itemName = "Finalizing")
        : mProgress(context.GetProgressObject()), mStep(std::move(step)), mItemName(std::move(itemName))
    {
        mProgress->AddListener(this);
    }
    ~FinalizingHook() override { mProgress->RemoveListener(this); }
    void ChildAdded(Calliven::Object* parent, int index, int) override
    {
        auto* item = dynamic_cast<Calliven::ProgressItem*>(parent->GetMutableChildObject(index));
        if (item != nullptr && std::string(item->GetName()) == mItemName)
            mStep();
    }

private:
    Calliven::ServerObject* mProgress;
    std::function<void()> mStep;
    std::string mItemName;
};

// Hears the pooled objects' refresh notices, reading the stored file at that moment.
class RefreshReader : public SoundLibraryBase::Listener
{
public:
    explicit RefreshReader(std::function<void()> step) : mStep(std::move(step)) {}
    void SoundLibraryRefreshObjectInPool(SoundLibraryBase*, long long, bool) override { mStep(); }

private:
    std::function<void()> mStep;
};

// Hidden entries (temporary files, kept previous files) of the folder holding path.
std::vector<std::string> HiddenBeside(const std::string& path)
{
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    {
        if (entry.path().filename().string()[0] == '.')
            hidden.push_back(entry.path().filename().string());
    }
    return hidden;
}

} // namespace

// The hash folder an import has staged a file in is moved out of the root while the import
// still walks (it stages a second file there through the folder it keeps open). The call
// fails before its commit, and none of its staged files stays where the folder went.
TEST_F(FolderImportTest, AFolderMovedOutOfTheRootWhileStagingKeepsNoneOfTheCallsFiles)
{
    const std::string hashFolder = std::filesystem::path(StoredFile(TreeUuid(1))).parent_path().string();
    int second = 2;
    while (std::filesystem::path(StoredFile(TreeUuid(second))).parent_path().string() != hashFolder)
        ++second;
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    WriteSound("Sub/beta.prog", "Program", TreeInfo(TreeUuid(second), "Beta"));
    const std::string moved = mFolder.GetPath() + "/Moved";

    Calliven::Context context;
    bool wasMoved = false;
    // Alpha is staged when the walk enters "Sub"; Beta is staged after the move.
    FinalizingHook hook(
        context,
        [&] {
            // The hook runs on the importing thread: asking for Alpha's pending file waits
            // for the call's staged writes, which may still be on their way to a file worker.
            Calliven::FileUtil::GetPendingPath(StoredFile(TreeUuid(1)));
            wasMoved = ::rename(hashFolder.c_str(), moved.c_str()) == 0;
            std::vector<std::string> staged;
            for (const auto& entry : std::filesystem::directory_iterator(moved))
                staged.push_back(entry.path().filename().string());
            EXPECT_EQ(staged.size(), 1u) << "Alpha was not staged before the move";
        },
        "Importing Files In \"Sub\"");
    SoundLibraryBase::ImportOption option = FolderOption();
    option.context = &context;
    SoundLibraryBase::ImportResult result;
    EXPECT_FALSE(mLibrary->ImportFilesFromFolder(option, result));
    ASSERT_TRUE(wasMoved);
    EXPECT_EQ(TreeListing(moved), "");
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");
}

TEST_F(FolderImportTest, StoredFilesAreReplacedOnlyOnceFlushedAndAFailedPlacingRestoresThem)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), first));
    const std::string storedMd5 = Md5(StoredFile(TreeUuid(1)));
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha", 1000, 4));
    WriteSound("Sub/beta.prog", "Program", TreeInfo(TreeUuid(7), "Beta"));
    const std::string alphaMd5 = Md5(mSource + "/alpha.prog");
    const std::string betaMd5 = Md5(mSource + "/Sub/beta.prog");

    Calliven::Context context;
    bool blockBeta = true;
    std::vector<std::string> seenAtFinalizing;
    FinalizingHook hook(context, [&] {
        seenAtFinalizing.push_back(Md5(StoredFile(TreeUuid(1))));
        // A folder taking Beta's place after its file was written: its rename fails.
        if (blockBeta)
            std::filesystem::create_directories(StoredFile(TreeUuid(7)) + "/inside");
    });
    std::vector<std::string> seenAtRefresh;
    RefreshReader reader([&] { seenAtRefresh.push_back(Md5(StoredFile(TreeUuid(1)))); });
    mLibrary->mListeners.Add(&reader);

    // Moved files whose placing fails stay at their sources; Alpha's replaced file comes back.
    SoundLibraryBase::ImportOption option = FolderOption();
    option.context = &context;
    option.move_files = true;
    SoundLibraryBase::ImportResult failed;
    EXPECT_FALSE(mLibrary->ImportFilesFromFolder(option, failed));
    EXPECT_EQ(seenAtFinalizing, (std::vector<std::string>{storedMd5}));
    EXPECT_TRUE(seenAtRefresh.empty());
    EXPECT_EQ(Md5(StoredFile(TreeUuid(1))), storedMd5);
    EXPECT_EQ(Md5(mSource + "/alpha.prog"), alphaMd5);
    EXPECT_EQ(Md5(mSource + "/Sub/beta.prog"), betaMd5);
    EXPECT_EQ(Sql("SELECT name, rating FROM Sounds"), "Alpha|0\n");
    EXPECT_TRUE(HiddenBeside(StoredFile(TreeUuid(1))).empty());
    EXPECT_TRUE(HiddenBeside(StoredFile(TreeUuid(7))).empty());

    // Copied: at the flush the stored file is still the previous one, when pooled objects are
    // told to reload it is the new one, and nothing is left beside it.
    std::filesystem::remove_all(StoredFile(TreeUuid(7)));
    blockBeta = false;
    seenAtFinalizing.clear();
    option.move_files = false;
    SoundLibraryBase::ImportResult copied;
    EXPECT_TRUE(mLibrary->ImportFilesFromFolder(option, copied));
    mLibrary->mListeners.Remove(&reader);
    EXPECT_EQ(seenAtFinalizing, (std::vector<std::string>{storedMd5}));
    EXPECT_EQ(seenAtRefresh, (std::vector<std::string>{alphaMd5, alphaMd5}));
    EXPECT_EQ(Md5(StoredFile(TreeUuid(1))), alphaMd5);
    EXPECT_EQ(Md5(StoredFile(TreeUuid(7))), betaMd5);
    EXPECT_EQ(Sql("SELECT name, rating FROM Sounds ORDER BY name"), "Alpha|4\nBeta|0\n");
    EXPECT_TRUE(HiddenBeside(StoredFile(TreeUuid(1))).empty());
    EXPECT_TRUE(HiddenBeside(StoredFile(TreeUuid(7))).empty());
}

// Importing an unchanged stored sound again writes its bytes over the stored file itself (same
// inode, nothing beside it); when an earlier file of the same import already replaced that
// stored file, the last file of the UUID still wins.
TEST_F(FolderImportTest, AnUnchangedStoredFileIsRewrittenInPlaceAndTheLastFileOfAUuidWins)
{
    const auto inode = [](const std::string& path) {
        struct stat info{};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), first));
    const std::string stored = StoredFile(TreeUuid(1));
    const std::string storedMd5 = Md5(stored);
    const auto storedInode = inode(stored);

    SoundLibraryBase::ImportResult again;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), again));
    EXPECT_EQ(again.num_records_updated, 0);
    EXPECT_EQ(inode(stored), storedInode);
    EXPECT_EQ(Md5(stored), storedMd5);
    EXPECT_TRUE(HiddenBeside(stored).empty());

    // A changed file first (top folder), then one equal to the stored file (subfolder).
    std::filesystem::rename(mSource + "/alpha.prog", mSource + "/../same.tmp");
    WriteSound("changed.prog", "Program", TreeInfo(TreeUuid(1), "Alpha", 1000, 4));
    std::filesystem::create_directories(mSource + "/Sub");
    std::filesystem::rename(mSource + "/../same.tmp", mSource + "/Sub/same.prog");
    SoundLibraryBase::ImportResult both;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), both));
    EXPECT_EQ(both.num_records_updated, 0);
    EXPECT_EQ(Md5(stored), storedMd5);
    EXPECT_EQ(Sql("SELECT name, rating FROM Sounds"), "Alpha|0\n");
    EXPECT_TRUE(HiddenBeside(stored).empty());
}

// Files of one new UUID in a tree compare with its first (a folder's files come before its
// subfolders'), whose digest is worked out on the calling thread or on two file workers
// meanwhile, with more new sounds between than a task of digests takes; a new UUID whose
// files cannot be placed is taken back at each of them. The same in a dry run and in the
// import after it.
class RepeatedUuidFolderTest : public FolderImportTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(RepeatedUuidFolderTest, LaterFilesOfAUuidCompareWithItsFirst)
{
    FileTestSupport::FileWorkersForTests workers(GetParam());
    const auto lead = [](unsigned rating) { return TreeInfo(TreeUuid(1), "Lead", 1000, rating); };
    WriteSound("lead.prog", "Program", lead(0));
    WriteSound("blocked.prog", "Program", TreeInfo(TreeUuid(2), "Blocked"));
    // After both first files: a task of digests is handed over with theirs.
    for (int i = 0; i < 10; ++i)
        WriteSound("A/other" + std::to_string(i) + ".prog", "Program", TreeInfo(TreeUuid(10 + i), "Other"));
    WriteSound("A/lead.prog", "Program", lead(0));
    WriteSound("A/blocked.prog", "Program", TreeInfo(TreeUuid(2), "Blocked"));
    WriteSound("A/B/lead.prog", "Program", lead(3));
    WriteSound("A/B/C/lead.prog", "Program", lead(0));
    std::filesystem::create_directories(StoredFile(TreeUuid(2)) + "/inside");
    for (const bool dryRun : {true, false})
    {
        SCOPED_TRACE(dryRun ? "dry run" : "import");
        SoundLibraryBase::ImportOption option = FolderOption();
        option.dry_run = dryRun;
        SoundLibraryBase::ImportResult result;
        ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
        std::string differences;
        std::vector<std::string> files;
        for (const auto& entry : result.imported_record)
            if (entry.uuid == TreeUuid(1))
            {
                for (bool d : entry.file_difference)
                    differences += d ? "T" : "F";
                files = entry.file;
                EXPECT_TRUE(entry.has_variation);
                EXPECT_FALSE(entry.is_updated);
            }
        EXPECT_EQ(differences, "FFTF");
        EXPECT_EQ(files, (std::vector<std::string>{"lead.prog", "A/lead.prog", "A/B/lead.prog", "A/B/C/lead.prog"}));
        const bool blockedListed =
            std::any_of(result.imported_record.begin(), result.imported_record.end(),
                        [](const SoundLibraryBase::ImportedRecord& entry) { return entry.uuid == TreeUuid(2); });
        EXPECT_EQ(blockedListed, dryRun);
        if (!dryRun)
        {
            EXPECT_EQ(result.num_records_imported, 11);
            EXPECT_EQ(result.num_records_updated, 0);
            std::vector<std::string> skipped = result.skipped_file;
            std::sort(skipped.begin(), skipped.end());
            EXPECT_EQ(skipped, (std::vector<std::string>{"A/blocked.prog", "blocked.prog"}));
        }
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE Name = 'Blocked'"), "0\n");
    EXPECT_EQ(ReadWholeFile(StoredFile(TreeUuid(1))), ReadWholeFile(mSource + "/A/B/C/lead.prog"));
}

INSTANTIATE_TEST_SUITE_P(Workers, RepeatedUuidFolderTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OnTheCallingThread")
                                                    : std::to_string(info.param) + "FileWorkers";
                         });

// The files of a folder are read ahead of their import on the file workers (more of them than
// are read ahead at a time): each file's row and stored file come from its own bytes, a large
// file is read the large files' way, a file that is no object file is skipped, and a subfolder
// reads its own files ahead. The same on the calling thread alone.
class ReadAheadFolderTest : public FolderImportTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ReadAheadFolderTest, EachFileIsImportedFromItsOwnBytes)
{
    FileTestSupport::FileWorkersForTests workers(GetParam());
    std::vector<std::pair<std::string, int>> sounds; // source, UUID number
    for (int i = 0; i < 150; ++i)
    {
        const std::string relative = "Many/s" + std::to_string(i) + ".prog";
        // File 70 is larger than the files read whole.
        const std::size_t padding = i == 70 ? 150000 : static_cast<std::size_t>(i * 37 % 900);
        Write(relative, MakeObjectImage("Program", TreeInfo(TreeUuid(100 + i), "Sound " + std::to_string(i)),
                                        "Own " + std::to_string(i), padding));
        sounds.emplace_back(relative, 100 + i);
    }
    Write("Many/junk.prog", std::string(3000, 'j'));
    for (int i = 0; i < 10; ++i)
    {
        const std::string relative = "Many/Sub/t" + std::to_string(i) + ".prog";
        Write(relative, MakeObjectImage("Program", TreeInfo(TreeUuid(300 + i), "Sub " + std::to_string(i)), "Sub",
                                        static_cast<std::size_t>(i * 11)));
        sounds.emplace_back(relative, 300 + i);
    }
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.num_records_imported, 160);
    EXPECT_EQ(result.skipped_file, std::vector<std::string>{"Many/junk.prog"});
    std::set<std::string> rows; // file name and sound name, in byte order
    for (const auto& [relative, number] : sounds)
    {
        SCOPED_TRACE(relative);
        EXPECT_EQ(Md5(StoredFile(TreeUuid(number))), Md5(mSource + "/" + relative));
        rows.insert(relative.substr(relative.rfind('/') + 1) + "|" +
                    (number >= 300 ? "Sub " + std::to_string(number - 300) : "Sound " + std::to_string(number - 100)));
    }
    std::string expected;
    for (const std::string& row : rows)
        expected += row + "\n";
    EXPECT_EQ(Sql("SELECT FilePath || '|' || Name FROM Sounds ORDER BY FilePath"), expected);
}

INSTANTIATE_TEST_SUITE_P(Workers, ReadAheadFolderTest, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OnTheCallingThread")
                                                    : std::to_string(info.param) + "FileWorkers";
                         });

// A call of many small files: more than two early flushes' worth are staged on the workers and
// their renames are shared out. Every file is in place with its row, and the rows were copied
// from the database's write-ahead log into its file while the files were renamed: a copy of the
// database file alone, without its log, holds them all.
TEST_F(FolderImportTest, ACallOfManyFilesPlacesEachAndLeavesItsRowsInTheDatabaseFileItself)
{
    FileTestSupport::FileWorkersForTests workers(3);
    constexpr int kSounds = 2100;
    for (int i = 0; i < kSounds; ++i)
        Write("Many/F" + std::to_string(i % 21) + "/s" + std::to_string(i) + ".prog",
              MakeObjectImage("Program", TreeInfo(TreeUuid(1000 + i), "Sound " + std::to_string(i)), "Own",
                              static_cast<std::size_t>(i % 200)));
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.num_records_imported, kSounds);
    EXPECT_TRUE(result.skipped_file.empty());
    for (int i = 0; i < kSounds; i += 197)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(Md5(StoredFile(TreeUuid(1000 + i))),
                  Md5(mSource + "/Many/F" + std::to_string(i % 21) + "/s" + std::to_string(i) + ".prog"));
    }
    const std::string copy = mFolder.GetPath() + "/alone.db";
    std::filesystem::copy_file(mLibrary->GetDatabaseFilePath().toString(), copy);
    EXPECT_EQ(DatabaseTestSupport::RunShell(copy, "SELECT count(*) FROM Sounds"), std::to_string(kSounds) + "\n");
}

// The reads ahead of a folder keep a slot for each file read or on its way ahead, reused for the
// files further on: at the ends of the listing and where the slots first come round again
// (folders of one file, one fewer, as many and one more than the slots, and twice their
// number), each file's row and stored file still come from its own bytes.
class ReadAheadSlotsTest : public FolderImportTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ReadAheadSlotsTest, EachFileIsImportedFromItsOwnBytes)
{
    FileTestSupport::FileWorkersForTests workers(3);
    const int files = GetParam();
    std::string expected;
    for (int i = 0; i < files; ++i)
    {
        const std::string name = "s" + std::to_string(1000 + i) + ".prog";
        Write("Many/" + name, MakeObjectImage("Program", TreeInfo(TreeUuid(100 + i), "Sound " + std::to_string(i)),
                                              "Own " + std::to_string(i), static_cast<std::size_t>(i * 53 % 700)));
        expected += name + "|Sound " + std::to_string(i) + "\n";
    }
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.num_records_imported, files);
    EXPECT_EQ(Sql("SELECT FilePath || '|' || Name FROM Sounds ORDER BY FilePath"), expected);
    for (int i = 0; i < files; ++i)
        ASSERT_EQ(Md5(StoredFile(TreeUuid(100 + i))), Md5(mSource + "/Many/s" + std::to_string(1000 + i) + ".prog"))
            << i;
}

INSTANTIATE_TEST_SUITE_P(Files, ReadAheadSlotsTest, ::testing::Values(1, 71, 72, 73, 144));

// Runs step once, on the importing thread, when the progress item named itemName first
// advances: after the first file of its folder was imported and before the next.
class FirstAdvanceHook : public Calliven::Object::Listener
{
public:
    FirstAdvanceHook(Calliven::Context& context, std::string itemName, std::function<void()> step)
        : mProgress(context.GetProgressObject()), mItemName(std::move(itemName)), mStep(std::move(step))
    {
        mProgress->AddListener(this);
    }
    ~FirstAdvanceHook() override { mProgress->RemoveListener(this); }
    void ChildAdded(Calliven::Object* parent, int index, int) override
    {
        auto* item = dynamic_cast<Calliven::ProgressItem*>(parent->GetMutableChildObject(index));
        if (item != nullptr && std::string(item->GetName()) == mItemName)
            item->AddListener(this);
    }
    void ObjectValueChanged(Calliven::Object* object, Calliven::Object::ChangeType) override
    {
        if (!mDone && object != mProgress && object->GetValue().GetInt() > 0)
        {
            mDone = true;
            mStep();
        }
    }

private:
    Calliven::ServerObject* mProgress;
    std::string mItemName;
    std::function<void()> mStep;
    bool mDone = false;
};

// Both files of a folder are replaced (saved by rename, as editors do) once the first has been
// imported: the second was read ahead by then. Copied or moved, each stored file is the one its
// row describes: a move takes the file now at the path, so its row comes from that file too.
class ReplacedAfterReadAheadTest : public FolderImportTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ReplacedAfterReadAheadTest, EachRowDescribesItsStoredFile)
{
    FileTestSupport::FileWorkersForTests workers(3);
    const std::vector<std::pair<std::string, int>> sounds = {{"A", 1}, {"B", 2}};
    for (const auto& [name, number] : sounds)
        WriteSound("Many/" + name + ".prog", "Program", TreeInfo(TreeUuid(number), name + " old"));
    Calliven::Context context;
    bool replaced = false;
    FirstAdvanceHook hook(context, "Importing Files In \"Many\"", [&] {
        for (const auto& [name, number] : sounds)
        {
            const std::string saved = mFolder.GetPath() + "/saved.tmp";
            WriteWholeFile(saved, MakeObjectImage("Program", TreeInfo(TreeUuid(number), name + " new"), "new", 300));
            std::filesystem::rename(saved, mSource + "/Many/" + name + ".prog");
        }
        replaced = true;
    });
    SoundLibraryBase::ImportOption option = FolderOption();
    option.context = &context;
    option.move_files = GetParam();
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(result.num_files_imported, 2);
    std::set<std::string> stored;
    for (const auto& [name, number] : sounds)
    {
        VellProtocolMessage::ObjectInfo info;
        ASSERT_TRUE(StorableObjectBase::ReadObjectInfoFromFile(StoredFile(TreeUuid(number)), info)) << name;
        stored.insert(info.name());
    }
    std::string expected;
    for (const std::string& name : stored)
        expected += name + "\n";
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), expected);
    // Moved, the second file imported is the new one, whichever the listing gave first.
    if (GetParam())
    {
        EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                                [](const std::string& name) { return name.find(" new") != std::string::npos; }),
                  1);
    }
}

INSTANTIATE_TEST_SUITE_P(Placing, ReplacedAfterReadAheadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Moved") : std::string("Copied");
                         });

// Both collection files of a folder are replaced by pipes once the first has been imported:
// the second was read ahead as a plain file by then, but is looked at again before it is
// opened. Opening a pipe would wait for a writer: a thread per pipe opens it to write, which
// ends only once a reader has opened it, so the walk would go on, but the test sees it.
TEST_F(FolderImportTest, ACollectionFileReplacedByAPipeAfterItWasReadAheadIsNotOpened)
{
    FileTestSupport::FileWorkersForTests workers(3);
    const std::vector<std::string> pipes = {mSource + "/Many/56656c6c-0200-0000-0004-0100ffffffff",
                                            mSource + "/Many/56656c6c-0200-0000-0004-0200ffffffff"};
    for (const std::string& path : pipes)
        Write(path.substr(mSource.size() + 1), "no collection");
    std::atomic<bool> importEnded{false};
    std::atomic<int> openedDuringImport{0};
    std::vector<std::thread> writers;
    Calliven::Context context;
    FirstAdvanceHook hook(context, "Importing Files In \"Many\"", [&] {
        for (const std::string& path : pipes)
        {
            ASSERT_EQ(::unlink(path.c_str()), 0) << path;
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            writers.emplace_back([&, path] {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (!importEnded)
                    ++openedDuringImport;
                if (fd >= 0)
                    ::close(fd);
            });
        }
    });
    SoundLibraryBase::ImportOption option = FolderOption();
    option.context = &context;
    SoundLibraryBase::ImportResult result;
    EXPECT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    importEnded = true;
    ASSERT_EQ(writers.size(), pipes.size());
    // Each writer is let go: a reader is kept open until every writer has ended, so one that
    // reaches its open only now (a busy machine) finds it too.
    std::vector<int> readers;
    for (const std::string& path : pipes)
    {
        readers.push_back(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_GE(readers.back(), 0) << path;
    }
    for (std::thread& writer : writers)
        writer.join();
    for (const int reader : readers)
        if (reader >= 0)
            ::close(reader);
    EXPECT_EQ(openedDuringImport, 0);
    EXPECT_EQ(result.skipped_file.size(), pipes.size());
}

// The reads ahead of a folder of many files hold room for the files read ahead at a time, not
// for every file listed: measured while its subfolder is walked, when the folder's listing and
// reads ahead are both still kept.
TEST_F(FolderImportTest, TheReadsAheadOfAFolderOfManyFilesHoldOnlyTheFilesAhead)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "mallinfo2 does not see the sanitizers' allocators";
#endif
    FileTestSupport::FileWorkersForTests workers(3);
    constexpr std::size_t kFiles = 5000;
    std::filesystem::create_directories(mSource + "/Many/Sub");
    for (std::size_t i = 0; i < kFiles; ++i)
        WriteWholeFile(mSource + "/Many/f" + std::to_string(i), "");
    Calliven::Context context;
    std::size_t heapInSub = 0;
    FinalizingHook hook(
        context,
        [&] {
            const struct mallinfo2 heap = mallinfo2();
            heapInSub = heap.uordblks + heap.hblkhd;
        },
        "Importing Files In \"Sub\"");
    SoundLibraryBase::ImportOption option = FolderOption();
    option.context = &context;
    SoundLibraryBase::ImportResult result;
    const struct mallinfo2 before = mallinfo2();
    const std::size_t heapBefore = before.uordblks + before.hblkhd;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    ASSERT_NE(heapInSub, 0u);
    EXPECT_EQ(result.skipped_file.size(), kFiles);
    // The listing and the names and causes of the skipped files (each cause with the reader's
    // own, why the file is no object file) take about 420 bytes a file.
    EXPECT_LT(heapInSub - heapBefore, kFiles * 500) << "bytes a file: " << (heapInSub - heapBefore) / kFiles;
}

// A folder chosen by a path relative to the working folder whose first folder is named "~"
// (as "./~/Source" reads) has its subfolders walked where they lie, not below the home folder,
// which holds a subfolder of the same path with another sound.
TEST_F(FolderImportTest, TheSubfoldersOfARelativePathFromAFolderNamedTildeAreWalkedWhereTheyLie)
{
    const std::string work = mFolder.GetPath() + "/work";
    const std::string home = mFolder.GetPath() + "/home";
    mSource = work + "/~/Source";
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    WriteSound("Sub/beta.prog", "Program", TreeInfo(TreeUuid(7), "Beta"));
    std::filesystem::create_directories(home + "/Source/Sub");
    WriteWholeFile(home + "/Source/Sub/gamma.prog",
                   MakeObjectImage("Program", TreeInfo(TreeUuid(8), "Gamma"), "Gamma", 300));
    struct WorkingFolderAndHome
    {
        std::string folder = std::filesystem::current_path().string();
        const char* homeText = std::getenv("HOME");
        std::string home = homeText != nullptr ? homeText : "";
        ~WorkingFolderAndHome()
        {
            std::filesystem::current_path(folder);
            if (homeText != nullptr)
                ::setenv("HOME", home.c_str(), 1);
            else
                ::unsetenv("HOME");
        }
    } restored;
    ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
    std::filesystem::current_path(work);
    SoundLibraryBase::ImportOption option;
    option.path = Poco::Path("./~/Source");
    ASSERT_EQ(option.path.toString(), "~/Source");
    SoundLibraryBase::ImportResult result;
    EXPECT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    EXPECT_EQ(result.num_files_imported, 2);
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), "Alpha\nBeta\n");
}

// Memory runs out as the import's tasks join the file workers' queue (its staged files, the
// digests of first files of new UUIDs, the flush before its commit and the renames): the
// calling thread does each, and the import places every sound and compares a later file with
// its UUID's first, instead of waiting for tasks nobody has.
TEST_F(FolderImportTest, AnImportWhoseTasksCannotBeQueuedPlacesEverySound)
{
    FileTestSupport::FileWorkersForTests workers(2);
    constexpr int kSounds = 80;
    WriteSound("lead.prog", "Program", TreeInfo(TreeUuid(1), "Lead"));
    for (int i = 0; i < kSounds; ++i)
        WriteSound("A/sound" + std::to_string(i) + ".prog", "Program", TreeInfo(TreeUuid(100 + i), "Sound"));
    WriteSound("A/B/lead.prog", "Program", TreeInfo(TreeUuid(1), "Lead", 1000, 3));
    FileTestSupport::ReturnsWithinTimeLimit([&] {
        FileTestSupport::FailingFilePostsForTests failing(1 << 20);
        SoundLibraryBase::ImportResult result;
        ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
        EXPECT_EQ(result.num_records_imported, kSounds + 1);
        std::string differences;
        for (const auto& entry : result.imported_record)
            if (entry.uuid == TreeUuid(1))
                for (bool d : entry.file_difference)
                    differences += d ? "T" : "F";
        EXPECT_EQ(differences, "FT");
    });
    for (int i = 0; i < kSounds; ++i)
        ASSERT_EQ(ReadWholeFile(StoredFile(TreeUuid(100 + i))), ReadWholeFile(mSource + "/A/sound" + std::to_string(i) + ".prog")) << i;
    EXPECT_EQ(ReadWholeFile(StoredFile(TreeUuid(1))), ReadWholeFile(mSource + "/A/B/lead.prog"));
}

// Memory runs out on the file workers as they read a dry run's files ahead (a dry run neither
// writes nor flushes): the calling thread reads each file itself, every sound counts as with
// memory enough, and no file read ahead is left open.
TEST_F(FolderImportTest, FilesTheWorkersFindNoMemoryToReadAheadAreReadByTheCallingThread)
{
    FileTestSupport::FileWorkersForTests workers(2);
    constexpr int kSounds = 20;
    for (int i = 0; i < kSounds; ++i)
        WriteSound("A/sound" + std::to_string(i) + ".prog", "Program", TreeInfo(TreeUuid(100 + i), "Sound"));
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    SoundLibraryBase::ImportOption option = FolderOption();
    option.dry_run = true;
    // A first run opens what the library keeps open.
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, first));
    const auto before = openDescriptors();
    SoundLibraryBase::ImportResult result;
    {
        FileTestSupport::FailingWorkerAllocations noMemory;
        ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    }
    EXPECT_EQ(result.num_files_imported, kSounds);
    EXPECT_EQ(result.num_records_imported, kSounds);
    EXPECT_EQ(result.skipped_file.size(), 0u);
    EXPECT_EQ(openDescriptors(), before);
}

// Memory runs out on the file workers during an import (they read its files ahead, write its
// staged files and flush them before its commit): the import fails with the flush's cause and
// leaves neither rows nor stored files, instead of a worker's task throwing, which ends the
// process. With memory back, the same import places every sound.
TEST_F(FolderImportTest, AnImportWhoseWorkersFindNoMemoryFailsWholeAndCanBeRunAgain)
{
    FileTestSupport::FileWorkersForTests workers(2);
    constexpr int kSounds = 20;
    for (int i = 0; i < kSounds; ++i)
        WriteSound("A/sound" + std::to_string(i) + ".prog", "Program", TreeInfo(TreeUuid(100 + i), "Sound"));
    {
        FileTestSupport::FailingWorkerAllocations noMemory;
        SoundLibraryBase::ImportResult result;
        EXPECT_FALSE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
        EXPECT_NE(result.failure_text.find("could not be flushed: " + std::string(std::strerror(ENOMEM))),
                  std::string::npos)
            << result.failure_text;
    }
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "0\n");
    for (int i = 0; i < kSounds; ++i)
        EXPECT_FALSE(std::filesystem::exists(StoredFile(TreeUuid(100 + i)))) << i;
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.num_records_imported, kSounds);
    for (int i = 0; i < kSounds; ++i)
        ASSERT_EQ(ReadWholeFile(StoredFile(TreeUuid(100 + i))),
                  ReadWholeFile(mSource + "/A/sound" + std::to_string(i) + ".prog"))
            << i;
}

// The source a moved file leaves is removed after the publish only while it is still the file
// moved: one saved at its path meanwhile (a new file renamed over it, as editors save) stays.
std::string gSourceToSaveOver;

void SaveOverTheSourceOnceCommitted(SoundLibrary::CallStep step)
{
    if (step != SoundLibrary::CallStep::Committed || gSourceToSaveOver.empty())
        return;
    WriteWholeFile(gSourceToSaveOver + ".new", "saved meanwhile");
    std::filesystem::rename(gSourceToSaveOver + ".new", gSourceToSaveOver);
}

TEST_F(FolderImportTest, AFileSavedAtAMovedSourcesPathDuringTheImportStays)
{
    WriteSound("moved.prog", "Program", TreeInfo(TreeUuid(7), "Moved"));
    WriteSound("other.prog", "Program", TreeInfo(TreeUuid(8), "Other"));
    const std::string moved = ReadWholeFile(mSource + "/moved.prog");
    const std::string other = ReadWholeFile(mSource + "/other.prog");
    struct SavingOverTheSource
    {
        void (*previous)(SoundLibrary::CallStep) = SoundLibrary::sCallStepHook;
        ~SavingOverTheSource()
        {
            SoundLibrary::sCallStepHook = previous;
            gSourceToSaveOver.clear();
        }
    } saving;
    gSourceToSaveOver = mSource + "/moved.prog";
    SoundLibrary::sCallStepHook = SaveOverTheSourceOnceCommitted;
    SoundLibraryBase::ImportOption option = FolderOption();
    option.move_files = true;
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    EXPECT_EQ(ReadWholeFile(StoredFile(TreeUuid(7))), moved);
    EXPECT_EQ(ReadWholeFile(StoredFile(TreeUuid(8))), other);
    EXPECT_EQ(ReadWholeFile(mSource + "/moved.prog"), "saved meanwhile");
    EXPECT_FALSE(std::filesystem::exists(mSource + "/other.prog")) << "the source left as it was is moved";
}

// A stored file that has a second name outside the library (a file moved in while linked
// elsewhere) is replaced like a changed file on a new import: nothing is written through it.
TEST_F(FolderImportTest, AStoredFileWithASecondNameIsReplacedNotWrittenThrough)
{
    WriteSound("beta.prog", "Program", TreeInfo(TreeUuid(2), "Beta"));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), first));
    const std::string beta = StoredFile(TreeUuid(2));
    const std::string outside = mFolder.GetPath() + "/outside-beta";
    std::filesystem::rename(beta, outside);
    std::filesystem::create_hard_link(outside, beta);
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    std::filesystem::last_write_time(outside, old);

    SoundLibraryBase::ImportResult again;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), again));
    EXPECT_EQ(again.num_records_updated, 0);
    EXPECT_EQ(std::filesystem::hard_link_count(beta), 1u);
    EXPECT_EQ(Md5(beta), Md5(mSource + "/beta.prog"));
    EXPECT_TRUE(std::filesystem::last_write_time(outside) == old);
    EXPECT_TRUE(HiddenBeside(beta).empty());
}

// A file read whole by the import is taken only while the opened file is within the size
// asked for: one that grew since the walk looked at it is read the large files' way.
TEST_F(FolderImportTest, AFileReadWholeIsTakenOnlyWithinItsSize)
{
    Write("grown.bin", std::string(200, 'g'));
    std::optional<SoundLibrary::FileImage> image;
    EXPECT_TRUE(SoundLibrary::ReadFileImage(mSource + "/grown.bin", 199, image));
    EXPECT_FALSE(image.has_value());
    EXPECT_TRUE(SoundLibrary::ReadFileImage(mSource + "/grown.bin", 200, image));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->bytes, std::string(200, 'g'));
    EXPECT_FALSE(SoundLibrary::ReadFileImage(mSource + "/missing.bin", 200, image));
    EXPECT_FALSE(image.has_value());
}

TEST_F(FolderImportTest, PathsIntoTheLibraryOrWithANulAreRefused)
{
    WriteSound("alpha.prog", "Program", TreeInfo(TreeUuid(1), "Alpha"));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), first));
    const std::string stored = StoredFile(TreeUuid(1));
    const std::string library = mLibrary->GetLibraryPath().toString();
    std::filesystem::create_directory_symlink(library, mFolder.GetPath() + "/LibraryLink");
    const std::string nul(1, '\0');

    struct Case
    {
        std::string path;
        bool folder;
    };
    // A name with a NUL would be opened as the shorter name before it, not the one checked.
    const std::vector<Case> cases = {
        {mFolder.GetPath() + "/LibraryLink", true},
        {mSource + "/../LibraryLink/", true},
        {mFolder.GetPath() + "/LibraryLink" + nul + "/elsewhere", true},
        {mSource + nul, true},
        {library + nul, true},
        {stored + nul, false},
        {mSource + "/alpha.prog" + nul + "x", false},
        {mFolder.GetPath() + "/LibraryLink" + nul, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(c.path);
        SoundLibraryBase::ImportResult result;
        EXPECT_FALSE(c.folder ? mLibrary->ImportFilesFromFolder(option, result) : mLibrary->ImportFile(option, result));
        EXPECT_EQ(result.num_files_imported, 0);
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "1\n");
}

TEST_F(FolderImportTest, MovingALinkStoresTheBytesItLeadsToNeverTheLink)
{
    // The link's target lies outside the imported folder and must stay; a stored link would
    // let later writes of the stored sound replace that outside file.
    const std::string outside = mFolder.GetPath() + "/outside.prog";
    WriteWholeFile(outside, MakeObjectImage("Program", TreeInfo(TreeUuid(1), "Alpha"), "Alpha", 300));
    std::filesystem::create_directories(mSource);
    std::filesystem::create_symlink(outside, mSource + "/alpha.prog");
    const std::string outsideMd5 = Md5(outside);
    SoundLibraryBase::ImportOption option = FolderOption();
    option.move_files = true;
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(option, result));
    EXPECT_EQ(result.num_files_imported, 1);
    EXPECT_FALSE(std::filesystem::is_symlink(StoredFile(TreeUuid(1))));
    EXPECT_EQ(Md5(StoredFile(TreeUuid(1))), outsideMd5);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mSource + "/alpha.prog")));
    EXPECT_EQ(Md5(outside), outsideMd5);
}

namespace
{
/** An object file built item by item: the header's payloads (type, declared items), then each
    item as a 4-byte length (declared, or the item's own size when negative) and its bytes. */
struct FolderImportLyingItem
{
    std::string bytes;
    std::int64_t declared = -1;
};

std::string FolderImportLyingImage(const std::vector<std::pair<std::string, int>>& payloads,
                                   const std::vector<FolderImportLyingItem>& items, std::int64_t headerLength = -1)
{
    FileHeader header;
    for (const auto& payload : payloads)
        header.AddPayload(payload.first, 0, payload.second);
    std::string image;
    CodedStreamOutput output;
    output.Open(&image);
    header.Write(output);
    output.Close();
    const auto putLength = [](std::string& at, std::size_t offset, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            at[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    if (headerLength >= 0)
        putLength(image, 4, static_cast<std::uint32_t>(headerLength));
    for (const FolderImportLyingItem& item : items)
    {
        const std::size_t at = image.size();
        image.append(4, '\0');
        putLength(image, at, static_cast<std::uint32_t>(item.declared >= 0 ? item.declared : std::int64_t(item.bytes.size())));
        image += item.bytes;
    }
    return image;
}
} // namespace

TEST_F(FolderImportTest, FilesWhoseLengthsOrCountsLieAreRefusedWithTheirCauseAndNoneIsImported)
{
    // Each file is a program with its metadata whose header or item lengths do not describe
    // its bytes, as every object reader refuses it. The metadata-only reader must refuse it
    // too, saying why, and the folder import must take in none of them.
    struct Case
    {
        const char* name;
        std::string image;
    };
    std::vector<Case> cases;
    int uuid = 40;
    const auto add = [&](const char* name, const std::function<std::string(const std::string& program,
                                                                           const std::string& info)>& make) {
        VellProtocolMessage::ObjectInfo own;
        own.set_name("Own");
        const VellProtocolMessage::ObjectInfo info = TreeInfo(TreeUuid(uuid++), name);
        cases.push_back({name, make(own.SerializeAsString(), info.SerializeAsString())});
    };
    using Items = std::vector<FolderImportLyingItem>;
    const std::vector<std::pair<std::string, int>> plain = {{"Program", 1}, {"ObjectInfo", 1}};
    add("bytes after the metadata",
        [&](const std::string& p, const std::string& i) { return FolderImportLyingImage(plain, Items{{p}, {i}}) + "tail"; });
    add("a metadata item length of 0",
        [&](const std::string& p, const std::string& i) { return FolderImportLyingImage(plain, Items{{p}, {i, 0}}); });
    add("a program item length of 0",
        [&](const std::string& p, const std::string& i) { return FolderImportLyingImage(plain, Items{{p, 0}, {i}}); });
    add("a program item length one short", [&](const std::string& p, const std::string& i) {
        return FolderImportLyingImage(plain, Items{{p, std::int64_t(p.size()) - 1}, {i}});
    });
    add("a metadata item length beyond the file", [&](const std::string& p, const std::string& i) {
        return FolderImportLyingImage(plain, Items{{p}, {i, std::int64_t(i.size()) + 1}});
    });
    add("a payload after the metadata that the file does not hold", [&](const std::string& p, const std::string& i) {
        return FolderImportLyingImage({{"Program", 1}, {"ObjectInfo", 1}, {"Later", 1}}, Items{{p}, {i}});
    });
    add("the program's payload declared with 0 items", [&](const std::string& p, const std::string& i) {
        return FolderImportLyingImage({{"Program", 0}, {"ObjectInfo", 1}}, Items{{p}, {i}});
    });
    add("the program's payload declared with 2 items", [&](const std::string& p, const std::string& i) {
        return FolderImportLyingImage({{"Program", 2}, {"ObjectInfo", 1}}, Items{{p}, {i}});
    });
    add("the metadata payload declared with 0 items", [&](const std::string& p, const std::string& i) {
        return FolderImportLyingImage({{"Program", 1}, {"ObjectInfo", 0}}, Items{{p}, {i}});
    });
    add("the metadata payload declared with 2 items", [&](const std::string& p, const std::string& i) {
        return FolderImportLyingImage({{"Program", 1}, {"ObjectInfo", 2}}, Items{{p}, {i}});
    });
    add("a header length of 0",
        [&](const std::string& p, const std::string& i) { return FolderImportLyingImage(plain, Items{{p}, {i}}, 0); });

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        VellProtocolMessage::ObjectInfo info;
        EXPECT_FALSE(StorableObjectBase::ReadObjectInfoFromBuffer(c.image, info));
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "") << "a refusal tells its cause";
        // The object readers refuse the file as well.
        VellProtocolMessage::ObjectInfo program;
        CodedStreamInput input;
        input.OpenBuffer(c.image);
        EXPECT_FALSE(StorableObjectBase::ReadFromStreamStatic(input, program, "Program", 0, &info));
        Write(std::to_string(&c - cases.data()) + ".prog", c.image);
        EXPECT_FALSE(StorableObjectBase::ReadObjectInfoFromFile(mSource + "/" + std::to_string(&c - cases.data()) +
                                                                    ".prog",
                                                                info));
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "");
    }
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.num_files_imported, 0);
    EXPECT_EQ(result.num_records_imported, 0);
    ASSERT_EQ(result.skipped_file.size(), cases.size());
    ASSERT_EQ(result.skipped_cause.size(), cases.size());
    for (std::size_t i = 0; i < result.skipped_cause.size(); ++i)
        EXPECT_NE(result.skipped_cause[i].find(": "), std::string::npos)
            << result.skipped_file[i] << ": " << result.skipped_cause[i] << " (the cause is named)";
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");
}
namespace
{
/** A program file: the header (a "Program" payload of the version, the metadata), the
    program's item holding the bytes as they are, then the metadata. */
std::string FolderImportProgramImage(const std::string& bytes, int version, const VellProtocolMessage::ObjectInfo& info)
{
    FileHeader header;
    StorableObjectBase::PrepareSimpleHeaderStatic(header, "Program", version, true);
    std::string image;
    CodedStreamOutput output;
    output.Open(&image);
    header.Write(output);
    output.WriteSizedMessage(bytes);
    output.WriteSizedMessage(info);
    output.Close();
    return image;
}
} // namespace

class DamagedPayloadFolderTest : public FolderImportTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(DamagedPayloadFolderTest, AFileWhoseObjectMessageAloneIsDamagedIsNotImported)
{
    // Files whose header, lengths and metadata are sound but whose program message no object
    // reader takes: none is imported, each with its cause. Good programs, one of an older
    // version too, are imported beside them. Read ahead on the workers and on the calling
    // thread, and one file too large to be read ahead.
    FileTestSupport::FileWorkersForTests workers(GetParam());
    const int version = VellProtocolMessage::Program::CURRENT_VERSION;
    VellProtocolMessage::Program good;
    good.set_name("Good");
    good.add_patch()->set_data(std::string(300, 'd'));
    const std::string goodBytes = good.SerializeAsString();
    struct Case
    {
        const char* name;
        std::string bytes;
        int version;
    };
    std::vector<Case> damaged;
    {
        VellProtocolMessage::Program large = good;
        large.mutable_patch(0)->set_data(std::string(200000, 'l'));
        const std::string bytes = large.SerializeAsString();
        damaged.push_back({"a message cut inside a field", bytes.substr(0, bytes.size() - 10), version});
    }
    damaged.push_back({"a field of a wire type no field has", goodBytes + "\x0F" + "x", version});
    {
        VellProtocolMessage::Program program = good;
        program.set_name("Not \xFF UTF-8");
        damaged.push_back({"a text that is not UTF-8", program.SerializePartialAsString(), version});
    }
    {
        VellProtocolMessage::Program program = good;
        for (int i = 0; i <= StoredListLimits::kEntriesPerList; ++i)
            program.add_modulator();
        damaged.push_back({"a list beyond the entries a reader counts", program.SerializeAsString(), version});
    }
    {
        VellProtocolMessage::Program program = good;
        for (int i = 0; i < 65; ++i)
            program.add_patch();
        damaged.push_back({"more patches than a program holds", program.SerializeAsString(), version});
    }
    {
        VellProtocolMessage::ObjectInfo other;
        other.set_name("Own");
        other.set_note("another type's message");
        damaged.push_back({"another type's message", other.SerializeAsString(), version});
    }
    for (std::size_t i = 0; i < damaged.size(); ++i)
    {
        SCOPED_TRACE(damaged[i].name);
        const std::string image =
            FolderImportProgramImage(damaged[i].bytes, damaged[i].version, TreeInfo(TreeUuid(60 + int(i)), damaged[i].name));
        VellProtocolMessage::ObjectInfo info;
        EXPECT_TRUE(StorableObjectBase::ReadObjectInfoFromBuffer(image, info))
            << "only the object message is damaged: " << StorableObjectBase::GetLastReadError();
        Write("damaged" + std::to_string(i) + ".prog", image);
    }
    Write("good.prog", FolderImportProgramImage(goodBytes, version, TreeInfo(TreeUuid(80), "Good")));
    Write("older.prog", FolderImportProgramImage(goodBytes, 0, TreeInfo(TreeUuid(81), "Older")));

    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFilesFromFolder(FolderOption(), result));
    EXPECT_EQ(result.num_files_imported, 2);
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), "Good\nOlder\n");
    ASSERT_EQ(result.skipped_file.size(), damaged.size());
    ASSERT_EQ(result.skipped_cause.size(), damaged.size());
    for (std::size_t i = 0; i < damaged.size(); ++i)
    {
        const std::string file = result.skipped_file[i];
        const std::size_t index = static_cast<std::size_t>(std::atoi(file.c_str() + std::strlen("damaged")));
        ASSERT_LT(index, damaged.size()) << file;
        SCOPED_TRACE(damaged[index].name);
        EXPECT_NE(result.skipped_cause[i].find("(it has no readable ObjectInfo: "), std::string::npos)
            << result.skipped_cause[i];
        EXPECT_FALSE(std::filesystem::exists(StoredFile(TreeUuid(60 + int(index)))));
    }
    // Each cause names what is wrong with the message.
    std::string causes;
    for (const std::string& cause : result.skipped_cause)
        causes += cause + "\n";
    for (const char* part : {"the stored Program does not parse", "VellProtocolMessage.Program.modulator holds more than",
                             "patch"})
        EXPECT_NE(causes.find(part), std::string::npos) << part << " in\n" << causes;
}

INSTANTIATE_TEST_SUITE_P(Workers, DamagedPayloadFolderTest, ::testing::Values(0, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OnTheCallingThread")
                                                    : std::to_string(info.param) + "FileWorkers";
                         });
} // namespace Calliven
