// Database selectors: listening to the library, and the row-id and UUID conversions.

#include "Parameter/DatabaseSelectorParameterDescriptor.h"

#include "Database/SoundLibrary.h"

namespace Calliven
{
// Ties parameter values to sounds of the library and keeps their shown texts current. The base
// class joins the library's listeners on construction and passes the library's callbacks on to its
// own listeners through Notify. The derived classes share that and differ in the value carried: a
// row id is translated to a UUID for storage and looked up again on reading, while a UUID passes
// through.
std::map<VellProtocolMessage::SoundDatabase::DataType, std::unique_ptr<DatabaseSelectorParameterDescriptor>>
    SingleTypeDatabaseSelectorInstances;
std::map<VellProtocolMessage::SoundDatabase::DataType, std::unique_ptr<DatabaseUuidSelectorParameterDescriptor>>
    SingleTypeDatabaseUuidSelectorInstances;

// --- Base ---------------------------------------------------------------------------------

DatabaseSelectorParameterDescriptorBase::DatabaseSelectorParameterDescriptorBase(const char* name,
                                                                                 const DataType* associatedTypes,
                                                                                 bool allowUndo)
    : ServerParameterDescriptor(name), mAssociatedTypes(associatedTypes), mAllowUndo(allowUndo)
{
    // Null only while the library itself is being built (a selector made from inside it).
    if (SoundLibrary* library = SoundLibrary::GetInstance())
        library->mListeners.Add(this);
}

// The library was handed a plain pointer to this object, so the object must leave the listener
// list before it is gone.
DatabaseSelectorParameterDescriptorBase::~DatabaseSelectorParameterDescriptorBase()
{
    // Never through GetInstance: at exit the library may be gone, and asking for it would
    // build a new one only to leave it again.
    SoundLibrary::RemoveListenerIfExists(this);
}

// The row ids are ignored here and in the two callbacks below, so listeners learn that something
// changed but not which sound.
void DatabaseSelectorParameterDescriptorBase::SoundLibrarySoundAdded(SoundLibraryBase*, const RowIds&)
{
    Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
}

void DatabaseSelectorParameterDescriptorBase::SoundLibrarySoundRemoved(SoundLibraryBase*, const RowIds&)
{
    Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
}

void DatabaseSelectorParameterDescriptorBase::SoundLibrarySoundChanged(SoundLibraryBase*, const RowIds&)
{
    Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
}

// --- Row ids --------------------------------------------------------------------------------

ParameterValue DatabaseSelectorParameterDescriptor::ConvertTextToValue(const std::string&) const
{
    // The text is not searched for in the library; row id 0 is the value that
    // ConvertValueToStorage treats as no sound.
    return ParameterValue(int64_t(0));
}

std::string DatabaseSelectorParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    return std::to_string(value.ToInt64());
}

ParameterValue DatabaseSelectorParameterDescriptor::ConvertValueToStorage(const ParameterValue& value) const
{
    const long long rowId = value.ToInt64();
    // Unlike the constructor, this must not create a library just to convert a value.
    SoundLibrary* library = SoundLibrary::GetInstanceIfExists();
    // HasDatabase() is asked before GetSoundDatabase() is used below. Without a database a nonzero
    // row id is also stored as the null UUID, so the selection is not kept in that stored value.
    if (rowId == 0 || library == nullptr || !library->HasDatabase())
        return ParameterValue(Poco::UUID::null());
    return ParameterValue(library->GetSoundDatabase().GetUUID(rowId));
}

ParameterValue DatabaseSelectorParameterDescriptor::ConvertValueFromStorage(const ParameterValue& stored) const
{
    SoundLibrary* library = SoundLibrary::GetInstanceIfExists();
    // The type is tested first, so a stored value of another kind, such as a plain number, ends as
    // row id 0 and is not taken for a row id.
    if (stored.GetType() != ParameterValue::UuidType || stored.GetUuid().isNull() || library == nullptr)
        return ParameterValue(int64_t(0));
    std::vector<long long> rowIds;
    // The lookup works on lists; with one UUID asked for, the first row id found is the answer.
    library->GetRowIdsForUuids({stored.GetUuid()}, rowIds);
    return ParameterValue(int64_t(rowIds.empty() ? 0 : rowIds.front()));
}

// --- UUIDs ----------------------------------------------------------------------------------

ParameterValue DatabaseUuidSelectorParameterDescriptor::ConvertTextToValue(const std::string&) const
{
    return ParameterValue(Poco::UUID::null());
}

std::string DatabaseUuidSelectorParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    return value.GetUuid().toString();
}

ParameterValue DatabaseUuidSelectorParameterDescriptor::ConvertValueToStorage(const ParameterValue& value) const
{
    return ParameterValue(value.GetUuid());
}

ParameterValue DatabaseUuidSelectorParameterDescriptor::ConvertValueFromStorage(const ParameterValue& stored) const
{
    return ParameterValue(stored.GetUuid());
}
} // namespace Calliven
