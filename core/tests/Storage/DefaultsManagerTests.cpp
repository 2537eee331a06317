// Defaults: file names, writing an object as the defaults of its type and recalling them into
// another object, importing defaults files, recall notifications of storable engine objects,
// and the unknown-field probe.

#include "File/FileSystem.h"
#include "Object/ServerObject.h"
#include "Storage/CodedStream.h"
#include "Storage/DefaultsManager.h"
#include "Storage/ProtobufUnknownField.h"
#include "Storage/StorableServerObject.h"
#include "Storage/StoredListLimits.h"
#include "SubRate/Components/MidiSync/MidiSync.pb.h"
#include "TemporaryFolder.h"
#include "Util/FileUtil.h"
#include "../Support/FileSizeLimit.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Calliven;
using FileTestSupport::ListNames;
using FileTestSupport::ReadWholeFile;
using FileTestSupport::TemporaryFolder;
using FileTestSupport::WriteWholeFile;

namespace
{
/** A storable engine object with the tempo-sync message; writes down its recall events. */
class MidiSyncObject : public StorableServerObject<VellProtocolMessage::MidiSync, ServerObject>
{
public:
    explicit MidiSyncObject(const char* name) : StorableServerObject(name) {}

    void Store(VellProtocolMessage::MidiSync& message) const override
    {
        // Duration and times are submessages here; the mutable accessor makes each one present
        // even when its value is zero.
        message.mutable_duration()->set_value(mDuration);
        message.mutable_times()->set_value(mTimes);
    }
    void Recall(const VellProtocolMessage::MidiSync& message) override
    {
        // Noted in the same string the listener writes to, so the string shows where the recall
        // falls between the two notifications.
        mEvents += "recall ";
        // An absent submessage reads as its default value, so a recall replaces both fields
        // whatever the message contains.
        mDuration = message.duration().value();
        mTimes = message.times().value();
    }

    // No test here writes a duration of 12, so a target still holding 12 was not recalled.
    int mDuration = 12;
    int mTimes = 1;
    std::string mEvents;
};

/** A tempo-sync object whose stored form carries a field the schema does not know, held by
    the object and handed to the write apart (never copied). */
class PaddedMidiSyncObject : public MidiSyncObject
{
public:
    using MidiSyncObject::MidiSyncObject;
    // Fills in the known fields and returns the padding by pointer. The object keeps ownership, so
    // it must live and stay unchanged until the write is done.
    const google::protobuf::UnknownFieldSet* StoreForWrite(VellProtocolMessage::MidiSync& message) const override
    {
        Store(message);
        return &mPadding;
    }
    google::protobuf::UnknownFieldSet mPadding;
};

// Adds its notes to the event string of the object it listens to, so that calls to the object and
// to the listener end up in one order. It keeps a reference, so the object must outlive it.
class RecallListener : public Object::Listener
{
public:
    explicit RecallListener(MidiSyncObject& object) : mObject(object) {}
    void ObjectRecallStarted(Object*) override { mObject.mEvents += "started "; }
    void ObjectRecallCompleted(Object*) override { mObject.mEvents += "completed "; }

private:
    MidiSyncObject& mObject;
};

/** An object file of a tempo-sync message with the given duration, grown to about
    paddingBytes more by a field the schema does not know. */
std::string MakeMidiSyncFile(int duration, size_t paddingBytes, const std::string& typeName = "MidiSync")
{
    VellProtocolMessage::MidiSync message;
    message.mutable_duration()->set_value(duration);
    std::string bytes = message.SerializeAsString();
    if (paddingBytes > 0)
    {
        // Field 1000, length-delimited.
        const auto appendVarint = [&bytes](uint64_t value) {
            // Writes seven bits at a time, lowest first, with the top bit set on all but the last
            // byte.
            for (; value >= 0x80; value >>= 7)
                bytes += static_cast<char>((value & 0x7F) | 0x80);
            bytes += static_cast<char>(value);
        };
        // Field 1000 with wire type 2 gives 8002, written as the bytes C2 3E. With a padding of
        // 100 bytes the length byte 64 (hex) follows, so the message grows by 103 bytes.
        appendVarint((1000u << 3) | 2u);
        appendVarint(paddingBytes);
        bytes.append(paddingBytes, 'p');
    }
    // Parsing the bytes back turns the appended field into an unknown field of the message, which
    // protobuf writes out again with the known ones.
    EXPECT_TRUE(message.ParseFromString(bytes));
    std::string image;
    CodedStreamOutput output;
    output.Open(&image);
    // The type name goes into the file apart from the message, so a test can label a tempo-sync
    // message as another type.
    EXPECT_TRUE(StorableObjectBase::WriteToStreamStatic(output, message, typeName, 0, nullptr));
    EXPECT_TRUE(output.Close());
    return image;
}

void MakeFolders(const std::string& path)
{
    // Creates only the parent of the path, so callers add a last part that is never made:
    // "Defaults/User/x" creates Defaults/User and no x.
    Poco::File(Poco::Path(path).parent()).createDirectories();
}

/** Runs the test in a temporary working folder: the defaults folder is relative to it. */
class DefaultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char buffer[4096];
        // The old folder has to be read before the change below, or there would be no way back to
        // it.
        ASSERT_NE(::getcwd(buffer, sizeof(buffer)), nullptr);
        mPreviousFolder = buffer;
        ASSERT_EQ(::chdir(mFolder.GetPath().c_str()), 0);
    }
    void TearDown() override
    {
        // The manager is shared by all tests of the process. Deleting it drops the defaults it
        // holds, so the next test starts with none.
        delete DefaultsManager::GetInstance();
        // Leaves the temporary folder before mFolder is destroyed.
        EXPECT_EQ(::chdir(mPreviousFolder.c_str()), 0);
    }

    TemporaryFolder mFolder;
    std::string mPreviousFolder;
};
} // namespace

TEST(DefaultsFileType, TypeIsTheNameBeforeTheDefaultsExtension)
{
    struct Case
    {
        const char* fileName;
        const char* type;
    };
    // The extension must match exactly, including its case, and only the last one is taken off:
    // "My.Program.defaults" gives "My.Program". An empty result means the name gives no type,
    // which also covers ".defaults" with nothing before the dot.
    for (const Case& c : {Case{"Program.defaults", "Program"}, Case{"Program.default", ""}, Case{"Program", ""},
                          Case{"a.b.Defaults", ""}, Case{"My.Program.defaults", "My.Program"},
                          Case{".defaults", ""}})
    {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(DefaultsManager::GetDefaultsFileType(c.fileName), c.type);
    }
}

// Defaults belong to the type and not to the object: what the first object writes, the second
// finds and recalls.
TEST_F(DefaultsTest, WrittenDefaultsAreRecalledByAnotherObject)
{
    MidiSyncObject first("First");
    MidiSyncObject second("Second");
    EXPECT_FALSE(first.HasDefaultSettings());
    EXPECT_FALSE(second.RecallDefaultSettings()) << "nothing held yet";
    EXPECT_EQ(second.mEvents, "");

    first.mDuration = 7;
    first.mTimes = 3;
    ASSERT_TRUE(first.WriteAsDefaults());
    EXPECT_TRUE(second.HasDefaultSettings());
    const std::string file = ReadWholeFile("Defaults/User/MidiSync.defaults");
    std::string expected;
    {
        // Builds the expected file by hand, header first and then the object, with null for the
        // metadata. The stream is closed before the string is compared.
        CodedStreamOutput output;
        output.Open(&expected);
        first.WriteHeader(output, nullptr);
        first.WriteToCodedStream(output);
        ASSERT_TRUE(output.Close());
    }
    EXPECT_EQ(file, expected) << "an object file without metadata";

    ASSERT_TRUE(second.RecallDefaultSettings());
    EXPECT_EQ(second.mDuration, 7);
    EXPECT_EQ(second.mTimes, 3);

    // A plain engine object has no stored form, so both calls must return false rather than fail
    // in some other way.
    ServerObject plain("Plain");
    EXPECT_FALSE(plain.WriteAsDefaults()) << "not storable";
    EXPECT_FALSE(plain.RecallDefaultSettings());
}

TEST_F(DefaultsTest, DefaultsJustOverTheirCapAreRefusedAndTheGoodFileStays)
{
    // A defaults image one byte over the most a defaults file may have would replace a good
    // file with one neither the load nor the import takes: the defaults would be gone at the
    // next start. The write fails with that cause; one of exactly the cap is written.
    PaddedMidiSyncObject object("Object");
    object.mDuration = 7;
    ASSERT_TRUE(object.WriteAsDefaults()) << StorableObjectBase::GetLastWriteError();
    // The size of this file, written while the padding is still empty, is the base for the sum
    // below.
    const std::string before = ReadWholeFile("Defaults/User/MidiSync.defaults");
    // The header (24 bytes), the message's length (4) and the message: the padding field's
    // tag (2 bytes) and length (4) and its bytes make up the rest.
    const std::int64_t cap = DefaultsManager::kMaxDefaultsFileBytes;
    // The file is to have cap + 1 bytes: what the unpadded file has, 6 bytes for the padding's tag
    // and length, and the padding itself.
    const std::int64_t padding = cap + 1 - static_cast<std::int64_t>(before.size()) - 6;
    object.mPadding.AddLengthDelimited(1000)->assign(static_cast<std::size_t>(padding), 'p');
    // Takes as many bytes as the 7 before it, so the sum still holds, but tells the refused write
    // from the good one when recalled.
    object.mDuration = 8;

    // A marker, so that the text checked below can only come from the write that follows.
    StorableObjectBase::SetLastWriteError("stale");
    EXPECT_FALSE(object.WriteAsDefaults());
    // The message names the exact size, so this also confirms that the image was one byte over the
    // cap and not more.
    EXPECT_NE(StorableObjectBase::GetLastWriteError().find("a defaults file of " + std::to_string(cap + 1) + " bytes"),
              std::string::npos)
        << StorableObjectBase::GetLastWriteError();
    // Compared without printing: a failure would show megabytes.
    EXPECT_TRUE(ReadWholeFile("Defaults/User/MidiSync.defaults") == before);
    EXPECT_EQ(ListNames("Defaults/User"), "MidiSync.defaults;") << "nothing is left beside it";
    MidiSyncObject target("Target");
    ASSERT_TRUE(target.RecallDefaultSettings());
    EXPECT_EQ(target.mDuration, 7) << "the defaults held stay";
    // Replaces the held image with the one on disk. The recall above tested what the manager held
    // in memory; the one after this tests the file.
    DefaultsManager::GetInstance()->LoadDefaultsFromFilePath("MidiSync", "Defaults/User/MidiSync.defaults");
    ASSERT_TRUE(target.RecallDefaultSettings());
    EXPECT_EQ(target.mDuration, 7) << "and so does the file";

    // One byte less brings the image to exactly the cap, the largest size that is still written.
    object.mPadding.mutable_field(0)->mutable_length_delimited()->pop_back();
    ASSERT_TRUE(object.WriteAsDefaults()) << StorableObjectBase::GetLastWriteError();
    EXPECT_EQ(static_cast<std::int64_t>(ReadWholeFile("Defaults/User/MidiSync.defaults").size()), cap);
    ASSERT_TRUE(target.RecallDefaultSettings());
    EXPECT_EQ(target.mDuration, 8);
}

TEST_F(DefaultsTest, DefaultsJustOverAListLimitAreRefusedAndTheGoodFileStays)
{
    // A stored form holding one entry more than a reader counts (its unknown fields count in
    // the whole message's total) would replace a good defaults file with one no recall takes.
    // The write fails with the reader's own cause; exactly at the limit it is written.
    PaddedMidiSyncObject object("Object");
    object.mDuration = 7;
    ASSERT_TRUE(object.WriteAsDefaults()) << StorableObjectBase::GetLastWriteError();
    const std::string before = ReadWholeFile("Defaults/User/MidiSync.defaults");
    // The loop runs to the limit inclusive and so adds one entry more than a message may have.
    for (int i = 0; i <= StoredListLimits::kEntriesPerMessage; ++i)
        object.mPadding.AddVarint(1000, 0);
    object.mDuration = 8;
    std::string bytes;
    // Writing to a buffer does not apply the limit, so the oversized form can be made here and
    // given to a reader.
    ASSERT_TRUE(object.WriteToBuffer(bytes));
    MidiSyncObject reader("Reader");
    ASSERT_FALSE(reader.ReadFromBuffer(bytes));
    // The reader's own text is copied at once, before later calls can replace it, and is then
    // looked for in the error of the refused write.
    const std::string cause = StorableObjectBase::GetLastReadError();

    StorableObjectBase::SetLastWriteError("stale");
    EXPECT_FALSE(object.WriteAsDefaults());
    EXPECT_NE(StorableObjectBase::GetLastWriteError().find(cause), std::string::npos)
        << StorableObjectBase::GetLastWriteError() << " / " << cause;
    EXPECT_TRUE(ReadWholeFile("Defaults/User/MidiSync.defaults") == before);
    EXPECT_EQ(ListNames("Defaults/User"), "MidiSync.defaults;") << "nothing is left beside it";
    MidiSyncObject target("Target");
    ASSERT_TRUE(target.RecallDefaultSettings());
    EXPECT_EQ(target.mDuration, 7) << "the defaults held stay";

    // Removes one entry, which leaves exactly the limit.
    object.mPadding.DeleteSubrange(0, 1);
    ASSERT_TRUE(object.WriteAsDefaults()) << StorableObjectBase::GetLastWriteError();
    // The write alone would not show that the limit is the same on both sides; the recall proves
    // that a reader takes this form.
    ASSERT_TRUE(target.RecallDefaultSettings()) << StorableObjectBase::GetLastReadError();
    EXPECT_EQ(target.mDuration, 8);
}

TEST_F(DefaultsTest, ImportCopiesLoadsAndReportsFailures)
{
    MidiSyncObject source("Source");
    source.mDuration = 4;
    ASSERT_TRUE(source.WriteToFile(mFolder / "in/MidiSync.defaults", nullptr));
    DefaultsManager* manager = DefaultsManager::GetInstance();

    EXPECT_FALSE(manager->ImportDefaultsFile(mFolder / "in/MidiSync.vell", false)) << "not a defaults name";
    EXPECT_FALSE(manager->ImportDefaultsFile(mFolder / "in/Missing.defaults", false)) << "copy fails, caught";
    // A failed import must not leave an entry for its type behind.
    EXPECT_FALSE(manager->HasDefaults("Missing"));

    // The flag chooses the folder: false copies to Defaults/Factory, true to Defaults/User. The
    // import also loads the file, so the recall below needs no separate load.
    ASSERT_TRUE(manager->ImportDefaultsFile(mFolder / "in/MidiSync.defaults", false));
    EXPECT_EQ(ReadWholeFile("Defaults/Factory/MidiSync.defaults"), ReadWholeFile(mFolder / "in/MidiSync.defaults"));
    MidiSyncObject target("Target");
    ASSERT_TRUE(target.RecallDefaultSettings());
    EXPECT_EQ(target.mDuration, 4);

    // Here the type is passed in and not taken from the file name, but a file that is not there is
    // still reported as a failure.
    EXPECT_FALSE(manager->LoadDefaultsFromFilePath("Other", mFolder / "nowhere.defaults"));
}

TEST_F(DefaultsTest, ImportingTheFileAlreadyInTheFolderKeepsIt)
{
    MidiSyncObject source("Source");
    source.mDuration = 9;
    // Written straight to the place the import copies to, so source and target are one file.
    ASSERT_TRUE(source.WriteToFile(mFolder / "Defaults/User/MidiSync.defaults", nullptr));
    const std::string bytes = ReadWholeFile("Defaults/User/MidiSync.defaults");
    ASSERT_FALSE(bytes.empty());

    // By its own path, and by another path to the same file.
    for (const std::string& path : {mFolder / "Defaults/User/MidiSync.defaults",
                                    mFolder / "Defaults/User/../User/MidiSync.defaults"})
    {
        SCOPED_TRACE(path);
        // A copy that emptied its target before reading would destroy its own source here. The
        // second path differs as text, so comparing the two path strings would not reveal that
        // they are the same file.
        ASSERT_TRUE(DefaultsManager::GetInstance()->ImportDefaultsFile(path, true));
        EXPECT_EQ(ReadWholeFile("Defaults/User/MidiSync.defaults"), bytes);
        MidiSyncObject target("Target");
        ASSERT_TRUE(target.RecallDefaultSettings());
        EXPECT_EQ(target.mDuration, 9);
    }
}

TEST_F(DefaultsTest, ImportThatRunsOutOfFileSizeKeepsThePreviousFileWhole)
{
    // The padding sets the sizes around the limit of 2000 bytes: the previous file has a little
    // over 1000, the new one over 3000.
    const std::string previous = MakeMidiSyncFile(5, 1000);
    MakeFolders(mFolder / "Defaults/User/x");
    MakeFolders(mFolder / "in/x");
    WriteWholeFile(mFolder / "Defaults/User/MidiSync.defaults", previous);
    WriteWholeFile(mFolder / "in/MidiSync.defaults", MakeMidiSyncFile(6, 3000));

    // The new file cannot be written whole below the limit; the old one fits.
    const int result = Testing::RunUnderFileSizeLimit(2000, [this] {
        return DefaultsManager::GetInstance()->ImportDefaultsFile(mFolder / "in/MidiSync.defaults", true);
    });
    EXPECT_EQ(result, 1) << "the failed write is reported";
    EXPECT_TRUE(ReadWholeFile(mFolder / "Defaults/User/MidiSync.defaults") == previous)
        << "the previous defaults file must stay byte for byte";
    EXPECT_EQ(ListNames(mFolder / "Defaults/User"), "MidiSync.defaults;") << "no temporary file stays behind";
}

// Runs a list of bad files through the check, the import and, where it applies, the load. After
// each one the user's file, the folder and the held image must be the same as before.
TEST_F(DefaultsTest, RefusedImportLeavesTheFolderAndTheHeldImageAsTheyWere)
{
    const std::string previous = MakeMidiSyncFile(5, 0);
    MakeFolders(mFolder / "Defaults/User/x");
    WriteWholeFile(mFolder / "Defaults/User/MidiSync.defaults", previous);
    // Puts the duration 5 in the manager, which the recall at the end of each round looks for.
    ASSERT_TRUE(DefaultsManager::GetInstance()->LoadDefaultsFromFilePath("MidiSync", "Defaults/User/MidiSync.defaults"));

    // Loading a file as the image of a type reads any file, but never an oversized one or a
    // folder.
    struct Case
    {
        const char* what;
        std::function<void(const std::string& path)> make;
        // True for the files that a plain load must refuse as well, not just the import.
        bool loadRefuses;
    };
    const Case cases[] = {
        {"no object file", [](const std::string& path) { WriteWholeFile(path, "not an object file at all"); }, false},
        {"an object file of another type",
         [](const std::string& path) { WriteWholeFile(path, MakeMidiSyncFile(6, 0, "Program")); }, false},
        {"an object file cut short",
         [](const std::string& path) { WriteWholeFile(path, MakeMidiSyncFile(6, 0).substr(0, 10)); }, false},
        {"an object file cut inside its payload",
         [](const std::string& path) {
             // Cuts into the 100 bytes of padding, so the header is whole but the item's length
             // promises five bytes more than the file has.
             const std::string whole = MakeMidiSyncFile(6, 100);
             WriteWholeFile(path, whole.substr(0, whole.size() - 5));
         },
         false},
        {"an object file with bytes after its last item",
         [](const std::string& path) { WriteWholeFile(path, MakeMidiSyncFile(6, 100) + "tail"); }, false},
        {"a payload that is no message",
         [](const std::string& path) {
             // The tag of the 100-byte field, made one of the wire type no field can have.
             std::string image = MakeMidiSyncFile(6, 100);
             // The bytes C2 3E are the tag of field 1000 and 64 (hex) is its length of 100, as
             // MakeMidiSyncFile writes them.
             const size_t tag = image.find(std::string("\xC2\x3E\x64", 3));
             ASSERT_NE(tag, std::string::npos);
             // The low three bits of a tag's first byte are the wire type. C2 has 2 there, C7 has
             // 7, and protobuf defines only 0 to 5. Lengths and counts stay right, so only parsing
             // the message can reveal the damage.
             image[tag] = '\xC7';
             WriteWholeFile(path, image);
         },
         false},
        {"larger than any defaults file",
         [](const std::string& path) {
             WriteWholeFile(path, MakeMidiSyncFile(6, 0));
             // Here truncate makes the file longer: it is filled up with zeros to one byte over
             // the cap.
             ASSERT_EQ(::truncate(path.c_str(), DefaultsManager::kMaxDefaultsFileBytes + 1), 0);
         },
         true},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, true},
        {"a header giving the payload 2 items",
         [](const std::string& path) {
             // Two copies of the whole item, so that every declared item is there.
             const std::string one = MakeMidiSyncFile(6, 0);
             std::string image = one;
             // Checks the position first, so that a changed header layout fails here and does not
             // silently damage some other byte.
             ASSERT_EQ(image[23], '\x01') << "the item count of payload 0";
             image[23] = '\x02';
             // The header takes the first 24 bytes, so the part from 24 on is one whole item, its
             // length and its message. The file then really holds the two items its header
             // declares, and only the count itself is left to object to.
             WriteWholeFile(path, image + one.substr(24));
         },
         false},
        {"a header of length 0",
         [](const std::string& path) {
             std::string image = MakeMidiSyncFile(6, 0);
             // Nothing but the header's length is changed; the bytes behind it are still those of
             // a good file.
             image[4] = '\0';
             WriteWholeFile(path, image);
         },
         false},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The type comes from the file name, so every case needs a file called MidiSync.defaults
        // and therefore a folder of its own: in0, in1 and so on.
        const std::string folder = mFolder / ("in" + std::to_string(index++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string path = folder + "/MidiSync.defaults";
        c.make(path);
        // Every refusal names its cause in place of the text of an earlier read.
        StorableObjectBase::SetLastReadError("stale");
        EXPECT_FALSE(DefaultsManager::IsImportableDefaultsFile(path));
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "stale");
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "");
        // Set again before each call, so that the import cannot pass on the text left by the check
        // above.
        StorableObjectBase::SetLastReadError("stale");
        EXPECT_FALSE(DefaultsManager::GetInstance()->ImportDefaultsFile(path, true));
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "stale");
        EXPECT_NE(StorableObjectBase::GetLastReadError(), "");
        if (c.loadRefuses)
        {
            StorableObjectBase::SetLastReadError("stale");
            EXPECT_FALSE(DefaultsManager::GetInstance()->LoadDefaultsFromFilePath("MidiSync", path));
            EXPECT_NE(StorableObjectBase::GetLastReadError(), "stale");
            EXPECT_NE(StorableObjectBase::GetLastReadError(), "");
        }
        EXPECT_TRUE(ReadWholeFile(mFolder / "Defaults/User/MidiSync.defaults") == previous);
        EXPECT_EQ(ListNames(mFolder / "Defaults/User"), "MidiSync.defaults;");
        MidiSyncObject target("Target");
        // The target is new in each round and starts at 12, so 5 can only come from the image held
        // since before the loop.
        ASSERT_TRUE(target.RecallDefaultSettings());
        EXPECT_EQ(target.mDuration, 5) << "the image held before stays";
    }
}

// Goes through the three ways a deferred import can end: never committed, committed and then
// undone, and committed and kept. Only the last may change the file or the held image, and the two
// must change together.
TEST_F(DefaultsTest, ImportInsideADeferralChangesFileAndImageOnlyWhenItsOwnerKeepsTheRename)
{
    const std::string previous = MakeMidiSyncFile(5, 0);
    const std::string next = MakeMidiSyncFile(6, 0);
    MakeFolders(mFolder / "Defaults/User/x");
    MakeFolders(mFolder / "in/x");
    WriteWholeFile(mFolder / "Defaults/User/MidiSync.defaults", previous);
    WriteWholeFile(mFolder / "in/MidiSync.defaults", next);
    ASSERT_TRUE(DefaultsManager::GetInstance()->LoadDefaultsFromFilePath("MidiSync", "Defaults/User/MidiSync.defaults"));
    // The image held for the type is the one its file holds: recalled defaults come from it.
    const auto heldDuration = [] {
        // A new target for each call, so that no value is left over from an earlier recall.
        MidiSyncObject target("Target");
        EXPECT_TRUE(target.RecallDefaultSettings());
        return target.mDuration;
    };
    {
        // No commit follows in this block, so the end of the scope drops the waiting rename along
        // with its temporary file.
        FileUtil::ScopedDeferredFlush deferred;
        // The import reports success although nothing has changed yet: the new file is ready and
        // only its rename is waiting.
        ASSERT_TRUE(DefaultsManager::GetInstance()->ImportDefaultsFile(mFolder / "in/MidiSync.defaults", true));
        EXPECT_TRUE(ReadWholeFile(mFolder / "Defaults/User/MidiSync.defaults") == previous)
            << "the rename waits for the owner's commit";
        EXPECT_EQ(heldDuration(), 5) << "so does the image";
    }
    EXPECT_TRUE(ReadWholeFile(mFolder / "Defaults/User/MidiSync.defaults") == previous);
    EXPECT_EQ(ListNames(mFolder / "Defaults/User"), "MidiSync.defaults;");
    EXPECT_EQ(heldDuration(), 5) << "an import never committed leaves the image held before";

    // Committed renames that are undone after all (the owner's database commit failed).
    {
        FileUtil::ScopedDeferredFlush deferred;
        ASSERT_TRUE(DefaultsManager::GetInstance()->ImportDefaultsFile(mFolder / "in/MidiSync.defaults", true));
        ASSERT_TRUE(FileUtil::CommitPendingRenames());
        // With false the renames just committed are taken back, so the previous file returns and
        // the new image is never held.
        FileUtil::FinishPendingRenames(false);
    }
    EXPECT_TRUE(ReadWholeFile(mFolder / "Defaults/User/MidiSync.defaults") == previous);
    EXPECT_EQ(heldDuration(), 5);

    {
        FileUtil::ScopedDeferredFlush deferred;
        ASSERT_TRUE(DefaultsManager::GetInstance()->ImportDefaultsFile(mFolder / "in/MidiSync.defaults", true));
        ASSERT_TRUE(FileUtil::CommitPendingRenames());
        // With true the renames stay, and this is the point at which the manager takes up the new
        // image. The check after it is still inside the scope, so the change does not wait for the
        // scope's end.
        FileUtil::FinishPendingRenames(true);
        EXPECT_EQ(heldDuration(), 6) << "held once the owner keeps the rename";
    }
    EXPECT_TRUE(ReadWholeFile(mFolder / "Defaults/User/MidiSync.defaults") == next);
    EXPECT_EQ(ListNames(mFolder / "Defaults/User"), "MidiSync.defaults;");
    EXPECT_EQ(heldDuration(), 6);
}

TEST_F(DefaultsTest, EngineRecallsAreAnnouncedOnlyWhenTheMessageParses)
{
    MidiSyncObject object("Object");
    RecallListener listener(object);
    object.AddListener(&listener);
    // The byte 12 (hex) is the tag of field 2 with wire type 2, and 05 promises five bytes that do
    // not follow, so the parse fails.
    EXPECT_FALSE(object.ReadFromBuffer(std::string("\x12\x05", 2)));
    // Not even "started" may appear: the message is parsed before anything is announced, so
    // listeners never see a start without a completion.
    EXPECT_EQ(object.mEvents, "");

    MidiSyncObject source("Source");
    source.mDuration = 9;
    std::string buffer;
    ASSERT_TRUE(source.WriteToBuffer(buffer));
    ASSERT_TRUE(object.ReadFromBuffer(buffer));
    // The listener hears of the start before the object changes and of the completion after it.
    EXPECT_EQ(object.mEvents, "started recall completed ");
    EXPECT_EQ(object.mDuration, 9);

    // The events add up in one string, so it is emptied before the same order is checked for a
    // read from a file.
    object.mEvents.clear();
    ASSERT_TRUE(source.WriteToFile(mFolder / "x.vell", nullptr));
    ASSERT_TRUE(object.ReadFromFile(mFolder / "x.vell", nullptr));
    EXPECT_EQ(object.mEvents, "started recall completed ");
    // The listener is declared after the object and so is destroyed first; it is taken off while
    // both still exist.
    object.RemoveListener(&listener);
}

TEST(ProtobufUnknownField, FindsTheFirstMatchingFieldOutsideTheSchema)
{
    VellProtocolMessage::MidiSync known;
    known.mutable_duration()->set_value(3);
    // The duration is set but known to the schema, so even a condition that accepts every number
    // finds nothing and the result is -1.
    EXPECT_EQ(ProtobufUnknownField::FindFirstUnknownFieldNumber(known, [](int) { return true; }), -1);

    std::string bytes = known.SerializeAsString();
    {
        // Both streams must be destroyed before the bytes are parsed, since the coded stream hands
        // over its last bytes only then. The string stream appends, so the known field stays in
        // front.
        google::protobuf::io::StringOutputStream sink(&bytes);
        google::protobuf::io::CodedOutputStream output(&sink);
        // A tag is the field number times 8 plus the wire type, here 0 for a varint. Fields 7 and
        // 9 must stay out of the MidiSync schema, or the parser would no longer treat them as
        // unknown.
        output.WriteTag((7 << 3) | 0);
        output.WriteVarint32(1);
        output.WriteTag((9 << 3) | 0);
        output.WriteVarint32(2);
    }
    VellProtocolMessage::MidiSync parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(ProtobufUnknownField::FindFirstUnknownFieldNumber(parsed, [](int) { return true; }), 7);
    // The condition passes over 7 and the search goes on to 9; the first unknown field does not
    // end it.
    EXPECT_EQ(ProtobufUnknownField::FindFirstUnknownFieldNumber(parsed, [](int n) { return n > 8; }), 9);
    EXPECT_EQ(ProtobufUnknownField::FindFirstUnknownFieldNumber(parsed, [](int n) { return n > 9; }), -1);
}
