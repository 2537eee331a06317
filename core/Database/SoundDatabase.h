// Calliven::SoundDatabase: the sound table, one row per stored sound, preset, sample,
// collection entry or list (29 columns in `Column` order), over the table layer
// (SQLiteDatabase). A row is a `VellProtocolMessage::SoundDatabase::Record`: its id, data type
// and ObjectInfo, written and read through one column type handler per column. Besides the
// table layer's reads and writes it answers the sound library's queries (UUIDs of rows, ids of
// data types, names for a pattern, collection names) and updates columns from an example.
//
// Texts in queries (names, patterns, additional types) are bound; data types and row ids are
// written in decimal. Threads: as SQLiteDatabase (any thread, the file's shared session).
#pragma once

#include "Database/SQLiteDatabase.h"
#include "Database/SoundDatabaseRecord.pb.h"

#include <Poco/Data/TypeHandler.h>
#include <Poco/UUID.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Calliven
{
class SoundDatabase : public SQLiteDatabase
{
public:
    using Record = VellProtocolMessage::SoundDatabase::Record;
    using DataType = VellProtocolMessage::SoundDatabase::DataType;

    static constexpr int kNumColumns = 29;
    static constexpr int kNumDataTypes = 20;

    // Reads and writes one column of a record. Column numbers outside 0-28 have no handler
    // (GetColumnTypeHandler gives null), so these are never reached with them.
    class ColumnTypeHandler
    {
    public:
        virtual ~ColumnTypeHandler() = default;
        virtual void Bind(std::size_t position, Poco::Data::AbstractBinder::Ptr binder, const Record& record,
                          Poco::Data::AbstractBinder::Direction direction) const = 0;
        // As Bind, through SQLite's calls (the same stored form).
        virtual void BindStatement(int position, SQLiteSession::StatementBinder& binder,
                                   const Record& record) const = 0;
        virtual void Prepare(std::size_t position, Poco::Data::AbstractPreparator::Ptr preparator) const = 0;
        virtual void Extract(std::size_t position, Poco::Data::AbstractExtractor::Ptr extractor,
                             Record& record) const = 0;
        // The column's value in the form Bind writes it (text, 64-bit integer or bool).
        virtual Poco::Dynamic::Var GetValue(const Record& record) const = 0;
        // Copies exactly this column's fields.
        virtual void CopyValue(const Record& source, Record& target) const = 0;
    };

    // POCO Data's type handler of a whole record: 29 consecutive positions in column order.
    struct RecordTypeHandler
    {
        static std::size_t size() { return kNumColumns; }
        static void bind(std::size_t position, const Record& record, Poco::Data::AbstractBinder::Ptr binder,
                         Poco::Data::AbstractBinder::Direction direction);
        // As bind from position 1, through SQLite's calls: the row write of a kept statement
        // (SQLiteSession::ExecuteUsingKept).
        static void bindStatement(SQLiteSession::StatementBinder& binder, const Record& record);
        static void prepare(std::size_t position, const Record& record, Poco::Data::AbstractPreparator::Ptr preparator);
        static void extract(std::size_t position, Record& record, const Record& defaultRecord,
                            Poco::Data::AbstractExtractor::Ptr extractor);
    };

    // The 29 column descriptors in `Column` order, and the sound table's indexes.
    static const std::array<ColumnDescriptor, kNumColumns> Columns;
    static const std::vector<IndexDescriptor> IndexDescriptors;
    // Handler of column c, null outside 0-28.
    static const ColumnTypeHandler* GetColumnTypeHandler(int column);

    // Display names by DataType value, and the preset vocabularies.
    static const std::array<std::string, kNumDataTypes> DataTypeNames;
    static const std::array<std::string, 27> GenrePresets;
    static const std::array<std::string, 11> InstrumentMainCategories;
    static const std::array<std::pair<std::string, std::string>, 26> InstrumentPresets;
    static const std::array<std::string, 12> TagPresets;
    static const std::array<std::string, 16> ColorPresetNames;

    // The table "Sounds"; OpenTable binds it to a file.
    SoundDatabase();

    int GetNumColumns() const override { return kNumColumns; }
    const ColumnDescriptor* GetColumnDescriptor(int column) const override;
    int GetNumIndices() const override { return int(IndexDescriptors.size()); }
    const IndexDescriptor* GetIndexDescriptor(int index) const override;

    // Whether some row's UUID column holds the text (a UUID as SQLiteUtil::UUIDToFieldString
    // writes it), through a statement the table keeps: the look-up an import makes before
    // each file.
    bool HasRowWithUuidField(const std::string& field) const;
    // The savepoint an imported file's row change sits in until its file is placed: taken,
    // released, or rolled back to (then still to be released), through statements the table
    // keeps, as ExecuteKept would run "SAVEPOINT ImportRecord" and the others.
    enum class ImportRecordSavepoint
    {
        Take,
        Release,
        RollBack,
    };
    void RunImportRecordSavepoint(ImportRecordSavepoint step) const;
    // The UUID of the row; the null UUID when there is no row or its field is not valid.
    Poco::UUID GetUUID(long long rowId) const;
    // The UUIDs of the rows of the set that exist (batch order; ids without a row give
    // nothing), out replaced. Reserved by what the query returned, never by the set's size.
    void GetUUIDs(SparseSet<long long> rows, std::vector<Poco::UUID>& out) const;
    // The ids of the rows of these types (every row for an empty list), out replaced.
    void GetIdsMatchingDataTypes(const std::vector<DataType>& types, SparseSet<long long>& out) const;
    // The id of the first row of the type whose name equals name exactly; 0 when none.
    long long GetFirstIdMatchingDataTypeAndName(DataType type, const std::string& name) const;
    // Adds the distinct UUIDs of the type's rows to out (not cleared).
    void GetUuidsMatchingDataType(DataType type, std::set<Poco::UUID>& out) const;
    // Distinct names of the type matching the LIKE pattern (with the escape character), and,
    // when additionalType is not empty, whose AdditionalType list contains it followed by ";";
    // out replaced, in SQLite's order.
    void GetNamesForTypeLikePattern(DataType type, const std::string& additionalType, const std::string& pattern,
                                    char escape, std::vector<std::string>& out) const;
    // Sets the given columns of every row of the set to the example's values; columns outside
    // 0-28 are skipped; nothing runs for an empty set or no column. Sends no notification.
    void UpdateRecords(const SparseSet<long long>& rows, std::set<int> columns, const Record& example);
    using SQLiteDatabase::UpdateRecords;
    // Distinct collection names of rows of these types (of all rows for an empty list),
    // ascending, out replaced.
    void GetCollectionNames(const std::vector<DataType>& types, std::vector<std::string>& out) const;

    // Appends (UUID, Name) of every multisample row whose Collection is one of bankNames (of
    // every multisample row for an empty set), in SQLite's order; entries in out stay. Names
    // are bound; a malformed UUID field gives the null UUID.
    void GetBankMultiSampleUuidNameList(const std::set<std::string>& bankNames,
                                        std::vector<std::pair<Poco::UUID, std::string>>& out) const;
    // The UUID of the first row (any data type) whose Name equals name exactly and whose
    // Collection is one of bankNames; the null UUID when none (always for an empty set).
    // isUnique is written only when a row was found: whether it was the only one.
    Poco::UUID FindMultiSampleMatchingNameInBanks(const std::string& name, const std::set<std::string>& bankNames,
                                                  bool& isUnique) const;

private:
    mutable KeptTableStatement mUuidLookUp; // HasRowWithUuidField's
    mutable std::array<KeptTableStatement, 3> mImportRecordSavepoint; // by ImportRecordSavepoint
};
} // namespace Calliven

namespace Poco
{
namespace Data
{
template <>
class TypeHandler<VellProtocolMessage::SoundDatabase::Record> : public AbstractTypeHandler,
                                                                public Calliven::SoundDatabase::RecordTypeHandler
{
};
} // namespace Data
} // namespace Poco
