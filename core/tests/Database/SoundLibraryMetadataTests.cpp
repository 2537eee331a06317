// Metadata edits on a real library (SQLite file and stored files below a temporary root):
// columns written from an example into rows, ObjectInfo payloads and the names inside stored
// objects (read back with sqlite3 and protoc), the values a selection shares, tags, whole
// ObjectInfo messages, refused edits and the order of notices.
#include "Bank/Program.pb.h"
#include "Bank/Scale.pb.h"
#include "SubRate/Components/Modulator/StepSequencer/StepSequencer.pb.h"
#include "DatabaseTestSupport.h"
#include "SoundLibraryTestSupport.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "Storage/StorableObjectBase.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace Calliven
{
namespace
{
using namespace VellProtocolMessage::SoundDatabase;
using DatabaseTestSupport::RunCommand;
using DatabaseTestSupport::RunShell;
using FileTestSupport::ReadWholeFile;
using FileTestSupport::WriteWholeFile;
using SoundLibraryTestSupport::MakeSound;
using SoundLibraryTestSupport::RecordingLibraryListener;
using SoundLibraryTestSupport::SplitObjectFile;
using SoundLibraryTestSupport::StoreSound;
using MetadataInfo = VellProtocolMessage::ObjectInfo;

Poco::UUID SoundUuid(int n)
{
    return Poco::UUID("6ba7b810-9dad-41d1-80b4-00c04fd4" + std::to_string(3000 + n));
}

// Records whether the sound table's transaction was still open on the notifying thread.
class OpenTransactionListener : public RecordingLibraryListener
{
public:
    void SoundLibrarySoundChanged(Base* base, const Base::RowIds& rows) override
    {
        RecordingLibraryListener::SoundLibrarySoundChanged(base, rows);
        SoundLibrary* library = SoundLibrary::GetInstanceIfExists();
        mInsideTransaction = mInsideTransaction || library->GetSoundDatabase().GetSession().IsInTransaction();
    }
    bool mInsideTransaction = false;
};

class MetadataTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    using Record = SoundLibraryBase::Record;

    void TearDown() override
    {
        mLibrary->mListeners.Remove(&mListener);
        SoundLibraryTest::TearDown();
    }

    // A stored Program (payload version given) named name, with the tags.
    long long StoreProgram(int n, const std::string& name, int version = VellProtocolMessage::Program::CURRENT_VERSION,
                           std::vector<std::string> tags = {})
    {
        Record record = MakeSound(DATA_TYPE_PROGRAM, name, SoundUuid(n));
        for (const std::string& tag : tags)
            record.mutable_info()->add_tag(tag);
        VellProtocolMessage::Program program;
        program.set_name(name);
        program.set_copied_from_uuid("0123456789abcdef");
        return StoreSound(*mLibrary, record, program, "Program", version);
    }
    // StoreProgram, then the file rewritten to hold payloads of other writers between the
    // program and its metadata: one of a type read here ("Scale", two items), one of a type
    // no reader here knows (bytes that parse as no message) and an empty one.
    long long StoreProgramWithOtherPayloads(int n, const std::string& name)
    {
        const long long row = StoreProgram(n, name);
        VellProtocolMessage::Program program;
        MetadataInfo info;
        EXPECT_TRUE(StorableObjectBase::ReadFromFileStatic(FileOf(n), program, "Program",
                                                           VellProtocolMessage::Program::CURRENT_VERSION, &info));
        FileHeader header;
        header.AddPayload("Program", VellProtocolMessage::Program::CURRENT_VERSION, 1);
        header.AddPayload("Scale", 0, 2);
        header.AddPayload("LaterWriterNotes", 7, 1);
        header.AddPayload("LaterWriterEmpty", 1, 0);
        header.AddPayload(FileHeader::kObjectInfoTypeName, MetadataInfo::CURRENT_VERSION, 1);
        VellProtocolMessage::Scale first;
        first.mutable_octave()->add_pitch_offset(0.5f);
        VellProtocolMessage::Scale second;
        second.mutable_octave()->add_pitch_offset(0.25f);
        std::string image;
        {
            CodedStreamOutput output;
            output.Open(&image);
            header.Write(output);
            output.WriteSizedMessage(program);
            output.WriteSizedMessage(first);
            output.WriteSizedMessage(second);
            output.WriteSizedMessage(std::string("\xff\xff\xff\xff\x0f later", 11));
            output.WriteSizedMessage(info);
            EXPECT_TRUE(output.Close());
        }
        WriteWholeFile(FileOf(n), image);
        return row;
    }
    std::string FileOf(int n) const { return mLibrary->GetFilePathForUuid(SoundUuid(n)).toString(); }
    MetadataInfo InfoOf(int n) const
    {
        MetadataInfo info;
        EXPECT_TRUE(StorableObjectBase::ReadObjectInfoFromFile(FileOf(n), info));
        return info;
    }
    // Item 1 of the file (its own message) as protoc decodes it.
    std::string Decode(const std::string& part, const std::string& type, const std::string& protoFile)
    {
        const std::string file = mFolder.GetPath() + "/part.bin";
        FileTestSupport::WriteWholeFile(file, part);
        return RunCommand(std::string(PELVANA_PROTOC) + " --proto_path=" + PELVANA_CORE_SOURCE +
                          " --decode=VellProtocolMessage." + type + " " + protoFile + " < " + file + " 2>&1");
    }
    std::string Sql(const std::string& statement)
    {
        return RunShell(mLibrary->GetDatabaseFilePath().toString(), statement);
    }
    static SoundLibraryBase::RowIds Rows(std::initializer_list<long long> ids)
    {
        SoundLibraryBase::RowIds rows;
        for (long long id : ids)
            rows.AddSortedValue(id);
        return rows;
    }
    void Listen() { mLibrary->mListeners.Add(&mListener); }

    OpenTransactionListener mListener;
};

TEST_F(MetadataTest, AnExampleRecordKeepsTheColumnsItsRowsShare)
{
    Record rock1 = MakeSound(DATA_TYPE_PROGRAM, "One", SoundUuid(1));
    rock1.mutable_info()->add_genre("Rock");
    Record rock2 = MakeSound(DATA_TYPE_PROGRAM, "Two", SoundUuid(2));
    rock2.mutable_info()->add_genre("Rock");
    mLibrary->GetSoundDatabase().WriteRecord(rock1);
    mLibrary->GetSoundDatabase().WriteRecord(rock2);

    struct Case
    {
        const char* label;
        SoundLibraryBase::RowIds rows;
        std::set<int> asked;
        bool result;
        std::set<int> kept;
        std::string name;
    };
    const Case cases[] = {
        {"two rows", Rows({1, 2}), {COLUMN_NAME, COLUMN_GENRE}, true, {COLUMN_GENRE}, "One"},
        {"one row", Rows({2}), {COLUMN_NAME, COLUMN_GENRE, COLUMN_RATING}, true,
         {COLUMN_NAME, COLUMN_GENRE, COLUMN_RATING}, "Two"},
        {"empty set", Rows({}), {COLUMN_NAME}, false, {}, ""},
        {"missing first row", Rows({0, 1}), {COLUMN_NAME}, false, {}, ""},
        {"column 29", Rows({1, 2}), {COLUMN_GENRE, 29}, false, {}, ""},
        {"column -1", Rows({1}), {-1}, false, {}, ""},
        // Rows of the set that do not exist add no value of their own.
        {"with an absent row", Rows({1, 2, 9}), {COLUMN_GENRE}, true, {COLUMN_GENRE}, "One"},
    };
    for (const Case& c : cases)
    {
        std::set<int> columns = c.asked;
        Record example;
        EXPECT_EQ(mLibrary->GetExampleRecord(c.rows, columns, example), c.result) << c.label;
        EXPECT_EQ(columns, c.kept) << c.label;
        EXPECT_EQ(example.info().name(), c.name) << c.label;
    }
}

TEST_F(MetadataTest, ANewNameReachesTheRowTheObjectInfoAndTheStoredObject)
{
    const long long program = StoreProgram(1, "Old");
    Record scaleRecord = MakeSound(DATA_TYPE_SCALE, "Old scale", SoundUuid(2));
    VellProtocolMessage::Scale scale;
    scale.mutable_octave()->add_pitch_offset(0.5f);
    const long long scaleRow = StoreSound(*mLibrary, scaleRecord, scale, "Scale", 0);
    Listen();

    Record example;
    example.mutable_info()->set_name("New \"Name\"");
    ASSERT_TRUE(mLibrary->UpdateMetadata(Rows({program, scaleRow}), {COLUMN_NAME}, example));

    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY ID"), "New \"Name\"\nNew \"Name\"\n");
    const std::vector<std::string> parts = SplitObjectFile(ReadWholeFile(FileOf(1)));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(Decode(parts[1], "Program", "Bank/Program.proto"),
              "name: \"New \\\"Name\\\"\"\ncopied_from_uuid: \"0123456789abcdef\"\n");
    const std::string info = Decode(parts[2], "ObjectInfo", "Storage/ObjectInfo.proto");
    EXPECT_NE(info.find("name: \"New \\\"Name\\\"\""), std::string::npos) << info;

    const std::vector<std::string> scaleParts = SplitObjectFile(ReadWholeFile(FileOf(2)));
    ASSERT_EQ(scaleParts.size(), 3u);
    EXPECT_EQ(Decode(scaleParts[1], "Scale", "Bank/Scale.proto"),
              "name: \"New \\\"Name\\\"\"\noctave {\n  pitch_offset: 0.5\n}\n");

    // The rows are announced once, the pooled objects told after their files are in place.
    EXPECT_EQ(mListener.GetLines(), (std::vector<std::string>{"changed [1,3)", "refresh 1 true", "refresh 2 true"}));
    EXPECT_FALSE(mListener.mInsideTransaction);
}

TEST_F(MetadataTest, ANewNameReachesAStepSequencerStoredAsItsObjectStoresIt)
{
    // The step sequencer object stores its files at version 0.
    Record record = MakeSound(DATA_TYPE_STEP_SEQUENCER, "Old steps", SoundUuid(1));
    VellProtocolMessage::StepSequencer steps;
    steps.set_name("Old steps");
    const long long row = StoreSound(*mLibrary, record, steps, "StepSequencer", 0);

    Record example;
    example.mutable_info()->set_name("New steps");
    ASSERT_TRUE(mLibrary->UpdateMetadata(Rows({row}), {COLUMN_NAME}, example));

    VellProtocolMessage::StepSequencer read;
    MetadataInfo info;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(FileOf(1), read, "StepSequencer", 0, &info))
        << StorableObjectBase::GetLastReadError();
    EXPECT_EQ(read.name(), "New steps");
    EXPECT_EQ(info.name(), "New steps");
}

TEST_F(MetadataTest, ANameThatCannotBeSetInsideTheFileFailsWithItsCauseAndLeavesTheFile)
{
    StoreProgram(1, "Older", 1);
    struct Case
    {
        const char* label;
        int dataType;
        std::string path;
    };
    const Case cases[] = {
        {"an older version", DATA_TYPE_PROGRAM, FileOf(1)},
        {"another type", DATA_TYPE_STEP_SEQUENCER, FileOf(1)},
        {"a missing file", DATA_TYPE_PROGRAM, FileOf(2)},
    };
    const std::string before = ReadWholeFile(FileOf(1));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::string cause;
        EXPECT_FALSE(SoundLibrary::ChangeNameParameterInFile(c.dataType, Poco::Path(c.path), "New", cause));
        EXPECT_NE(cause.find(c.path), std::string::npos) << cause;
        EXPECT_GT(cause.size(), c.path.size() + 30) << cause;
        EXPECT_EQ(ReadWholeFile(FileOf(1)), before);
    }
    // A data type whose stored message holds no name has nothing to set.
    std::string cause;
    EXPECT_TRUE(SoundLibrary::ChangeNameParameterInFile(DATA_TYPE_SAMPLE, Poco::Path(FileOf(1)), "New", cause));
    EXPECT_EQ(cause, "");
}

// Payloads of other writers between the object and its metadata survive a rename as they
// survive a read and a write of the object: the same bytes, in the same order, under the same
// header.
TEST_F(MetadataTest, ARenameKeepsEveryOtherItemOfTheFileByteForByte)
{
    const long long row = StoreProgramWithOtherPayloads(1, "Old");
    const std::vector<std::string> before = SplitObjectFile(ReadWholeFile(FileOf(1)));
    ASSERT_EQ(before.size(), 6u); // header, program, two scales, the unknown item, metadata

    Record example;
    example.mutable_info()->set_name("New");
    std::string failure;
    ASSERT_TRUE(mLibrary->UpdateMetadata(Rows({row}), {COLUMN_NAME}, example, failure)) << failure;
    const std::vector<std::string> renamed = SplitObjectFile(ReadWholeFile(FileOf(1)));
    ASSERT_EQ(renamed.size(), before.size());
    EXPECT_EQ(renamed[0], before[0]);
    EXPECT_EQ(Decode(renamed[1], "Program", "Bank/Program.proto"),
              "name: \"New\"\ncopied_from_uuid: \"0123456789abcdef\"\n");
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(renamed[i], before[i]) << "item " << i;
    EXPECT_EQ(InfoOf(1).name(), "New");

    // The direct rename keeps the metadata too; the object readers still take the file.
    std::string cause;
    ASSERT_TRUE(SoundLibrary::ChangeNameParameterInFile(DATA_TYPE_PROGRAM, Poco::Path(FileOf(1)), "Newer", cause))
        << cause;
    const std::vector<std::string> again = SplitObjectFile(ReadWholeFile(FileOf(1)));
    ASSERT_EQ(again.size(), before.size());
    for (size_t i : {0, 2, 3, 4, 5})
        EXPECT_EQ(again[i], renamed[i]) << "item " << i;
    VellProtocolMessage::Program program;
    MetadataInfo info;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(FileOf(1), program, "Program",
                                                       VellProtocolMessage::Program::CURRENT_VERSION, &info))
        << StorableObjectBase::GetLastReadError();
    EXPECT_EQ(program.name(), "Newer");
    EXPECT_EQ(info.name(), "New");
}

// A file the object readers refuse is not renamed, and a name that would leave a file no
// reader takes is refused before anything is written: the file keeps every byte.
TEST_F(MetadataTest, ARenameThatNoReaderWouldTakeLeavesTheFileByteForByte)
{
    StoreProgramWithOtherPayloads(1, "Old");
    const std::string good = ReadWholeFile(FileOf(1));
    struct Case
    {
        const char* label;
        std::string image;
        std::string name;
    };
    const Case cases[] = {
        {"bytes after the last item", good + "x", "New"},
        {"cut inside the metadata", good.substr(0, good.size() - 1), "New"},
        {"a name that is not UTF-8", good, "Caf\xc3"},
        {"a name past the item cap", good, std::string(CodedStreamInput::kMaxMessageBytes, 'n')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        WriteWholeFile(FileOf(1), c.image);
        std::string cause;
        EXPECT_FALSE(SoundLibrary::ChangeNameParameterInFile(DATA_TYPE_PROGRAM, Poco::Path(FileOf(1)), c.name, cause));
        EXPECT_NE(cause.find(FileOf(1)), std::string::npos) << cause;
        EXPECT_GT(cause.size(), FileOf(1).size() + 40) << cause;
        EXPECT_TRUE(ReadWholeFile(FileOf(1)) == c.image);
    }
}

// A name (or other value) that cannot reach every chosen sound's file takes the whole edit
// back, so no row claims what its file does not hold; the cause names the file.
TEST_F(MetadataTest, AnEditThatAFileCannotTakeChangesNoRowAndNoFileAndSaysWhy)
{
    const long long good = StoreProgram(1, "Good");
    const long long older = StoreProgram(2, "Older", 1);
    const long long missing = StoreProgram(3, "Missing");
    ASSERT_EQ(::unlink(FileOf(3).c_str()), 0);
    Record bank = MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", SoundUuid(4), "Bank");
    mLibrary->GetSoundDatabase().WriteRecord(bank);
    const long long inBank = mLibrary->GetSoundDatabase().GetSequence();
    const std::string rows = Sql("SELECT * FROM Sounds ORDER BY ID");
    const std::string goodFile = ReadWholeFile(FileOf(1));
    const std::string olderFile = ReadWholeFile(FileOf(2));
    Listen();

    Record example;
    example.mutable_info()->set_name("Renamed");
    example.mutable_info()->set_rating(5);
    struct Case
    {
        const char* label;
        SoundLibraryBase::RowIds rows;
        std::set<int> columns;
        std::string path;
    };
    const Case cases[] = {
        {"a name for an older version", Rows({good, older}), {COLUMN_NAME}, FileOf(2)},
        {"a name for a missing file", Rows({good, missing}), {COLUMN_NAME, COLUMN_RATING}, FileOf(3)},
        {"a rating for a missing file", Rows({good, missing}), {COLUMN_RATING}, FileOf(3)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::string failure;
        EXPECT_FALSE(mLibrary->UpdateMetadata(c.rows, c.columns, example, failure));
        EXPECT_NE(failure.find(c.path), std::string::npos) << failure;
        EXPECT_EQ(Sql("SELECT * FROM Sounds ORDER BY ID"), rows);
        EXPECT_TRUE(ReadWholeFile(FileOf(1)) == goodFile);
        EXPECT_TRUE(ReadWholeFile(FileOf(2)) == olderFile);
        EXPECT_FALSE(Poco::File(FileOf(3)).exists());
        // The call without a cause fails alike.
        EXPECT_FALSE(mLibrary->UpdateMetadata(c.rows, c.columns, example));
        EXPECT_EQ(Sql("SELECT * FROM Sounds ORDER BY ID"), rows);
    }
    EXPECT_TRUE(mListener.GetLines().empty());

    // A multisample's data lives in its bank: its row changes alone, beside a file that takes it.
    std::string failure;
    ASSERT_TRUE(mLibrary->UpdateMetadata(Rows({good, inBank}), {COLUMN_NAME}, example, failure)) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(Sql("SELECT Name FROM Sounds WHERE ID IN (1, 4) ORDER BY ID"), "Renamed\nRenamed\n");
    VellProtocolMessage::Program program;
    MetadataInfo info;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(FileOf(1), program, "Program",
                                                       VellProtocolMessage::Program::CURRENT_VERSION, &info));
    EXPECT_EQ(program.name(), "Renamed");
    EXPECT_EQ(info.name(), "Renamed");
}

// A file whose header counts disagree with its items, or with bytes after its last item, is
// refused by every reader: an edit of its metadata alone must not report success for it, nor
// write over it (a program given 0 items would lose its bytes), nor copy it.
TEST_F(MetadataTest, AMetadataEditOfAFileNoReaderTakesChangesNoRowAndNoFile)
{
    const long long row = StoreProgram(1, "Lying", VellProtocolMessage::Program::CURRENT_VERSION, {"Old"});
    const std::string good = ReadWholeFile(FileOf(1));
    VellProtocolMessage::Program program;
    MetadataInfo info;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(FileOf(1), program, "Program",
                                                       VellProtocolMessage::Program::CURRENT_VERSION, &info));
    // The program and its metadata under a header giving them these item counts, then extra.
    const auto image = [&](int programItems, int infoItems, int infoCopies, const std::string& extra) {
        FileHeader header;
        header.AddPayload("Program", VellProtocolMessage::Program::CURRENT_VERSION, programItems);
        header.AddPayload(FileHeader::kObjectInfoTypeName, MetadataInfo::CURRENT_VERSION, infoItems);
        std::string bytes;
        CodedStreamOutput output;
        output.Open(&bytes);
        header.Write(output);
        output.WriteSizedMessage(program);
        for (int i = 0; i < infoCopies; ++i)
            output.WriteSizedMessage(info);
        EXPECT_TRUE(output.Close());
        return bytes + extra;
    };
    ASSERT_TRUE(image(1, 1, 1, "") == good);
    struct Case
    {
        const char* label;
        std::string image;
    };
    const Case cases[] = {
        {"the program given 0 items", image(0, 1, 1, "")},
        {"the program given 2 items", image(2, 1, 1, "")},
        {"the metadata given 0 items", image(1, 0, 1, "")},
        {"the metadata given 2 items", image(1, 2, 2, "")},
        {"bytes after the last item", image(1, 1, 1, "x")},
    };
    const std::string rows = Sql("SELECT * FROM Sounds ORDER BY ID");
    Listen();
    Record example;
    example.mutable_info()->set_rating(5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        WriteWholeFile(FileOf(1), c.image);
        std::string failure;
        EXPECT_FALSE(mLibrary->UpdateMetadata(Rows({row}), {COLUMN_RATING}, example, failure));
        EXPECT_NE(failure.find(FileOf(1)), std::string::npos) << failure;
        std::vector<std::string> tags{"New"};
        EXPECT_FALSE(mLibrary->AddTag(Rows({row}), tags));
        EXPECT_FALSE(StorableObjectBase::WriteObjectInfoToFile(FileOf(1), info));
        EXPECT_NE(StorableObjectBase::GetLastWriteError().find(FileOf(1)), std::string::npos)
            << StorableObjectBase::GetLastWriteError();
        // Nor is it copied: the copy would be a file no reader takes.
        SoundLibraryBase::DuplicateResult copy;
        mLibrary->DuplicateSounds({row}, {}, copy, 0);
        EXPECT_EQ(copy.result_id, (std::vector<long long>{0}));
        EXPECT_EQ(copy.failed_id, (std::vector<long long>{row}));
        std::string unused;
        EXPECT_FALSE(StorableObjectBase::WriteObjectInfoToBuffer(unused, c.image, info));
        EXPECT_EQ(Sql("SELECT * FROM Sounds ORDER BY ID"), rows);
        EXPECT_TRUE(ReadWholeFile(FileOf(1)) == c.image);
    }
    EXPECT_TRUE(mListener.GetLines().empty());
}

TEST_F(MetadataTest, ARatingChangesOnlyTheObjectInfo)
{
    const long long row = StoreProgram(1, "Keys");
    const std::vector<std::string> before = SplitObjectFile(ReadWholeFile(FileOf(1)));
    Record example;
    example.mutable_info()->set_rating(4);
    example.mutable_info()->set_name("ignored");
    ASSERT_TRUE(mLibrary->UpdateMetadata(Rows({row}), {COLUMN_RATING}, example));
    const std::vector<std::string> after = SplitObjectFile(ReadWholeFile(FileOf(1)));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(InfoOf(1).rating(), 4u);
    EXPECT_EQ(InfoOf(1).name(), "Keys");
    EXPECT_EQ(Sql("SELECT Name, Rating FROM Sounds"), "Keys|4\n");
}

// The rewrites of a rating and of tags (staged on the file workers where they may be) replace
// each file as a write of the calling thread replaces it: the file keeps its permission bits
// whatever the umask would take, and every other item of it stays.
TEST_F(MetadataTest, RatingAndTagEditsKeepEachFilesPermissionBits)
{
    const long long first = StoreProgram(1, "Keys");
    const long long second = StoreProgram(2, "Pad", 2, {"Soft"});
    ASSERT_EQ(::chmod(FileOf(1).c_str(), 0604), 0);
    ASSERT_EQ(::chmod(FileOf(2).c_str(), 0660), 0);
    const std::vector<std::string> before = SplitObjectFile(ReadWholeFile(FileOf(1)));
    const mode_t umask = ::umask(077);
    Record example;
    example.mutable_info()->set_rating(2);
    std::string failure;
    const bool rated = mLibrary->UpdateMetadata(Rows({first, second}), {COLUMN_RATING}, example, failure);
    std::vector<std::string> tags{"Bright"};
    const bool tagged = mLibrary->AddTag(Rows({first, second}), tags);
    ::umask(umask);
    ASSERT_TRUE(rated) << failure;
    ASSERT_TRUE(tagged);
    for (const auto& [uuid, mode] : {std::make_pair(1, 0604u), std::make_pair(2, 0660u)})
    {
        SCOPED_TRACE(FileOf(uuid));
        struct stat info;
        ASSERT_EQ(::stat(FileOf(uuid).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(InfoOf(uuid).rating(), 2u);
        EXPECT_EQ(InfoOf(uuid).tag(InfoOf(uuid).tag_size() - 1), "Bright");
    }
    const std::vector<std::string> after = SplitObjectFile(ReadWholeFile(FileOf(1)));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(Sql("SELECT Rating, Tag FROM Sounds ORDER BY ID"), "2|Bright;\n2|Soft;Bright;\n");
}

TEST_F(MetadataTest, ColumnsThatLeadToTheFilesAndListItemsHoldingTheSeparatorAreRefused)
{
    const long long row = StoreProgram(1, "Keys");
    const std::string file = ReadWholeFile(FileOf(1));
    const std::string rowText = Sql("SELECT * FROM Sounds");
    Listen();
    Record example = MakeSound(DATA_TYPE_SCALE, "Other", SoundUuid(9));
    example.set_id(5);
    example.mutable_info()->add_genre("Rock;Pop");
    example.mutable_info()->add_tag("A;B");
    struct Case
    {
        std::set<int> columns;
        bool result;
    };
    const Case refused[] = {{{COLUMN_ID}, false},    {{COLUMN_UUID}, false},   {{COLUMN_DATA_TYPE}, false},
                            {{COLUMN_GENRE}, false}, {{COLUMN_TAG, 3}, false}, {{COLUMN_NAME, COLUMN_DATA_TYPE}, false}};
    for (const Case& c : refused)
        EXPECT_EQ(mLibrary->UpdateMetadata(Rows({row}), c.columns, example), c.result);
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rowText);
    EXPECT_EQ(ReadWholeFile(FileOf(1)), file);
    EXPECT_TRUE(mListener.GetLines().empty());

    // Column 99 names nothing and is skipped.
    ASSERT_TRUE(mLibrary->UpdateMetadata(Rows({row}), {COLUMN_NAME, 99}, example));
    EXPECT_EQ(Sql("SELECT Name, DataType FROM Sounds"), "Other|4\n");
    EXPECT_EQ(InfoOf(1).name(), "Other");
}

// A text field holding bytes that are not UTF-8 would leave the file's ObjectInfo (and, for
// a name, the stored object) unreadable: such edits are refused and nothing is written.
TEST_F(MetadataTest, TextsThatAreNotUtf8AreRefused)
{
    const long long row = StoreProgram(1, "Keys", 2, {"T"});
    const std::string file = ReadWholeFile(FileOf(1));
    const std::string rowText = Sql("SELECT * FROM Sounds");
    Listen();
    const std::string bad = "Caf\xc3";
    Record example;
    example.mutable_info()->set_name(bad);
    example.mutable_info()->set_author(bad);
    example.mutable_info()->add_genre(bad);
    for (const std::set<int>& columns : {std::set<int>{COLUMN_NAME}, std::set<int>{COLUMN_RATING, COLUMN_AUTHOR},
                                         std::set<int>{COLUMN_GENRE}})
        EXPECT_FALSE(mLibrary->UpdateMetadata(Rows({row}), columns, example)) << *columns.rbegin();
    std::vector<std::string> tags{"Fine", bad};
    EXPECT_FALSE(mLibrary->AddTag(Rows({row}), tags));
    MetadataInfo info = InfoOf(1);
    info.add_tag(bad);
    long long rowId = 0;
    EXPECT_FALSE(mLibrary->UpdateObjectInfo(info, rowId));
    EXPECT_EQ(ReadWholeFile(FileOf(1)), file);
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rowText);
    EXPECT_TRUE(mListener.GetLines().empty());

    // Valid text beyond ASCII, and an unchosen column holding bad bytes, pass.
    example.mutable_info()->set_name("Caf\xc3\xa9");
    ASSERT_TRUE(mLibrary->UpdateMetadata(Rows({row}), {COLUMN_NAME}, example));
    VellProtocolMessage::Program program;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(FileOf(1), program, "Program", 2, &info));
    EXPECT_EQ(program.name(), "Caf\xc3\xa9");
    EXPECT_EQ(info.name(), "Caf\xc3\xa9");
}

TEST_F(MetadataTest, TagsAreAddedOnceRemovedEverywhereAndWrittenToRowAndFile)
{
    const long long both = StoreProgram(1, "Both", 2, {"Bright", "Soft"});
    const long long repeated = StoreProgram(2, "Repeated", 2, {"A", "B", "A"});
    const long long none = StoreProgram(3, "None");
    struct stat before;
    ASSERT_EQ(::stat(FileOf(1).c_str(), &before), 0);
    Listen();

    std::vector<std::string> bright{"Bright"};
    ASSERT_TRUE(mLibrary->AddTag(Rows({both}), bright));
    struct stat after;
    ASSERT_EQ(::stat(FileOf(1).c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino); // rewritten all the same
    EXPECT_EQ(Sql("SELECT Tag FROM Sounds WHERE ID = 1"), "Bright;Soft;\n");
    EXPECT_EQ(InfoOf(1).tag().size(), 2);

    std::vector<std::string> twice{"A", "A"};
    ASSERT_TRUE(mLibrary->AddTag(Rows({none}), twice));
    EXPECT_EQ(Sql("SELECT Tag FROM Sounds WHERE ID = 3"), "A;\n");
    EXPECT_EQ(InfoOf(3).tag_size(), 1);

    std::vector<std::string> a{"A"};
    ASSERT_TRUE(mLibrary->RemoveTag(Rows({repeated, 40}), a));
    EXPECT_EQ(Sql("SELECT Tag FROM Sounds WHERE ID = 2"), "B;\n");
    ASSERT_EQ(InfoOf(2).tag_size(), 1);
    EXPECT_EQ(InfoOf(2).tag(0), "B");

    // Each set is announced whole (missing ids included) and after the commit.
    EXPECT_EQ(mListener.GetLines(), (std::vector<std::string>{"changed [1,2)", "changed [3,4)", "changed [2,3)[40,41)"}));
    EXPECT_FALSE(mListener.mInsideTransaction);

    // The row's list is the file's list.
    std::string joined;
    const MetadataInfo fileInfo = InfoOf(1);
    for (const std::string& tag : fileInfo.tag())
        joined += tag + ";";
    EXPECT_EQ(Sql("SELECT Tag FROM Sounds WHERE ID = 1"), joined + "\n");

    // A tag holding the separator would come back from the row as two.
    std::vector<std::string> split{"C", "x;y"};
    EXPECT_FALSE(mLibrary->AddTag(Rows({both}), split));
    EXPECT_EQ(Sql("SELECT Tag FROM Sounds WHERE ID = 1"), "Bright;Soft;\n");
    EXPECT_EQ(mListener.GetNumLines(), 3u);
}

// Tags that cannot reach a chosen sound's file change no row: the row would list what its
// file does not hold.
TEST_F(MetadataTest, TagsThatAFileCannotTakeChangeNoRowAndNoFile)
{
    const long long good = StoreProgram(1, "Good", 2, {"Old"});
    const long long missing = StoreProgram(2, "Missing", 2, {"Old"});
    ASSERT_EQ(::unlink(FileOf(2).c_str()), 0);
    Record bank = MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", SoundUuid(3), "Bank");
    mLibrary->GetSoundDatabase().WriteRecord(bank);
    const long long inBank = mLibrary->GetSoundDatabase().GetSequence();
    const std::string rows = Sql("SELECT * FROM Sounds ORDER BY ID");
    const std::string goodFile = ReadWholeFile(FileOf(1));
    Listen();

    std::vector<std::string> added{"New"};
    EXPECT_FALSE(mLibrary->AddTag(Rows({good, missing}), added));
    std::vector<std::string> removed{"Old"};
    EXPECT_FALSE(mLibrary->RemoveTag(Rows({good, missing}), removed));
    EXPECT_EQ(Sql("SELECT * FROM Sounds ORDER BY ID"), rows);
    EXPECT_TRUE(ReadWholeFile(FileOf(1)) == goodFile);
    EXPECT_TRUE(mListener.GetLines().empty());

    // A multisample's row takes its tags alone, beside a file that takes them.
    ASSERT_TRUE(mLibrary->AddTag(Rows({good, inBank}), added));
    EXPECT_EQ(Sql("SELECT Tag FROM Sounds WHERE ID IN (1, 3) ORDER BY ID"), "Old;New;\nNew;\n");
    ASSERT_EQ(InfoOf(1).tag_size(), 2);
    EXPECT_EQ(InfoOf(1).tag(1), "New");
}

TEST_F(MetadataTest, EditsOfAHugeRowSetVisitOnlyTheRowsThatExist)
{
    StoreProgram(1, "One");
    StoreProgram(2, "Two");
    SoundLibraryBase::RowIds huge;
    huge.AddRange({1, 1LL << 40});
    std::vector<std::string> tag{"Wide"};
    ASSERT_TRUE(mLibrary->AddTag(huge, tag));
    ASSERT_TRUE(mLibrary->RemoveTag(huge, tag));
    ASSERT_TRUE(mLibrary->AddTag(huge, tag));
    Record example;
    example.mutable_info()->set_rating(5);
    ASSERT_TRUE(mLibrary->UpdateMetadata(huge, {COLUMN_RATING}, example));
    EXPECT_EQ(Sql("SELECT Tag, Rating FROM Sounds ORDER BY ID"), "Wide;|5\nWide;|5\n");
    EXPECT_EQ(InfoOf(2).rating(), 5u);
    EXPECT_EQ(InfoOf(2).tag(0), "Wide");
    std::set<int> columns{COLUMN_RATING, COLUMN_NAME};
    ASSERT_TRUE(mLibrary->GetExampleRecord(huge, columns, example));
    EXPECT_EQ(columns, std::set<int>{COLUMN_RATING});
}

TEST_F(MetadataTest, WholeObjectInfos)
{
    Record multisample = MakeSound(DATA_TYPE_MULTISAMPLE, "Keys", SoundUuid(1), "Bank");
    mLibrary->GetSoundDatabase().WriteRecord(multisample);
    const long long program = StoreProgram(2, "Lead");
    Listen();

    // A multisample's data lives in its bank: only the row changes.
    MetadataInfo info = multisample.info();
    info.set_name("Keys 2");
    long long rowId = -1;
    ASSERT_TRUE(mLibrary->UpdateObjectInfo(info, rowId));
    EXPECT_EQ(rowId, 1);
    EXPECT_EQ(Sql("SELECT Name, Collection FROM Sounds WHERE ID = 1"), "Keys 2|Bank\n");
    EXPECT_FALSE(Poco::File(FileOf(1)).exists());
    EXPECT_EQ(mListener.GetLines(), std::vector<std::string>{"changed [1,2)"});

    // The second names no row: the first stays written, nothing is announced.
    const std::string before = ReadWholeFile(FileOf(2));
    MetadataInfo lead = InfoOf(2);
    lead.set_name("Lead 2");
    lead.set_rating(3);
    MetadataInfo stray;
    stray.set_name("Stray");
    UuidUtil::CopyToBytes(SoundUuid(8), *stray.mutable_uuid());
    SoundLibraryBase::RowIds changed;
    EXPECT_FALSE(mLibrary->UpdateObjectInfos({lead, stray}, changed, 0));
    EXPECT_EQ(changed, Rows({program}));
    EXPECT_EQ(Sql("SELECT Name, Rating FROM Sounds WHERE ID = 2"), "Lead 2|3\n");
    EXPECT_EQ(InfoOf(2).name(), "Lead 2");
    EXPECT_EQ(mListener.GetNumLines(), 1u);

    // Both known: both rows announced once, the file's pooled object told to reload.
    lead.set_name("Lead 3");
    info.set_name("Keys 3");
    changed = {};
    ASSERT_TRUE(mLibrary->UpdateObjectInfos({lead, info}, changed, 0));
    EXPECT_EQ(mListener.GetLines(),
              (std::vector<std::string>{"changed [1,2)", "refresh 2 true", "changed [1,3)"}));
    EXPECT_EQ(InfoOf(2).name(), "Lead 3");

    // A UUID that is not 16 bytes, or null, names nothing.
    MetadataInfo bad;
    bad.set_uuid("short");
    EXPECT_FALSE(mLibrary->UpdateObjectInfo(bad, rowId));
    bad.set_uuid(std::string(16, '\0'));
    EXPECT_FALSE(mLibrary->UpdateObjectInfo(bad, rowId));
    EXPECT_EQ(mListener.GetNumLines(), 3u);
    (void)before;
}
} // namespace
} // namespace Calliven
