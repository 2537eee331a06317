// Calliven::TableMappingStorageConverter: stores a list index as a message enum value
// through a table (entry i is the stored value of index i) and reads it back by searching
// the table. Instances are file-level statics whose tables are filled before main.
#pragma once

#include "Parameter/ParameterStorageConverter.h"

#include <cstdint>
#include <initializer_list>

namespace Calliven
{

template <typename MessageEnum, typename ObjectEnum, int N, int DefaultIndex>
class TableMappingStorageConverter : public ParameterStorageConverter
{
    static_assert(N > 0, "a table mapping needs at least one entry");
    static_assert(DefaultIndex >= 0 && DefaultIndex < N, "the default index must be a table index");

public:
    // entries: the stored value of index 0, 1, ... (missing trailing entries are 0). The
    // constructor is constexpr so that instances are ready before any static constructor.
    constexpr TableMappingStorageConverter(std::initializer_list<int32_t> entries)
    {
        int i = 0;
        for (int32_t entry : entries)
        {
            if (i == N)
                break;
            mTable[i++] = entry;
        }
    }

    // Int32Type of the table entry at GetInt of the value. Descriptors clip the index into
    // 0 .. N - 1 first; an index outside the table (a caller that did not) stores the
    // default index's entry instead of reading beyond the table.
    ParameterValue ConvertValueToStorage(const ParameterDescriptor&, const ParameterValue& value) const override
    {
        return ParameterValue(GetStoredValue(value.GetInt()));
    }

    // Int32Type index of the first entry equal to GetInt of the stored value; the default
    // index when no entry is equal.
    ParameterValue ConvertValueFromStorage(const ParameterDescriptor&, const ParameterValue& stored) const override
    {
        return ParameterValue(GetIndexOfStoredValue(stored.GetInt()));
    }

    // The same rule for a message field of the enum type.
    ObjectEnum ConvertValueFromStorage(const MessageEnum& stored) const
    {
        return static_cast<ObjectEnum>(GetIndexOfStoredValue(static_cast<int32_t>(stored)));
    }

    // The table entry of an index as the message enum (out-of-table indices as above).
    MessageEnum ConvertValueToStorage(ObjectEnum index) const
    {
        return static_cast<MessageEnum>(GetStoredValue(static_cast<int>(index)));
    }

    int32_t GetStoredValue(int index) const
    {
        return (index >= 0 && index < N) ? mTable[index] : mTable[DefaultIndex];
    }

    int GetIndexOfStoredValue(int32_t stored) const
    {
        for (int i = 0; i < N; ++i)
        {
            if (mTable[i] == stored)
                return i;
        }
        return DefaultIndex;
    }

    static constexpr int GetNumEntries() { return N; }
    static constexpr int GetDefaultIndex() { return DefaultIndex; }

private:
    int32_t mTable[N] = {};
};

} // namespace Calliven
