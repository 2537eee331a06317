// Defaults: file names, writing an object as the defaults of its type and recalling them into
// another object, importing defaults files, recall notifications of storable engine objects,
// and the unknown-field probe.

#include "File/FileSystem.h"
#include "MidiSync.pb.h"
#include "Object/ServerObject.h"
#include "Storage/DefaultsManager.h"
#include "Storage/ProtobufUnknownField.h"
#include "Storage/StorableServerObject.h"
#include "TemporaryFolder.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace Calliven;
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
        message.set_duration(mDuration);
        message.set_times(mTimes);
    }
    void Recall(const VellProtocolMessage::MidiSync& message) override
    {
        mEvents += "recall ";
        mDuration = message.duration();
        mTimes = message.times();
    }

    int mDuration = 12;
    int mTimes = 1;
    std::string mEvents;
};

class RecallListener : public Object::Listener
{
public:
    explicit RecallListener(MidiSyncObject& object) : mObject(object) {}
    void ObjectRecallStarted(Object*) override { mObject.mEvents += "started "; }
    void ObjectRecallCompleted(Object*) override { mObject.mEvents += "completed "; }

private:
    MidiSyncObject& mObject;
};

/** Runs the test in a temporary working folder: the defaults folder is relative to it. */
class DefaultsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof(buffer)), nullptr);
        mPreviousFolder = buffer;
        ASSERT_EQ(::chdir(mFolder.GetPath().c_str()), 0);
    }
    void TearDown() override
    {
        delete DefaultsManager::GetInstance();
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
    for (const Case& c : {Case{"Program.defaults", "Program"}, Case{"Program.default", ""}, Case{"Program", ""},
                          Case{"a.b.Defaults", ""}, Case{"My.Program.defaults", "My.Program"},
                          Case{".defaults", ""}})
    {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(DefaultsManager::GetDefaultsFileType(c.fileName), c.type);
    }
}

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

    ServerObject plain("Plain");
    EXPECT_FALSE(plain.WriteAsDefaults()) << "not storable";
    EXPECT_FALSE(plain.RecallDefaultSettings());
}

TEST_F(DefaultsTest, ImportCopiesLoadsAndReportsFailures)
{
    MidiSyncObject source("Source");
    source.mDuration = 4;
    ASSERT_TRUE(source.WriteToFile(mFolder / "in/MidiSync.defaults", nullptr));
    DefaultsManager* manager = DefaultsManager::GetInstance();

    EXPECT_FALSE(manager->ImportDefaultsFile(mFolder / "in/MidiSync.vell", false)) << "not a defaults name";
    EXPECT_FALSE(manager->ImportDefaultsFile(mFolder / "in/Missing.defaults", false)) << "copy fails, caught";
    EXPECT_FALSE(manager->HasDefaults("Missing"));

    ASSERT_TRUE(manager->ImportDefaultsFile(mFolder / "in/MidiSync.defaults", false));
    EXPECT_EQ(ReadWholeFile("Defaults/Factory/MidiSync.defaults"), ReadWholeFile(mFolder / "in/MidiSync.defaults"));
    MidiSyncObject target("Target");
    ASSERT_TRUE(target.RecallDefaultSettings());
    EXPECT_EQ(target.mDuration, 4);

    EXPECT_FALSE(manager->LoadDefaultsFromFilePath("Other", mFolder / "nowhere.defaults"));
}

TEST_F(DefaultsTest, ImportingTheFileAlreadyInTheFolderKeepsIt)
{
    MidiSyncObject source("Source");
    source.mDuration = 9;
    ASSERT_TRUE(source.WriteToFile(mFolder / "Defaults/User/MidiSync.defaults", nullptr));
    const std::string bytes = ReadWholeFile("Defaults/User/MidiSync.defaults");
    ASSERT_FALSE(bytes.empty());

    // By its own path, and by another path to the same file.
    for (const std::string& path : {mFolder / "Defaults/User/MidiSync.defaults",
                                    mFolder / "Defaults/User/../User/MidiSync.defaults"})
    {
        SCOPED_TRACE(path);
        ASSERT_TRUE(DefaultsManager::GetInstance()->ImportDefaultsFile(path, true));
        EXPECT_EQ(ReadWholeFile("Defaults/User/MidiSync.defaults"), bytes);
        MidiSyncObject target("Target");
        ASSERT_TRUE(target.RecallDefaultSettings());
        EXPECT_EQ(target.mDuration, 9);
    }
}

TEST_F(DefaultsTest, EngineRecallsAreAnnouncedOnlyWhenTheMessageParses)
{
    MidiSyncObject object("Object");
    RecallListener listener(object);
    object.AddListener(&listener);
    EXPECT_FALSE(object.ReadFromBuffer(std::string("\x12\x05", 2)));
    EXPECT_EQ(object.mEvents, "");

    MidiSyncObject source("Source");
    source.mDuration = 9;
    std::string buffer;
    ASSERT_TRUE(source.WriteToBuffer(buffer));
    ASSERT_TRUE(object.ReadFromBuffer(buffer));
    EXPECT_EQ(object.mEvents, "started recall completed ");
    EXPECT_EQ(object.mDuration, 9);

    object.mEvents.clear();
    ASSERT_TRUE(source.WriteToFile(mFolder / "x.vell", nullptr));
    ASSERT_TRUE(object.ReadFromFile(mFolder / "x.vell", nullptr));
    EXPECT_EQ(object.mEvents, "started recall completed ");
    object.RemoveListener(&listener);
}

TEST(ProtobufUnknownField, FindsTheFirstMatchingFieldOutsideTheSchema)
{
    VellProtocolMessage::MidiSync known;
    known.set_duration(3);
    EXPECT_EQ(ProtobufUnknownField::FindFirstUnknownFieldNumber(known, [](int) { return true; }), -1);

    std::string bytes = known.SerializeAsString();
    {
        google::protobuf::io::StringOutputStream sink(&bytes);
        google::protobuf::io::CodedOutputStream output(&sink);
        output.WriteTag((7 << 3) | 0);
        output.WriteVarint32(1);
        output.WriteTag((9 << 3) | 0);
        output.WriteVarint32(2);
    }
    VellProtocolMessage::MidiSync parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(ProtobufUnknownField::FindFirstUnknownFieldNumber(parsed, [](int) { return true; }), 7);
    EXPECT_EQ(ProtobufUnknownField::FindFirstUnknownFieldNumber(parsed, [](int n) { return n > 8; }), 9);
    EXPECT_EQ(ProtobufUnknownField::FindFirstUnknownFieldNumber(parsed, [](int n) { return n > 9; }), -1);
}
