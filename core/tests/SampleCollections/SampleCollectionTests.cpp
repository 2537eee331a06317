// Flat sample banks and collection files entering the sound library: one row per multisample
// or object while the data stays in the one file, the old rows of a collection removed first,
// what the library knows of each bank, and hostile files refused without harm to earlier rows.
#include "SampleBankManager/SampleBankManagerKit.h"

#include "Bank/PCM/SampleBankManager.h"
#include "DatabaseTestSupport.h"
#include "SoundLibraryTestSupport.h"
#include "Storage/CodedStream.h"
#include "Storage/FileHeader.h"
#include "TemporaryFolder.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// Builds bank and collection files byte by byte, imports them into a real library on disk and
// compares rows, placed files, registered banks and listener notices with what is expected. Recipe
// helpers turn a described bank or list of payloads into a file image, and the fixture writes it
// into a source folder and imports from there. State is read back through the library's own
// lookups and through SQL on the database file. Tests that loop over cases share one library, so
// they clear rows, source files or notices between cases, and some rely on the order of their
// cases.
extern char** environ;

namespace SampleCollectionTests
{
using namespace SampleBankManagerKit;
using SoundLibraryTestSupport::Md5;

std::string Bytes(const Poco::UUID& uuid)
{
    // CopyToBytes fills the string with the binary form, which is what the uuid fields of the
    // protobuf messages are set to and compared with here. It is not the printable form that names
    // the files.
    std::string bytes;
    UuidUtil::CopyToBytes(uuid, bytes);
    return bytes;
}

std::vector<std::uint8_t> ByteVector(const Poco::UUID& uuid)
{
    // Kept in a named local because begin and end must come from the same string; two calls of
    // Bytes would give iterators into two different temporaries.
    const std::string bytes = Bytes(uuid);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The range is half-open: Rows(1, 1000) covers ids 1 to 999, which is how the tests empty the
// small tables they build.
SoundLibraryBase::RowIds Rows(long long start, long long end)
{
    SoundLibraryBase::RowIds rows;
    rows.AddRange({start, end});
    return rows;
}

// A foreign (random-form) UUID whose last byte is n.
Poco::UUID Foreign(int n)
{
    // The text is 36 characters plus the terminator, so 40 is enough. Two hex digits complete the
    // last group, so n must stay within 0 to 255; 256 would print three digits and no longer be a
    // well-formed UUID.
    char text[40];
    std::snprintf(text, sizeof text, "3c0ffee0-1111-4111-8111-0000000000%02x", n);
    return Poco::UUID(text);
}

// "Test Bank" of the vendor with multisamples "Keys", "Pad" (author and two categories) and
// "Choir" on one sample; with ownUuids each multisample stores a foreign UUID of its own.
BankRecipe ThreeMultiSampleBank(const std::string& vendor, std::uint32_t bankNumber, bool ownUuids = false)
{
    BankRecipe bank = OneSampleBank({StereoSample({})});
    bank.vendor = vendor;
    bank.bankNumber = bankNumber;
    const char* names[] = {"Keys", "Pad", "Choir"};
    std::vector<MultiSampleRecipe> multiSamples;
    for (int i = 0; i < 3; ++i)
    {
        // Each multisample starts as a copy of the recipe's single one, so all three play the same
        // sample and differ only in what is set below.
        MultiSampleRecipe multiSample = bank.multiSamples[0];
        multiSample.name = std::string(names[i]);
        // Only "Pad" has an author and categories; the other two stay without, so that the tests
        // can see what an import fills in for them.
        if (i == 1)
        {
            multiSample.author = std::string("Someone");
            multiSample.categories = {"Synth Pad", "Strings"};
        }
        // Gives Keys, Pad and Choir the last bytes 0x40, 0x41 and 0x42. Tests look rows up by
        // these values, and one plants a row at 0x41 to collide with Pad.
        if (ownUuids)
            multiSample.uuid = ByteVector(Foreign(0x40 + i));
        multiSamples.push_back(multiSample);
    }
    bank.multiSamples = multiSamples;
    return bank;
}

// One payload of a collection file. A negative claimedItems makes the header state the true number
// of items; zero or more is written as it stands, even when it contradicts items.
struct Payload
{
    std::string type;
    std::vector<std::string> items; // serialized messages
    int claimedItems = -1;          // the header's count, when it lies
};

// A collection file image: the header with one entry per payload, then every item sized.
std::string CollectionImage(const std::vector<Payload>& payloads)
{
    Calliven::FileHeader header;
    // The header comes first in the image and holds the counts of all payloads, so the payloads
    // are walked twice: here for their entries, then again for the items.
    for (const Payload& p : payloads)
        header.AddPayload(p.type, 0, p.claimedItems >= 0 ? p.claimedItems : static_cast<int>(p.items.size()));
    std::string image;
    Calliven::CodedStreamOutput output;
    output.Open(&image);
    header.Write(output);
    for (const Payload& p : payloads)
        for (const std::string& item : p.items)
            output.WriteSizedMessage(item);
    // The stream writes into image through a pointer, so it is closed before the string is
    // returned.
    output.Close();
    return image;
}

std::string Info(const Poco::UUID& uuid, const std::string& name)
{
    VellProtocolMessage::ObjectInfo info;
    info.set_uuid(Bytes(uuid));
    info.set_name(name);
    return info.SerializeAsString();
}

// A pair of payloads: count objects of the type and their infos, named <prefix><j>, with the
// UUIDs of the collection's first 12 bytes and index j.
std::vector<Payload> Pair(const std::string& type, const VellUuid& collection, int count, const std::string& prefix,
                          int infos = -1)
{
    // Objects and infos are matched by their place in the two payloads. With infos left at -1 both
    // get count items; Pair("Program", c, 10, "P", 9) gives 10 objects but only the infos P0 to
    // P8.
    Payload objects{type, {}};
    Payload objectInfos{"ObjectInfo", {}};
    // The objects carry a foreign UUID and the name "own", unlike their infos, so a row built from
    // the object instead of the info would show up by its name.
    for (int j = 0; j < count; ++j)
        objects.items.push_back(Info(Foreign(j), "own"));
    for (int j = 0; j < (infos >= 0 ? infos : count); ++j)
    {
        // Works on a copy: SetIndex replaces the collection's index of -1 with j and leaves the
        // rest, which ties the item to its collection.
        VellUuid item = collection;
        item.SetIndex(j);
        objectInfos.items.push_back(Info(item, prefix + std::to_string(j)));
    }
    return {objects, objectInfos};
}

// Turns each notice into a line of text, in order of arrival, so that a test can compare both
// content and sequence. It has no lock; tests that import on several threads take it off the
// library first.
class CollectionListener : public SoundLibraryBase::Listener
{
public:
    void SoundLibrarySampleCollectionAdded(SoundLibraryBase*, const std::map<Poco::UUID, std::string>& added) override
    {
        for (const auto& [uuid, name] : added)
            lines.push_back("collection " + uuid.toString() + " " + name);
    }
    void SoundLibrarySoundAdded(SoundLibraryBase*, const SoundLibraryBase::RowIds& rows) override
    {
        lines.push_back("added " + Text(rows));
    }
    void SoundLibrarySoundRemoved(SoundLibraryBase*, const SoundLibraryBase::RowIds& rows) override
    {
        lines.push_back("removed " + Text(rows));
    }
    std::vector<std::string> lines;

private:
    // Writes the ranges one after the other, such as "[1,4)[5,6)". No ranges give an empty text,
    // so a removal notice without rows reads "removed " with the trailing space.
    static std::string Text(const SoundLibraryBase::RowIds& rows)
    {
        std::string text;
        for (int i = 0; i < rows.GetNumRanges(); ++i)
            text += "[" + std::to_string(rows.GetRange(i).GetStart()) + "," + std::to_string(rows.GetRange(i).GetEnd()) + ")";
        return text;
    }
};

// Adds a source folder and a recording listener to the library, context and temporary root that
// come from BankWorld.
class SampleCollectionTest : public BankWorld
{
protected:
    void SetUp() override
    {
        // The base goes first, since the lines below already use its root folder and library.
        BankWorld::SetUp();
        mSource = mRoot.GetPath() + "/Source";
        Poco::File(mSource).createDirectories();
        mLibrary->mListeners.Add(&mListener);
    }
    void TearDown() override
    {
        // The library holds a pointer to this fixture's listener, so it is taken off before the
        // base tears down. A test that removes the listener itself puts it back before it ends.
        mLibrary->mListeners.Remove(&mListener);
        BankWorld::TearDown();
    }

    // Queries the database file from outside the library's own record calls. The answer is text
    // with a line end after each row, hence expected values such as "3\n".
    std::string Sql(const std::string& command) const
    {
        return DatabaseTestSupport::RunShell(mLibrary->GetDatabaseFilePath().toString(), command);
    }

    // Writes the bank's file into the source folder under the name, by default its own UUID.
    std::string PutBank(const BankRecipe& bank, const std::string& name = "")
    {
        // Maps the vendor's name to the number used in UUIDs: "User" is 2, "QAV" is 1 and anything
        // else, such as "Vell", is 0. It must agree with the vendor in the recipe, because a bank
        // filed under another bank's UUID is refused.
        const int vendor = bank.vendor == std::string("User") ? 2 : bank.vendor == std::string("QAV") ? 1 : 0;
        // A bank's UUID has type 1 and index -1, while its multisamples have type 2 and indexes
        // from 0. User bank 5 is therefore filed as VellUuid(2, 1, 5, -1).
        const std::string path =
            mSource + "/" + (name.empty() ? static_cast<Poco::UUID>(VellUuid(std::uint8_t(vendor), 1, std::uint16_t(bank.bankNumber), -1)).toString() : name);
        WriteFileBytes(path, BuildBankBuffer(bank));
        return path;
    }
    // Takes the bytes as they are, so a test can file a damaged image under a valid collection
    // UUID.
    std::string PutFile(const Poco::UUID& uuid, const std::string& bytes)
    {
        const std::string path = mSource + "/" + uuid.toString();
        WriteFileBytes(path, bytes);
        return path;
    }

    // The option borrows the fixture's context as a raw pointer. Tests that change the path, flags
    // or context do so on the returned copy.
    SoundLibraryBase::ImportOption Option(const std::string& path) const
    {
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(path);
        option.context = mContext.get();
        return option;
    }
    bool ImportFolder(SoundLibraryBase::ImportResult& result, SoundLibraryBase::ImportOption option)
    {
        return mLibrary->ImportFilesFromFolder(option, result);
    }
    bool ImportFolder(SoundLibraryBase::ImportResult& result) { return ImportFolder(result, Option(mSource)); }

    // Writes straight to the database without an import, so no file belongs to the row. The id is
    // the database's to give, so the record is read back by UUID to learn it.
    long long WriteSound(const std::string& name, const Poco::UUID& uuid,
                         VellProtocolMessage::SoundDatabase::DataType type = VellProtocolMessage::SoundDatabase::DATA_TYPE_PROGRAM)
    {
        SoundLibraryBase::Record record = SoundLibraryTestSupport::MakeSound(type, name, uuid);
        mLibrary->GetSoundDatabase().WriteRecord(record);
        SoundLibraryBase::Record stored;
        EXPECT_TRUE(mLibrary->ReadRecord(uuid, stored));
        return stored.id();
    }
    // A missing row gives "(none)", so presence and name can be tested in a single comparison.
    std::string NameOf(const Poco::UUID& uuid)
    {
        SoundLibraryBase::Record record;
        return mLibrary->ReadRecord(uuid, record) ? record.info().name() : "(none)";
    }
    // Gives the path at which the library keeps the file of this UUID, whether or not anything is
    // there; tests also use it to block or prepare that place before an import.
    std::string Placed(const Poco::UUID& uuid) const { return mLibrary->GetFilePathForUuid(uuid).toString(); }

    std::string mSource;
    CollectionListener mListener;
};

TEST_F(SampleCollectionTest, ABankGivesOneRowPerMultisampleTaggedAndReferencedOnlyWhenItIsAUserBank)
{
    struct Case
    {
        std::string vendor;
        std::uint8_t vendorId;
        bool user;
    };
    const Case cases[] = {{"User", 2, true}, {"Vell", 0, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.vendor);
        // Empties the source folder so that the second round imports only its own bank and the
        // file counts stay at 1. Rows of the first round remain, but they belong to another
        // vendor's UUIDs.
        Poco::File(mSource).remove(true);
        Poco::File(mSource).createDirectories();
        mListener.lines.clear();
        const VellUuid bankUuid(c.vendorId, 1, 5, -1);
        const std::string source = PutBank(ThreeMultiSampleBank(c.vendor, 5));

        SoundLibraryBase::ImportResult result;
        ASSERT_TRUE(ImportFolder(result));
        EXPECT_EQ(result.num_files_imported, 1);
        EXPECT_EQ(result.num_pcm_bank_files_imported, 1);
        EXPECT_EQ(result.num_records_imported, 3);
        EXPECT_TRUE(result.skipped_file.empty());

        const std::string prefix = c.vendorId == 2 ? "VmVsbAIAAAAAAgUA" : "VmVsbAAAAAAAAgUA";
        // Counts rows by UUID prefix, tag and collection together. For the "Vell" bank the answer
        // is 0 because its rows lack the tag; the loop below shows that the rows themselves exist.
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE UUID LIKE '" + prefix + "%' AND Tag='UserBank;' AND "
                      "Collection='Test Bank'"),
                  c.user ? "3\n" : "0\n");
        const char* names[] = {"Keys", "Pad", "Choir"};
        for (int i = 0; i < 3; ++i)
        {
            SoundLibraryBase::Record record;
            ASSERT_TRUE(mLibrary->ReadRecord(VellUuid(c.vendorId, 2, 5, i), record)) << i;
            const auto& info = record.info();
            EXPECT_EQ(record.data_type(), VellProtocolMessage::SoundDatabase::DATA_TYPE_MULTISAMPLE);
            EXPECT_EQ(info.name(), names[i]);
            EXPECT_EQ(info.collection_name(), "Test Bank");
            EXPECT_EQ(info.index_in_collection(), std::uint32_t(i));
            EXPECT_EQ(info.author(), i == 1 ? "Someone" : "Vell"); // the bank format's default
            EXPECT_EQ(info.instrument_main_category_size(), i == 1 ? 2 : 0);
            ASSERT_EQ(info.tag_size(), c.user ? 1 : 0);
            // Fatal on a mismatch, since reference_uuid(0) below may only be read when there is an
            // entry.
            ASSERT_EQ(info.reference_uuid_size(), c.user ? 1 : 0);
            if (c.user)
            {
                // The one reference of a user multisample is its own UUID, the same one the record
                // was looked up by.
                EXPECT_EQ(info.reference_uuid(0), Bytes(VellUuid(2, 2, 5, i)));
            }
        }
        // The bank file is in its collection folder and the bank registered; the library
        // knows the collection and has said so before the rows.
        EXPECT_EQ(Md5(Placed(bankUuid)), Md5(source));
        EXPECT_NE(Placed(bankUuid).find("/Collections/Sample/"), std::string::npos) << Placed(bankUuid);
        EXPECT_NE(mContext->GetSampleBankManager().GetBank(SampleBankManager::GetBankKey(bankUuid)), nullptr);
        const auto known = mLibrary->GetSampleCollectionInfo();
        ASSERT_EQ(known.count(bankUuid), 1u);
        const SoundLibraryBase::SampleCollectionInfo& info = known.at(bankUuid);
        EXPECT_EQ(info.name, "Test Bank");
        EXPECT_EQ(info.vendor_name, c.vendor);
        EXPECT_EQ(info.storage_size_bytes, Poco::File(source).getSize());
        EXPECT_FALSE(info.preload);
        ASSERT_EQ(mListener.lines.size(), 3u);
        EXPECT_EQ(mListener.lines[0], "collection " + static_cast<Poco::UUID>(bankUuid).toString() + " Test Bank");
        // Nothing was there to remove, yet the notice is sent, with no ranges in it.
        EXPECT_EQ(mListener.lines[1], "removed ");
        // Only the start is compared, because the ids depend on the rows written by the round
        // before.
        EXPECT_EQ(mListener.lines[2].rfind("added [", 0), 0u) << mListener.lines[2];
    }
}

TEST_F(SampleCollectionTest, ABankImportedAgainLosesItsOldRowsInOneNoticeAndGetsNewOnes)
{
    // Multisamples with maker UUIDs are found by the bank's prefix (a stray row under it goes
    // too); UUIDs of their own are found one by one (the stray row stays).
    // Row ids are never reused: the second import's rows follow every earlier row.
    struct Case
    {
        bool ownUuids;
        bool strayRemoved;
    };
    const Case cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.ownUuids ? "own UUIDs" : "maker UUIDs");
        // Clears the rows of the round before but leaves the placed file and the registered bank,
        // so the second round starts with a bank already known.
        mLibrary->GetSoundDatabase().DeleteRecords(Rows(1, 1000));
        PutBank(ThreeMultiSampleBank("User", 5, c.ownUuids));
        SoundLibraryBase::ImportResult first;
        ASSERT_TRUE(ImportFolder(first));
        const Poco::UUID keys = c.ownUuids ? Foreign(0x40) : static_cast<Poco::UUID>(VellUuid(2, 2, 5, 0));
        SoundLibraryBase::Record record;
        ASSERT_TRUE(mLibrary->ReadRecord(keys, record));
        // The ids are measured from the first multisample's row instead of from 1, because the
        // second round continues after the ids used up by the first.
        const long long base = record.id();
        const long long other = WriteSound("Other", Foreign(1));
        // Index 7 lies outside the bank's own indexes 0 to 2 but shares their UUID prefix, so only
        // a removal by prefix can reach it.
        const long long stray = WriteSound("Stray", VellUuid(2, 2, 5, 7), VellProtocolMessage::SoundDatabase::DATA_TYPE_MULTISAMPLE);
        ASSERT_EQ(other, base + 3);
        ASSERT_EQ(stray, base + 4);
        // Formats a range exactly as the listener does.
        const auto range = [](long long a, long long b) { return "[" + std::to_string(a) + "," + std::to_string(b) + ")"; };

        mListener.lines.clear();
        SoundLibraryBase::ImportResult second;
        ASSERT_TRUE(ImportFolder(second));
        EXPECT_EQ(second.num_records_imported, 3);
        ASSERT_EQ(mListener.lines.size(), 3u);
        EXPECT_EQ(mListener.lines[0].rfind("collection ", 0), 0u) << mListener.lines[0];
        // With base 1, the first import holds rows 1 to 3, Other is 4 and Stray is 5. The maker
        // case then reads "removed [1,4)[5,6)" and the case with own UUIDs "removed [1,4)"; both
        // ranges come in a single notice.
        EXPECT_EQ(mListener.lines[1], "removed " + range(base, base + 3) + (c.strayRemoved ? range(stray, stray + 1) : ""));
        // The new rows start after Stray at base + 4, so with base 1 the text is "added [6,9)",
        // although ids 1 to 3 have just become free.
        EXPECT_EQ(mListener.lines[2], "added " + range(base + 5, base + 8));
        EXPECT_EQ(NameOf(VellUuid(2, 2, 5, 7)), c.strayRemoved ? "(none)" : "Stray");
        EXPECT_EQ(NameOf(Foreign(1)), "Other");
        const Poco::UUID pad = c.ownUuids ? Foreign(0x41) : static_cast<Poco::UUID>(VellUuid(2, 2, 5, 1));
        ASSERT_TRUE(mLibrary->ReadRecord(pad, record));
        EXPECT_EQ(record.info().name(), "Pad");
        EXPECT_EQ(record.id(), base + 6);

        // Deleting the bank's rows leaves its file, its registration and what the library
        // knows of it.
        const VellUuid bankUuid(2, 1, 5, -1);
        EXPECT_TRUE(mLibrary->DeleteSounds(Rows(base + 5, base + 8)));
        // Stray was written as a multisample and is counted if it survived; Other was written as a
        // program and is not.
        EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE DataType=2"), c.strayRemoved ? "0\n" : "1\n");
        EXPECT_TRUE(Poco::File(Placed(bankUuid)).exists());
        EXPECT_NE(mContext->GetSampleBankManager().GetBank(SampleBankManager::GetBankKey(bankUuid)), nullptr);
        EXPECT_EQ(mLibrary->GetSampleCollectionInfo().count(bankUuid), 1u);
    }
}

// A call given no context but a maker of one (as the import tool calls): a folder without a
// bank never makes it; one with a bank makes it once, indexes the bank as with a context, and
// registers it with the made context's bank manager; a dry run makes none.
TEST_F(SampleCollectionTest, AContextMadeAtTheFirstBankIndexesAndRegistersItAsAGivenOneWould)
{
    // The test owns the made context and the option's function hands out only a raw pointer to it,
    // so this must outlive the imports below.
    std::unique_ptr<Context> made;
    int makes = 0;
    const auto optionWithMaker = [&](const std::string& path) {
        SoundLibraryBase::ImportOption option = Option(path);
        option.context = nullptr;
        option.make_bank_context = [&] {
            // Counts the calls and not the contexts made: a second request within an import would
            // be answered with the same context but would still show in the count.
            ++makes;
            if (!made)
                made = std::make_unique<Context>();
            return made.get();
        };
        return option;
    };
    const std::string noBank = mRoot.GetPath() + "/NoBank";
    Poco::File(noBank).createDirectories();
    VellProtocolMessage::ObjectInfo info;
    UuidUtil::CopyToBytes(Foreign(2), *info.mutable_uuid());
    info.set_name("Plain");
    // A plain program file, so this import has a file to take in but no bank that would call for a
    // context.
    WriteFileBytes(noBank + "/" + Foreign(2).toString(),
                   SoundLibraryTestSupport::MakeObjectImage("Program", info));
    SoundLibraryBase::ImportResult plain;
    ASSERT_TRUE(ImportFolder(plain, optionWithMaker(noBank))) << plain.failure_text;
    EXPECT_EQ(plain.num_files_imported, 1);
    EXPECT_EQ(makes, 0);

    const VellUuid bankUuid(2, 1, 6, -1);
    PutBank(ThreeMultiSampleBank("User", 6));
    SoundLibraryBase::ImportOption dryRun = optionWithMaker(mSource);
    dryRun.dry_run = true;
    SoundLibraryBase::ImportResult counted;
    ASSERT_TRUE(ImportFolder(counted, dryRun)) << counted.failure_text;
    EXPECT_EQ(counted.num_pcm_bank_files_imported, 1);
    // The dry run has recognised and counted the bank without asking for a context.
    EXPECT_EQ(makes, 0);

    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(ImportFolder(result, optionWithMaker(mSource))) << result.failure_text;
    EXPECT_EQ(result.num_pcm_bank_files_imported, 1);
    EXPECT_EQ(result.num_records_imported, 3);
    EXPECT_EQ(makes, 1);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made->GetSampleBankManager().GetBank(SampleBankManager::GetBankKey(bankUuid)), nullptr);
    // The fixture's context was not part of this import, so the bank must be missing there;
    // finding it would mean that it was registered with the wrong manager.
    EXPECT_EQ(mContext->GetSampleBankManager().GetBank(SampleBankManager::GetBankKey(bankUuid)), nullptr);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds WHERE Collection='Test Bank'"), "3\n");
    EXPECT_EQ(mLibrary->GetSampleCollectionInfo().count(bankUuid), 1u);
}

// The import tool, which makes its engine context only at the first bank it meets: a tree
// holding a bank is imported with the bank's rows, as with a context made up front.
TEST_F(SampleCollectionTest, TheImportToolMakesItsContextAtTheFirstBankAndIndexesIt)
{
    PutBank(ThreeMultiSampleBank("User", 6));
    // The tool gets a root of its own, apart from the library this test process has open.
    const std::string toolRoot = mRoot.GetPath() + "/ToolRoot";
    Poco::File(toolRoot).createDirectories();
    const std::string output = mRoot.GetPath() + "/tool.out";
    std::vector<std::string> arguments{PELVANA_SOUNDIMPORT, toolRoot, "folder", mSource};
    std::vector<char*> argv;
    // The array holds pointers into the strings of arguments, so that vector must not change from
    // here on. The closing null pointer marks the end of the list for posix_spawn.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to a file; its standard error stays that of the test.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // argv[0] is used as a path, with no search through PATH, and the child inherits this
    // process's environment.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Released before the check, which leaves the test when it fails.
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, with 0 for success.
    ASSERT_EQ(spawned, 0);
    int status = 0;
    // Waits for the child to end, so the output file is complete when it is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string printed = FileTestSupport::ReadWholeFile(output);
    // The exit code has a meaning only if the child exited normally, so that is tested first. On
    // failure the raw status and the tool's output are shown.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << printed;
    EXPECT_EQ(printed, "files 1\nrecords 3\nupdated 0\nobject infos 0\npcm and bank files 1\nok\n");
}

TEST_F(SampleCollectionTest, ACollectionFileIndexesTheInfosOfItsPayloadPairsOnly)
{
    struct Case
    {
        std::string label;
        std::vector<Payload> payloads;
        std::vector<std::string> names; // the rows of the collection afterwards, by index
    };
    const VellUuid programs(2, VellUuid::kTypeProgram, 3, -1);
    auto pairOf = [&](int count, int infos = -1) { return Pair("Program", programs, count, "P", infos); };
    // A complete Program pair followed by a lone Scale payload: the pair is still indexed and the
    // leftover adds nothing.
    std::vector<Payload> three = pairOf(2);
    three.push_back(Payload{"Scale", {Info(Foreign(9), "own")}});
    std::vector<Payload> twoPairs = pairOf(2);
    // Both pairs are built from the same collection UUID, so S0 gets the UUID that P0 had. The
    // later pair wins index 0 and P1 is left alone.
    for (const Payload& p : Pair("Scale", programs, 1, "S"))
        twoPairs.push_back(p);
    // Items that are no object of this collection: an ObjectInfo that does not parse, a foreign
    // UUID, the collection file's own UUID; then a good one.
    std::vector<Payload> odd = pairOf(4);
    odd[1].items[0] = std::string("\x0a\xff\xff\xff\x0f", 5);
    odd[1].items[1] = Info(Foreign(2), "Foreign");
    odd[1].items[2] = Info(programs, "Itself");
    // A pair counts only as a whole: objects without infos give no rows, and 10 objects with 9
    // infos give none either, not even for the nine that match. Within a matching pair, unsuitable
    // infos are passed over one by one.
    const Case cases[] = {
        {"no payload", {}, {}},
        {"one payload", {pairOf(2)[0]}, {}},
        {"three payloads", three, {"P0", "P1"}},
        {"10 objects and 9 infos", pairOf(10, 9), {}},
        {"two pairs", twoPairs, {"S0", "P1"}}, // the Scale pair re-uses index 0
        {"odd items", odd, {"P3"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        mLibrary->GetSoundDatabase().DeleteRecords(Rows(1, 1000));
        // A row left from an earlier import of the collection goes; another collection's stays.
        VellUuid stale = programs;
        // No case indexes an item at 7, so if this row goes, it was removed and not merely
        // overwritten.
        stale.SetIndex(7);
        WriteSound("Stale", stale);
        VellUuid neighbour = programs;
        // Same vendor and type but collection number 4, so a removal that reached beyond the
        // collection's own UUIDs would take this row as well.
        neighbour.SetBankNumber(4);
        neighbour.SetIndex(0);
        WriteSound("Neighbour", neighbour);
        const std::string source = PutFile(programs, CollectionImage(c.payloads));

        SoundLibraryBase::ImportResult result;
        ASSERT_TRUE(mLibrary->ImportFile(Option(source), result));
        // The file counts as imported even in the cases that yield no rows.
        EXPECT_EQ(result.num_pcm_bank_files_imported, 1);
        EXPECT_EQ(NameOf(stale), "(none)");
        EXPECT_EQ(NameOf(neighbour), "Neighbour");
        std::vector<std::string> names;
        // Indexes 0 to 3 cover every row expected in the table, and rows wrongly taken from the
        // unequal pair would show among them too.
        for (int j = 0; j < 4; ++j)
        {
            VellUuid item = programs;
            item.SetIndex(j);
            const std::string name = NameOf(item);
            if (name != "(none)")
                names.push_back(name);
        }
        EXPECT_EQ(names, c.names);
        // Foreign(2) is the UUID of the odd case's second info and also the one inside the third
        // object of the longer pairs; neither may become a row.
        EXPECT_EQ(NameOf(Foreign(2)), "(none)");
        EXPECT_EQ(NameOf(programs), "(none)");
        EXPECT_EQ(Md5(Placed(programs)), Md5(source));
    }
}

TEST_F(SampleCollectionTest, TenProgramsOfACollectionAdvanceOneImportingItemTenTimes)
{
    const VellUuid programs(2, VellUuid::kTypeProgram, 3, -1);
    const std::string source = PutFile(programs, CollectionImage(Pair("Program", programs, 10, "P")));
    // Made before the import so that it sees the progress item appear.
    SoundLibraryTestSupport::ProgressWatch watch(*mContext);
    SoundLibraryBase::ImportResult result;
    ASSERT_TRUE(mLibrary->ImportFile(Option(source), result));
    EXPECT_EQ(result.num_records_imported, 10);
    ASSERT_GE(watch.mLines.size(), 2u);
    // One item is announced for all ten programs and goes at 100, instead of one item for each
    // program.
    EXPECT_EQ(watch.mLines[0], "added Importing Programs 10");
    EXPECT_EQ(watch.mLines[1], "deleted at 100");
}

TEST_F(SampleCollectionTest, TheCollectionTakesThePreloadFlagOnlyWhenItHasAPreloadCache)
{
    const VellUuid bankUuid(2, 1, 0x2A, -1);
    const std::string folder = mRoot.GetPath() + "/Root/Internal/Collections/Sample/02-002A";
    Poco::File(folder).createDirectories();
    // Filler is enough here, because the calls below need the file's size and not a readable bank.
    WriteFileBytes(folder + "/" + static_cast<Poco::UUID>(bankUuid).toString(), std::string(100, 'b'));
    const std::string preloadFile = folder + "/" + PcmName(2, 0x2A, -2);
    struct Case
    {
        bool cache;
        bool requested;
        bool preload;
        std::uint64_t ram;
        std::uint64_t storage;
    };
    // The RAM size is the cache's 300 bytes of content, while storage adds up whole files: 100 for
    // the bank and 364 for the cache file, 464 in all. The case without a cache must come first,
    // since nothing deletes the cache file once it is written.
    const Case cases[] = {
        {false, true, false, 77, 100}, // RAM size left as it was
        {true, true, true, 300, 100 + 364},
        {true, false, false, 300, 100 + 364},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.cache) + std::to_string(c.requested));
        if (c.cache)
            WriteFileBytes(preloadFile, PcmFileBytes(300, 'p'));
        // Planted values that make the result telling: in the first case the preload flag must
        // drop to false although it was set and requested, while the 77 must survive.
        SoundLibraryBase::SampleCollectionInfo before;
        before.ram_size_bytes = 77;
        before.preload = true;
        mLibrary->SetSampleCollectionInfo(bankUuid, before);
        mLibrary->AddBankToSampleCollectionInfo(bankUuid, c.requested);
        const SoundLibraryBase::SampleCollectionInfo info = mLibrary->GetSampleCollectionInfo().at(bankUuid);
        EXPECT_EQ(info.preload, c.preload);
        EXPECT_EQ(info.ram_size_bytes, c.ram);
        EXPECT_EQ(info.storage_size_bytes, c.storage);
        EXPECT_EQ(info.vendor_name, "User");
        EXPECT_EQ(info.name, ""); // no row of its first multisample
    }

    // With the first multisample's row the name is its collection name, and the listeners
    // hear of the collection with it.
    SoundLibraryBase::Record first = SoundLibraryTestSupport::MakeSound(
        VellProtocolMessage::SoundDatabase::DATA_TYPE_MULTISAMPLE, "Keys", VellUuid(2, 2, 0x2A, 0), "Grand Bank");
    mLibrary->GetSoundDatabase().WriteRecord(first);
    mLibrary->AddSampleCollection(bankUuid, true);
    EXPECT_EQ(mLibrary->GetSampleCollectionInfo().at(bankUuid).name, "Grand Bank");
    // The list was never cleared, so this single line also shows that the
    // AddBankToSampleCollectionInfo calls above sent no notice.
    EXPECT_EQ(mListener.lines,
              std::vector<std::string>{"collection " + static_cast<Poco::UUID>(bankUuid).toString() + " Grand Bank"});
}

TEST_F(SampleCollectionTest, HostileBanksAndCollectionsAreSkippedAndEarlierRowsStay)
{
    const Poco::UUID alpha = Foreign(0x41); // also the own UUID of one bank's multisample
    WriteSound("Alpha", alpha);

    // A valid image to start from, so that its length is the only thing wrong with the half
    // written next.
    const std::string whole = BuildBankBuffer(ThreeMultiSampleBank("User", 7));
    PutFile(VellUuid(2, 1, 7, -1), whole.substr(0, whole.size() / 2));                  // cut short
    PutBank(ThreeMultiSampleBank("User", 9), static_cast<Poco::UUID>(VellUuid(2, 1, 8, -1)).toString()); // named as another bank
    const VellUuid programs(2, VellUuid::kTypeProgram, 3, -1);
    const std::string collection = CollectionImage(Pair("Program", programs, 3, "P"));
    PutFile(programs, collection.substr(0, collection.size() - 3));                        // last item cut
    PutFile(VellUuid(2, VellUuid::kTypeProgram, 4, -1), "Vell" + std::string(40, '\x7f')); // garbage header
    // The header promises 100000 infos while two objects and two infos follow.
    std::vector<Payload> lying = Pair("Program", programs, 2, "L");
    lying[1].claimedItems = 100000;
    PutFile(VellUuid(2, VellUuid::kTypeProgram, 5, -1), CollectionImage(lying));
    // Imported, with what can be trusted: names repaired to UTF-8, the multisample whose own
    // UUID is Alpha's left out.
    BankRecipe mangled = ThreeMultiSampleBank("User", 10, true);
    mangled.name = std::string("Bank\xff");
    mangled.multiSamples[0].name = std::string("Ke\xc0ys");
    PutBank(mangled);

    SoundLibraryBase::ImportResult result;
    // The import as a whole succeeds although files were refused; those are listed in
    // skipped_file.
    ASSERT_TRUE(ImportFolder(result));
    EXPECT_EQ(result.num_files_imported, 1);
    // Banks 7 and 8 and collections 3, 4 and 5 by file name; the one file imported is bank 10.
    EXPECT_EQ(result.skipped_file.size(), 5u);
    EXPECT_EQ(NameOf(alpha), "Alpha");
    SoundLibraryBase::Record keys;
    ASSERT_TRUE(mLibrary->ReadRecord(Foreign(0x40), keys));
    // The invalid byte becomes the replacement character U+FFFD, three bytes in UTF-8, and the
    // letters around it stay.
    EXPECT_EQ(keys.info().name(), "Ke\xEF\xBF\xBDys");
    EXPECT_EQ(keys.info().collection_name(), "Bank\xEF\xBF\xBD");
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "3\n"); // Alpha, Keys, Choir
    // Covers both 8, the number in the misnamed file's name, and 9, the number inside it, since
    // either could have been registered by mistake.
    for (int bank : {7, 8, 9})
        EXPECT_EQ(mContext->GetSampleBankManager().GetBank(SampleBankManager::GetBankKey(VellUuid(2, 1, bank, -1))), nullptr)
            << bank;
    for (int bank : {3, 4, 5})
        EXPECT_FALSE(Poco::File(Placed(VellUuid(2, VellUuid::kTypeProgram, bank, -1))).exists()) << bank;
}

TEST_F(SampleCollectionTest, DryRunMoveFailedPlacingAndRebuildOfABank)
{
    const VellUuid bankUuid(2, 1, 5, -1);
    const std::string source = PutBank(ThreeMultiSampleBank("User", 5));
    // Taken now because the move below removes the source file.
    const std::string md5 = Md5(source);

    // A dry run counts the bank and does nothing else.
    SoundLibraryBase::ImportOption dry = Option(mSource);
    dry.dry_run = true;
    SoundLibraryBase::ImportResult counted;
    ASSERT_TRUE(ImportFolder(counted, dry));
    EXPECT_EQ(counted.num_pcm_bank_files_imported, 1);
    EXPECT_EQ(counted.num_files_imported, 1);
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "0\n");
    EXPECT_FALSE(Poco::File(Placed(bankUuid)).exists());
    EXPECT_EQ(mContext->GetSampleBankManager().GetNumBanks(), 0u);
    EXPECT_TRUE(mListener.lines.empty());

    // A bank that cannot be placed is skipped and leaves no row; the folder's other files
    // are imported.
    Poco::File(Placed(bankUuid) + "/occupied").createDirectories();
    VellProtocolMessage::ObjectInfo beta;
    beta.set_name("Beta");
    beta.set_uuid(Bytes(Foreign(0x42)));
    WriteFileBytes(mSource + "/beta.prog", SoundLibraryTestSupport::MakeObjectImage("Program", beta));
    SoundLibraryBase::ImportResult blocked;
    EXPECT_TRUE(ImportFolder(blocked));
    EXPECT_EQ(blocked.skipped_file, std::vector<std::string>{Poco::Path(source).getFileName()});
    EXPECT_EQ(Sql("SELECT Name FROM Sounds"), "Beta\n");
    // Leaves the bank as the only file in the source folder; Beta's row stays in the database.
    Poco::File(mSource + "/beta.prog").remove();
    Poco::File(Placed(bankUuid)).remove(true);

    // Moved: the source goes, the placed file has its bytes.
    SoundLibraryBase::ImportOption move = Option(mSource);
    move.move_files = true;
    SoundLibraryBase::ImportResult moved;
    ASSERT_TRUE(ImportFolder(moved, move));
    EXPECT_FALSE(Poco::File(source).exists());
    EXPECT_EQ(Md5(Placed(bankUuid)), md5);
    // Beta from the import before, plus the bank's three multisamples.
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "4\n");

    // The rebuild finds the bank in its collection folder again.
    mLibrary->GetSoundDatabase().DeleteRecords(Rows(1, 1000));
    // Points at the library's own folder. Both source files are gone by now, so the rows, Beta's
    // included, can only come from the placed copies.
    SoundLibraryBase::ImportOption rebuild = Option(mLibrary->GetLibraryPath().toString());
    SoundLibraryBase::ImportResult rebuilt;
    ASSERT_TRUE(mLibrary->RebuildDatabase(rebuild, rebuilt));
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY Name"), "Beta\nChoir\nKeys\nPad\n");
    EXPECT_EQ(Md5(Placed(bankUuid)), md5);
}

TEST_F(SampleCollectionTest, AFolderImportGivesItsBanksTheAskedPreloadOrTheOneTheyHad)
{
    // The folder import enters each bank (preload only with a preload cache), then sets the
    // flag it chose: the option's, else the one the collection had.
    struct Case
    {
        std::uint32_t bank;
        bool cache;
        bool before;
        bool preloadImported;
        bool preload;
        std::uint64_t ram;
    };
    // Bank 6 shows that an option left off does not clear a flag the collection had, and bank 7
    // that a cache alone does not set one. Bank 8 gets the flag without a cache, and its RAM size
    // stays 0.
    const Case cases[] = {
        {5, true, false, true, true, 300},
        {6, true, true, false, true, 300},
        {7, true, false, false, false, 300},
        {8, false, false, true, true, 0}, // set by the import's own choice, cache or not
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bank);
        Poco::File(mSource).remove(true);
        Poco::File(mSource).createDirectories();
        const VellUuid bankUuid(2, 1, std::uint16_t(c.bank), -1);
        // The bank's folder is derived from its future path and made before the import, because
        // the preload cache has to be there when the bank is entered.
        const std::string folder = Poco::Path(Placed(bankUuid)).parent().toString();
        Poco::File(folder).createDirectories();
        if (c.cache)
            WriteFileBytes(folder + "/" + PcmName(2, int(c.bank), -2), PcmFileBytes(300, 'p'));
        SetCollectionPreload(bankUuid, c.before);
        PutBank(ThreeMultiSampleBank("User", c.bank));

        SoundLibraryBase::ImportOption option = Option(mSource);
        option.preload_imported_banks = c.preloadImported;
        SoundLibraryBase::ImportResult result;
        ASSERT_TRUE(ImportFolder(result, option));
        const SoundLibraryBase::SampleCollectionInfo info = mLibrary->GetSampleCollectionInfo().at(bankUuid);
        EXPECT_EQ(info.preload, c.preload);
        EXPECT_EQ(info.ram_size_bytes, c.ram);
        EXPECT_EQ(info.name, "Test Bank");
        EXPECT_EQ(mLibrary->GetSampleCollectionPreload(bankUuid), c.preload);
    }
    // The flags are in the preferences file: forgotten in memory, read back from it.
    mLibrary->SetSampleCollectionInfo(VellUuid(2, 1, 6, -1), SoundLibraryBase::SampleCollectionInfo());
    ASSERT_FALSE(mLibrary->GetSampleCollectionPreload(VellUuid(2, 1, 6, -1)));
    ASSERT_TRUE(mLibrary->ReadPreferences());
    EXPECT_TRUE(mLibrary->GetSampleCollectionPreload(VellUuid(2, 1, 6, -1)));
    EXPECT_FALSE(mLibrary->GetSampleCollectionPreload(VellUuid(2, 1, 7, -1)));
}

TEST_F(SampleCollectionTest, ALibraryHoldingOnlyBanksRebuildsTheirRows)
{
    PutBank(ThreeMultiSampleBank("User", 5));
    SoundLibraryBase::ImportResult imported;
    ASSERT_TRUE(ImportFolder(imported));
    // Removes the rows only, so the rebuild starts without sounds while the placed bank file is
    // still there.
    mLibrary->GetSoundDatabase().DeleteRecords(Rows(1, 1000));
    SoundLibraryBase::ImportOption option = Option(mSource);
    SoundLibraryBase::ImportResult rebuilt;
    EXPECT_TRUE(mLibrary->RebuildDatabase(option, rebuilt));
    // Sorted by index, which gives the bank's own order and not the alphabetical one, with a
    // single row for each multisample.
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY IndexInCollection"), "Keys\nPad\nChoir\n");
}
// Who heard of which collection, by the thread whose import announced it.
class ThreadCollectionListener : public SoundLibraryBase::Listener
{
public:
    void SoundLibrarySampleCollectionAdded(SoundLibraryBase*, const std::map<Poco::UUID, std::string>& added) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Uses the calling thread as the key, which works because the notice arrives on the thread
        // that runs the import.
        for (const auto& entry : added)
            heard[std::this_thread::get_id()].push_back(entry.first);
    }
    // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
    std::map<std::thread::id, std::vector<Poco::UUID>> Heard()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return heard;
    }

private:
    std::mutex mMutex;
    std::map<std::thread::id, std::vector<Poco::UUID>> heard;
};

TEST_F(SampleCollectionTest, FolderImportsOnTwoThreadsEachAnnounceTheirOwnBanks)
{
    // Each folder import announces the banks that it imported, whatever another thread's
    // import does with its own banks meanwhile.
    mLibrary->mListeners.Remove(&mListener);
    ThreadCollectionListener listener;
    mLibrary->mListeners.Add(&listener);
    const std::string folders[] = {mSource + "/A", mSource + "/B"};
    const VellUuid banks[] = {VellUuid(2, 1, 5, -1), VellUuid(2, 1, 6, -1)};
    for (int i = 0; i < 2; ++i)
    {
        Poco::File(folders[i]).createDirectories();
        WriteFileBytes(folders[i] + "/" + static_cast<Poco::UUID>(banks[i]).toString(),
                       BuildBankBuffer(ThreeMultiSampleBank("User", 5 + std::uint32_t(i))));
    }
    constexpr int kImports = 20;
    std::thread::id ids[2];
    bool imported[2] = {true, true};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // Stored by the thread itself, to find its notices in the listener's map after the
            // join.
            ids[i] = std::this_thread::get_id();
            for (int n = 0; n < kImports; ++n)
            {
                SoundLibraryBase::ImportResult result;
                // The import stands before the && so that it runs in each round even after a
                // failure, while one failure keeps the flag false. Each thread writes only its own
                // array element.
                imported[i] = ImportFolder(result, Option(folders[i])) && imported[i];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // The listener is a local and must be off the library before it is destroyed; the fixture's
    // goes back on for TearDown to remove.
    mLibrary->mListeners.Remove(&listener);
    mLibrary->mListeners.Add(&mListener);

    const auto heard = listener.Heard();
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_TRUE(imported[i]);
        const auto found = heard.find(ids[i]);
        ASSERT_NE(found, heard.end());
        // Exactly 20 notices, one per import, and each names this thread's own bank; one announced
        // from the other thread would make the lists differ.
        EXPECT_EQ(found->second, std::vector<Poco::UUID>(kImports, static_cast<Poco::UUID>(banks[i])));
    }
    // Two banks of three multisamples: the 40 imports replaced rows and did not pile them up.
    EXPECT_EQ(Sql("SELECT count(*) FROM Sounds"), "6\n");
}

TEST_F(SampleCollectionTest, ABankThatCannotBePlacedLeavesTheRegisteredBankAndItsRows)
{
    // A new version of a bank whose multisamples carry UUIDs of their own: while it cannot be
    // placed, the bank of the rows stays registered, so the version's later import still
    // finds and replaces those rows.
    const VellUuid bankUuid(2, 1, 5, -1);
    const std::uint32_t key = SampleBankManager::GetBankKey(bankUuid);
    const std::string source = PutBank(ThreeMultiSampleBank("User", 5, true));
    SoundLibraryBase::ImportResult first;
    ASSERT_TRUE(ImportFolder(first));
    ASSERT_EQ(Sql("SELECT Name FROM Sounds ORDER BY IndexInCollection"), "Keys\nPad\nChoir\n");
    // The placed file has to go first, so that a folder can be created at the same path.
    Poco::File(Placed(bankUuid)).remove();

    BankRecipe renewed = ThreeMultiSampleBank("User", 5, true);
    for (std::size_t i = 0; i < renewed.multiSamples.size(); ++i)
    {
        // UUIDs 0x50 to 0x52 share nothing with the old 0x40 to 0x42, so the new file gives no
        // clue to the old rows. Only the registered bank still knows them.
        renewed.multiSamples[i].uuid = ByteVector(Foreign(0x50 + int(i)));
        renewed.multiSamples[i].name = std::string("New") + std::to_string(i);
    }
    WriteFileBytes(source, BuildBankBuffer(renewed));
    Poco::File(Placed(bankUuid) + "/occupied").createDirectories();
    mListener.lines.clear();
    SoundLibraryBase::ImportResult blocked;
    EXPECT_TRUE(ImportFolder(blocked));
    EXPECT_EQ(blocked.skipped_file, std::vector<std::string>{Poco::Path(source).getFileName()});
    // The old rows are still there and none of the new ones has been added.
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY IndexInCollection"), "Keys\nPad\nChoir\n");
    const SampleBankBase* registered = mContext->GetSampleBankManager().GetBank(key);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->GetMultiSample(0)->GetMultiSampleName(), "Keys");
    // A bank that could not be placed causes no notice at all, neither of the collection nor of
    // rows removed or added.
    EXPECT_TRUE(mListener.lines.empty());

    Poco::File(Placed(bankUuid)).remove(true);
    SoundLibraryBase::ImportResult placed;
    ASSERT_TRUE(ImportFolder(placed));
    // Only the new names remain: the rows found through the old registered bank were removed
    // before the new bank took its place.
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY IndexInCollection"), "New0\nNew1\nNew2\n");
    registered = mContext->GetSampleBankManager().GetBank(key);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->GetMultiSample(0)->GetMultiSampleName(), "New0");
}
TEST_F(SampleCollectionTest, TwoThreadsImportingOneBankLeaveOneRowPerMultisample)
{
    // Each import finds the old rows through the registered bank while the other one's commit
    // replaces that bank.
    const std::string folders[] = {mSource + "/A", mSource + "/B"};
    const VellUuid bankUuid(2, 1, 5, -1);
    for (const std::string& folder : folders)
    {
        Poco::File(folder).createDirectories();
        WriteFileBytes(folder + "/" + static_cast<Poco::UUID>(bankUuid).toString(),
                       BuildBankBuffer(ThreeMultiSampleBank("User", 5, true)));
    }
    // The fixture's listener has no lock, and both threads would call it.
    mLibrary->mListeners.Remove(&mListener);
    bool imported[2] = {true, true};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 20; ++n)
            {
                SoundLibraryBase::ImportResult result;
                imported[i] = ImportFolder(result, Option(folders[i])) && imported[i];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Put back only after both threads have been joined.
    mLibrary->mListeners.Add(&mListener);
    EXPECT_TRUE(imported[0]);
    EXPECT_TRUE(imported[1]);
    // Rows that one import failed to find would stay beside the new ones and show as repeated
    // names, so three lines mean that all 40 imports replaced what was there.
    EXPECT_EQ(Sql("SELECT Name FROM Sounds ORDER BY IndexInCollection"), "Keys\nPad\nChoir\n");
}
} // namespace SampleCollectionTests
