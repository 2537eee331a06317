// The sound library's bulk row-and-file operations, one run each, against the sqlite3 shell
// making the same row changes in one transaction on a copy of the same database file plus cp
// or rm making the same files, and one sync: ImportFromBuffers of 1,000 buffers (2 KiB each),
// DeleteSounds of 10,000 rows with their files, DuplicateSounds of 1,000 rows. Goal: at most
// 2x. Each stored file of ours is flushed before it replaces its place (a failed write never
// damages the previous file); the shell's files are flushed by the one sync at the end.
#include "Database/SQLiteUtil.h"
#include "Database/SoundLibrary.h"
#include "File/FileSystem.h"
#include "Storage/CodedStream.h"
#include "Storage/StorableObjectBase.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;
using namespace VellProtocolMessage::SoundDatabase;
using Calliven::SoundLibrary;
using Calliven::SoundLibraryBase;
using Record = Calliven::SoundLibraryBase::Record;

Poco::UUID MakeUuid(int i)
{
    char text[37];
    std::snprintf(text, sizeof(text), "6ba7b810-9dad-41d1-80b4-%012d", i);
    return Poco::UUID(text);
}

std::string MakeImage(int i)
{
    VellProtocolMessage::ObjectInfo info;
    Calliven::UuidUtil::CopyToBytes(MakeUuid(i), *info.mutable_uuid());
    info.set_name("Program " + std::to_string(i));
    VellProtocolMessage::ObjectInfo own;
    own.set_name(info.name());
    own.set_note(std::string(2000, 'p'));
    std::string image;
    Calliven::CodedStreamOutput output;
    output.Open(&image);
    Calliven::StorableObjectBase::WriteToStreamStatic(output, own, "Program", 0, &info);
    output.Close();
    return image;
}

// A library below a fresh temporary root, with an empty table and no stored files.
class Library
{
public:
    Library()
    {
        mFolder.createDirectories();
        Calliven::FileSystem::GetInstance()->SetRootPath(Poco::Path(mFolder.path() + "/"));
        mLibrary = SoundLibrary::GetInstance();
        mReady = mLibrary->SetUp();
    }
    ~Library()
    {
        delete mLibrary;
        Calliven::FileSystem::GetInstance()->SetRootPath(Poco::Path());
    }
    std::string Path(const std::string& name) const { return mFolder.path() + "/" + name; }
    // Rows 1..count with their stored files.
    void Fill(int count)
    {
        {
            Calliven::SoundDatabase::ScopedTransaction transaction(&mLibrary->GetSoundDatabase());
            for (int i = 0; i < count; ++i)
            {
                Record record;
                record.set_data_type(DATA_TYPE_PROGRAM);
                Calliven::UuidUtil::CopyToBytes(MakeUuid(i), *record.mutable_info()->mutable_uuid());
                record.mutable_info()->set_name("Program " + std::to_string(i));
                mLibrary->GetSoundDatabase().WriteRecord(record);
            }
            transaction.mCommit = true;
        }
        for (int i = 0; i < count; ++i)
        {
            const Poco::Path place = mLibrary->GetFilePathForUuid(MakeUuid(i));
            Poco::File(place.parent()).createDirectories();
            std::ofstream(place.toString(), std::ios::binary) << MakeImage(i);
        }
        TimeCommand("sync");
    }
    // A copy of the database file and of the stored files for the shell.
    void CopyForShell()
    {
        TimeCommand("sqlite3 '" + mLibrary->GetDatabaseFilePath().toString() + "' \".backup '" + Path("shell.db") +
                    "'\" && cp -r '" + mLibrary->GetSoundFilePath().toString() + "' '" + Path("ShellSounds") +
                    "' 2>/dev/null; mkdir -p '" + Path("ShellSounds") + "'; sync");
    }

    Poco::TemporaryFile mFolder;
    SoundLibrary* mLibrary = nullptr;
    bool mReady = false;
};

void Report(benchmark::State& state, const char* what, double ours, double shell)
{
    std::printf("%s %.3f s, sqlite3 shell + files + sync %.3f s, ratio %.2f (goal <= 2)\n", what, ours, shell,
                ours / shell);
    state.counters["ratio"] = ours / shell;
}

void BM_ImportFromBuffers(benchmark::State& state)
{
    Library library;
    if (!library.mReady)
        return state.SkipWithError("the library cannot be set up");
    library.CopyForShell();
    std::vector<std::string> buffers;
    Poco::File(library.Path("Staging")).createDirectories();
    std::ofstream script(library.Path("import.sql"));
    script << "BEGIN;\n";
    for (int i = 0; i < 1000; ++i)
    {
        buffers.push_back(MakeImage(i));
        std::ofstream(library.Path("Staging/" + MakeUuid(i).toString()), std::ios::binary) << buffers.back();
        script << "INSERT INTO Sounds(UUID, DataType, Name, FilePath) VALUES('"
               << Calliven::SQLiteUtil::UUIDToFieldString(MakeUuid(i)) << "', 4, 'Program " << i << "', '');\n";
    }
    script << "COMMIT;\n";
    script.close();
    TimeCommand("sync");
    double ours = 0;
    for (auto _ : state)
    {
        SoundLibraryBase::ImportResult result;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = library.mLibrary->ImportFromBuffers(buffers, {}, result, 0);
        Calliven::FileSystem::GetInstance()->Synchronize();
        ours = ok && result.num_records_imported == 1000 ? Seconds(start) : -1.0;
    }
    const double shell = TimeCommand("sqlite3 '" + library.Path("shell.db") + "' < '" + library.Path("import.sql") +
                                     "' && cp -r '" + library.Path("Staging") + "/.' '" + library.Path("ShellSounds") +
                                     "' && sync");
    Report(state, "ImportFromBuffers 1,000 buffers of 2 KiB", ours, shell);
}
BENCHMARK(BM_ImportFromBuffers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeleteSounds(benchmark::State& state)
{
    Library library;
    if (!library.mReady)
        return state.SkipWithError("the library cannot be set up");
    library.Fill(10000);
    library.CopyForShell();
    double ours = 0;
    for (auto _ : state)
    {
        SoundLibraryBase::RowIds rows;
        rows.AddRange({1, 10001});
        const auto start = std::chrono::steady_clock::now();
        ours = library.mLibrary->DeleteSounds(rows) ? Seconds(start) : -1.0;
    }
    const double shell = TimeCommand("sqlite3 '" + library.Path("shell.db") +
                                     "' 'BEGIN; DELETE FROM Sounds WHERE rowid BETWEEN 1 AND 10000; COMMIT;' && rm -r '" +
                                     library.Path("ShellSounds") + "' && sync");
    Report(state, "DeleteSounds 10,000 rows with files", ours, shell);
}
BENCHMARK(BM_DeleteSounds)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DuplicateSounds(benchmark::State& state)
{
    Library library;
    if (!library.mReady)
        return state.SkipWithError("the library cannot be set up");
    library.Fill(1000);
    library.CopyForShell();
    std::vector<long long> ids;
    for (long long id = 1; id <= 1000; ++id)
        ids.push_back(id);
    double ours = 0;
    for (auto _ : state)
    {
        SoundLibraryBase::DuplicateResult result;
        const auto start = std::chrono::steady_clock::now();
        library.mLibrary->DuplicateSounds(ids, {}, result, 0);
        Calliven::FileSystem::GetInstance()->Synchronize();
        ours = result.failed_id.empty() ? Seconds(start) : -1.0;
    }
    const double shell = TimeCommand(
        "sqlite3 '" + library.Path("shell.db") +
        "' 'BEGIN; CREATE TEMP TABLE Copies AS SELECT * FROM Sounds WHERE rowid BETWEEN 1 AND 1000; "
        "UPDATE Copies SET ID = NULL, UUID = hex(randomblob(16)); INSERT INTO Sounds SELECT * FROM Copies; COMMIT;' && "
        "cp -r '" + library.Path("ShellSounds") + "' '" + library.Path("ShellCopies") + "' && sync");
    Report(state, "DuplicateSounds 1,000 rows", ours, shell);
}
BENCHMARK(BM_DuplicateSounds)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
