// Test support of the database object tests: a storable sound over DatabaseObject<ServerObject>
// (an "Effect" message: its "Name" child, a data text and the copied-from UUID; a second
// text child "Names"), its database-reference variant, an engine root with an undo manager,
// a product whose time stamping can be switched, and a listener of database notifications.
#pragma once

#include "Database/DatabaseObject.h"
#include "Engine/Context.h"
#include "Object/UndoManager.h"
#include "Parameter/ParameterBase.h"
#include "Parameter/StringParameterDescriptor.h"
#include "ProductBase/ProductBase.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Fx/Effect.pb.h"

#include <mutex>
#include <string>
#include <vector>

namespace DatabaseObjectTestSupport
{
inline const Calliven::StringParameterDescriptor& GetStoredSoundNameDescriptor()
{
    static const Calliven::StringParameterDescriptor descriptor("Stored Sound Name", 256);
    return descriptor;
}

class StoredSound
    : public Calliven::StorableServerObject<VellProtocolMessage::Effect, Calliven::DatabaseObject<Calliven::ServerObject>>
{
public:
    using DataType = VellProtocolMessage::SoundDatabase::DataType;

    explicit StoredSound(const char* name) : StorableServerObject(name)
    {
        RegisterParameter(mName, "Name", &GetStoredSoundNameDescriptor(), Calliven::ParameterValue(std::string()),
                          Enabled);
        RegisterParameter(mNames, "Names", &GetStoredSoundNameDescriptor(), Calliven::ParameterValue(std::string()),
                          Enabled);
    }

    const DataType* GetAssociatedDatabaseTypes() const override
    {
        static const DataType types[] = {VellProtocolMessage::SoundDatabase::DATA_TYPE_EFFECT,
                                         VellProtocolMessage::SoundDatabase::DATA_TYPE_UNKNOWN};
        return types;
    }
    void Store(VellProtocolMessage::Effect& message) const override
    {
        message.set_name(mName.GetValue().GetString());
        message.set_data(mData);
        StoreCopiedFromUuid(*message.mutable_copied_from_uuid());
    }
    void Recall(const VellProtocolMessage::Effect& message) override
    {
        mName.SetValue(Calliven::ParameterValue(message.name()), InternalImmediate);
        mData = message.data();
        RecallCopiedFromUuid(message.copied_from_uuid());
    }

    void SetSoundName(const std::string& name) { mName.SetValue(Calliven::ParameterValue(name), InternalImmediate); }
    std::string GetSoundName() const { return mName.GetValue().GetString(); }

    Calliven::StringParameter mName{"Name"};
    Calliven::StringParameter mNames{"Names"};
    std::string mData;
};

/** The row itself rather than a copy of it. */
class StoredSoundReference : public StoredSound
{
public:
    using StoredSound::StoredSound;
    bool IsDatabaseReference() const override { return true; }
};

/** An engine root with its own undo history; its children are detached, not deleted. */
class StoredSoundRoot : public Calliven::Context::RootObject
{
public:
    explicit StoredSoundRoot(Calliven::Context& context) : RootObject(context, "Root") { context.AddRootObject(this); }
    ~StoredSoundRoot() override
    {
        GetContext()->RemoveRootObject(this);
        RemoveChildObject(0, GetNumChildObjects(), false);
    }
    Calliven::UndoManagerBase* GetUndoManager() const override { return &mUndoManager; }

    mutable Calliven::UndoManager mUndoManager{1000000, 1};
};

/** A product whose time stamping of database records is switched by mStamp, for as long as
    it lives. */
class StampingProduct : public Calliven::ProductBase
{
public:
    StampingProduct() : mPrevious(sInstance) { sInstance = this; }
    ~StampingProduct() override { sInstance = mPrevious; }
    bool ShouldTimeStampDatabaseRecords(Calliven::Context*) override { return mStamp; }
    bool SupportsSampleCollectionPreload() override { return false; }
    bool KeepSampleStartCacheAfterRelease(Calliven::Context*, bool) override { return false; }
    bool IsParameterSmoothingEnabled() override { return false; }
    std::int64_t GetAvailableUserStorageBytes(int) override { return 0; }
    bool RecallsModulatorsBySlotNumber() override { return false; }

    bool mStamp = false;

private:
    Calliven::ProductBase* mPrevious;
};

/** Writes "info <name>" for ObjectInfoChanged and "id <true|false>" for
    ObjectDatabaseIdChanged. Any thread. */
class DatabaseNotificationListener : public Calliven::Object::Listener
{
public:
    void ObjectInfoChanged(Calliven::Object* object) override
    {
        Add("info " + std::string(object->GetObjectInfo() != nullptr ? object->GetObjectInfo()->name() : ""));
    }
    void ObjectDatabaseIdChanged(Calliven::Object*, bool changedByWrite) override
    {
        Add(changedByWrite ? "id true" : "id false");
    }
    std::vector<std::string> TakeLines()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> lines;
        lines.swap(mLines);
        return lines;
    }

private:
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }
    std::mutex mMutex;
    std::vector<std::string> mLines;
};
} // namespace DatabaseObjectTestSupport
