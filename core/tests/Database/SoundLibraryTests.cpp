// Tests of the sound library: where stored files lie by UUID (and that no place leaves its
// folder), the internal-root test with links, ".." and relative forms, reads and queries on a
// real SQLite file, the payload-type table, listeners, the lifetime of the singleton, and the
// preload preferences file (read back with protoc).
#include "DatabaseTestSupport.h"
#include "Engine/Context.h"
#include "Progress/ProgressItem.h"
#include "SoundLibraryTestSupport.h"
#include "Storage/StorableObjectBase.h"
#include "Storage/StoredListLimits.h"
#include "TestObjects.h"
#include "Util/UuidUtil.h"
#include "../Support/WaitUntil.h"

#include <Poco/File.h>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;
using DatabaseTestSupport::RunCommand;
using FileTestSupport::ReadWholeFile;
using FileTestSupport::TemporaryFolder;
using SoundLibraryTestSupport::SoundLibraryTest;
using SoundLibraryTestSupport::MakeSound;
using SoundLibraryTestSupport::RecordingLibraryListener;

// The string is built from iterators, not from a C string, so zero bytes inside the UUID are kept
// and the length is 16 whatever the bytes are.
Poco::UUID UuidOfBytes(const std::array<unsigned char, 16>& bytes)
{
    Poco::UUID uuid;
    UuidUtil::CopyFromBytes(std::string(bytes.begin(), bytes.end()), uuid);
    return uuid;
}

// Both have the form of a sample collection's UUID: byte 9 is 4 and the last four bytes are FF.
// They differ in byte 10 (01 and 02), so kCollection1 sorts before kCollection2; the preferences
// tests expect their entries in that order, whichever was registered first.
const Poco::UUID kCollection1("56656c6c-0200-0000-0004-0100ffffffff");
const Poco::UUID kCollection2("56656c6c-0200-0000-0004-0200ffffffff");

// --- Places ----------------------------------------------------------------------------------

TEST_F(SoundLibraryTest, SetUpPlacesTheLibraryBelowTheInternalRootAndOpensTheDatabase)
{
    EXPECT_EQ(mLibrary->GetLibraryPath().toString(), Internal("SoundLibrary/"));
    EXPECT_EQ(mLibrary->GetSoundFilePath().toString(), Internal("SoundLibrary/Sounds/"));
    EXPECT_EQ(mLibrary->GetCollectionPath().toString(), Internal("Collections/"));
    EXPECT_EQ(mLibrary->GetDatabaseFilePath().toString(), Internal("SoundDatabase.db"));
    EXPECT_TRUE(mLibrary->HasDatabase());
    // The sqlite3 shell reads the file independently of the library, which shows that the table is
    // on disk and that it is the only one.
    EXPECT_EQ(DatabaseTestSupport::RunShell(Internal("SoundDatabase.db"), ".tables"), "Sounds\n");
    EXPECT_EQ(mLibrary->GetTotalTessoraDataSizeBytes(), 0u);

    // Without a root nothing is placed in the working folder.
    delete mLibrary;
    // The root is cleared before the new instance is set up, because SetUp derives the places from
    // it. The new instance goes into mLibrary, so the member does not keep pointing at the deleted
    // one.
    FileSystem::GetInstance()->SetRootPath(Poco::Path());
    mLibrary = SoundLibrary::GetInstance();
    EXPECT_FALSE(mLibrary->SetUp());
    EXPECT_FALSE(mLibrary->HasDatabase());
}

// Counts SQLite's attempts to open one database file, through a wrapper of the default file
// system layer that SQLite itself calls (made the default while the object lives).
class SoundLibraryTestsOpenCounter
{
public:
    // The default layer's structure is copied and only its open function replaced, so everything
    // else, including the size SQLite reserves for a file handle, stays as the base layer needs
    // it. sCounter is set before the registration, since the replaced function reads it as soon as
    // SQLite opens a file.
    explicit SoundLibraryTestsOpenCounter(std::string path) : mPath(std::move(path))
    {
        sCounter = this;
        mBase = sqlite3_vfs_find(nullptr);
        mWrapper = *mBase;
        // SQLite finds its file system layers by name, so the copy needs one that differs from the
        // base layer's.
        mWrapper.zName = "sound-library-tests-open-counter";
        // SQLite wants a plain function pointer, so the lambda captures nothing and reaches the
        // object through sCounter. The name is null for temporary files. The match is on the whole
        // path, so the "-wal" and "-journal" companions are not counted, and an attempt counts
        // before it is forwarded, whether or not it succeeds.
        mWrapper.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
            if (name != nullptr && sCounter->mPath == name)
                ++sCounter->mAttempts;
            return sCounter->mBase->xOpen(sCounter->mBase, name, file, flags, outFlags);
        };
        // The 1 makes the wrapper the default, which a database opened without naming a layer
        // uses.
        sqlite3_vfs_register(&mWrapper, 1);
    }
    // The base layer is registered again with the default flag, because after the wrapper goes
    // SQLite would take whichever layer is next in its list. A connection opened through the
    // wrapper keeps a pointer to it and must be closed before this runs.
    ~SoundLibraryTestsOpenCounter()
    {
        sqlite3_vfs_unregister(&mWrapper);
        sqlite3_vfs_register(mBase, 1);
        sCounter = nullptr;
    }
    SoundLibraryTestsOpenCounter(const SoundLibraryTestsOpenCounter&) = delete;
    SoundLibraryTestsOpenCounter& operator=(const SoundLibraryTestsOpenCounter&) = delete;

    int Attempts() const { return mAttempts; }

private:
    // One pointer for the whole program, so only one counter may live at a time.
    static inline SoundLibraryTestsOpenCounter* sCounter = nullptr;
    const std::string mPath;
    sqlite3_vfs* mBase = nullptr;
    sqlite3_vfs mWrapper{};
    // Atomic, because the thread that opens the database counts while the test's thread polls the
    // number.
    std::atomic<int> mAttempts{0};
};

// The first open of a library whose root lies on a read-only file system, or in a folder
// mounted read-only on a writable one, cannot make the database: it fails at its first attempt
// with the cause, never trying the open again until some time-out. (Mounts need root, which
// permissions do not stop.)
TEST_F(SoundLibraryTest, AFirstOpenOnAReadOnlyPlaceFailsAtOnceWithItsCause)
{
    // The fixture's library has its database below the writable root, so it goes first and each
    // round makes a library of its own. TearDown asks for the current instance and does not use
    // mLibrary, which may therefore stay null.
    delete mLibrary;
    mLibrary = nullptr;
    // True makes the whole small disk read-only. False binds the disk to a folder below the test's
    // own and makes only that mount read-only.
    for (const bool wholeDisk : {true, false})
    {
        SCOPED_TRACE(wholeDisk ? "a read-only file system" : "a folder mounted read-only");
        FileTestSupport::SmallTmpfs disk(1024);
        if (!disk.IsMounted())
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        std::string root = disk / "Top";
        std::string readOnly = std::filesystem::path(root).parent_path().string();
        if (!wholeDisk)
        {
            root = mFolder.GetPath() + "/Bound/Top";
            readOnly = mFolder.GetPath() + "/Bound";
            std::filesystem::create_directories(readOnly);
            ASSERT_TRUE(disk.BindAt(readOnly)) << std::strerror(errno);
        }
        // The folders have to exist before the remount, since nothing can be created below the
        // root afterwards. Only the database file is left for the library to make.
        std::filesystem::create_directories(root + "/Internal");
        // Without MS_BIND the remount changes the file system itself; with it, only the flags of
        // this one mount change and the disk behind it stays writable. A check that looked at the
        // file system alone would miss the second case.
        ASSERT_EQ(::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | (wholeDisk ? 0 : MS_BIND),
                          nullptr),
                  0)
            << std::strerror(errno);
        FileSystem::GetInstance()->SetRootPath(Poco::Path(root + "/"));
        const std::string database = root + "/Internal/SoundDatabase.db";
        // Made before SetUp, so that the wrapper is already the default layer when the library
        // opens its database.
        SoundLibraryTestsOpenCounter counter(database);

        SoundLibrary* library = SoundLibrary::GetInstance();
        std::atomic<bool> done{false};
        // Starts as the wrong answer, so the check below passes only if SetUp really returned
        // false. It needs no atomic: the opener writes it before done, and it is read after the
        // join.
        bool opened = true;
        std::thread opener([&] {
            opened = library->SetUp();
            done = true;
        });
        // A second attempt shows a loop that would go on until its time-out: reported now, and
        // the thread is still waited for.
        EXPECT_TRUE(Calliven::Testing::WaitUntil([&] { return done || counter.Attempts() > 1; }));
        // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still
        // joinable, which ends the program.
        EXPECT_TRUE(done) << "the open is tried again: " << counter.Attempts() << " attempts so far";
        opener.join();

        EXPECT_FALSE(opened);
        EXPECT_EQ(counter.Attempts(), 1);
        std::string text;
        EXPECT_EQ(library->GetOpenFailure(text), SoundLibraryBase::ImportFailure::ReadOnly) << text;
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with the database's path and a colon. The system's own words for EROFS must follow
        // somewhere after it.
        EXPECT_EQ(text.rfind(database + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(std::strerror(EROFS)), std::string::npos) << text;
        EXPECT_FALSE(std::filesystem::exists(database));
        // The library goes before the counter and the disk, which are destroyed at the end of the
        // round, so no connection outlives the layer it was opened through or the file system it
        // lies on.
        delete library;
        FileSystem::GetInstance()->SetRootPath(Poco::Path());
        // A failed round ends the loop, so the second kind of mount is not tried on top of a
        // failure already reported.
        if (HasFailure())
            break;
    }
}

TEST_F(SoundLibraryTest, FilePlacesFollowTheUuidsKindAndNeverLeaveTheirFolder)
{
    const std::string sounds = Internal("SoundLibrary/Sounds/");
    const std::string collections = Internal("Collections/");
    struct Case
    {
        std::array<unsigned char, 16> bytes;
        // Empty for an ordinary sound, whose place is worked out in the loop from the bytes
        // instead of being written down here.
        std::string expected;
    };
    const Case cases[] = {
        // Maker UUID, index FF FF FF FF: a collection (type 6 "Program", vendor 2, bank 0x0102).
        {{'V', 'e', 'l', 'l', 2, 0, 0, 0, 0, 6, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
         collections + "Program/02-0102/56656c6c-0200-0000-0006-0201ffffffff"},
        // Byte 9 = 4: a sample collection item, whatever its index.
        {{'V', 'e', 'l', 'l', 0, 0, 0, 0, 0, 4, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00},
         collections + "Sample/00-0003/56656c6c-0000-0000-0004-030007000000"},
        // Byte 6 not zero: an ordinary sound; the folder is the byte sum mod 256.
        {{'V', 'e', 'l', 'l', 2, 0, 1, 0, 0, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        // Byte 7 not zero.
        {{'V', 'e', 'l', 'l', 2, 0, 0, 9, 0, 6, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        // Another magic.
        {{'v', 'e', 'l', 'l', 2, 0, 0, 0, 0, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        // A maker UUID that is no collection (byte 9 = 6, index not all FF).
        {{'V', 'e', 'l', 'l', 0, 0, 0, 0, 0, 6, 0, 0, 0x01, 0, 0, 0}, ""},
    };
    for (const Case& c : cases)
    {
        const Poco::UUID uuid = UuidOfBytes(c.bytes);
        SCOPED_TRACE(uuid.toString());
        std::string expected = c.expected;
        if (expected.empty())
        {
            // The fourth case adds up to 403 for the four letters, 7 for the bytes 2, 1 and 4, and
            // 1020 for the four FF: 1430, which is 150 mod 256, so its folder is "96". The table's
            // other ordinary sounds go the same way.
            unsigned sum = 0;
            for (unsigned char b : c.bytes)
                sum += b;
            // Two hex digits and the ending zero; the remainder is at most 255, so it fits.
            char hash[3];
            std::snprintf(hash, sizeof(hash), "%02X", sum % 256);
            expected = sounds + hash + "/" + uuid.toString();
        }
        EXPECT_EQ(mLibrary->GetFilePathForUuid(uuid).toString(), expected);
    }

    // Every type byte, index and random bytes: the place is its base, two or three plain
    // folders and the UUID's text, never "..", never outside.
    std::mt19937 random(28);
    // The generator's seed is fixed, so each run tries the same UUIDs and a failure can be
    // repeated.
    for (int i = 0; i < 2000; ++i)
    {
        std::array<unsigned char, 16> bytes;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(random());
        if (i % 2 == 0)
        {
            // Every second round is given the form of a collection UUID, which random bytes would
            // practically never hit. The type byte is i / 2 mod 256; over the 1000 even rounds it
            // takes each of the 256 values at least three times. Bytes 6 and 7 must be zero, or
            // the UUID would count as an ordinary sound.
            bytes = {'V', 'e', 'l', 'l', bytes[4], bytes[5], 0, 0, bytes[8], static_cast<unsigned char>(i / 2 % 256),
                     bytes[10], bytes[11], 0xFF, 0xFF, 0xFF, 0xFF};
        }
        const Poco::UUID uuid = UuidOfBytes(bytes);
        const std::string place = mLibrary->GetFilePathForUuid(uuid).toString();
        SCOPED_TRACE(place);
        // compare cuts its range to the length of place, so a place shorter than the folder's path
        // gives false instead of reading past the end.
        const bool inSounds = place.compare(0, sounds.size(), sounds) == 0;
        const bool inCollections = place.compare(0, collections.size(), collections) == 0;
        ASSERT_TRUE(inSounds || inCollections);
        // A path equal to its normal form has no "." or ".." step and no doubled separator. With
        // the folder prefix checked above, this shows that the place stays inside.
        EXPECT_EQ(std::filesystem::path(place).lexically_normal().string(), place);
        EXPECT_EQ(std::filesystem::path(place).filename().string(), uuid.toString());
        EXPECT_EQ(place.find(".."), std::string::npos);
    }
}

TEST_F(SoundLibraryTest, PathsCountAsUnderTheInternalRootByTextAndByTheirCanonicalForm)
{
    const std::string root = mFolder.GetPath() + "/Root/Internal";
    // Only the folders and links are made. The files named in the cases do not exist, so the test
    // also covers paths whose last part is missing.
    Poco::File(root + "/Sub").createDirectories();
    Poco::File(mFolder / "Outside").createDirectories();
    ASSERT_EQ(::symlink((root + "/Sub").c_str(), (mFolder / "LinkIn").c_str()), 0);
    ASSERT_EQ(::symlink((mFolder / "Outside").c_str(), (root + "/LinkOut").c_str()), 0);
    // The way from the current folder to the root depends on where the tests are started, so it is
    // computed at run time.
    const std::string relativeRoot =
        std::filesystem::relative(root, std::filesystem::current_path()).string() + "/Sub/file";

    struct Case
    {
        std::string path;
        bool under;
    };
    // A path counts when its text begins with the root's or when its resolved form lies below the
    // root. The file behind LinkIn shares no prefix with the root but resolves to Sub/file and
    // counts; "InternalExtra" counts by its text alone, while "Interna" is one character short and
    // does not.
    const Case cases[] = {
        {root + "/Sub/file", true},
        {root, true},
        {root + "Extra/file", true},                    // sibling with characters appended
        {mFolder.GetPath() + "/Root/Interna", false},   // shorter
        {mFolder / "Outside/file", false},
        {mFolder / "LinkIn/file", true},                // a link into the root
        {mFolder / "Outside/../Root/Internal/x", true}, // ".."
        {relativeRoot, true},                           // relative form
        {root + "/../Other", false},                    // ".." out of the root (Poco::Path resolves it)
        {root + "Extra", true},                         // text prefix: the rule stays
        {mFolder / "Root", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SoundLibrary::IsPathUnderFileSystem(Poco::Path(c.path)), c.under);
    }
}

// --- Reads and queries -----------------------------------------------------------------------

TEST_F(SoundLibraryTest, ReadsFindRowsByIdAndUuidAndAppendWithoutClearing)
{
    const Poco::UUID a("11111111-1111-4111-8111-111111111111");
    const Poco::UUID b("22222222-2222-4222-8222-222222222222");
    const Poco::UUID c("33333333-3333-4333-8333-333333333333");
    const Poco::UUID unknown("44444444-4444-4444-8444-444444444444");
    // Rows go straight into the database and get the ids 1, 2 and 3 in the order of the writes,
    // which all the checks below rely on. The apostrophe in the third name shows that a quote
    // survives storing and querying.
    SoundDatabase& database = mLibrary->GetSoundDatabase();
    database.WriteRecord(MakeSound(DATA_TYPE_PROGRAM, "Piano", a, "Factory"));
    database.WriteRecord(MakeSound(DATA_TYPE_SAMPLE, "Kick", b, "Drums"));
    database.WriteRecord(MakeSound(DATA_TYPE_PROGRAM, "O'Brien", c, "User"));

    // The 99 must vanish: this call replaces the list. The result has one id per UUID asked for,
    // in the same order, with 0 for one that has no row, so callers can match the two lists by
    // position.
    std::vector<long long> ids{99};
    EXPECT_TRUE(mLibrary->GetRowIdsForUuids({a, unknown, c}, ids));
    EXPECT_EQ(ids, (std::vector<long long>{1, 0, 3}));
    EXPECT_TRUE(mLibrary->GetRowIdsForUuids({}, ids));
    EXPECT_TRUE(ids.empty());

    SoundLibrary::Record record;
    ASSERT_TRUE(mLibrary->ReadRecord(2, record));
    EXPECT_EQ(record.info().name(), "Kick");
    ASSERT_TRUE(mLibrary->ReadRecord(c, record));
    EXPECT_EQ(record.id(), 3);
    // A failed read returns false and leaves the caller's record alone, so it still holds the row
    // read before.
    EXPECT_FALSE(mLibrary->ReadRecord(unknown, record));
    EXPECT_FALSE(mLibrary->ReadRecord(7, record));
    EXPECT_EQ(record.id(), 3); // untouched

    google::protobuf::RepeatedPtrField<SoundLibrary::Record> records;
    // ReadRecords, in contrast to GetRowIdsForUuids, adds to what the list already holds; this
    // entry has to stay in front.
    records.Add()->mutable_info()->set_name("kept");
    SoundLibrary::RowIds rows;
    // Ranges exclude their end: the first is row 1 alone, the second rows 3 to 9. Row 2 lies in
    // neither and is not read, and the ids from 4 to 9 that have no row are passed over without an
    // error.
    rows.AddRange({1, 2});
    rows.AddRange({3, 10});
    ASSERT_TRUE(mLibrary->ReadRecords(rows, records));
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].info().name(), "kept");
    EXPECT_EQ(records[1].info().name(), "Piano");
    EXPECT_EQ(records[2].info().name(), "O'Brien");

    SoundLibrary::RowIds programs;
    EXPECT_TRUE(mLibrary->GetIdsMatchingDataTypes({DATA_TYPE_PROGRAM}, programs));
    EXPECT_TRUE(programs.Contains(1) && programs.Contains(3) && !programs.Contains(2));
    std::vector<std::string> names;
    // An empty list of types means no filter. Each name comes once and in alphabetical order,
    // although "Factory" was written before "Drums".
    EXPECT_TRUE(mLibrary->GetCollectionNames({}, names));
    EXPECT_EQ(names, (std::vector<std::string>{"Drums", "Factory", "User"}));

    std::set<std::string> values;
    EXPECT_TRUE(mLibrary->GetUniqueStringValues(COLUMN_NAME, values, DATA_TYPE_PROGRAM));
    EXPECT_EQ(values, (std::set<std::string>{"O'Brien", "Piano"}));
    values.clear();
    // DATA_TYPE_UNKNOWN switches the type filter off, which is why "Drums", used only by the
    // sample, appears here while "Kick" was left out of the program names above.
    EXPECT_TRUE(mLibrary->GetUniqueStringValues(COLUMN_COLLECTION_NAME, values, DATA_TYPE_UNKNOWN));
    EXPECT_EQ(values, (std::set<std::string>{"Drums", "Factory", "User"}));
    // These numbers name no column that can be asked for. The call must refuse them and add
    // nothing.
    for (int column : {29, -1, 1000})
    {
        values.clear();
        EXPECT_FALSE(mLibrary->GetUniqueStringValues(column, values, DATA_TYPE_UNKNOWN)) << column;
        EXPECT_TRUE(values.empty());
    }
}

TEST_F(SoundLibraryTest, InitializeDatabaseReopensAndDropEmptiesTheTable)
{
    mLibrary->GetSoundDatabase().WriteRecord(
        MakeSound(DATA_TYPE_PROGRAM, "Piano", Poco::UUID("11111111-1111-4111-8111-111111111111")));
    // False opens the same file again and keeps its rows; true drops the table and makes it anew,
    // so the row with id 1 is gone although the call succeeds.
    ASSERT_TRUE(mLibrary->InitializeDatabase(false));
    SoundLibrary::Record record;
    EXPECT_TRUE(mLibrary->ReadRecord(1, record));
    ASSERT_TRUE(mLibrary->InitializeDatabase(true));
    EXPECT_FALSE(mLibrary->ReadRecord(1, record));
}

// --- Payload types and listeners -------------------------------------------------------------

TEST(SoundLibraryBaseTests, PayloadTypeNamesMapExactlyToDataTypes)
{
    // The match is on the whole name and its case: "program", "Program " and "Sampl" all give 0,
    // the value for a name that is no sound type. Two names share 9, so the number cannot be
    // turned back into one name.
    const std::pair<const char*, int> cases[] = {
        {"Sample", 1}, {"MultiSample", 2}, {"MultiSampleSet", 3}, {"Program", 4}, {"Performance", 5},
        {"ArpeggiatorPatternParams", 6}, {"PmqPianoType", 7}, {"Scale", 8}, {"RhythmicStepGenerator", 9},
        {"WaveSequencer", 9}, {"StepSequencer", 10}, {"ClassicVectorEG", 11}, {"Effect", 12},
        {"RhythmicStepGeneratorMasterControl", 13}, {"TimingLane", 14}, {"RhythmicStepGeneratorLane", 15},
        {"SoundList", 16}, {"MultiLaneStepSequencer", 17}, {"VormoPhysics", 18}, {"WaveTable", 19},
        {"program", 0}, {"PCM", 0}, {"ObjectInfo", 0}, {"", 0}, {"Program ", 0}, {"Sampl", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(SoundLibraryBase::GetDatabaseTypeForStoragePayloadType(c.first), c.second) << '"' << c.first << '"';
}

TEST(SoundLibraryBaseTests, AnImportedRecordStartsWithItsFirstFile)
{
    // No library is made here: the record is a plain value. Its first file and that file's
    // difference flag open two lists that run side by side, so index 0 of one belongs to index 0
    // of the other.
    const Poco::UUID uuid("11111111-1111-4111-8111-111111111111");
    const SoundLibraryBase::ImportedRecord changed(uuid, 7, "Piano", "a/Piano.prog", true, true);
    EXPECT_EQ(changed.file, (std::vector<std::string>{"a/Piano.prog"}));
    EXPECT_EQ(changed.file_difference, (std::vector<bool>{true}));
    EXPECT_TRUE(changed.has_variation && changed.is_updated && changed.already_existed);
    const SoundLibraryBase::ImportedRecord same(uuid, 0, "Piano", "b/Piano.prog", false, false);
    EXPECT_FALSE(same.has_variation || same.is_updated || same.already_existed);
    EXPECT_EQ(same.row_id, 0);
    SoundLibraryBase::ImportResult result;
    result.imported_record.push_back(changed);
    EXPECT_EQ(result.imported_record.front().name, "Piano");
    // Adding up the counters checks in one step that a new result starts from zero.
    EXPECT_EQ(result.num_files_imported + result.num_records_imported + result.num_records_updated +
                  result.num_object_infos_updated + result.num_pcm_bank_files_imported,
              0);
}

TEST_F(SoundLibraryTest, ListenersHearEachChangeOnceAndNothingAfterLeaving)
{
    RecordingLibraryListener first, second;
    // The remover, called first, takes the second listener out during a notification.
    struct Remover : SoundLibraryBase::Listener
    {
        SoundLibraryBase::Listener* victim = nullptr;
        void SoundLibrarySoundAdded(SoundLibraryBase* library, const SoundLibraryBase::RowIds&) override
        {
            // The list of listeners changes while a notification is going through it. The walk
            // must bear that and must not call the one just removed.
            library->mListeners.Remove(victim);
        }
    } remover;
    remover.victim = &second;
    // Listeners are called in the order they were added, so the remover has to come first for the
    // second listener to be out before its turn. Adding one twice keeps a single entry, hence
    // three and not four.
    mLibrary->mListeners.Add(&remover);
    mLibrary->mListeners.Add(&first);
    mLibrary->mListeners.Add(&first); // already there
    mLibrary->mListeners.Add(&second);
    EXPECT_EQ(mLibrary->mListeners.GetNumListeners(), 3u);

    // A single row is passed on as a range of one, so 5 arrives as [5,6). Two separate ranges in
    // one call reach the listener as one callback and are not split.
    mLibrary->NotifySoundAdded(5);
    mLibrary->NotifySoundChanged(6);
    SoundLibrary::RowIds rows;
    mLibrary->NotifySoundAdded(rows); // empty: nothing
    rows.AddRange({1, 3});
    rows.AddRange({7, 8});
    mLibrary->NotifySoundAdded(rows);
    mLibrary->NotifyRefreshObjectInPool(4, true);

    EXPECT_EQ(first.GetLines(), (std::vector<std::string>{"added [5,6)", "changed [6,7)", "added [1,3)[7,8)",
                                                          "refresh 4 true"}));
    EXPECT_TRUE(second.GetLines().empty()); // removed before its turn in the first notification
    // The second listener has already been taken out by the remover, so only these two are left to
    // remove.
    mLibrary->mListeners.Remove(&first);
    mLibrary->mListeners.Remove(&remover);
}

TEST_F(SoundLibraryTest, PreloadFlagsChangeOnlyForKnownCollectionsAndOnlyThenNotify)
{
    RecordingLibraryListener listener;
    mLibrary->mListeners.Add(&listener);
    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 100, 50, false});

    // The result tells whether the preferences were written, not whether a flag changed. It is
    // therefore true for a collection without an entry and for a value already set, and neither of
    // these calls reaches the listener.
    EXPECT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection2, true)); // no entry
    EXPECT_FALSE(mLibrary->GetSampleCollectionPreload(kCollection2));
    EXPECT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection1, false)); // unchanged
    EXPECT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection1, true));
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(kCollection1));
    EXPECT_EQ(listener.GetLines(), (std::vector<std::string>{"preload " + kCollection1.toString() + " on"}));
    mLibrary->mListeners.Remove(&listener);
}

// --- Lifetime --------------------------------------------------------------------------------

TEST_F(SoundLibraryTest, AfterShutdownAFreshLibraryHasNoPlacesAndAnswersFalse)
{
    RecordingLibraryListener listener;
    mLibrary->mListeners.Add(&listener);
    mLibrary->GetSoundDatabase().WriteRecord(
        MakeSound(DATA_TYPE_PROGRAM, "Piano", Poco::UUID("11111111-1111-4111-8111-111111111111")));
    // This deletes the library as well, so mLibrary points at nothing valid until it is given the
    // fresh instance at the end. The row was written directly to the database, which notifies
    // nobody; the listener therefore hears only the deletion.
    DeletedAtShutdown::DeleteAllInstances();
    EXPECT_EQ(listener.GetLines(), (std::vector<std::string>{"deleted"}));
    EXPECT_EQ(SoundLibrary::GetInstanceIfExists(), nullptr);

    {
        // A listener that goes while no library exists creates none.
        RecordingLibraryListener late;
    }
    EXPECT_EQ(SoundLibrary::GetInstanceIfExists(), nullptr);

    // With a root in place, the empty paths below can come only from SetUp not having been called
    // on the new instance.
    FileSystem::GetInstance()->SetRootPath(Poco::Path(mFolder.GetPath() + "/Root/"));
    SoundLibrary* fresh = SoundLibrary::GetInstance();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(SoundLibrary::GetInstance(), fresh);
    EXPECT_TRUE(fresh->GetLibraryPath().toString().empty());
    EXPECT_TRUE(fresh->GetSoundFilePath().toString().empty());
    EXPECT_TRUE(fresh->GetCollectionPath().toString().empty());
    EXPECT_TRUE(fresh->GetDatabaseFilePath().toString().empty());
    EXPECT_FALSE(fresh->HasDatabase());

    // The id and name lists and the ranges are filled beforehand to show that a failing query
    // empties them. ReadRecords comes before GetIdsMatchingDataTypes, so it still sees row 1 in
    // the ranges.
    SoundLibrary::Record record;
    std::vector<long long> ids{5};
    SoundLibrary::RowIds rows;
    rows.AddRange({1, 2});
    std::vector<std::string> names{"x"};
    std::set<std::string> values;
    google::protobuf::RepeatedPtrField<SoundLibrary::Record> records;
    EXPECT_FALSE(fresh->ReadRecord(1, record));
    EXPECT_FALSE(fresh->ReadRecord(Poco::UUID("11111111-1111-4111-8111-111111111111"), record));
    EXPECT_FALSE(fresh->ReadRecords(rows, records));
    EXPECT_FALSE(fresh->GetRowIdsForUuids({Poco::UUID::null()}, ids));
    EXPECT_TRUE(ids.empty());
    EXPECT_FALSE(fresh->GetIdsMatchingDataTypes({}, rows));
    EXPECT_TRUE(rows.IsEmpty());
    EXPECT_FALSE(fresh->GetCollectionNames({}, names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(fresh->GetUniqueStringValues(COLUMN_NAME, values, DATA_TYPE_UNKNOWN));
    EXPECT_FALSE(fresh->InitializeDatabase(false));
    // Without a database there is no view to give, so callers have to check the pointer.
    EXPECT_EQ(fresh->CreateView(), nullptr);
    SoundLibrary::ImportOption option;
    SoundLibrary::ImportResult result;
    EXPECT_FALSE(fresh->ImportFile(option, result));
    EXPECT_FALSE(fresh->DeleteSounds(rows));
    // The library this test set up is gone; TearDown deletes the fresh one.
    mLibrary = fresh;
}

TEST_F(SoundLibraryTest, SynchronizingShowsAFinalizingItemWhileAContextIsGiven)
{
    Context context;
    Testing::RecordingListener progress;
    // Only the call with a context may leave events: one item added and the same one removed. The
    // null call runs with the listener still in place, so an item from it would show up as a
    // further line.
    context.GetProgressObject()->AddListener(&progress);
    SoundLibrary::SynchronizeFileSystemWithProgress(&context);
    SoundLibrary::SynchronizeFileSystemWithProgress(nullptr);
    context.GetProgressObject()->RemoveListener(&progress);
    EXPECT_EQ(progress.mEvents, (std::vector<std::string>{"added Progress 0 1", "removed Progress 0 1"}));
    EXPECT_EQ(context.GetProgressObject()->GetNumChildObjects(), 0);
    // The call must not return with the context's lock still held by this thread.
    EXPECT_FALSE(context.GetLock().IsLockedByCurrentThread());
}

// --- Preferences -----------------------------------------------------------------------------

std::string DecodePreferencesPayload(const std::string& file, const TemporaryFolder& folder)
{
    // The payload is the last sized message of the object file: its serialized bytes are
    // what Store gives, so the file must end with them.
    const std::string image = ReadWholeFile(file);
    // The file is first read through the storage layer and serialized again. If those bytes are
    // the file's tail, handing them to protoc decodes what is really stored, without taking the
    // object file's header apart here.
    VellProtocolMessage::SoundLibraryPreferences stored;
    EXPECT_TRUE(StorableObjectBase::ReadFromFileStatic(file, stored, "SoundLibraryPreferences", 0, nullptr));
    const std::string payload = stored.SerializeAsString();
    EXPECT_GE(image.size(), payload.size());
    EXPECT_EQ(image.substr(image.size() - payload.size()), payload);
    FileTestSupport::WriteWholeFile(folder / "payload.bin", payload);
    // protoc's error output is joined to its result, so a failed decode shows up in the
    // comparison. Otherwise it would give an empty text, which is also the right answer for
    // preferences without entries.
    return RunCommand(std::string(PELVANA_PROTOC) + " --proto_path=" + PELVANA_CORE_SOURCE +
                      " --decode=VellProtocolMessage.SoundLibraryPreferences Database/SoundLibraryPreferences.proto < " +
                      (folder / "payload.bin") + " 2>&1");
}

// In whole seconds; a file that is missing or cannot be looked at gives 0.
time_t ModificationTime(const std::string& path)
{
    struct stat s;
    return ::stat(path.c_str(), &s) == 0 ? s.st_mtime : 0;
}

// Sets a time far in the past, so a later write is visible even within the same second. ASSERT
// leaves only this helper, not the test that called it.
void SetOldModificationTime(const std::string& path)
{
    struct utimbuf times{1000000000, 1000000000};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST_F(SoundLibraryTest, PreferencesAreWrittenOnEveryCallAndRecalledForKnownCollections)
{
    const std::string file = Internal("SoundLibrary.preferences");
    // Registered in the reverse of their UUID order, while the file is expected to list
    // kCollection1 first: entries are written by UUID, not by time of registration. A flag that is
    // off is not written as a field, so the first entry has only its UUID.
    mLibrary->SetSampleCollectionInfo(kCollection2, {"Strings", "User", 0, 0, false});
    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 0, 0, false});
    ASSERT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection2, true));
    EXPECT_EQ(ReadWholeFile(file).substr(0, 4), "Vell");
    EXPECT_EQ(DecodePreferencesPayload(file, mFolder),
              "preload_collection {\n  uuid: \"" + SoundLibraryTestSupport::ProtocEscapedBytes(kCollection1) + "\"\n}\npreload_collection {\n  uuid: \"" +
                  SoundLibraryTestSupport::ProtocEscapedBytes(kCollection2) + "\"\n  preload: true\n}\n");

    // Written again although nothing changed (unknown collection).
    SetOldModificationTime(file);
    // The call succeeds and writes the file although the collection is unknown and no flag
    // changes.
    ASSERT_TRUE(mLibrary->SetSampleCollectionPreload(Poco::UUID("99999999-9999-4999-8999-999999999999"), true));
    EXPECT_NE(ModificationTime(file), 1000000000);

    // A new library recalls the flags of the collections it knows, and writes nothing meanwhile.
    delete mLibrary;
    mLibrary = SoundLibrary::GetInstance();
    ASSERT_TRUE(mLibrary->SetUp());
    RecordingLibraryListener listener;
    mLibrary->mListeners.Add(&listener);
    // Only kCollection2 is registered before the read, because a stored flag reaches only a
    // collection that is known at that moment. The entry of kCollection1 in the same file does not
    // create one.
    mLibrary->SetSampleCollectionInfo(kCollection2, {"Strings", "User", 0, 0, false});
    // Set back just before the read, so that a write caused by recalling a flag would show as a
    // newer time.
    SetOldModificationTime(file);
    ASSERT_TRUE(mLibrary->ReadPreferences());
    EXPECT_EQ(ModificationTime(file), 1000000000);
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(kCollection2));
    EXPECT_FALSE(mLibrary->GetSampleCollectionPreload(kCollection1)); // not known yet
    // A flag recalled from the file notifies just as one set by a call does.
    EXPECT_EQ(listener.GetLines(), (std::vector<std::string>{"preload " + kCollection2.toString() + " on"}));
    mLibrary->mListeners.Remove(&listener);
}

TEST_F(SoundLibraryTest, PreferencesOfCollectionsNotKnownAndOtherWritersFieldsSurviveTheNextWrite)
{
    // A preferences file naming a collection the library knows and one it does not know now
    // (on a drive not mounted, say), with fields of another writer at both depths. The next
    // write (any preload change) must keep the unknown collection's entry and those fields.
    const std::string file = Internal("SoundLibrary.preferences");
    const Poco::UUID absent("56656c6c-0200-0000-0004-0300ffffffff");
    std::string known, away;
    UuidUtil::CopyToBytes(kCollection1, known);
    UuidUtil::CopyToBytes(absent, away);
    VellProtocolMessage::SoundLibraryPreferences preferences;
    auto* first = preferences.add_preload_collection();
    first->set_uuid(known);
    // Numbers 900 and 901 are not in the message's definition, so protobuf keeps them as unknown
    // fields and writes them out again. The values 1 and 2 tell the two entries apart, and the
    // field at the top level is checked separately.
    first->GetReflection()->MutableUnknownFields(first)->AddVarint(900, 1);
    auto* second = preferences.add_preload_collection();
    second->set_uuid(away);
    second->set_preload(true);
    second->GetReflection()->MutableUnknownFields(second)->AddVarint(900, 2);
    preferences.GetReflection()->MutableUnknownFields(&preferences)->AddLengthDelimited(901, "another writer's");
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(file, preferences, "SoundLibraryPreferences", 0, nullptr, true));

    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 0, 0, false});
    // The read has to come before the change: it is where the library takes in the other
    // collection's entry and the unknown fields that the next write puts back.
    ASSERT_TRUE(mLibrary->ReadPreferences());
    ASSERT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection1, true));

    VellProtocolMessage::SoundLibraryPreferences written;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(file, written, "SoundLibraryPreferences", 0, nullptr));
    ASSERT_EQ(written.preload_collection_size(), 2);
    // Compared inside EXPECT_TRUE, so a failure does not print raw UUID bytes.
    EXPECT_TRUE(written.preload_collection(0).uuid() == known);
    EXPECT_TRUE(written.preload_collection(0).preload()) << "the change just made";
    // The known entry's flag is changed, yet its unknown field must stay. An entry built anew from
    // the library's own data would lose it.
    const auto& firstUnknown = written.preload_collection(0).GetReflection()->GetUnknownFields(written.preload_collection(0));
    ASSERT_EQ(firstUnknown.field_count(), 1);
    EXPECT_EQ(firstUnknown.field(0).varint(), 1u);
    // Equality of the serialized bytes covers the UUID, the flag and the unknown field at once.
    EXPECT_TRUE(written.preload_collection(1).SerializeAsString() == second->SerializeAsString())
        << "the entry of the collection not known now, as read";
    const auto& topUnknown = written.GetReflection()->GetUnknownFields(written);
    ASSERT_EQ(topUnknown.field_count(), 1);
    EXPECT_EQ(topUnknown.field(0).length_delimited(), "another writer's");

    // Once the collection is known, its stored flag is what a new read gives it.
    delete mLibrary;
    mLibrary = SoundLibrary::GetInstance();
    ASSERT_TRUE(mLibrary->SetUp());
    // Registered before the read, since the file's flag is given only to known collections. That
    // the flag turns on shows that the kept entry is usable, not merely present.
    mLibrary->SetSampleCollectionInfo(absent, {"Strings", "User", 0, 0, false});
    ASSERT_TRUE(mLibrary->ReadPreferences());
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(absent));
}

// Entries of collections not known now are kept from write to write; were they all kept, the
// known collections' entries would take the list past the most a stored list may hold, and the
// next read would refuse the whole file (every preference lost). The write keeps the known
// collections' entries and as many of the others as fit, dropping those read first.
TEST_F(SoundLibraryTest, KeptEntriesOfUnknownCollectionsNeverTakeTheWrittenFileBeyondTheListLimit)
{
    const std::string file = Internal("SoundLibrary.preferences");
    const int limit = StoredListLimits::kEntriesPerList;
    auto awayBytes = [](int i) {
        // The length is given because the text contains zero bytes and would otherwise end at the
        // first one. The loop puts i into the last four bytes, lowest first, so 258 ends in 02 01
        // 00 00 and every i has its own UUID.
        std::string bytes("\x56\x65\x6c\x6c\x02\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00", 16);
        for (int b = 0; b < 4; ++b)
            bytes[12 + b] = static_cast<char>((i >> (8 * b)) & 0xff);
        return bytes;
    };
    VellProtocolMessage::SoundLibraryPreferences preferences;
    for (int i = 0; i < limit; ++i)
    {
        auto* entry = preferences.add_preload_collection();
        entry->set_uuid(awayBytes(i));
        // Odd entries are on and even ones off, so an entry that moved by one place or lost its
        // flag is noticed below.
        entry->set_preload(i % 2 == 1);
    }
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(file, preferences, "SoundLibraryPreferences", 0, nullptr, true));

    // These two need places in a list that is already full, so two of the others have to give way.
    // The file holds neither of them.
    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 0, 0, false});
    mLibrary->SetSampleCollectionInfo(kCollection2, {"Strings", "User", 0, 0, false});
    ASSERT_TRUE(mLibrary->ReadPreferences());
    ASSERT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection2, true));

    VellProtocolMessage::SoundLibraryPreferences written;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(file, written, "SoundLibraryPreferences", 0, nullptr))
        << StorableObjectBase::GetLastReadError();
    // Exactly the limit: a shorter list would mean that more entries were dropped than needed, a
    // longer one could not be read back.
    ASSERT_EQ(written.preload_collection_size(), limit);
    std::string bytes1, bytes2;
    UuidUtil::CopyToBytes(kCollection1, bytes1);
    UuidUtil::CopyToBytes(kCollection2, bytes2);
    // The known collections come first, in UUID order. They take the places of entries 0 and 1, so
    // entry 2 and those after it are found at their old index, which lets the loop below compare
    // with the same i.
    EXPECT_TRUE(written.preload_collection(0).uuid() == bytes1);
    EXPECT_TRUE(written.preload_collection(1).uuid() == bytes2);
    EXPECT_TRUE(written.preload_collection(1).preload());
    // The two read first are gone; the rest follow in their order, with their flags.
    for (int i = 2; i < limit; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_TRUE(written.preload_collection(i).uuid() == awayBytes(i));
        ASSERT_EQ(written.preload_collection(i).preload(), i % 2 == 1);
    }

    // The library reads the file it wrote, and a kept flag reaches its collection once known.
    delete mLibrary;
    mLibrary = SoundLibrary::GetInstance();
    ASSERT_TRUE(mLibrary->SetUp());
    Poco::UUID last;
    // The entry with number limit - 1 was stored as on only if that number is odd, so the last
    // check relies on an even limit.
    ASSERT_TRUE(UuidUtil::CopyFromBytes(awayBytes(limit - 1), last));
    mLibrary->SetSampleCollectionInfo(kCollection2, {"Strings", "User", 0, 0, false});
    mLibrary->SetSampleCollectionInfo(last, {"Far", "User", 0, 0, false});
    ASSERT_TRUE(mLibrary->ReadPreferences()) << StorableObjectBase::GetLastReadError();
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(kCollection2));
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(last));
}

TEST_F(SoundLibraryTest, NoCollectionsStoreNoEntriesAndRecallNothing)
{
    const std::string file = Internal("SoundLibrary.preferences");
    // The collection is unknown, so the write succeeds with an empty list, and protoc decodes that
    // to an empty text.
    ASSERT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection1, true));
    EXPECT_EQ(DecodePreferencesPayload(file, mFolder), "");
    // The last value is the preload flag, which here starts as on. A file without an entry for the
    // collection must leave it so, not reset it to off.
    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 0, 0, true});
    ASSERT_TRUE(mLibrary->ReadPreferences());
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(kCollection1));
}

TEST_F(SoundLibraryTest, ShortUuidEntriesAreSkippedAndBrokenFilesRefused)
{
    const std::string file = Internal("SoundLibrary.preferences");
    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 0, 0, false});
    mLibrary->SetSampleCollectionInfo(kCollection2, {"Strings", "User", 0, 0, false});
    VellProtocolMessage::SoundLibraryPreferences preferences;
    std::string bytes1, bytes2;
    UuidUtil::CopyToBytes(kCollection1, bytes1);
    UuidUtil::CopyToBytes(kCollection2, bytes2);
    auto* shortEntry = preferences.add_preload_collection();
    // One byte too few and one too many, both made from kCollection1's UUID and both switched on.
    // If either were cut or filled up to 16 bytes, that collection's flag would turn on; the
    // correct entry after them must still be read.
    shortEntry->set_uuid(bytes1.substr(0, 15));
    shortEntry->set_preload(true);
    auto* longEntry = preferences.add_preload_collection();
    longEntry->set_uuid(bytes1 + "x");
    longEntry->set_preload(true);
    auto* good = preferences.add_preload_collection();
    good->set_uuid(bytes2);
    good->set_preload(true);
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(file, preferences, "SoundLibraryPreferences", 0, nullptr, true));
    ASSERT_TRUE(mLibrary->ReadPreferences());
    EXPECT_FALSE(mLibrary->GetSampleCollectionPreload(kCollection1));
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(kCollection2));

    // The first four bytes are right and the rest is not, so the refusal has to come from the
    // content. The flag recalled earlier stays on after the failed read.
    FileTestSupport::WriteWholeFile(file, "Vell but broken");
    EXPECT_FALSE(mLibrary->ReadPreferences());
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(kCollection2));
}

// A cut-off or damaged file is hostile input: every cut is refused without touching a flag,
// and damaged bytes never crash the reader (the ASan tree runs this too).
TEST_F(SoundLibraryTest, CutOrDamagedPreferencesFilesAreRefusedOrReadSafely)
{
    const std::string file = Internal("SoundLibrary.preferences");
    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 0, 0, false});
    mLibrary->SetSampleCollectionInfo(kCollection2, {"Strings", "User", 0, 0, false});
    ASSERT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection2, true));
    const std::string image = ReadWholeFile(file);
    // The saved image says on and memory now says off, so a cut file that was applied even in part
    // would show as a changed flag. The image is taken first because this call overwrites the
    // file.
    ASSERT_TRUE(mLibrary->SetSampleCollectionPreload(kCollection2, false));
    // From an empty file up to one byte short of the whole; the complete image is left out because
    // it is valid.
    for (size_t length = 0; length < image.size(); ++length)
    {
        FileTestSupport::WriteWholeFile(file, image.substr(0, length));
        EXPECT_FALSE(mLibrary->ReadPreferences()) << "cut at " << length;
        ASSERT_FALSE(mLibrary->GetSampleCollectionPreload(kCollection2)) << "cut at " << length;
    }
    std::mt19937 random(28);
    google::protobuf::LogSilencer quiet; // damaged text fields are expected here
    for (int round = 0; round < 300; ++round)
    {
        std::string damaged = image;
        // One to three bytes are overwritten at random places. A new value may equal the old one
        // and a place may be drawn twice, so a file can also come out unchanged.
        for (int flips = 1 + int(random() % 3); flips > 0; --flips)
            damaged[random() % damaged.size()] = static_cast<char>(random());
        FileTestSupport::WriteWholeFile(file, damaged);
        // The result is not checked: some damaged files still form a valid message, so both
        // answers are allowed and only getting through the read counts.
        mLibrary->ReadPreferences();
    }
}

// Without a file-system root the preferences have no place: nothing is written to or read
// from the working folder, and the request reports the missing write.
TEST_F(SoundLibraryTest, WithoutARootNoPreferencesFileIsWrittenOrReadInTheWorkingFolder)
{
    const std::string working = mFolder / "Working";
    Poco::File(working).createDirectories();
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    // The working folder belongs to the whole process, so the results are stored first and checked
    // only after the old folder is set again.
    ASSERT_EQ(::chdir(working.c_str()), 0);
    // The library has already been set up with a root. That the calls still fail shows that the
    // place of the preferences depends on the root at the time of the call.
    FileSystem::GetInstance()->SetRootPath(Poco::Path());
    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 0, 0, false});
    const bool written = mLibrary->SetSampleCollectionPreload(kCollection1, true);
    // Listed before the file below is put into the same folder, so the list shows only what the
    // library itself may have written.
    const std::string namesAfterWrite = FileTestSupport::ListNames(working);

    VellProtocolMessage::SoundLibraryPreferences stranger;
    std::string bytes;
    UuidUtil::CopyToBytes(kCollection1, bytes);
    // This entry has no preload value and so means off. Had the file been read, the flag set above
    // would have gone back to off, which the last check would notice.
    stranger.add_preload_collection()->set_uuid(bytes);
    ASSERT_TRUE(StorableObjectBase::WriteToFileStatic(working + "/SoundLibrary.preferences", stranger,
                                                      "SoundLibraryPreferences", 0, nullptr, true));
    const bool read = mLibrary->ReadPreferences();
    ASSERT_EQ(::chdir(previous), 0);

    EXPECT_FALSE(written);
    EXPECT_EQ(namesAfterWrite, "");
    EXPECT_FALSE(read);
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(kCollection1)); // the stranger's file was not recalled
}

TEST_F(SoundLibraryTest, AFailedPreferencesWriteIsReported)
{
    mLibrary->SetSampleCollectionInfo(kCollection1, {"Grand", "User", 0, 0, false});
    // A folder where the file belongs: the replacing rename fails.
    Poco::File(Internal("SoundLibrary.preferences/x")).createDirectories();
    // False reports only the failed write. The flag is changed in memory all the same, so the
    // setting holds until the library goes.
    EXPECT_FALSE(mLibrary->SetSampleCollectionPreload(kCollection1, true));
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(kCollection1)); // the flag itself changed
    // No temporary file stays behind (the library's folder is made at the start).
    EXPECT_EQ(FileTestSupport::ListNames(Internal()),
              "SoundDatabase.db;SoundDatabase.db-shm;SoundDatabase.db-wal;SoundLibrary;SoundLibrary.preferences;");
}
} // namespace
} // namespace Calliven
