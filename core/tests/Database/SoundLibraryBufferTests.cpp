// Tests of buffers, deletion and duplication on a real SQLite file and real stored files:
// imports under new UUIDs, with the stored rating kept, stopping at a broken buffer, hostile
// buffers refused with nothing written, a file that cannot be stored taken back whole (a full
// tmpfs behind the hash folder), a flush that fails before the commit, collection-file UUIDs
// refused; buffers of one UUID compared with its first, with and without file workers;
// exports byte for byte and without rating, storage sizes; deletion of rows and
// files (bank files stay) and duplicates under new UUIDs, announced after their commit.
#include "DatabaseTestSupport.h"
#include "File/FileSystem.h"
#include "FileWorkersForTests.h"
#include "SoundLibraryTestSupport.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/StorableObjectBase.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>
#include <thread>

#include <unistd.h>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;
using DatabaseTestSupport::RunShell;
using FileTestSupport::ListNames;
using FileTestSupport::ReadWholeFile;
using FileTestSupport::WriteWholeFile;
using SoundLibraryTestSupport::MakeObjectImage;
using SoundLibraryTestSupport::MakeSound;
using SoundLibraryTestSupport::Md5;
using SoundLibraryTestSupport::RecordingLibraryListener;
using SoundLibraryTestSupport::SoundLibraryTest;

Poco::UUID NumberedUuid(int i)
{
    const std::string n = std::to_string(i);
    return Poco::UUID("6ba7b810-9dad-41d1-80b4-" + std::string(12 - n.size(), '0') + n);
}

VellProtocolMessage::ObjectInfo Info(const Poco::UUID& uuid, const std::string& name, unsigned rating = 0)
{
    VellProtocolMessage::ObjectInfo info;
    if (!uuid.isNull())
        UuidUtil::CopyToBytes(uuid, *info.mutable_uuid());
    info.set_name(name);
    info.set_rating(rating);
    info.set_original_file_path("/Client/" + name + ".prog");
    return info;
}

std::string Image(const Poco::UUID& uuid, const std::string& name, unsigned rating = 0, size_t padding = 0)
{
    return MakeObjectImage("Program", Info(uuid, name, rating), name, padding);
}

// Payload 0 of an object file image, as its sized bytes.
std::string FirstPayload(const std::string& image)
{
    CodedStreamInput input;
    FileHeader header;
    std::string bytes;
    EXPECT_TRUE(input.OpenBuffer(image) && header.Read(input) && input.ReadSizedMessage(bytes));
    return bytes;
}

VellProtocolMessage::ObjectInfo StoredInfo(const std::string& image)
{
    VellProtocolMessage::ObjectInfo info;
    EXPECT_TRUE(StorableObjectBase::ReadObjectInfoFromBuffer(image, info));
    return info;
}

// The magic and FileInfo of an object file with these payloads (type, number of items).
std::string HeaderBytes(const std::vector<std::pair<std::string, int>>& payloads)
{
    FileHeader header;
    for (const auto& payload : payloads)
        header.AddPayload(payload.first, 0, payload.second);
    std::string image;
    CodedStreamOutput output;
    output.Open(&image);
    header.Write(output);
    output.Close();
    return image;
}

class BufferTest : public SoundLibraryTest
{
protected:
    void SetUp() override
    {
        SoundLibraryTest::SetUp();
        mLibrary->mListeners.Add(&mListener);
    }
    void TearDown() override
    {
        mLibrary->mListeners.Remove(&mListener);
        SoundLibraryTest::TearDown();
    }
    std::string Sql(const std::string& query) { return RunShell(Internal("SoundDatabase.db"), query); }
    std::string StoredFile(const Poco::UUID& uuid) { return mLibrary->GetFilePathForUuid(uuid).toString(); }
    bool Import(const std::vector<std::string>& buffers, SoundLibraryBase::ImportOption option = {})
    {
        mResult = SoundLibraryBase::ImportResult();
        return mLibrary->ImportFromBuffers(buffers, option, mResult, 0);
    }
    // Every stored file below the sound folder, as "<hash folder>/<name>;".
    std::string StoredFiles()
    {
        std::string names;
        const std::string base = Internal("SoundLibrary/Sounds");
        if (!std::filesystem::exists(base))
            return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base))
            if (!entry.is_directory())
                names += std::filesystem::relative(entry.path(), base).string() + ";";
        return names;
    }

    RecordingLibraryListener mListener;
    SoundLibraryBase::ImportResult mResult;
};

TEST_F(BufferTest, ABufferWithoutUuidIsStoredUnderANewOneInRowAndFile)
{
    ASSERT_TRUE(Import({Image(Poco::UUID(), "Lead")}));
    const Poco::UUID uuid = mLibrary->GetSoundDatabase().GetUUID(1);
    ASSERT_FALSE(uuid.isNull());
    const std::string stored = ReadWholeFile(StoredFile(uuid));
    Poco::UUID inFile;
    UuidUtil::CopyFromBytes(StoredInfo(stored).uuid(), inFile);
    EXPECT_EQ(inFile, uuid);
    EXPECT_EQ(FirstPayload(stored), FirstPayload(Image(Poco::UUID(), "Lead")));
    EXPECT_EQ(Sql("SELECT ID, Name, DataType, FilePath FROM Sounds"), "1|Lead|4|Lead.prog\n");
    EXPECT_EQ(mResult.num_records_imported, 1);
    EXPECT_EQ(mListener.GetLines(), (std::vector<std::string>{"refresh 1 false", "added [1,2)"}));
}

TEST_F(BufferTest, IgnoreRatingKeepsTheStoredRatingAndChangesOnlyTheObjectInfo)
{
    const Poco::UUID uuid = NumberedUuid(1);
    ASSERT_TRUE(Import({Image(uuid, "Lead", 3)}));
    SoundLibraryBase::ImportOption option;
    option.ignore_rating = true;

    const std::string rated5 = Image(uuid, "Lead", 5);
    ASSERT_TRUE(Import({rated5}, option));
    const std::string stored = ReadWholeFile(StoredFile(uuid));
    EXPECT_EQ(Sql("SELECT Rating FROM Sounds"), "3\n");
    EXPECT_EQ(StoredInfo(stored).rating(), 3u);
    std::string expected;
    ASSERT_TRUE(StorableObjectBase::WriteObjectInfoToBuffer(expected, rated5, Info(uuid, "Lead", 3)));
    EXPECT_EQ(stored, expected);
    EXPECT_NE(stored, rated5);
    EXPECT_EQ(FirstPayload(stored), FirstPayload(rated5));
    // What is stored equals the stored file before: by MD5 nothing changed.
    EXPECT_EQ(mResult.num_records_updated, 0);

    // The same rating: the buffer is stored as it came.
    const std::string rated3 = Image(uuid, "Lead", 3, 10);
    ASSERT_TRUE(Import({rated3}, option));
    EXPECT_EQ(ReadWholeFile(StoredFile(uuid)), rated3);
}

TEST_F(BufferTest, ABrokenBufferStopsTheImportAfterTheOnesBeforeIt)
{
    std::string broken = Image(NumberedUuid(2), "Two");
    broken.resize(broken.size() - 3);
    EXPECT_FALSE(Import({Image(NumberedUuid(1), "One"), broken, Image(NumberedUuid(3), "Three")}));
    EXPECT_EQ(Sql("SELECT ID, Name FROM Sounds"), "1|One\n");
    const Poco::Path place = mLibrary->GetFilePathForUuid(NumberedUuid(1));
    EXPECT_EQ(StoredFiles(), place.directory(place.depth() - 1) + "/" + place.getFileName() + ";");
    EXPECT_EQ(mResult.num_records_imported, 1);
    EXPECT_EQ(mListener.GetLines(), (std::vector<std::string>{"refresh 1 false", "added [1,2)"}));

    // A dry run writes and announces nothing; an empty list is true.
    SoundLibraryBase::ImportOption dry;
    dry.dry_run = true;
    EXPECT_TRUE(Import({Image(NumberedUuid(4), "Four")}, dry));
    EXPECT_EQ(mResult.num_records_imported, 1);
    EXPECT_TRUE(Import({}));
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "1\n");
    EXPECT_EQ(mListener.GetNumLines(), 2u);
}

TEST_F(BufferTest, HostileBuffersAreRefusedWithNothingWritten)
{
    const std::string good = Image(NumberedUuid(1), "Lead", 0, 40);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"garbage", std::string(200, '\xA5')},
        {"magic only", "Vell"},
        {"header length beyond the end", std::string("Vell\xF0\xFF\xFF\x7F", 8) + "abc"},
        {"header length 4 GiB - 1", std::string("Vell\xFF\xFF\xFF\xFF", 8)},
        {"trailing payload cut", good.substr(0, good.size() - 1)},
    };
    // Every shorter prefix of a good buffer.
    for (size_t n = 0; n < good.size(); n += 7)
        cases.push_back({"prefix " + std::to_string(n), good.substr(0, n)});
    // Payload lengths that lie: larger than the rest, and the largest value.
    {
        CodedStreamInput input;
        FileHeader header;
        ASSERT_TRUE(input.OpenBuffer(good) && header.Read(input));
        const size_t payload = static_cast<size_t>(input.GetPosition());
        for (const char* length : {"\xFF\xFF\xFF\xFF", "\x00\x10\x00\x00"})
        {
            std::string lying = good;
            lying.replace(payload, 4, length, 4);
            cases.push_back({"lying payload length", lying});
        }
        // A header that counts two items of the sound's payload where there is one; no
        // ObjectInfo payload at all; a payload after the ObjectInfo cut short (the metadata
        // reads, the file is not whole).
        cases.push_back({"more items than bytes", HeaderBytes({{"Program", 2}, {"ObjectInfo", 1}}) + good.substr(payload)});
        cases.push_back({"no ObjectInfo", HeaderBytes({{"Program", 1}}) + good.substr(payload)});
        cases.push_back({"payload after the ObjectInfo cut",
                         HeaderBytes({{"Program", 1}, {"ObjectInfo", 1}, {"Extra", 1}}) + good.substr(payload) + std::string("\x10\x00\x00\x00" "abc", 7)});
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        EXPECT_FALSE(Import({c.second}));
        EXPECT_EQ(mResult.num_records_imported + mResult.num_records_updated, 0);
        EXPECT_TRUE(mResult.imported_record.empty());
    }
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "0\n");
    EXPECT_EQ(StoredFiles(), "");
    EXPECT_EQ(mListener.GetNumLines(), 0u);
    // The good buffer itself imports.
    EXPECT_TRUE(Import({good}));
}

// A flush before the commit that fails (a file written in place earlier became a link to
// itself, which cannot be opened to flush) fails the call with its cause, with the calls' file
// work on the calling thread and on two file workers (there the flush runs on one while the
// renames are checked and journalled): no row, no stored file and no staged file stay. Once
// the file is gone, the same call succeeds.
class FailingFlushTest : public BufferTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(FailingFlushTest, AFlushThatFailsFailsTheCallWithItsCauseAndKeepsNothing)
{
    FileTestSupport::FileWorkersForTests workers(GetParam());
    const std::string written = Internal("Uploaded.bin");
    ASSERT_TRUE(FileSystem::GetInstance()->WriteFile(Poco::Path(written), 0, "uploaded"));
    ASSERT_EQ(::unlink(written.c_str()), 0);
    ASSERT_EQ(::symlink("Uploaded.bin", written.c_str()), 0);
    // More than the renames a publish shares out between the workers.
    std::vector<std::string> buffers;
    for (int i = 1; i <= 100; ++i)
        buffers.push_back(Image(NumberedUuid(i), "Sound " + std::to_string(i)));

    EXPECT_FALSE(Import(buffers));
    EXPECT_NE(mResult.failure_text.find("the placed files could not be flushed"), std::string::npos)
        << mResult.failure_text;
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds;"), "0\n");
    EXPECT_EQ(StoredFiles(), "");
    EXPECT_EQ(mListener.GetLines(), std::vector<std::string>());

    ASSERT_EQ(::unlink(written.c_str()), 0);
    ASSERT_TRUE(Import(buffers)) << mResult.failure_text;
    EXPECT_EQ(mResult.num_records_imported, 100);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds;"), "100\n");
    const std::string stored = StoredFiles();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), ';'), 100) << stored;
    EXPECT_EQ(stored.find(".tmp"), std::string::npos) << stored;
}

INSTANTIATE_TEST_SUITE_P(Workers, FailingFlushTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OnTheCallingThread")
                                                    : std::to_string(info.param) + "FileWorkers";
                         });

// Buffers of one UUID in a call compare with the first of them, whose digest is worked out on
// the calling thread or on two file workers meanwhile: right after it, and with more new
// sounds between than a task of digests takes. The same in a dry run and in the import after
// it (where the later buffers meet the row the first wrote).
class RepeatedUuidTest : public BufferTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(RepeatedUuidTest, LaterBuffersOfAUuidCompareWithItsFirst)
{
    FileTestSupport::FileWorkersForTests workers(GetParam());
    const Poco::UUID a = NumberedUuid(1);
    const Poco::UUID b = NumberedUuid(2);
    std::vector<std::string> buffers = {Image(a, "A"), Image(b, "B"), Image(b, "B")};
    for (int i = 0; i < 10; ++i)
        buffers.push_back(Image(NumberedUuid(10 + i), "Other " + std::to_string(i)));
    for (const std::string& buffer : {Image(a, "A"), Image(a, "A", 0, 10), Image(a, "A"), Image(b, "B", 0, 10)})
        buffers.push_back(buffer);
    const auto differences = [this](const Poco::UUID& uuid) {
        std::string text;
        for (const auto& entry : mResult.imported_record)
            if (entry.uuid == uuid)
                for (bool d : entry.file_difference)
                    text += d ? "T" : "F";
        return text;
    };
    for (const bool dryRun : {true, false})
    {
        SCOPED_TRACE(dryRun ? "dry run" : "import");
        SoundLibraryBase::ImportOption option;
        option.dry_run = dryRun;
        ASSERT_TRUE(Import(buffers, option));
        EXPECT_EQ(differences(a), "FFTF");
        EXPECT_EQ(differences(b), "FFT");
        ASSERT_EQ(mResult.imported_record.size(), 12u);
        EXPECT_TRUE(mResult.imported_record[0].has_variation);
        EXPECT_FALSE(mResult.imported_record[0].is_updated);
        EXPECT_TRUE(mResult.imported_record[1].is_updated);
    }
    EXPECT_EQ(mResult.num_records_imported, 12);
    EXPECT_EQ(mResult.num_records_updated, 1);
    EXPECT_EQ(ReadWholeFile(StoredFile(b)), Image(b, "B", 0, 10));
}

INSTANTIATE_TEST_SUITE_P(Workers, RepeatedUuidTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("OnTheCallingThread")
                                                    : std::to_string(info.param) + "FileWorkers";
                         });

TEST_F(BufferTest, ABufferNamingACollectionFileIsRefused)
{
    // A flat sample bank in its collection folder, with one multisample row of it.
    const Poco::UUID bank("56656c6c-0200-0000-0004-0100ffffffff");
    const std::string bankFile = StoredFile(bank);
    Poco::File(Poco::Path(bankFile).parent()).createDirectories();
    WriteWholeFile(bankFile, "bank");
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", Poco::UUID("56656c6c-0200-0000-0004-010000000000")));

    EXPECT_FALSE(Import({Image(bank, "Bank")}));
    EXPECT_EQ(ReadWholeFile(bankFile), "bank");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "1\n");
    // Under make-unique the buffer gets a UUID of its own and is stored in the sound folder.
    SoundLibraryBase::ImportOption option;
    option.make_unique = true;
    EXPECT_TRUE(Import({Image(bank, "Bank")}, option));
    EXPECT_EQ(ReadWholeFile(bankFile), "bank");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "2\n");
}

// An object whose UUID has the form of a sample bank's (type 1) but not a bank's index is an
// ordinary sound: a rebuild finds its stored file again rather than taking it for a bank.
TEST_F(BufferTest, ASoundWithABankFormUuidOutlivesARebuild)
{
    const Poco::UUID banked("56656c6c-0200-0000-0001-050003000000");
    ASSERT_TRUE(Import({Image(banked, "Banked"), Image(NumberedUuid(1), "Plain")}));
    ASSERT_TRUE(std::filesystem::exists(StoredFile(banked)));
    const std::string rows = Sql("SELECT Name, DataType, quote(UUID) FROM Sounds ORDER BY Name");
    ASSERT_EQ(Sql("SELECT count(*) FROM Sounds"), "2\n");

    SoundLibraryBase::ImportOption option;
    SoundLibraryBase::ImportResult rebuilt;
    ASSERT_TRUE(mLibrary->RebuildDatabase(option, rebuilt));
    EXPECT_TRUE(rebuilt.skipped_file.empty());
    EXPECT_EQ(rebuilt.num_pcm_bank_files_imported, 0);
    EXPECT_EQ(Sql("SELECT Name, DataType, quote(UUID) FROM Sounds ORDER BY Name"), rows);
}

TEST_F(BufferTest, APcmBufferNeverReplacesTheFileOfAStoredSound)
{
    const Poco::UUID uuid = NumberedUuid(1);
    const std::string lead = Image(uuid, "Lead");
    ASSERT_TRUE(Import({lead}));
    const size_t heard = mListener.GetNumLines();

    EXPECT_FALSE(Import({MakeObjectImage("PCM", Info(uuid, "Wave"), "Wave")}));
    EXPECT_EQ(ReadWholeFile(StoredFile(uuid)), lead);
    EXPECT_EQ(Sql("SELECT ID, Name, DataType FROM Sounds"), "1|Lead|4\n");
    EXPECT_EQ(mListener.GetNumLines(), heard);

    // Under a UUID of its own a PCM buffer is placed by it without a row.
    const std::string wave = MakeObjectImage("PCM", Info(NumberedUuid(2), "Wave"), "Wave");
    EXPECT_TRUE(Import({wave}));
    EXPECT_EQ(ReadWholeFile(StoredFile(NumberedUuid(2))), wave);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "1\n");
}

TEST_F(BufferTest, ARowWriteThatFailsEndsTheImportWithTheBuffersBeforeItKept)
{
    Sql("CREATE TRIGGER Refuse BEFORE INSERT ON Sounds WHEN NEW.Name = 'Boom' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    bool imported = true;
    EXPECT_NO_THROW(imported = Import({Image(NumberedUuid(1), "One"), Image(NumberedUuid(2), "Boom"),
                                       Image(NumberedUuid(3), "Three")}));
    EXPECT_FALSE(imported);
    EXPECT_EQ(Sql("SELECT ID, Name FROM Sounds"), "1|One\n");
    const Poco::Path place = mLibrary->GetFilePathForUuid(NumberedUuid(1));
    EXPECT_EQ(StoredFiles(), place.directory(place.depth() - 1) + "/" + place.getFileName() + ";");
    EXPECT_EQ(mResult.num_records_imported, 1);
    ASSERT_EQ(mResult.imported_record.size(), 1u);
    EXPECT_EQ(mListener.GetLines(), (std::vector<std::string>{"refresh 1 false", "added [1,2)"}));
}

TEST_F(BufferTest, AFileThatCannotBeStoredTakesItsRowChangeBack)
{
    FileTestSupport::SmallTmpfs tmpfs(64);
    if (!tmpfs.IsMounted())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    const Poco::UUID uuid = NumberedUuid(1);
    const std::string small = Image(uuid, "Lead", 0, 100);
    ASSERT_TRUE(Import({small}));
    // The stored file's hash folder now lies on a full 64 KiB tmpfs (mounted there: a link out of
    // the root would refuse the write before the disk is full).
    const Poco::Path place = mLibrary->GetFilePathForUuid(uuid);
    const std::string hashFolder = place.parent().toString();
    std::filesystem::copy_file(place.toString(), tmpfs / place.getFileName());
    std::filesystem::remove_all(hashFolder);
    std::filesystem::create_directory(hashFolder);
    ASSERT_TRUE(tmpfs.BindAt(hashFolder));
    const std::string before = Md5(place.toString());
    const std::string rows = Sql("SELECT * FROM Sounds");

    EXPECT_FALSE(Import({Image(uuid, "Renamed", 0, 200000)}));
    EXPECT_EQ(Md5(place.toString()), before);
    EXPECT_EQ(ListNames(tmpfs / ""), place.getFileName() + ";");
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rows);
    EXPECT_EQ(mResult.num_records_updated, 0);
    EXPECT_TRUE(mResult.imported_record.empty());

    // A new sound whose place is a folder with content: no row, no count; the buffers before
    // it stay imported and announced, the ones after are not imported.
    const Poco::UUID blocked = NumberedUuid(2);
    Poco::File(mLibrary->GetFilePathForUuid(blocked).toString() + "/inside").createDirectories();
    const size_t linesBefore = mListener.GetNumLines();
    EXPECT_FALSE(Import({Image(NumberedUuid(3), "Three"), Image(blocked, "Blocked"), Image(NumberedUuid(4), "Four")}));
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY ID"), "Lead\nThree\n");
    EXPECT_EQ(mResult.num_records_imported, 1);
    ASSERT_EQ(mResult.imported_record.size(), 1u);
    EXPECT_EQ(mResult.imported_record[0].name, "Three");
    const auto lines = mListener.GetLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + linesBefore, lines.end()),
              (std::vector<std::string>{"refresh 2 false", "added [2,3)"}));
}

TEST_F(BufferTest, ExportsAreTheStoredBytesOrTheRatingCleared)
{
    const std::string rated = Image(NumberedUuid(1), "Rated", 4, 300000);
    const std::string plain = Image(NumberedUuid(2), "Plain", 0);
    ASSERT_TRUE(Import({rated, plain}));

    std::vector<std::string> buffers(5, "old");
    ASSERT_TRUE(mLibrary->ExportToBuffers({1, 2}, &buffers, false, 0));
    EXPECT_EQ(buffers, (std::vector<std::string>{rated, plain}));

    ASSERT_TRUE(mLibrary->ExportToBuffers({1, 2}, &buffers, true, 0));
    std::string cleared;
    ASSERT_TRUE(StorableObjectBase::WriteObjectInfoToBuffer(cleared, rated, Info(NumberedUuid(1), "Rated", 0)));
    EXPECT_EQ(buffers[0], cleared);
    EXPECT_EQ(FirstPayload(buffers[0]), FirstPayload(rated));
    EXPECT_EQ(buffers[1], plain);
    EXPECT_EQ(StoredInfo(ReadWholeFile(StoredFile(NumberedUuid(1)))).rating(), 4u);

    // A row without a stored file, and no row: false, the buffer untouched.
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", NumberedUuid(3)));
    std::string untouched = "untouched";
    EXPECT_FALSE(mLibrary->ExportToBuffer(3, &untouched, false));
    EXPECT_FALSE(mLibrary->ExportToBuffer(99, &untouched, true));
    EXPECT_EQ(untouched, "untouched");
    EXPECT_FALSE(mLibrary->ExportToBuffers({1, 3, 2}, &buffers, false, 0));
    EXPECT_TRUE(mLibrary->ExportToBuffers({}, &buffers, false, 0));
    EXPECT_TRUE(buffers.empty());
}

TEST_F(BufferTest, StorageSizeSumsTheRowsOwnFiles)
{
    std::string a = Image(NumberedUuid(1), "A", 0, 900);
    std::string b = Image(NumberedUuid(2), "B", 0, 1900);
    // Pad the sound payloads to exactly 1000 and 2000 bytes of file.
    a = Image(NumberedUuid(1), "A", 0, 900 + 1000 - a.size());
    b = Image(NumberedUuid(2), "B", 0, 1900 + 2000 - b.size());
    ASSERT_EQ(a.size() + b.size(), 3000u);
    ASSERT_TRUE(Import({a, b}));
    std::uint64_t total = 7;
    SoundLibraryBase::RowIds rows;
    rows.AddRange({1, 3});
    EXPECT_TRUE(mLibrary->GetStorageSize(rows, &total));
    EXPECT_EQ(total, 3000u);

    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", NumberedUuid(3)));
    rows.AddRange({3, 4});
    EXPECT_FALSE(mLibrary->GetStorageSize(rows, &total));
    EXPECT_EQ(total, 3000u);
    EXPECT_TRUE(mLibrary->GetStorageSize(SoundLibraryBase::RowIds(), &total));
    EXPECT_EQ(total, 0u);
}

TEST_F(BufferTest, DeletionRemovesRowsAndOwnFilesButNeverBankFiles)
{
    ASSERT_TRUE(Import({Image(NumberedUuid(1), "One"), Image(NumberedUuid(2), "Two")}));
    const Poco::UUID bank("56656c6c-0200-0000-0004-0100ffffffff");
    Poco::File(Poco::Path(StoredFile(bank)).parent()).createDirectories();
    WriteWholeFile(StoredFile(bank), "bank");
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", Poco::UUID("56656c6c-0200-0000-0004-010000000000")));
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "Pads", Poco::UUID("56656c6c-0200-0000-0004-010001000000")));
    const size_t lines = mListener.GetNumLines();

    EXPECT_TRUE(mLibrary->DeleteSounds(std::vector<long long>{1, 1, LLONG_MAX, 77}, 0));
    EXPECT_EQ(Sql("SELECT ID FROM Sounds ORDER BY ID"), "2\n3\n4\n");
    EXPECT_FALSE(Poco::File(StoredFile(NumberedUuid(1))).exists());
    EXPECT_TRUE(Poco::File(StoredFile(NumberedUuid(2))).exists());

    EXPECT_TRUE(mLibrary->DeleteAllSoundsForType({DATA_TYPE_MULTISAMPLE}));
    EXPECT_EQ(Sql("SELECT ID FROM Sounds"), "2\n");
    EXPECT_EQ(ReadWholeFile(StoredFile(bank)), "bank");

    EXPECT_TRUE(mLibrary->DeleteSounds(SoundLibraryBase::RowIds()));
    const auto heard = mListener.GetLines();
    EXPECT_EQ(std::vector<std::string>(heard.begin() + lines, heard.end()),
              (std::vector<std::string>{"removed [1,2)[77,78)", "removed [3,5)", "removed "}));

    // An empty list of types deletes every sound.
    EXPECT_TRUE(mLibrary->DeleteAllSoundsForType({}));
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "0\n");
    EXPECT_EQ(StoredFiles(), "");
}

// Imports a buffer on another thread as soon as a deletion is heard.
class ReimportOnRemoval : public SoundLibraryBase::Listener
{
public:
    ReimportOnRemoval(SoundLibrary& library, std::string buffer) : mLibrary(library), mBuffer(std::move(buffer)) {}
    void SoundLibrarySoundRemoved(SoundLibraryBase*, const SoundLibraryBase::RowIds&) override
    {
        std::thread([this] {
            SoundLibraryBase::ImportResult result;
            mImported = mLibrary.ImportFromBuffer(mBuffer, {}, result);
        }).join();
    }
    bool mImported = false;

private:
    SoundLibrary& mLibrary;
    std::string mBuffer;
};

TEST_F(BufferTest, ASoundImportedAgainRightAfterItsDeletionKeepsItsFile)
{
    const std::string lead = Image(NumberedUuid(1), "Lead");
    ASSERT_TRUE(Import({lead}));
    ReimportOnRemoval reimport(*mLibrary, lead);
    mLibrary->mListeners.Add(&reimport);
    SoundLibraryBase::RowIds rows;
    rows.AddRange({1, 2});
    EXPECT_TRUE(mLibrary->DeleteSounds(rows));
    mLibrary->mListeners.Remove(&reimport);

    ASSERT_TRUE(reimport.mImported);
    EXPECT_EQ(Sql("SELECT ID, Name FROM Sounds"), "2|Lead\n");
    EXPECT_TRUE(Poco::File(StoredFile(NumberedUuid(1))).exists());
}

// A folder where a stored file belongs cannot be removed as a file: the deletion fails whole
// with the place and its cause, every row and file kept, nothing announced. The files set
// aside before it was met are back at their places.
TEST_F(BufferTest, AFolderInAStoredFilesPlaceFailsTheWholeDeletionWithItsCause)
{
    ASSERT_TRUE(Import({Image(NumberedUuid(1), "One"), Image(NumberedUuid(2), "Two"), Image(NumberedUuid(3), "Three")}));
    Poco::File(StoredFile(NumberedUuid(3))).remove();
    Poco::File(StoredFile(NumberedUuid(3)) + "/inside").createDirectories();
    const std::size_t heard = mListener.GetLines().size();
    SoundLibraryBase::RowIds rows;
    rows.AddRange({1, 4});
    std::string failure;
    EXPECT_FALSE(mLibrary->DeleteSounds(rows, failure));
    EXPECT_EQ(failure, StoredFile(NumberedUuid(3)) + ": the file cannot be removed: " + std::strerror(EISDIR));
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "3\n");
    EXPECT_TRUE(Poco::File(StoredFile(NumberedUuid(1))).isFile());
    EXPECT_TRUE(Poco::File(StoredFile(NumberedUuid(2))).isFile());
    EXPECT_EQ(mListener.GetLines().size(), heard);
}

// A deletion sets aside and removes each file through its hash folder's descriptor, which the
// call keeps for all the files of that folder: every file of a folder holding many goes, and
// no descriptor is left open or closed under the call (a later deletion works as well).
TEST_F(BufferTest, DeletionsOfManySoundsInSharedFoldersRemoveEveryFileAndLeaveNoDescriptorOpen)
{
    // More sounds than hash folders.
    constexpr int kSounds = 300;
    std::vector<std::string> buffers;
    for (int i = 1; i <= kSounds; ++i)
        buffers.push_back(Image(NumberedUuid(i), "Sound " + std::to_string(i)));
    ASSERT_TRUE(Import(buffers));
    // The folders hold several files each, else the test shows nothing.
    std::set<std::string> folders;
    for (int i = 1; i <= kSounds; ++i)
        folders.insert(Poco::Path(StoredFile(NumberedUuid(i))).parent().toString());
    ASSERT_LT(folders.size(), static_cast<std::size_t>(kSounds));
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const auto before = openDescriptors();

    for (const long long first : {1LL, 1LL + kSounds / 2})
    {
        SoundLibraryBase::RowIds rows;
        rows.AddRange({first, first + kSounds / 2});
        std::string failure;
        EXPECT_TRUE(mLibrary->DeleteSounds(rows, failure)) << failure;
        EXPECT_EQ(failure, "");
        EXPECT_EQ(openDescriptors(), before);
    }
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM Sounds"), "0\n");
    EXPECT_EQ(StoredFiles(), "");
}

// Hears SoundLibrarySoundAdded and whether the library's transaction was still open then.
class CommitWatch : public SoundLibraryBase::Listener
{
public:
    void SoundLibrarySoundAdded(SoundLibraryBase* library, const SoundLibraryBase::RowIds&) override
    {
        mInTransaction.push_back(
            static_cast<SoundLibrary*>(library)->GetSoundDatabase().GetSession().IsInTransaction());
    }
    std::vector<bool> mInTransaction;
};

TEST_F(BufferTest, DuplicatesAreNewFilesAndRowsUnderNewUuids)
{
    std::vector<std::string> buffers;
    for (int i = 1; i <= 7; ++i)
    {
        VellProtocolMessage::ObjectInfo info = Info(NumberedUuid(i), i == 7 ? "Lead" : "Other" + std::to_string(i));
        info.set_write_protected(true);
        buffers.push_back(MakeObjectImage("Program", info, "Lead"));
    }
    ASSERT_TRUE(Import(buffers));
    CommitWatch commits;
    mLibrary->mListeners.Add(&commits);

    SoundLibraryBase::DuplicateResult result;
    result.failed_id = {100};
    EXPECT_TRUE(mLibrary->DuplicateSounds({7, 0, 9}, {}, result, 0));
    EXPECT_EQ(result.result_id, (std::vector<long long>{8, 0, 0}));
    EXPECT_EQ(result.failed_id, (std::vector<long long>{100, 9}));
    ASSERT_EQ(result.result_uuid.size(), 3u);
    EXPECT_NE(result.result_uuid[0], NumberedUuid(7));
    EXPECT_FALSE(result.result_uuid[0].isNull());
    EXPECT_TRUE(result.result_uuid[1].isNull() && result.result_uuid[2].isNull());
    const std::string source = ReadWholeFile(StoredFile(NumberedUuid(7)));
    const std::string copy = ReadWholeFile(StoredFile(result.result_uuid[0]));
    EXPECT_EQ(FirstPayload(copy), FirstPayload(source));
    EXPECT_EQ(StoredInfo(copy).name(), "Lead");
    EXPECT_TRUE(StoredInfo(copy).write_protected());
    Poco::UUID inCopy;
    UuidUtil::CopyFromBytes(StoredInfo(copy).uuid(), inCopy);
    EXPECT_EQ(inCopy, result.result_uuid[0]);
    EXPECT_EQ(Sql("SELECT Name, WriteProtected, UUID = (SELECT UUID FROM Sounds WHERE ID=7) FROM Sounds WHERE ID=8"),
              "Lead|1|0\n");
    EXPECT_EQ(mLibrary->GetSoundDatabase().GetUUID(8), result.result_uuid[0]);
    EXPECT_EQ(commits.mInTransaction, (std::vector<bool>{false}));
    EXPECT_EQ(mListener.GetLines().back(), "added [8,9)");

    // A multisample row has no file of its own.
    mLibrary->GetSoundDatabase().WriteRecord(MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", NumberedUuid(9)));
    SoundLibraryBase::DuplicateResult multisample;
    EXPECT_TRUE(mLibrary->DuplicateSounds({9}, {}, multisample, 0));
    EXPECT_EQ(multisample.result_id, (std::vector<long long>{0}));
    EXPECT_EQ(multisample.failed_id, (std::vector<long long>{9}));
    EXPECT_TRUE(multisample.result_uuid.at(0).isNull());

    // Renamed and write protection cleared, twice from the same source: two copies.
    SoundLibraryBase::DuplicateOption option;
    option.should_rename = true;
    option.should_clear_write_protect = true;
    SoundLibraryBase::DuplicateResult renamed;
    EXPECT_TRUE(mLibrary->DuplicateSounds({7, 7}, option, renamed, 0));
    EXPECT_EQ(renamed.result_id, (std::vector<long long>{10, 11}));
    EXPECT_TRUE(renamed.failed_id.empty());
    EXPECT_NE(renamed.result_uuid[0], renamed.result_uuid[1]);
    EXPECT_EQ(Sql("SELECT ID, Name, WriteProtected FROM Sounds WHERE ID >= 7 AND DataType = 4 ORDER BY ID"),
              "7|Lead|1\n8|Lead|1\n10|Lead_2|0\n11|Lead_3|0\n");
    const std::string second = ReadWholeFile(StoredFile(renamed.result_uuid[1]));
    EXPECT_EQ(StoredInfo(second).name(), "Lead_3");
    EXPECT_FALSE(StoredInfo(second).write_protected());
    EXPECT_EQ(FirstPayload(second), FirstPayload(source)); // the sound's own name stays
    EXPECT_TRUE(StoredInfo(ReadWholeFile(StoredFile(NumberedUuid(7)))).write_protected());
    EXPECT_EQ(commits.mInTransaction, (std::vector<bool>{false, false}));
    mLibrary->mListeners.Remove(&commits);
}
TEST_F(BufferTest, ADuplicateWhoseRowCannotBeWrittenLeavesNoCopy)
{
    ASSERT_TRUE(Import({Image(NumberedUuid(1), "Lead"), Image(NumberedUuid(2), "Pad")}));
    Sql("CREATE TRIGGER Refuse BEFORE INSERT ON Sounds WHEN NEW.Name = 'Lead' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    SoundLibraryBase::DuplicateResult result;
    EXPECT_NO_THROW(mLibrary->DuplicateSounds({1, 2}, {}, result, 0));
    ASSERT_EQ(result.result_id.size(), 2u);
    EXPECT_EQ(result.result_id[0], 0);
    EXPECT_TRUE(result.result_uuid[0].isNull());
    EXPECT_EQ(result.failed_id, (std::vector<long long>{1}));
    EXPECT_EQ(Sql("SELECT ID, Name FROM Sounds ORDER BY ID"), "1|Lead\n2|Pad\n3|Pad\n");
    const std::string files = StoredFiles();
    EXPECT_EQ(std::count(files.begin(), files.end(), ';'), 3);
    EXPECT_TRUE(Poco::File(StoredFile(result.result_uuid[1])).exists());
}

} // namespace
} // namespace Calliven
