// Tests of the import bookkeeping on a real SQLite file: how one imported record is counted
// (new, changed by MD5, unchanged, declined, multisamples, dry runs), unique names made from
// the stored names (wildcards, escapes and huge suffixes in the stem), new UUIDs, the MD5 of
// files against md5sum with the progress item above 100000 bytes, and the announcement.
#include "DatabaseTestSupport.h"
#include "FileWorkersForTests.h"
#include "SoundLibraryTestSupport.h"
#include "Util/UuidUtil.h"
#include "Util/VellUuid.h"

#include <gtest/gtest.h>

#include <climits>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;
using DatabaseTestSupport::RunShell;
using FileTestSupport::WriteWholeFile;
using SoundLibraryTestSupport::Bytes;
using SoundLibraryTestSupport::MakeSound;
using SoundLibraryTestSupport::Md5;
using SoundLibraryTestSupport::ProgressWatch;
using SoundLibraryTestSupport::RecordingLibraryListener;
using SoundLibraryTestSupport::SoundLibraryTest;
using ImportContext = SoundLibrary::ImportContext;
using MD5Hash = SoundLibrary::MD5Hash;

const Poco::UUID kLead("6ba7b810-9dad-41d1-80b4-00c04fd430c8");

MD5Hash HashOf(const std::string& bytes)
{
    MD5Hash hash;
    SoundLibrary::CheckBufferMD5(bytes, hash);
    return hash;
}

std::string Hex(const MD5Hash& hash)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char b : hash.bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string Text(const SoundLibraryBase::RowIds& rows)
{
    std::string text;
    for (int i = 0; i < rows.GetNumRanges(); ++i)
        text += "[" + std::to_string(rows.GetRange(i).GetStart()) + "," + std::to_string(rows.GetRange(i).GetEnd()) + ")";
    return text;
}

// Every file worker kept on a task of its own until this goes: work posted meanwhile waits
// behind them (more tasks than any pool has threads, taken in order).
class HeldWorkers
{
public:
    HeldWorkers()
    {
        for (int i = 0; i < kTasks; ++i)
            FileWorkers::Post([state = mState] {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->changed.wait(lock, [&state] { return state->released; });
            });
    }
    ~HeldWorkers() { Release(); }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            mState->released = true;
        }
        mState->changed.notify_all();
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

private:
    static constexpr int kTasks = 16;
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> mState = std::make_shared<State>();
};

std::string Differences(const SoundLibraryBase::ImportedRecord& entry)
{
    std::string text;
    for (bool d : entry.file_difference)
        text += d ? "T" : "F";
    return text;
}

class ImportRecordTest : public SoundLibraryTest
{
protected:
    // A stored Program "Lead" under kLead: its row and its file with the given content.
    long long StoreLead(const std::string& content, bool writeProtected = false, std::uint64_t modified = 0)
    {
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ImportContext context(option, result);
        Record record = MakeSound(DATA_TYPE_PROGRAM, "Lead", kLead);
        record.mutable_info()->set_write_protected(writeProtected);
        record.mutable_info()->set_last_modified_unix_time(modified);
        EXPECT_TRUE(mLibrary->DoImportRecord("Program", "Lead.prog", record, context, nullptr));
        Poco::File(mLibrary->GetFilePathForUuid(kLead).parent()).createDirectories();
        WriteWholeFile(mLibrary->GetFilePathForUuid(kLead).toString(), content);
        return record.id();
    }
    bool Import(ImportContext& context, const std::string& file, const std::string& content,
                const std::string& type = "Program", const std::string& name = "Lead", std::uint64_t modified = 0)
    {
        Record record = MakeSound(DATA_TYPE_UNKNOWN, name, kLead);
        record.mutable_info()->set_last_modified_unix_time(modified);
        SoundLibrary::FileDigest digest;
        digest.bytes = &content;
        return mLibrary->DoImportRecord(type, file, record, context, &digest);
    }
    std::string Rows() { return RunShell(Internal("SoundDatabase.db"), "SELECT ID, Name FROM Sounds"); }
    // A UUID no earlier call of the test gave.
    Poco::UUID NewUuid()
    {
        char text[37];
        std::snprintf(text, sizeof(text), "6ba7b810-9dad-41d1-80b4-%012d", ++mUuidsGiven);
        return Poco::UUID(text);
    }
    // The row of a Program "Sound" under uuid, its file's bytes given for the digest.
    bool ImportSound(ImportContext& context, const Poco::UUID& uuid, const std::string& file, const std::string& bytes)
    {
        Record record = MakeSound(DATA_TYPE_UNKNOWN, "Sound", uuid);
        SoundLibrary::FileDigest digest;
        digest.bytes = &bytes;
        return mLibrary->DoImportRecord("Program", file, record, context, &digest);
    }

    int mUuidsGiven = 0;
    // The digests of first files of new UUIDs are worked out on the file workers, on any machine.
    FileTestSupport::FileWorkersForTests mWorkers{2};
};

// The import names a sound's place as text; it is the place every other caller takes.
TEST_F(SoundLibraryTest, TheTextOfASoundsPlaceIsItsPathsText)
{
    const std::vector<Poco::UUID> uuids = {
        kLead,
        Poco::UUID("00000000-0000-4000-8000-000000000000"),
        Poco::UUID("ffffffff-ffff-4fff-bfff-ffffffffffff"),
        static_cast<Poco::UUID>(VellUuid(1, 1, 2, -1)), // a maker's collection
        static_cast<Poco::UUID>(VellUuid(1, 4, 2, 3)),  // an item of one
        static_cast<Poco::UUID>(VellUuid(1, 2, 2, 3)),
    };
    for (const Poco::UUID& uuid : uuids)
        EXPECT_EQ(mLibrary->GetFileTextForUuid(uuid), mLibrary->GetFilePathForUuid(uuid).toString()) << uuid.toString();
}

// The later files of a new UUID compare with the digest of its first, worked out meanwhile on
// a file worker: an equal file is no difference, right after the first (its digest not yet
// handed over) or with other files between (handed over, maybe not worked out yet).
TEST_F(ImportRecordTest, LaterFilesOfANewUuidCompareWithTheDigestOfItsFirst)
{
    struct Case
    {
        std::vector<std::string> contents;
        int between;
        std::string differences;
    };
    const Case cases[] = {
        {{"first", "first"}, 0, "FF"},
        {{"first", "second"}, 0, "FT"},
        {{"first", "first"}, 20, "FF"},
        {{"first", "first", "second", "first"}, 20, "FFTF"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.differences + " with " + std::to_string(c.between) + " between");
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ImportContext context(option, result);
        context.root_text = "/Import";
        const Poco::UUID lead = NewUuid();
        for (std::size_t i = 0; i < c.contents.size(); ++i)
        {
            for (int other = 0; other < (i == 0 ? 3 : c.between); ++other)
                ASSERT_TRUE(ImportSound(context, NewUuid(), "/Import/other", "other " + std::to_string(other)));
            ASSERT_TRUE(ImportSound(context, lead, "/Import/" + std::to_string(i) + "/Lead.prog", c.contents[i]));
        }
        const SoundLibraryBase::ImportedRecord* found = context.FindImportedRecord(lead);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(Differences(*found), c.differences);
        context.digests.Wait();
        EXPECT_EQ(context.md5_by_uuid.at(lead), HashOf("first"));
    }
}

// Memory runs out as the digests' tasks join the file workers' queue: the calling thread
// works them out, and a later file of a new UUID compares with its first, right after it or
// with more new sounds between than a task takes, instead of waiting for a task nobody has.
TEST_F(ImportRecordTest, DigestsWhoseTasksCannotBeQueuedAreWorkedOutByTheCallingThread)
{
    for (const int between : {0, 20})
    {
        SCOPED_TRACE(std::to_string(between) + " between");
        FileTestSupport::ReturnsWithinTimeLimit([&] {
            FileTestSupport::FailingFilePostsForTests failing(1 << 20);
            SoundLibraryBase::ImportOption option;
            SoundLibraryBase::ImportResult result;
            ImportContext context(option, result);
            context.root_text = "/Import";
            const Poco::UUID lead = NewUuid();
            ASSERT_TRUE(ImportSound(context, lead, "/Import/0/Lead.prog", "first"));
            std::vector<Poco::UUID> others;
            for (int other = 0; other < between; ++other)
            {
                others.push_back(NewUuid());
                ASSERT_TRUE(ImportSound(context, others.back(), "/Import/other", "other " + std::to_string(other)));
            }
            ASSERT_TRUE(ImportSound(context, lead, "/Import/1/Lead.prog", "first"));
            ASSERT_TRUE(ImportSound(context, lead, "/Import/2/Lead.prog", "second"));
            const SoundLibraryBase::ImportedRecord* found = context.FindImportedRecord(lead);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(Differences(*found), "FFT");
            context.digests.Wait();
            EXPECT_EQ(context.md5_by_uuid.at(lead), HashOf("first"));
            for (std::size_t other = 0; other < others.size(); ++other)
                EXPECT_EQ(context.md5_by_uuid.at(others[other]), HashOf("other " + std::to_string(other))) << other;
        });
    }
}

// A first file over 1 MiB is digested on the calling thread: no copy of it waits for a worker
// (a buffer of any size would otherwise be held twice). With every worker held, its entry
// holds its digest as soon as it is imported, and a later file compares with it.
TEST_F(ImportRecordTest, ALargeFirstFileOfANewUuidIsNotCopiedForTheWorkers)
{
    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    ImportContext context(option, result);
    // Released before the context waits for its digests.
    HeldWorkers held;
    const std::string large(2 << 20, 'x');
    ASSERT_TRUE(Import(context, "A/Lead.prog", large));
    // (Else the later file would wait for the held workers.)
    ASSERT_EQ(context.md5_by_uuid.at(kLead), HashOf(large));
    ASSERT_TRUE(Import(context, "B/Lead.prog", large));
    ASSERT_EQ(result.imported_record.size(), 1u);
    EXPECT_EQ(Differences(result.imported_record[0]), "FF");
}

// A call that ends with digests not yet handed to a worker does not work them out: no later
// file reads them. With every worker held, it still ends.
TEST_F(ImportRecordTest, ACallEndsWithoutWorkingOutTheDigestsNoFileReads)
{
    HeldWorkers held;
    std::promise<void> ended;
    std::thread call([&] {
        {
            SoundLibraryBase::ImportOption option;
            SoundLibraryBase::ImportResult result;
            ImportContext context(option, result);
            for (const char* uuid : {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6ba7b810-9dad-41d1-80b4-00c04fd430c9"})
            {
                const std::string file = std::string(uuid) + ".prog";
                Record record = MakeSound(DATA_TYPE_UNKNOWN, "Sound", Poco::UUID(uuid));
                const std::string bytes = file;
                SoundLibrary::FileDigest digest;
                digest.bytes = &bytes;
                EXPECT_TRUE(mLibrary->DoImportRecord("Program", file, record, context, &digest));
            }
        }
        ended.set_value();
    });
    const bool endedInTime =
        ended.get_future().wait_for(std::chrono::seconds(45 * PELVANA_TEST_TIME_FACTOR)) == std::future_status::ready;
    held.Release();
    call.join();
    EXPECT_TRUE(endedInTime);
}

TEST_F(ImportRecordTest, ANewUuidFromTwoDifferingFilesIsOneRowImportedAndUpdated)
{
    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    ImportContext context(option, result);
    context.root_text = "/Import";
    ASSERT_TRUE(Import(context, "/Import/A/Lead.prog", "first"));
    ASSERT_TRUE(Import(context, "/Import/B/Lead.prog", "second"));

    EXPECT_EQ(Rows(), "1|Lead\n");
    EXPECT_EQ(result.num_records_imported, 1);
    EXPECT_EQ(result.num_records_updated, 1);
    ASSERT_EQ(result.imported_record.size(), 1u);
    const auto& entry = result.imported_record[0];
    EXPECT_EQ(entry.uuid, kLead);
    EXPECT_EQ(entry.row_id, 1);
    EXPECT_EQ(entry.file, (std::vector<std::string>{"A/Lead.prog", "B/Lead.prog"}));
    EXPECT_EQ(Differences(entry), "FT");
    EXPECT_TRUE(entry.has_variation);
    EXPECT_TRUE(entry.is_updated);
    EXPECT_FALSE(entry.already_existed);
    EXPECT_EQ(Text(context.added_rows), "[1,2)");
    EXPECT_EQ(Text(context.changed_rows), "[1,2)");
    // The row keeps the file name only.
    EXPECT_EQ(RunShell(Internal("SoundDatabase.db"), "SELECT FilePath, DataType FROM Sounds"), "Lead.prog|4\n");
}

TEST_F(ImportRecordTest, StoredSoundsCountByTheirFilesMd5)
{
    const long long id = StoreLead("stored");
    struct Case
    {
        const char* label;
        std::vector<std::string> contents;
        std::string differences;
        int updated;
        bool hasVariation;
        bool isUpdated;
        std::string changedRows;
    };
    const std::string row = "[" + std::to_string(id) + "," + std::to_string(id + 1) + ")";
    const Case cases[] = {
        {"unchanged", {"stored"}, "F", 0, false, false, ""},
        {"changed then equal", {"changed", "stored"}, "TF", 0, true, false, ""},
        {"only the second of three differs", {"stored", "changed", "stored"}, "FTF", 0, true, false, ""},
        {"equal then changed", {"stored", "changed"}, "FT", 1, true, true, row},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ImportContext context(option, result);
        for (size_t i = 0; i < c.contents.size(); ++i)
        {
            ASSERT_TRUE(Import(context, "file" + std::to_string(i), c.contents[i]));
            if (c.contents.size() == 2 && i == 0 && c.differences == "TF")
            {
                EXPECT_EQ(result.num_records_updated, 1); // goes to 1, then back to 0
            }
        }
        EXPECT_EQ(result.num_records_imported, 0);
        EXPECT_EQ(result.num_records_updated, c.updated);
        ASSERT_EQ(result.imported_record.size(), 1u);
        EXPECT_EQ(Differences(result.imported_record[0]), c.differences);
        EXPECT_TRUE(result.imported_record[0].already_existed);
        EXPECT_EQ(result.imported_record[0].has_variation, c.hasVariation);
        EXPECT_EQ(result.imported_record[0].is_updated, c.isUpdated);
        EXPECT_EQ(Text(context.changed_rows), c.changedRows);
        EXPECT_TRUE(context.added_rows.IsEmpty());
        // The stored file was hashed once per import, before anything replaced it.
        EXPECT_EQ(context.md5_by_uuid.at(kLead), HashOf("stored"));
    }
    EXPECT_EQ(Rows(), std::to_string(id) + "|Lead\n");
}

TEST_F(ImportRecordTest, DeclinedDryAndSampleRecordsAreCountedByTheirOwnRules)
{
    RecordingLibraryListener listener;
    mLibrary->mListeners.Add(&listener);
    {
        // A dry run writes nothing: the entry and the added set hold row 0, nothing is heard.
        SoundLibraryBase::ImportOption option;
        option.dry_run = true;
        SoundLibraryBase::ImportResult result;
        ImportContext context(option, result);
        ASSERT_TRUE(Import(context, "Lead.prog", "x"));
        EXPECT_EQ(result.imported_record.at(0).row_id, 0);
        EXPECT_EQ(Text(context.added_rows), "[0,1)");
        mLibrary->NotifyChangesInImport(context);
        EXPECT_EQ(Rows(), "");
        EXPECT_EQ(listener.GetNumLines(), 0u);
    }
    {
        // A write-protected stored sound with a newer time keeps its row; listed as met.
        const long long id = StoreLead("stored", true, 2000);
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ImportContext context(option, result);
        EXPECT_FALSE(Import(context, "New.prog", "newer", "Program", "Renamed", 1000));
        ASSERT_EQ(result.imported_record.size(), 1u);
        const auto& entry = result.imported_record[0];
        EXPECT_EQ(entry.row_id, id);
        EXPECT_EQ(entry.name, "Renamed");
        EXPECT_EQ(Differences(entry), "F");
        EXPECT_TRUE(entry.already_existed);
        EXPECT_EQ(result.num_records_updated, 0);
        EXPECT_EQ(Rows(), std::to_string(id) + "|Lead\n");
        // Not newer: replaced as usual.
        EXPECT_TRUE(Import(context, "New.prog", "newer", "Program", "Renamed", 2000));
        EXPECT_EQ(Rows(), std::to_string(id) + "|Renamed\n");
    }
    {
        // An existing multisample counts as updated, without MD5 or entry.
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ImportContext context(option, result);
        for (int i = 0; i < 2; ++i)
        {
            Record keys = MakeSound(DATA_TYPE_UNKNOWN, "Keys", Poco::UUID("56656c6c-0200-0000-0004-010000000000"));
            const std::string bytes = "a";
            SoundLibrary::FileDigest digest;
            digest.bytes = &bytes;
            ASSERT_TRUE(mLibrary->DoImportRecord("MultiSample", "Bank", keys, context, &digest));
        }
        EXPECT_EQ(result.num_records_imported, 1);
        EXPECT_EQ(result.num_records_updated, 1);
        EXPECT_TRUE(result.imported_record.empty());
        EXPECT_TRUE(context.md5_by_uuid.empty());
        EXPECT_EQ(RunShell(Internal("SoundDatabase.db"), "SELECT COUNT(*) FROM Sounds WHERE DataType=2"), "1\n");
    }
    {
        // No UUID, no data type: refused with nothing written; "PCM" is accepted without a row.
        SoundLibraryBase::ImportOption option;
        SoundLibraryBase::ImportResult result;
        ImportContext context(option, result);
        Record noUuid = MakeSound(DATA_TYPE_UNKNOWN, "x", Poco::UUID());
        EXPECT_FALSE(mLibrary->DoImportRecord("Program", "x", noUuid, context, nullptr));
        EXPECT_FALSE(Import(context, "x", "x", "Sequence"));
        EXPECT_TRUE(Import(context, "x", "x", "PCM"));
        EXPECT_EQ(result.num_records_imported + result.num_records_updated, 0);
        EXPECT_TRUE(result.imported_record.empty());
    }
    mLibrary->mListeners.Remove(&listener);
}

TEST_F(ImportRecordTest, ChangesAreAnnouncedAddedThenChanged)
{
    StoreLead("stored");
    RecordingLibraryListener listener;
    mLibrary->mListeners.Add(&listener);
    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult result;
    ImportContext context(option, result);
    ASSERT_TRUE(Import(context, "Lead", "changed"));
    Record other = MakeSound(DATA_TYPE_PROGRAM, "Other", Poco::UUID("6ba7b810-9dad-41d1-80b4-00c04fd430c9"));
    ASSERT_TRUE(mLibrary->DoImportRecord("Program", "Other", other, context, nullptr));
    mLibrary->NotifyChangesInImport(context);
    EXPECT_EQ(listener.GetLines(), (std::vector<std::string>{"added [2,3)", "changed [1,2)"}));
    mLibrary->mListeners.Remove(&listener);
}

TEST_F(SoundLibraryTest, UniqueNamesTakeTheFirstFreeSuffixOfTheStem)
{
    struct Case
    {
        std::vector<std::string> stored;
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {{"Piano"}, "Piano", "Piano_2"},
        {{"Piano_2", "Piano_3"}, "Piano_2", "Piano_4"},
        {{"Bass_9", "Bass_10"}, "Bass_9", "Bass_11"},
        {{"Pad_"}, "Pad_", "Pad_2"},
        {{"7"}, "7", "7_8"},
        {{}, "", "_2"},
        // "%" and "_" in the stem stay wildcards; a match shorter than stem and "_" has no number.
        {{"AxB_7", "A%B_3"}, "A%B", "A%B_2"},
        {{"AxB_2", "A%B_3"}, "A%B", "A%B_4"},
        {{"A_"}, "A%", "A%_2"},
        {{"a_b", "axb_2"}, "a_b", "a_b_3"},
        // "$" is the escape character, doubled in the pattern.
        {{"Cost$", "Cost$_2", "Cost_3"}, "Cost$", "Cost$_3"},
        {{"O'Brien", "O'Brien_2"}, "O'Brien", "O'Brien_3"},
        // Thousands separators read as numbers.
        {{"Big_1,000"}, "Big_999", "Big_1001"},
        // A 25-digit suffix saturates at the int range and never overflows.
        {{}, "Lead_9999999999999999999999999", "Lead_2147483647"},
        {{"Lead_2147483647"}, "Lead_9999999999999999999999999", "Lead_2"},
        {{"Lead_2147483647", "Lead_2"}, "Lead_2147483646", "Lead_3"},
    };
    long long next = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mLibrary->InitializeDatabase(true));
        for (const std::string& name : c.stored)
        {
            const std::string n = std::to_string(++next);
            mLibrary->GetSoundDatabase().WriteRecord(
                MakeSound(DATA_TYPE_PROGRAM, name, Poco::UUID("6ba7b810-9dad-41d1-80b4-" + std::string(12 - n.size(), '0') + n)));
            // The same names under another type never count.
            mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_PERFORMANCE, name + "_5", Poco::UUID()));
        }
        VellProtocolMessage::ObjectInfo info;
        info.set_name(c.name);
        mLibrary->MakeUniqueName(DATA_TYPE_PROGRAM, info);
        EXPECT_EQ(info.name(), c.expected);
    }
}

TEST_F(SoundLibraryTest, ImportedRecordsGetNewUuidsAndUniqueNamesAsAsked)
{
    const Poco::UUID bass("6ba7b810-9dad-41d1-80b4-000000000009");
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_PROGRAM, "Bass_9", bass));
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_PROGRAM, "Bass_10", Poco::UUID()));
    struct Case
    {
        const char* label;
        Poco::UUID uuid;
        bool makeUnique;
        bool writeProtected;
        bool newUuid;
        std::string name;
    };
    const Case cases[] = {
        {"make unique", bass, true, false, true, "Bass_11"},
        {"write protected", bass, true, true, false, "Bass_9"},
        {"not asked", bass, false, false, false, "Bass_9"},
        {"no UUID keeps its taken name", Poco::UUID(), false, false, true, "Bass_9"},
        {"no UUID, make unique", Poco::UUID(), true, false, true, "Bass_9"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        SoundLibraryBase::ImportOption option;
        option.make_unique = c.makeUnique;
        SoundLibraryBase::ImportResult result;
        ImportContext context(option, result);
        Record record = MakeSound(DATA_TYPE_PROGRAM, "Bass_9", c.uuid);
        record.mutable_info()->set_write_protected(c.writeProtected);
        bool changed = !c.newUuid;
        const Poco::UUID uuid =
            mLibrary->UpdateUuidAndNameForImportRecord(DATA_TYPE_PROGRAM, *record.mutable_info(), context, changed);
        EXPECT_EQ(changed, c.newUuid);
        EXPECT_EQ(uuid != c.uuid, c.newUuid);
        EXPECT_FALSE(uuid.isNull());
        Poco::UUID stored;
        UuidUtil::CopyFromBytes(record.info().uuid(), stored);
        EXPECT_EQ(stored, uuid);
        EXPECT_EQ(record.info().name(), c.name);
    }
}

TEST(SoundLibraryMd5Tests, FileDigestsEqualMd5sumAndShowProgressOnlyAbove100000Bytes)
{
    FileTestSupport::TemporaryFolder folder;
    Context context;
    struct Case
    {
        size_t size;
        std::vector<std::string> progress;
    };
    const Case cases[] = {
        {0, {}},
        {100000, {}},
        {100001, {"added Checking files 100001", "deleted at 100"}},
        {5 << 20, {"added Checking files 5242880", "deleted at 100"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        const std::string path = folder / ("file" + std::to_string(c.size));
        const std::string bytes = Bytes(c.size);
        WriteWholeFile(path, bytes);
        ProgressWatch watch(context);
        MD5Hash hash;
        ASSERT_TRUE(SoundLibrary::CheckMD5(&context, Poco::Path(path), hash));
        EXPECT_EQ(Hex(hash) + "  -\n", Md5(path));
        EXPECT_EQ(hash, HashOf(bytes));
        EXPECT_EQ(watch.mLines, c.progress);
    }
    EXPECT_EQ(context.GetProgressObject()->GetNumChildObjects(), 0);

    // A missing file: false, the hash as it was.
    for (const std::string& path : {folder / "missing"})
    {
        MD5Hash hash = HashOf("kept");
        EXPECT_FALSE(SoundLibrary::CheckMD5(&context, Poco::Path(path), hash));
        EXPECT_EQ(hash, HashOf("kept"));
    }
    EXPECT_EQ(context.GetProgressObject()->GetNumChildObjects(), 0);
}
} // namespace
} // namespace Calliven
