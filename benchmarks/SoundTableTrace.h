// Shared by the benchmarks that compare reads of the sound table with the sqlite3 shell: the
// records of their 100,000-row tables and the table written from them, and a collector of the statements SQLite runs on a
// connection, expanded as SQLite writes them (bound values as literals), so the shell can be
// handed exactly the statements the code under test ran.
#pragma once

#include "Database/SoundDatabase.h"

#include <Poco/Data/SQLite/Utility.h>

#include <sqlite3.h>

#include <string>
#include <vector>

namespace SoundTableTrace
{
/** Row i of the benchmark tables: eight names in turn, four data types from 4, several
    keyword columns filled. */
inline VellProtocolMessage::SoundDatabase::Record MakeViewRecord(int i)
{
    static const char* const names[] = {"Warm Pad", "Lead", "Bass", "Soft pad", "Keys", "Bell", "Brass", "Strings"};
    VellProtocolMessage::SoundDatabase::Record record;
    record.set_data_type(VellProtocolMessage::SoundDatabase::DataType(4 + i % 4));
    auto& info = *record.mutable_info();
    info.set_name(std::string(names[i % 8]) + " " + std::to_string(i));
    info.add_genre(i % 3 == 0 ? "Ambient" : "Rock");
    info.add_instrument_main_category("Synth");
    info.add_instrument_sub_category(i % 2 == 0 ? "Analog" : "Digital");
    info.set_author("Factory");
    info.add_tag(i % 5 == 0 ? "Padded" : "Bright");
    info.set_rating(uint32_t(i % 6));
    info.set_collection_name("Factory Bank");
    info.set_index_in_collection(uint32_t(i));
    info.set_note("A note about sound " + std::to_string(i));
    info.set_product("Synth");
    info.add_additional_type("Keys");
    return record;
}

/** Opens the table on the file and writes rows records (MakeViewRecord 0, 1, ...) in one
    transaction; the connection's handle, for a StatementCollector. */
inline sqlite3* WriteViewTable(Calliven::SoundDatabase& table, const std::string& file, int rows)
{
    table.OpenTable(file, false, true);
    {
        Calliven::SoundDatabase::ScopedTransaction transaction(&table);
        for (int i = 0; i < rows; ++i)
            table.WriteRecord(MakeViewRecord(i));
        transaction.mCommit = true;
    }
    return Poco::Data::SQLite::Utility::dbHandle(table.GetSession().GetPocoSession());
}

/** While it lives, appends to out every statement run on the connection whose text begins
    with prefix. One collector per connection at a time. */
class StatementCollector
{
public:
    StatementCollector(sqlite3* handle, std::string prefix, std::vector<std::string>& out)
        : mHandle(handle), mPrefix(std::move(prefix)), mOut(out)
    {
        sqlite3_trace_v2(mHandle, SQLITE_TRACE_STMT, &StatementCollector::Collect, this);
    }
    ~StatementCollector() { sqlite3_trace_v2(mHandle, 0, nullptr, nullptr); }
    StatementCollector(const StatementCollector&) = delete;
    StatementCollector& operator=(const StatementCollector&) = delete;

private:
    static int Collect(unsigned type, void* context, void* statement, void*)
    {
        if (type != SQLITE_TRACE_STMT)
            return 0;
        auto* self = static_cast<StatementCollector*>(context);
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (text != nullptr && std::string(text).rfind(self->mPrefix, 0) == 0)
            self->mOut.push_back(text);
        sqlite3_free(text);
        return 0;
    }

    sqlite3* mHandle;
    std::string mPrefix;
    std::vector<std::string>& mOut;
};
} // namespace SoundTableTrace
