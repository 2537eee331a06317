// Engine objects stored as sounds: how a write chooses its row and UUID, what the row and file
// hold (read with the sqlite3 shell and protoc), time stamps, loads (the database name, entries
// of collection files), undoable copies, the "Name" child, copied-from UUIDs in stored
// messages, references following their row, a file write that fails, and the library's
// lifetime.

#include "DatabaseObjectTestSupport.h"
#include "DatabaseTestSupport.h"
#include "SoundLibraryTestSupport.h"

#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"

#include <Poco/Timestamp.h>

#include <algorithm>
#include <filesystem>
#include <memory>

using namespace Calliven;
using namespace DatabaseObjectTestSupport;
using DatabaseTestSupport::RunCommand;
using DatabaseTestSupport::RunShell;
using VellProtocolMessage::SoundDatabase::Record;

namespace
{
// Base of the tests below. SetUp puts sound under root, whose undo history then receives sound's
// user copies, and joins two recorders: events for what sound tells its listeners, libraryEvents
// for what the library tells. Tests compare both logs with the rows read back, so a step that
// produces lines of no interest is followed by events.TakeLines() before the checked call.
class DatabaseObjectTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    void SetUp() override
    {
        // First, because the base provides mLibrary, which the lines below use.
        SoundLibraryTest::SetUp();
        root.AddChildObject(&sound);
        sound.AddListener(&events);
        mLibrary->mListeners.Add(&libraryEvents);
    }
    void TearDown() override
    {
        // Both recorders leave before the base tears the library down, while mLibrary and sound
        // still exist.
        mLibrary->mListeners.Remove(&libraryEvents);
        sound.RemoveListener(&events);
        SoundLibraryTest::TearDown();
    }

    // Goes through a separate process on the database file instead of the library's own session,
    // so it shows what has reached the file. Columns come separated by "|" and the result ends in
    // a newline, which the expected strings include.
    std::string Sql(const std::string& statement) const
    {
        return RunShell(mLibrary->GetDatabaseFilePath().toString(), statement);
    }
    // A failed read is reported but does not end the test; the caller then gets the record as
    // ReadRecord left it.
    Record ReadRow(long long rowId) const
    {
        Record record;
        EXPECT_TRUE(mLibrary->ReadRecord(rowId, record)) << "row " << rowId;
        return record;
    }
    static Poco::UUID UuidOf(const Record& record)
    {
        Poco::UUID uuid;
        UuidUtil::CopyFromBytes(record.info().uuid(), uuid);
        return uuid;
    }
    /** A row written by a separate object named name (its data: data). */
    long long WriteOther(const std::string& name, const std::string& data = "other")
    {
        // A local object without parent or listener: its write adds nothing to events, but
        // libraryEvents does receive the library's notice. The object is gone on return and the
        // row stays.
        StoredSound other("Other");
        other.SetSoundName(name);
        other.mData = data;
        return other.WriteToDatabase(0, nullptr);
    }
    std::string Bytes(const Object& object) const
    {
        // The whole stored form of an object, so that undo and redo can be compared byte for byte,
        // not field by field.
        std::string bytes;
        EXPECT_TRUE(object.WriteToBuffer(bytes));
        return bytes;
    }

    // The order of these members matters: they are destroyed in reverse, so sound goes before
    // root, and root's destructor can still reach context to take itself out of it.
    Context context;
    StoredSoundRoot root{context};
    StoredSound sound{"Sound"};
    DatabaseNotificationListener events;
    SoundLibraryTestSupport::RecordingLibraryListener libraryEvents;
};

// One line of the table in the next test: the arguments of a WriteToDatabase call and what the
// written row, its UUID and the library's notice must be.
struct IdentityCase
{
    const char* name;
    bool reference;
    // RowZero passes 0, which leaves the choice of row to the UUID argument or to the library;
    // RowMissing passes an id that no row has yet.
    enum RowArgument { RowZero, RowExisting, RowMissing } row;
    // UuidNone passes a null pointer and UuidNull a pointer to an all-zero UUID. They are separate
    // cases because the callee sees different input, yet both must end in a new UUID.
    enum UuidArgument { UuidNone, UuidOfExisting, UuidFresh, UuidNull } uuid;
    bool expectExistingRow; // else a row other than the existing one (new, or the missing id)
    // ResultGiven means that the UUID passed in becomes the row's, ResultExisting that the row
    // written beforehand keeps its own.
    enum UuidResult { ResultNew, ResultExisting, ResultGiven } uuidResult;
    const char* notice; // the library's notice: "added" or "changed"
};

// Runs the table: for each case a fresh existing row is written, then a new object is written with
// the case's arguments, and the row, UUID, notices and identity are checked.
TEST_F(DatabaseObjectTest, WritesChooseTheirRowAndUuidAndLeaveTheCopiedFromPair)
{
    // The notice does not simply say whether a row was created: "missing row" makes a new row
    // under the requested id, yet "changed" is expected, as in the other cases that pass a row id.
    // With row 0 it is "changed" if the UUID finds a row, else "added".
    const IdentityCase cases[] = {
        {"new object", false, IdentityCase::RowZero, IdentityCase::UuidNone, false, IdentityCase::ResultNew, "added"},
        {"UUID of a row", false, IdentityCase::RowZero, IdentityCase::UuidOfExisting, true,
         IdentityCase::ResultExisting, "changed"},
        {"UUID without row", false, IdentityCase::RowZero, IdentityCase::UuidFresh, false, IdentityCase::ResultGiven,
         "added"},
        {"null UUID", false, IdentityCase::RowZero, IdentityCase::UuidNull, false, IdentityCase::ResultNew, "added"},
        {"row without UUID", false, IdentityCase::RowExisting, IdentityCase::UuidNone, true,
         IdentityCase::ResultExisting, "changed"},
        {"missing row", false, IdentityCase::RowMissing, IdentityCase::UuidNone, false, IdentityCase::ResultNew,
         "changed"},
        {"reference, new", true, IdentityCase::RowZero, IdentityCase::UuidNone, false, IdentityCase::ResultNew, "added"},
        {"reference, row", true, IdentityCase::RowExisting, IdentityCase::UuidNone, true,
         IdentityCase::ResultExisting, "changed"},
    };
    int n = 0;
    for (const IdentityCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new row for every case, named "Existing 1", "Existing 2" and so on, so that no case
        // depends on what an earlier one wrote.
        const long long existing = WriteOther("Existing " + std::to_string(++n));
        const Poco::UUID existingUuid = UuidOf(ReadRow(existing));
        // Far above the ids in use: the cases write two rows at most, so with existing at 9 the id
        // 1009 is still free.
        const long long missing = existing + 1000;
        const Poco::UUID fresh = DatabaseObjectSupport::CreateUuid();
        const Poco::UUID null;

        std::unique_ptr<StoredSound> object(c.reference ? new StoredSoundReference("Case") : new StoredSound("Case"));
        // Separate from the fixture's events, which listen to sound. Declared after object and
        // therefore destroyed before it, which is why the listener is removed at the end of the
        // round.
        DatabaseNotificationListener caseEvents;
        object->AddListener(&caseEvents);
        // Counted after WriteOther, whose own notice would otherwise be taken for one of the
        // tested write.
        const size_t noticesBefore = libraryEvents.GetNumLines();

        const long long rowArgument = c.row == IdentityCase::RowZero ? 0 : c.row == IdentityCase::RowExisting ? existing : missing;
        const Poco::UUID* uuidArgument = c.uuid == IdentityCase::UuidNone       ? nullptr
                                         : c.uuid == IdentityCase::UuidOfExisting ? &existingUuid
                                         : c.uuid == IdentityCase::UuidFresh      ? &fresh
                                                                                  : &null;
        const long long written = object->WriteToDatabase(rowArgument, uuidArgument);

        if (c.expectExistingRow)
        {
            EXPECT_EQ(written, existing);
        }
        else
        {
            EXPECT_NE(written, existing);
        }
        // A missing id is not replaced by the next free one: the new row takes exactly the id
        // asked for.
        if (c.row == IdentityCase::RowMissing)
        {
            EXPECT_EQ(written, missing);
        }
        // 0 is the result of a failed write, and the checks below need a real row to read.
        ASSERT_GT(written, 0);
        const Poco::UUID rowUuid = UuidOf(ReadRow(written));
        EXPECT_FALSE(rowUuid.isNull());
        if (c.uuidResult == IdentityCase::ResultExisting)
        {
            EXPECT_EQ(rowUuid, existingUuid);
        }
        else if (c.uuidResult == IdentityCase::ResultGiven)
        {
            EXPECT_EQ(rowUuid, fresh);
        }
        else
        {
            // A new UUID must be neither the existing row's nor the unused one prepared for
            // another case.
            EXPECT_TRUE(rowUuid != existingUuid && rowUuid != fresh);
        }

        const auto notices = libraryEvents.GetLines();
        // Exactly one notice for a write; the range in it is half open, so row 3 is told as
        // "[3,4)".
        ASSERT_EQ(notices.size(), noticesBefore + 1);
        EXPECT_EQ(notices.back(), std::string(c.notice) + " [" + std::to_string(written) + "," +
                                      std::to_string(written + 1) + ")");
        const std::vector<std::string> lines = caseEvents.TakeLines();
        // The order counts: the information first, then the identity, marked as changed by a
        // write. The name after "info " is empty because the case object was given none.
        EXPECT_EQ(lines, (std::vector<std::string>{"info ", "id true"}));

        if (c.reference)
        {
            // A reference is the row, so the row and UUID become its own and its copied-from pair
            // stays empty. An ordinary object, in the other branch, has no identity of its own and
            // remembers the row it was written to as its source.
            EXPECT_EQ(object->GetDatabaseRowId(), written);
            EXPECT_EQ(object->GetDatabaseUuid(), rowUuid);
            EXPECT_EQ(object->GetCopiedFromDatabaseRowId(), 0);
            EXPECT_TRUE(object->GetCopiedFromDatabaseUuid().isNull());
        }
        else
        {
            EXPECT_EQ(object->GetDatabaseRowId(), 0);
            EXPECT_TRUE(object->GetDatabaseUuid().isNull());
            EXPECT_EQ(object->GetCopiedFromDatabaseRowId(), written);
            EXPECT_EQ(object->GetCopiedFromDatabaseUuid(), rowUuid);
        }
        object->RemoveListener(&caseEvents);
    }
}

// Shows how a caller saves again to the same place: an ordinary object passes its copied-from row
// or UUID, a reference its own row.
TEST_F(DatabaseObjectTest, AnOrdinaryObjectRewritesItsCopiedFromRowAndAReferenceItsOwn)
{
    sound.SetSoundName("Pad");
    const long long first = sound.WriteToDatabase(0, nullptr);
    sound.SetSoundName("Pad 2");
    EXPECT_EQ(sound.WriteToDatabase(sound.GetCopiedFromDatabaseRowId(), nullptr), first);
    // Held in a local, so the address passed below does not point into the object that the write
    // updates.
    const Poco::UUID copiedFrom = sound.GetCopiedFromDatabaseUuid();
    EXPECT_EQ(sound.WriteToDatabase(0, &copiedFrom), first);
    // Three writes, one row: the second and third found the first again, by id and by UUID, and
    // the new name replaced "Pad".
    EXPECT_EQ(Sql("SELECT ID, Name FROM Sounds"), std::to_string(first) + "|Pad 2\n");
    // Without an argument the ordinary object makes another row.
    EXPECT_NE(sound.WriteToDatabase(0, nullptr), first);

    StoredSoundReference reference("Reference");
    const long long own = reference.WriteToDatabase(0, nullptr);
    // Drops the lines from sound's writes above, since the same recorder listens to the reference
    // next.
    events.TakeLines();
    reference.AddListener(&events);
    EXPECT_EQ(reference.WriteToDatabase(own, nullptr), own);
    // The same row: no identity change.
    EXPECT_EQ(events.TakeLines(), (std::vector<std::string>{"info "}));
    reference.RemoveListener(&events);
}

// Checks the stored form without the code that produced it: the row through the sqlite3 shell, the
// file by splitting its bytes here and giving the parts to protoc. A mistake shared by the
// library's writer and reader would show here.
TEST_F(DatabaseObjectTest, TheRowAndTheFileReadFromOutside)
{
    sound.SetSoundName("Lead 1");
    sound.mData = "tone";
    const long long row = sound.WriteToDatabase(0, nullptr);
    const Poco::UUID uuid = sound.GetCopiedFromDatabaseUuid();
    // DataType 12 is DATA_TYPE_EFFECT.
    EXPECT_EQ(Sql("SELECT ID, Name, DataType FROM Sounds"), std::to_string(row) + "|Lead 1|12\n");

    const Poco::Path path = mLibrary->GetFilePathForUuid(uuid);
    std::string uuidBytes;
    // The folder's name is computed from the UUID's 16 bytes, the file's name is the UUID as text.
    UuidUtil::CopyToBytes(uuid, uuidBytes);
    EXPECT_EQ(path.toString(),
              Internal("SoundLibrary/Sounds/" + UuidUtil::GetUuid8BitHashString(uuidBytes) + "/" + uuid.toString()));
    // The file: "Vell", then sized messages (4-byte little-endian length): the header, the
    // sound, its information. Split here without the storage code and decoded by protoc.
    const std::string image = FileTestSupport::ReadWholeFile(path.toString());
    ASSERT_EQ(image.substr(0, 4), "Vell");
    std::vector<std::string> parts;
    size_t at = 4;
    // Stops once fewer than 4 bytes remain, too few for another length; the check after the loop
    // then demands that nothing at all is left over.
    while (at + 4 <= image.size())
    {
        // By way of unsigned char, since a plain char of 0x80 or more may be negative and would
        // fill the upper bits of the size.
        const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(image[at + i])); };
        // Lowest byte first: 05 01 00 00 gives 5 + 1 * 256 = 261.
        const size_t size = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
        // Without this, substr would quietly shorten a part whose length runs past the end of the
        // image.
        ASSERT_LE(at + 4 + size, image.size());
        parts.push_back(image.substr(at + 4, size));
        at += 4 + size;
    }
    EXPECT_EQ(at, image.size());
    ASSERT_EQ(parts.size(), 3u);
    // Every call overwrites the same part.bin. protoc's error output is joined to its result, so a
    // failed decode shows up in the compared text.
    const auto decode = [&](const std::string& bytes, const std::string& type, const std::string& file) {
        FileTestSupport::WriteWholeFile(mFolder / "part.bin", bytes);
        return RunCommand(std::string(PELVANA_PROTOC) + " --proto_path=" + PELVANA_CORE_SOURCE +
                          " --decode=VellProtocolMessage." + type + " " + file + " < " + (mFolder / "part.bin") +
                          " 2>&1");
    };
    const std::string header = decode(parts[0], "FileInfo", "Storage/FileInfo.proto");
    EXPECT_NE(header.find("type: \"Effect\""), std::string::npos) << header;
    EXPECT_NE(header.find("type: \"ObjectInfo\""), std::string::npos) << header;
    // An exact comparison, so it also shows that no copied-from UUID is in the file: the message
    // was stored before this first write gave the sound its source.
    EXPECT_EQ(decode(parts[1], "Effect", "SubRate/Fx/Effect.proto"), "name: \"Lead 1\"\ndata: \"tone\"\n");
    const std::string info = decode(parts[2], "ObjectInfo", "Storage/ObjectInfo.proto");
    EXPECT_NE(info.find("uuid: \"" + SoundLibraryTestSupport::ProtocEscapedBytes(uuid) + "\""), std::string::npos) << info;
    EXPECT_NE(info.find("name: \"Lead 1\""), std::string::npos) << info;
}

// Switches the product's stamping off, on and off again around writes. The local product takes the
// place of the current instance and gives it back when the test ends.
TEST_F(DatabaseObjectTest, TimeStampsFollowTheProduct)
{
    StampingProduct product;
    const auto times = [&](long long row) {
        return Sql("SELECT CreatedDateTime, LastModifiedDateTime, LastAccessedDateTime FROM Sounds WHERE ID = " +
                   std::to_string(row));
    };
    const long long unstamped = sound.WriteToDatabase(0, nullptr);
    EXPECT_EQ(times(unstamped), "0|0|0\n");

    product.mStamp = true;
    // Whole seconds, taken before and after the write. The stamps must lie between the two, both
    // ends included, as the write may fall within a single second.
    const long long before = Poco::Timestamp().epochMicroseconds() / 1000000;
    StoredSoundReference stamped("Stamped");
    const long long row = stamped.WriteToDatabase(0, nullptr);
    const long long after = Poco::Timestamp().epochMicroseconds() / 1000000;
    const Record record = ReadRow(row);
    for (std::uint64_t t : {record.info().created_unix_time(), record.info().last_modified_unix_time(),
                            record.info().last_accessed_unix_time()})
    {
        EXPECT_GE(static_cast<long long>(t), before);
        EXPECT_LE(static_cast<long long>(t), after);
    }
    // Kept as the shell's text, to be compared with the same query after the rewrite.
    const std::string stampedTimes = times(row);

    // Stamping off: a rewrite keeps the times the row has.
    product.mStamp = false;
    // A new name proves that the rewrite did reach the row, so the unchanged times are not due to
    // a write that never took place.
    stamped.SetSoundName("Renamed");
    EXPECT_EQ(stamped.WriteToDatabase(row, nullptr), row);
    EXPECT_EQ(times(row), stampedTimes);
    EXPECT_EQ(Sql("SELECT Name FROM Sounds WHERE ID = " + std::to_string(row)), "Renamed\n");
}

// Two rules of loading: the row's name wins over the name in the sound's own file, and a maker's
// sound whose file is gone is read from its collection file.
TEST_F(DatabaseObjectTest, LoadsTakeTheDatabaseNameAndFindCollectionEntries)
{
    sound.SetSoundName("File Name");
    sound.mData = "stored";
    const long long row = sound.WriteToDatabase(0, nullptr);
    SparseSet<long long> rows;
    // Ranges are half open, so this is the one row.
    rows.AddRange({row, row + 1});
    Record example;
    example.mutable_info()->set_name("Database Name");
    // Changes the name column of the row directly and leaves the file alone. The two names now
    // differ, "Database Name" and "File Name", and the load has to choose.
    mLibrary->GetSoundDatabase().UpdateRecords(rows, {VellProtocolMessage::SoundDatabase::COLUMN_NAME}, example);

    StoredSound loaded("Loaded");
    ASSERT_TRUE(loaded.LoadFromDatabase(row, false));
    EXPECT_EQ(loaded.mData, "stored");
    EXPECT_EQ(loaded.GetSoundName(), "Database Name");
    EXPECT_EQ(loaded.GetObjectInfo()->name(), "Database Name");
    EXPECT_EQ(loaded.GetCopiedFromDatabaseRowId(), row);
    EXPECT_FALSE(loaded.LoadFromDatabase(row + 100, false));

    // A maker UUID (vendor 2, type 8: effects, bank 1) with the entry number 7: once its own
    // file is gone, entry 7 of the collection file ending in FF FF FF FF is read.
    const auto makerUuid = [](unsigned char e0, unsigned char e1, unsigned char e2, unsigned char e3) {
        // The last four bytes hold the entry number, lowest byte first: 7, 0, 0, 0 is entry 7. The
        // first twelve are the same for an entry and for its collection, which has FF in all four.
        const unsigned char bytes[16] = {'V', 'e', 'l', 'l', 2, 0, 0, 0, 0, 8, 0, 1, e0, e1, e2, e3};
        Poco::UUID uuid;
        UuidUtil::CopyFromBytes(std::string(reinterpret_cast<const char*>(bytes), 16), uuid);
        return uuid;
    };
    const Poco::UUID entry = makerUuid(7, 0, 0, 0);
    const Poco::UUID collection = makerUuid(0xFF, 0xFF, 0xFF, 0xFF);
    sound.SetSoundName("Entry");
    sound.mData = "own file";
    // Written under a given UUID, so the row exists as for any other sound; only its file is taken
    // away next.
    const long long entryRow = sound.WriteToDatabase(0, &entry);
    ASSERT_GT(entryRow, 0);
    ASSERT_TRUE(std::filesystem::remove(mLibrary->GetFilePathForUuid(entry).toString()));

    FileHeader header;
    // Announces the 9 items that the loop writes, numbered 0 to 8. The count here and the loop's
    // must agree; entry 7 is then neither the first nor the last, so an index off by one would
    // give another text.
    header.AddPayload("Effect", 0, 9);
    std::string image;
    CodedStreamOutput output;
    output.Open(&image);
    header.Write(output);
    for (int i = 0; i < 9; ++i)
    {
        VellProtocolMessage::Effect item;
        item.set_name("Item " + std::to_string(i));
        item.set_data("entry " + std::to_string(i));
        output.WriteSizedMessage(item);
    }
    output.Close();
    const Poco::Path collectionPath = mLibrary->GetFilePathForUuid(collection);
    // The collection's UUID has other bytes than the entry's, so its hash folder may be another
    // one that does not exist yet.
    std::filesystem::create_directories(collectionPath.parent().toString());
    FileTestSupport::WriteWholeFile(collectionPath.toString(), image);

    StoredSound fromCollection("From Collection");
    ASSERT_TRUE(fromCollection.LoadFromDatabase(entryRow, false));
    EXPECT_EQ(fromCollection.mData, "entry 7");
    // Here the name comes from the collection's item, not from the row, which was written with the
    // name "Entry".
    EXPECT_EQ(fromCollection.GetSoundName(), "Item 7");

    // Without the collection file, or for a UUID that is not the maker's, nothing is read.
    std::filesystem::remove(collectionPath.toString());
    EXPECT_FALSE(fromCollection.LoadFromDatabase(entryRow, false));
    // This row got its UUID from the write, not from makerUuid, so with its file gone there is no
    // collection to turn to.
    std::filesystem::remove(mLibrary->GetFilePathForUuid(UuidOf(ReadRow(row))).toString());
    EXPECT_FALSE(fromCollection.LoadFromDatabase(row, false));
}

// A stored file far larger than memory (sparse, its object at the start) is read as a stream,
// as far as the object goes: a load never takes the whole file into memory first. The bytes
// after the object make the file one whose lengths do not describe it: refused, with that
// cause.
TEST_F(DatabaseObjectTest, ALoadReadsTheStoredFileAsAStreamNeverWhole)
{
    // With overcommit always granted an attempt to take the file whole would read it all.
    if (FileTestSupport::ReadWholeFile("/proc/sys/vm/overcommit_memory").rfind('1', 0) == 0)
        GTEST_SKIP() << "memory overcommit is always granted here";
    sound.SetSoundName("Huge");
    sound.mData = "stored";
    const long long row = sound.WriteToDatabase(0, nullptr);
    ASSERT_GT(row, 0);
    std::error_code error;
    // Grows the file to 2^41 bytes, 2 TiB, without storing them: the added part reads as zeros and
    // takes no disk space where sparse files are supported.
    std::filesystem::resize_file(mLibrary->GetFilePathForUuid(UuidOf(ReadRow(row))).toString(),
                                 std::uintmax_t{1} << 41, error);
    if (error)
        GTEST_SKIP() << "no sparse file of 2 TiB here: " << error.message();

    StoredSound loaded("Loaded");
    // Starts as true, so that the check for false below needs a real result from the load.
    bool read = true;
    // Taking the whole file into memory would be an allocation of 2 TiB, which fails with an
    // exception; the load has to end with an ordinary false.
    EXPECT_NO_THROW(read = loaded.LoadFromDatabase(row, false));
    EXPECT_FALSE(read);
    EXPECT_NE(StorableObjectBase::GetLastReadError().find("follow the file's last item"), std::string::npos)
        << StorableObjectBase::GetLastReadError();
}

// A copy made as a user action changes name, data and copied-from row together, and one undo must
// take all of it back.
TEST_F(DatabaseObjectTest, AUserCopyIsOneUndoableStep)
{
    const long long row = WriteOther("Stored", "stored data");
    sound.SetSoundName("Before");
    sound.mData = "before data";
    // Taken after the name and data are set, so this is the exact state that Undo has to restore.
    const std::string before = Bytes(sound);

    ASSERT_TRUE(sound.CopyFromDatabase(row, Object::UserAction));
    EXPECT_EQ(root.mUndoManager.GetNumTransactions(), 1);
    EXPECT_EQ(sound.mData, "stored data");
    EXPECT_EQ(sound.GetSoundName(), "Stored");
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), row);
    const std::string after = Bytes(sound);

    ASSERT_TRUE(root.mUndoManager.Undo());
    EXPECT_EQ(Bytes(sound), before);
    // The source is part of the step too: it returns to none along with the contents.
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), 0);
    ASSERT_TRUE(root.mUndoManager.Redo());
    EXPECT_EQ(Bytes(sound), after);
    // Redo repeats the existing step and must not record another one.
    EXPECT_EQ(root.mUndoManager.GetNumTransactions(), 1);
}

// An internal copy normally changes the contents and the copied-from pair but not which row the
// object is. The exception is an object that already has the id of the row being loaded.
TEST_F(DatabaseObjectTest, InternalCopiesKeepTheOwnRowUnlessItIsTheRowLoaded)
{
    std::vector<long long> rows;
    for (int i = 1; i <= 5; ++i)
        rows.push_back(WriteOther("Row " + std::to_string(i), "data " + std::to_string(i)));
    // The test uses the literal ids 5 and 2 from here on, which holds if the five rows were
    // numbered 1 to 5.
    ASSERT_EQ(rows.back(), 5);
    const Poco::UUID uuid5 = UuidOf(ReadRow(5));
    const Poco::UUID uuid2 = UuidOf(ReadRow(2));

    // A reference of row 5 copying row 2 stays row 5 with its UUID.
    StoredSoundReference reference("Reference");
    // Makes row 5 the reference's own row before the copy puts row 2's contents into it.
    ASSERT_TRUE(reference.LoadFromDatabase(5, true));
    ASSERT_TRUE(reference.CopyFromDatabase(2, Object::Internal));
    EXPECT_EQ(reference.GetDatabaseRowId(), 5);
    EXPECT_EQ(reference.GetDatabaseUuid(), uuid5);
    EXPECT_EQ(reference.GetCopiedFromDatabaseRowId(), 2);
    EXPECT_EQ(reference.GetCopiedFromDatabaseUuid(), uuid2);
    EXPECT_EQ(reference.mData, "data 2");

    // An object with row 5 and no UUID copying row 5 takes row 5's identity.
    sound.SetDatabaseRowId(5);
    // Removes whatever setting the row id has told, so that the loop below sees the lines of the
    // copy alone.
    events.TakeLines();
    ASSERT_TRUE(sound.CopyFromDatabase(5, Object::Internal));
    EXPECT_EQ(sound.GetDatabaseRowId(), 5);
    EXPECT_EQ(sound.GetDatabaseUuid(), uuid5);
    // No source is recorded, because the object now is row 5 rather than a copy of it.
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), 0);
    EXPECT_EQ(sound.mData, "data 5");
    for (const std::string& line : events.TakeLines())
        EXPECT_NE(line, "id false");
}

// The two text children differ by one letter and share a descriptor, so a match on part of the
// name or on the kind of child would fail here.
TEST_F(DatabaseObjectTest, OnlyTheNameChildRenamesTheInformation)
{
    sound.SetSoundName("Lead 2");
    EXPECT_EQ(sound.GetObjectInfo()->name(), "Lead 2");
    EXPECT_EQ(events.TakeLines(), (std::vector<std::string>{"info Lead 2"}));
    // The value of "Names" does change, but neither the information nor a notice may follow from
    // it.
    sound.mNames.SetValue(ParameterValue(std::string("Other")), Object::InternalImmediate);
    EXPECT_EQ(sound.GetObjectInfo()->name(), "Lead 2");
    EXPECT_TRUE(events.TakeLines().empty());
}

// A stored message carries the source's UUID but no row id, so a recall has to look the row up
// again. The test goes through no source, a known one, the same one again, none again and one
// whose row is deleted.
TEST_F(DatabaseObjectTest, RecalledCopiedFromUuidsFindTheirRowAgain)
{
    // No copied-from row: an empty field changes nothing and sends nothing.
    sound.RecallCopiedFromUuid("");
    EXPECT_TRUE(events.TakeLines().empty());

    const long long row = WriteOther("Source");
    const Poco::UUID uuid = UuidOf(ReadRow(row));
    std::string field;
    UuidUtil::CopyToBytes(uuid, field);
    sound.RecallCopiedFromUuid(field);
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), row);
    // "false" because a recall, not a write, changed the pair.
    EXPECT_EQ(events.TakeLines(), (std::vector<std::string>{"id false"}));

    // Stored and recalled through the message: the same pair, no notice.
    VellProtocolMessage::Effect message;
    sound.Store(message);
    EXPECT_EQ(message.copied_from_uuid(), field);
    // Recall also sets the name and the data, but to the values they already have, so nothing is
    // told about those either.
    sound.Recall(message);
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), row);
    EXPECT_TRUE(events.TakeLines().empty());

    // With a source present the empty field does have an effect, unlike at the start of the test:
    // it clears both halves of the pair and tells so.
    sound.RecallCopiedFromUuid("");
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), 0);
    EXPECT_TRUE(sound.GetCopiedFromDatabaseUuid().isNull());
    EXPECT_EQ(events.TakeLines(), (std::vector<std::string>{"id false"}));

    // The UUID of a deleted sound: the UUID is kept, its row is 0.
    SparseSet<long long> rows;
    rows.AddRange({row, row + 1});
    ASSERT_TRUE(mLibrary->DeleteSounds(rows));
    sound.RecallCopiedFromUuid(field);
    EXPECT_EQ(sound.GetCopiedFromDatabaseUuid(), uuid);
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), 0);
    // The row id was 0 before this recall and still is, so no notice is expected although the UUID
    // is now set.
    EXPECT_TRUE(events.TakeLines().empty());
}

// Rows are changed in the database directly and the library is then told by hand, which separates
// the change from its notice. Three situations follow: a reference without a context, one in an
// engine context, and one that moves to another row while a reload waits.
TEST_F(DatabaseObjectTest, AReferenceFollowsItsRowAndACopyDoesNot)
{
    StoredSoundReference reference("Reference");
    reference.SetSoundName("Original");
    const long long row = reference.WriteToDatabase(0, nullptr);
    sound.SetSoundName("Original");
    // The ordinary sound writes to the reference's row and so has that row as its source. It must
    // still not follow the row's later changes.
    ASSERT_EQ(sound.WriteToDatabase(row, nullptr), row);
    (void)sound.GetObjectInfo(); // mirrors the row once and joins the library
    events.TakeLines();
    DatabaseNotificationListener referenceEvents;
    reference.AddListener(&referenceEvents);

    SparseSet<long long> rows;
    rows.AddRange({row, row + 1});
    Record example;
    example.mutable_info()->set_name("Changed Outside");
    // Nobody is told of this update by itself; NotifySoundChanged below sets the reload off.
    mLibrary->GetSoundDatabase().UpdateRecords(rows, {VellProtocolMessage::SoundDatabase::COLUMN_NAME}, example);
    mLibrary->NotifySoundChanged(row + 1); // another row: nothing
    EXPECT_TRUE(referenceEvents.TakeLines().empty());
    mLibrary->NotifySoundChanged(row);

    // This reference has no parent and so no context to wait for: the new name is there as soon as
    // the notice returns.
    EXPECT_EQ(reference.GetObjectInfo()->name(), "Changed Outside");
    EXPECT_EQ(reference.GetSoundName(), "Changed Outside");
    EXPECT_EQ(reference.GetDatabaseUuid(), UuidOf(ReadRow(row)));
    const auto lines = referenceEvents.TakeLines();
    ASSERT_FALSE(lines.empty());
    // The reload may tell more than once, so the last line is what counts: it must carry the final
    // name.
    EXPECT_EQ(lines.back(), "info Changed Outside");
    EXPECT_EQ(sound.GetObjectInfo()->name(), "Original");
    EXPECT_EQ(sound.GetSoundName(), "Original");
    EXPECT_TRUE(events.TakeLines().empty());
    reference.RemoveListener(&referenceEvents);

    // A reference of an engine context reloads on the context's edit thread, once for the
    // notices that came while its reload waited.
    StoredSoundReference engineReference("Engine Reference");
    // As a child of root it belongs to a context, which moves its reload to the edit thread.
    root.AddChildObject(&engineReference);
    ASSERT_TRUE(engineReference.LoadFromDatabase(row, true));
    engineReference.AddListener(&referenceEvents);
    example.mutable_info()->set_name("Changed Again");
    mLibrary->GetSoundDatabase().UpdateRecords(rows, {VellProtocolMessage::SoundDatabase::COLUMN_NAME}, example);
    mLibrary->NotifySoundChanged(row);
    mLibrary->NotifySoundChanged(row);
    // Still the old name and no notice: the row has changed, but the waiting reload has not run.
    EXPECT_EQ(engineReference.GetObjectInfo()->name(), "Changed Outside");
    EXPECT_EQ(engineReference.GetSoundName(), "Changed Outside");
    EXPECT_TRUE(referenceEvents.TakeLines().empty());
    // Two notices, one piece of work: the second found a reload already waiting.
    EXPECT_EQ(context.PumpEditThread(), 1);
    EXPECT_EQ(engineReference.GetObjectInfo()->name(), "Changed Again");
    EXPECT_EQ(engineReference.GetSoundName(), "Changed Again");
    EXPECT_EQ(engineReference.GetDatabaseUuid(), UuidOf(ReadRow(row)));
    const auto engineLines = referenceEvents.TakeLines();
    ASSERT_FALSE(engineLines.empty());
    EXPECT_EQ(engineLines.back(), "info Changed Again");

    // The reference moves to another row while a reload waits; a change of the new row that
    // came meanwhile is not lost with the waiting reload.
    StoredSoundReference other("Other");
    other.SetSoundName("Other");
    const long long otherRow = other.WriteToDatabase(0, nullptr);
    ASSERT_GT(otherRow, 0);
    // Leaves a reload waiting for the old row; the next line moves the reference to otherRow
    // before it can run.
    mLibrary->NotifySoundChanged(row);
    ASSERT_TRUE(engineReference.LoadFromDatabase(otherRow, true));
    SparseSet<long long> otherRows;
    otherRows.AddRange({otherRow, otherRow + 1});
    example.mutable_info()->set_name("Other Changed");
    mLibrary->GetSoundDatabase().UpdateRecords(otherRows, {VellProtocolMessage::SoundDatabase::COLUMN_NAME}, example);
    // Arrives while the reload for the old row still waits. If it were merged with that one and
    // the old one then dropped as outdated, the name would remain "Other".
    mLibrary->NotifySoundChanged(otherRow);
    context.PumpEditThread();
    EXPECT_EQ(engineReference.GetDatabaseRowId(), otherRow);
    EXPECT_EQ(engineReference.GetObjectInfo()->name(), "Other Changed");
    EXPECT_EQ(engineReference.GetSoundName(), "Other Changed");
    engineReference.RemoveListener(&referenceEvents);
    // Detached without being deleted, since engineReference is a local variable and ends with this
    // function.
    root.RemoveChildObject(root.GetIndexOfChildObject(&engineReference), 1, false);
}

// Fills the disk under a single hash folder, so that writing the sound's file fails while the
// database itself can still be written. Row, file, identity and notices must all stay as they
// were.
TEST_F(DatabaseObjectTest, AFileThatCannotBeWrittenLeavesNoRowAndNoNotice)
{
    FileTestSupport::SmallTmpfs tmpfs(64);
    if (!tmpfs.IsMounted())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    const Poco::UUID uuid = DatabaseObjectSupport::CreateUuid();
    StoredSoundReference reference("Reference");
    reference.SetSoundName("Small");
    reference.mData = "small";
    const long long row = reference.WriteToDatabase(0, &uuid);
    ASSERT_GT(row, 0);
    // The sound's hash folder now lies on a full 64 KiB tmpfs (mounted there: a link out of the
    // root would refuse the write before the disk is full).
    const Poco::Path place = mLibrary->GetFilePathForUuid(uuid);
    const std::string hashFolder = place.parent().toString();
    // Copied before the folder is removed, so the stored file is found at its usual path once the
    // tmpfs is bound over the new, empty folder.
    std::filesystem::copy_file(place.toString(), tmpfs / place.getFileName());
    std::filesystem::remove_all(hashFolder);
    std::filesystem::create_directory(hashFolder);
    ASSERT_TRUE(tmpfs.BindAt(hashFolder));
    const std::string fileBefore = FileTestSupport::ReadWholeFile(place.toString());
    const std::string rowsBefore = Sql("SELECT * FROM Sounds");
    const std::string count = Sql("SELECT count(*) FROM Sounds");
    reference.AddListener(&events);
    reference.SetSoundName("Renamed");
    sound.SetSoundName("Large");
    // 200000 bytes cannot fit into 64 KiB (65536 bytes), whatever else the folder holds.
    sound.mData = std::string(200000, 'x');
    const size_t noticesBefore = libraryEvents.GetNumLines();
    // Clears the line that renaming the reference caused; from here to the check at the end
    // nothing may be told.
    events.TakeLines();

    // A rewrite of the reference's row and a new row with a UUID in the same folder.
    reference.mData = std::string(200000, 'y');
    EXPECT_EQ(reference.WriteToDatabase(row, nullptr), 0);
    // The failed rewrite must not cost the reference the row and UUID it had.
    EXPECT_EQ(reference.GetDatabaseRowId(), row);
    EXPECT_EQ(reference.GetDatabaseUuid(), uuid);
    Poco::UUID sameFolder;
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    std::swap(bytes[0], bytes[1]); // the same byte sum: the same hash folder
    UuidUtil::CopyFromBytes(bytes, sameFolder);
    // Swapping equal bytes would give the reference's own UUID again, and with it the existing row
    // instead of a new one.
    if (bytes[0] == bytes[1])
        GTEST_SKIP() << "the UUID's first bytes are equal";
    EXPECT_EQ(sound.WriteToDatabase(0, &sameFolder), 0);
    EXPECT_EQ(sound.GetDatabaseRowId(), 0);
    EXPECT_TRUE(sound.GetDatabaseUuid().isNull());
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), 0);

    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), count);
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rowsBefore);
    EXPECT_EQ(FileTestSupport::ReadWholeFile(place.toString()), fileBefore);
    EXPECT_EQ(libraryEvents.GetNumLines(), noticesBefore);
    EXPECT_TRUE(events.TakeLines().empty());
    reference.RemoveListener(&events);

    // Inside the caller's transaction only the failing write is taken back.
    bytes[15] = static_cast<char>(bytes[15] + 1); // another hash folder
    Poco::UUID elsewhere;
    UuidUtil::CopyFromBytes(bytes, elsewhere);
    StoredSound small("Small");
    {
        // Encloses a write that succeeds and one that fails. The failure must undo its own part
        // alone and leave the transaction fit to commit.
        SQLiteDatabase::ScopedTransaction transaction(&mLibrary->GetSoundDatabase());
        EXPECT_GT(small.WriteToDatabase(0, &elsewhere), 0);
        EXPECT_EQ(sound.WriteToDatabase(0, &sameFolder), 0);
        // Asks for the commit that happens when the scope ends; the count below is read after
        // that.
        transaction.mCommit = true;
    }
    // One row more, the one of small. stoi stops at the newline that ends the shell's output, so
    // it is added again here.
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), std::to_string(std::stoi(count) + 1) + "\n");
}

// A commit that fails after the file was written: the rewritten row's old file and the old row
// stay, a new row leaves no file, nothing of the write lies beside them, and nothing is told.
TEST_F(DatabaseObjectTest, AWriteWhoseCommitFailsLeavesTheRowAndTheFileAsTheyWere)
{
    // A reference with a stored file stands for the rewrite, and sound with an unused UUID for the
    // new row: one has an old file to keep, the other must leave none behind.
    StoredSoundReference reference("Reference");
    reference.SetSoundName("Kept");
    reference.mData = "kept";
    const long long row = reference.WriteToDatabase(0, nullptr);
    ASSERT_GT(row, 0);
    const Poco::UUID uuid = reference.GetDatabaseUuid();
    const std::string place = mLibrary->GetFilePathForUuid(uuid).toString();
    const Poco::UUID fresh = DatabaseObjectSupport::CreateUuid();
    const std::string freshPlace = mLibrary->GetFilePathForUuid(fresh).toString();
    const std::string fileBefore = FileTestSupport::ReadWholeFile(place);
    const std::string rowsBefore = Sql("SELECT * FROM Sounds");
    // Lists a folder's file names, so that a temporary file left beside the stored one would be
    // seen. A missing folder gives an empty list, like an empty one.
    const auto entries = [](const std::string& file) {
        std::vector<std::string> names;
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, and the lists are compared as they are.
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto entriesBefore = entries(place);
    const auto freshEntriesBefore = entries(freshPlace);
    reference.SetSoundName("Rewritten");
    reference.mData = "rewritten";
    sound.SetSoundName("New");
    reference.AddListener(&events);
    events.TakeLines();
    const size_t noticesBefore = libraryEvents.GetNumLines();
    {
        // At the commit the stored files are still the old ones: they go in place only after it.
        std::vector<std::string> atCommit;
        // Refuses every commit during this scope and first runs the function, which notes what is
        // on disk at that moment. The scope ends before the final write, which has to go through.
        DatabaseTestSupport::CommitRefusal refusal(mLibrary->GetSoundDatabase().GetSession(), [&] {
            atCommit.push_back(FileTestSupport::ReadWholeFile(place));
            atCommit.push_back(std::filesystem::exists(freshPlace) ? "fresh file placed" : "");
        });
        EXPECT_EQ(reference.WriteToDatabase(row, nullptr), 0);
        EXPECT_EQ(sound.WriteToDatabase(0, &fresh), 0);
        EXPECT_EQ(refusal.GetNumRefused(), 2);
        // Two entries per refused commit: the old file's content, and an empty text as no fresh
        // file is in place yet.
        EXPECT_EQ(atCommit, (std::vector<std::string>{fileBefore, "", fileBefore, ""}));
    }
    EXPECT_EQ(FileTestSupport::ReadWholeFile(place), fileBefore);
    EXPECT_FALSE(std::filesystem::exists(freshPlace));
    EXPECT_EQ(entries(place), entriesBefore);
    EXPECT_EQ(entries(freshPlace), freshEntriesBefore);
    EXPECT_EQ(Sql("SELECT * FROM Sounds"), rowsBefore);
    EXPECT_EQ(reference.GetDatabaseRowId(), row);
    EXPECT_EQ(reference.GetDatabaseUuid(), uuid);
    EXPECT_EQ(sound.GetDatabaseRowId(), 0);
    EXPECT_EQ(sound.GetCopiedFromDatabaseRowId(), 0);
    EXPECT_EQ(libraryEvents.GetNumLines(), noticesBefore);
    EXPECT_TRUE(events.TakeLines().empty());

    // The same write once the commit goes through.
    EXPECT_EQ(reference.WriteToDatabase(row, nullptr), row);
    EXPECT_EQ(ReadRow(row).info().name(), "Rewritten");
    EXPECT_NE(FileTestSupport::ReadWholeFile(place), fileBefore);
    // The same names as before: the new file has taken the old one's place and nothing else stays
    // in the folder.
    EXPECT_EQ(entries(place), entriesBefore);
    reference.RemoveListener(&events);
}

// Objects may outlive the library. Destroying one must not create the library anew through its
// singleton access.
TEST_F(DatabaseObjectTest, AnObjectDestroyedAfterTheLibraryDoesNotBringItBack)
{
    // On the heap, so that its end can be placed after the library's.
    auto object = std::make_unique<StoredSound>("Late");
    // The write makes the object use the library, so that its destructor has a reason to look for
    // it.
    ASSERT_GT(object->WriteToDatabase(0, nullptr), 0);
    // Removed by hand, as the library that holds the listener is deleted on the next line, long
    // before TearDown.
    mLibrary->mListeners.Remove(&libraryEvents);
    delete SoundLibrary::GetInstanceIfExists();
    object.reset();
    EXPECT_EQ(SoundLibrary::GetInstanceIfExists(), nullptr);
    // The fixture's tear-down expects a library.
    mLibrary = SoundLibrary::GetInstance();
    ASSERT_TRUE(mLibrary->SetUp());
}
} // namespace
