// Database selectors: descriptors whose values name a row of the sound database, by row id
// (DatabaseSelectorParameterDescriptor) or by UUID (DatabaseUuidSelectorParameterDescriptor).
// They stay current while the library changes: every selector listens to the sound library
// from construction to destruction and tells its own listeners (ParameterDescriptorChanged)
// whenever sounds are added, removed or changed, so that the texts of its values are shown
// again. The two single-type maps hold, per data type, a selector of that one type; they start
// empty and are destroyed with the selectors they hold at exit.
#pragma once

#include "Database/SoundDatabase.pb.h"
#include "Database/SoundLibraryBase.h"
#include "Parameter/ServerParameterDescriptor.h"

#include <map>
#include <memory>

namespace Calliven
{
class DatabaseSelectorParameterDescriptorBase : public ServerParameterDescriptor, public SoundLibraryBase::Listener
{
public:
    using DataType = VellProtocolMessage::SoundDatabase::DataType;
    using RowIds = SoundLibraryBase::RowIds;

    /** associatedTypes: a list ended by DATA_TYPE_UNKNOWN (0), not copied. Joins the sound
        library's listeners (creating the library on first use). */
    DatabaseSelectorParameterDescriptorBase(const char* name, const DataType* associatedTypes, bool allowUndo);
    /** Leaves the library's listeners when a library exists (never creates one); safe while
        the library notifies on another thread or this one. */
    ~DatabaseSelectorParameterDescriptorBase() override;

    bool AllowUndo() const override { return mAllowUndo; }
    int GetMaxTextLength() const override { return 0; }
    std::string GetUnitText() const override { return std::string(); }
    const DataType* GetAssociatedDatabaseTypes() const override { return mAssociatedTypes; }

    // Called on the thread that changed the library: each tells this descriptor's listeners
    // (and the engine contexts' when enabled) that value texts may have changed.
    void SoundLibrarySoundAdded(SoundLibraryBase*, const RowIds&) override;
    void SoundLibrarySoundRemoved(SoundLibraryBase*, const RowIds&) override;
    void SoundLibrarySoundChanged(SoundLibraryBase*, const RowIds&) override;

private:
    const DataType* mAssociatedTypes;
    bool mAllowUndo;
};

/** Values are row ids of the sound table (Int64Type). Shown as the row id's decimal text; text
    entered gives row id 0. A stored value is the row's UUID, never the row id (row ids are not
    kept across a rebuild): the row id is looked up again when the value is read back, and a
    UUID without a row reads as 0. */
class DatabaseSelectorParameterDescriptor : public DatabaseSelectorParameterDescriptorBase
{
public:
    using DatabaseSelectorParameterDescriptorBase::DatabaseSelectorParameterDescriptorBase;

    ParameterType GetParameterType() const override { return TypeDatabaseSelector; }
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    std::string ConvertValueToText(const ParameterValue& value) const override;
    ParameterValue ConvertValueToStorage(const ParameterValue& value) const override;
    ParameterValue ConvertValueFromStorage(const ParameterValue& stored) const override;
};

/** Values are UUIDs of sounds. Any text entered gives the null UUID; storage passes the UUID
    through, and a value of another kind becomes the null UUID. */
class DatabaseUuidSelectorParameterDescriptor : public DatabaseSelectorParameterDescriptorBase
{
public:
    using DatabaseSelectorParameterDescriptorBase::DatabaseSelectorParameterDescriptorBase;

    ParameterType GetParameterType() const override { return TypeDatabaseUuidSelector; }
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    /** The UUID's text (the null UUID's included). */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    ParameterValue ConvertValueToStorage(const ParameterValue& value) const override;
    ParameterValue ConvertValueFromStorage(const ParameterValue& stored) const override;
};

/** Per data type, a selector of that one type; empty before main, destroyed at exit. */
extern std::map<VellProtocolMessage::SoundDatabase::DataType, std::unique_ptr<DatabaseSelectorParameterDescriptor>>
    SingleTypeDatabaseSelectorInstances;
extern std::map<VellProtocolMessage::SoundDatabase::DataType, std::unique_ptr<DatabaseUuidSelectorParameterDescriptor>>
    SingleTypeDatabaseUuidSelectorInstances;
} // namespace Calliven
