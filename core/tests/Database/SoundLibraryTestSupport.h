// Test support of the sound library tests: a library set up below a temporary file-system
// root (deleted with the folder afterwards), a listener that writes down what it hears, and
// sound records by name and UUID.
#pragma once

#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "Progress/ProgressItem.h"
#include "File/FileSystem.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace SoundLibraryTestSupport
{
class SoundLibraryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Calliven::FileSystem::GetInstance()->SetRootPath(Poco::Path(mFolder.GetPath() + "/Root/"));
        mLibrary = Calliven::SoundLibrary::GetInstance();
        ASSERT_NE(mLibrary, nullptr);
        ASSERT_TRUE(mLibrary->SetUp());
    }
    void TearDown() override
    {
        delete Calliven::SoundLibrary::GetInstanceIfExists();
        Calliven::FileSystem::GetInstance()->SetRootPath(Poco::Path());
    }
    std::string Internal(const std::string& name = "") const { return mFolder.GetPath() + "/Root/Internal/" + name; }

    FileTestSupport::TemporaryFolder mFolder;
    Calliven::SoundLibrary* mLibrary = nullptr;
};

// Writes each callback as one line: "<callback> <arguments>". Any thread.
class RecordingLibraryListener : public Calliven::SoundLibraryBase::Listener
{
public:
    using Base = Calliven::SoundLibraryBase;
    void SoundLibrarySampleCollectionPreloadChanged(Base*, const Poco::UUID& uuid, bool preload) override
    {
        Add("preload " + uuid.toString() + (preload ? " on" : " off"));
    }
    void SoundLibrarySoundAdded(Base*, const Base::RowIds& rows) override { Add("added " + Text(rows)); }
    void SoundLibrarySoundChanged(Base*, const Base::RowIds& rows) override { Add("changed " + Text(rows)); }
    void SoundLibrarySoundRemoved(Base*, const Base::RowIds& rows) override { Add("removed " + Text(rows)); }
    void SoundLibraryDeleted(Base*) override { Add("deleted"); }
    void SoundLibraryRefreshObjectInPool(Base*, long long row, bool flag) override
    {
        Add("refresh " + std::to_string(row) + (flag ? " true" : " false"));
    }

    std::vector<std::string> GetLines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    size_t GetNumLines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines.size();
    }

private:
    static std::string Text(const Base::RowIds& rows)
    {
        std::string text;
        for (int i = 0; i < rows.GetNumRanges(); ++i)
            text += "[" + std::to_string(rows.GetRange(i).GetStart()) + "," + std::to_string(rows.GetRange(i).GetEnd()) + ")";
        return text;
    }
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

// Watches the context's progress object: the total of every item that appears and its last
// percentage when it goes.
class ProgressWatch : public Calliven::Object::Listener
{
public:
    explicit ProgressWatch(Calliven::Context& context) : mProgress(context.GetProgressObject())
    {
        mProgress->AddListener(this);
    }
    ~ProgressWatch() override { mProgress->RemoveListener(this); }
    void ChildAdded(Calliven::Object* parent, int index, int) override
    {
        auto* item = dynamic_cast<Calliven::ProgressItem*>(parent->GetMutableChildObject(index));
        mLines.push_back(std::string("added ") + item->GetName() + " " + std::to_string(item->GetMaxProgressValue()));
        item->AddListener(this);
    }
    void ObjectValueChanged(Calliven::Object* object, Calliven::Object::ChangeType) override
    {
        mLastPercent = object->GetValue().GetInt();
    }
    void ObjectDeleted(Calliven::Object*) override { mLines.push_back("deleted at " + std::to_string(mLastPercent)); }

    std::vector<std::string> mLines;

private:
    Calliven::ServerObject* mProgress;
    int mLastPercent = 0;
};

// size bytes of a fixed pattern.
std::string Bytes(size_t size);
// The UUID's 16 bytes as protoc's text format writes a bytes field (between the quotes).
std::string ProtocEscapedBytes(const Poco::UUID& uuid);
// md5sum's output for the file ("<32 hex>  -\n").
std::string Md5(const std::string& path);

// The field number that holds the stand-in of a sound's own message in MakeObjectImage.
constexpr int kPayloadStandInField = 1000;
// An object file image as a client sends it: the sound's own payload of type typeName (a
// message standing for it, named ownName and padded to padding bytes, held as a field no
// stored type knows, so it parses as any of them), then the "ObjectInfo" payload.
std::string MakeObjectImage(const std::string& typeName, const VellProtocolMessage::ObjectInfo& info,
                            const std::string& ownName = "own", size_t padding = 0);
/** Imports count Program sounds named "Sound<i>" (modified at time 1000) with the UUIDs uuidOf
    gives for i from first, each with padding bytes in its own message, in one buffer import.
    False when the import fails. */
bool ImportNumberedSounds(Calliven::SoundLibrary& library, Poco::UUID (*uuidOf)(int), int first, int count,
                          size_t padding);

// Stores a sound as the library keeps it: its row (a new id, returned) and its stored file of
// the message at typeName and version, with the record's ObjectInfo.
long long StoreSound(Calliven::SoundLibrary& library, const Calliven::SoundLibraryBase::Record& record,
                     const google::protobuf::MessageLite& message, const std::string& typeName, int version);
// The sized parts of an object file image: the header, then each payload item.
std::vector<std::string> SplitObjectFile(const std::string& image);

Calliven::SoundLibraryBase::Record MakeSound(VellProtocolMessage::SoundDatabase::DataType type, const std::string& name,
                                             const Poco::UUID& uuid, const std::string& collection = "");
} // namespace SoundLibraryTestSupport
