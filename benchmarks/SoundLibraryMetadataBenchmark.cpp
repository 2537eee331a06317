// Metadata edits and a multisample remap, once per repetition (the script asks for three and
// judges the median of their ratios, as one pass of each side varies by a fifth): UpdateMetadata of the rating and AddTag
// over 10,000 stored Programs (rows and files), then RemapAllMultiSampleReferences over 5,000
// stored MultiSampleSet files of which 10 % refer to a source multisample. Against the shell
// doing what those edits must do at least: the sqlite3 shell updating the rating and tag
// columns of the 10,000 rows in one transaction, cp rewriting existing copies of the same
// Program files twice and of the 500 remapped files once, and one sync. Goal: at most 2x. Both sides flush the file
// system that holds the library; on a machine shared with other writers that flush waits for
// their data too.
// The script's quick check (BenchmarkTiming::QuickMode) uses 500 Programs and 250 sets.
#include "Bank/PCM/MultiSampleSet.pb.h"
#include "Bank/Program.pb.h"
#include "Database/SQLiteUtil.h"
#include "Database/SoundLibrary.h"
#include "File/FileSystem.h"
#include "Storage/StorableObjectBase.h"
#include "Util/FileUtil.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"
#include "SoundLibraryBenchmarkFolder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;
using Calliven::SoundLibrary;
using Calliven::SoundLibraryBase;
using namespace VellProtocolMessage::SoundDatabase;

const int kPrograms = BenchmarkTiming::QuickMode() ? 500 : 10000;
const int kSets = kPrograms / 2;

Poco::UUID MakeUuid(int kind, int i)
{
    char text[37];
    std::snprintf(text, sizeof(text), "3f2c9a1%d-5b7e-4c21-9d04-%012d", kind, i);
    return Poco::UUID(text);
}

SoundLibraryBase::Record MakeRecord(DataType type, const Poco::UUID& uuid, const std::string& name,
                                    const std::string& collection = "")
{
    SoundLibraryBase::Record record;
    record.set_data_type(type);
    Calliven::UuidUtil::CopyToBytes(uuid, *record.mutable_info()->mutable_uuid());
    record.mutable_info()->set_name(name);
    record.mutable_info()->set_collection_name(collection);
    return record;
}

// Rows in one transaction and files flushed once, as an import leaves them.
void StoreAll(SoundLibrary& library, const std::vector<std::pair<SoundLibraryBase::Record, std::string>>& sounds,
              const std::string& typeName, int version, const std::vector<const google::protobuf::MessageLite*>& messages)
{
    Calliven::SQLiteDatabase::ScopedTransaction transaction(&library.GetSoundDatabase());
    Calliven::FileUtil::ScopedDeferredFlush deferred;
    for (size_t i = 0; i < sounds.size(); ++i)
    {
        library.GetSoundDatabase().WriteRecord(sounds[i].first);
        Calliven::StorableObjectBase::WriteToFileStatic(sounds[i].second, *messages[i], typeName, version,
                                                        &sounds[i].first.info(), true);
    }
    Calliven::FileSystem::GetInstance()->Synchronize();
    Calliven::FileUtil::CommitPendingRenames();
    Calliven::FileUtil::FinishPendingRenames(true);
    transaction.mCommit = true;
}

void BM_MetadataAndRemap(benchmark::State& state)
{
    SoundLibraryBenchmarkFolder bench;
    if (bench.library == nullptr)
        return state.SkipWithError("the library cannot be set up");
    const std::string& top = bench.top;
    SoundLibrary* library = bench.library.get();

    // 10,000 Programs of about 2 KiB.
    VellProtocolMessage::Program program;
    program.set_name("Program");
    program.add_patch()->set_data(std::string(2000, 'p'));
    std::vector<std::pair<SoundLibraryBase::Record, std::string>> programs;
    std::ofstream list(top + "programs.txt");
    for (int i = 0; i < kPrograms; ++i)
    {
        const Poco::UUID uuid = MakeUuid(0, i);
        programs.emplace_back(MakeRecord(DATA_TYPE_PROGRAM, uuid, "Program " + std::to_string(i)),
                              library->GetFilePathForUuid(uuid).toString());
        list << programs.back().second << "\n";
    }
    list.close();
    StoreAll(*library, programs, "Program", VellProtocolMessage::Program::CURRENT_VERSION,
             std::vector<const google::protobuf::MessageLite*>(kPrograms, &program));
    const bool copied = TimeCommand("sqlite3 '" + library->GetDatabaseFilePath().toString() + "' \".backup '" + top +
                                    "shell.db'\" && sync") >= 0;

    std::ofstream script(top + "edit.sql");
    script << "BEGIN;\nUPDATE Sounds SET Rating=3;\nUPDATE Sounds SET Tag=Tag||'Bench;';\nCOMMIT;\n";
    script.close();

    double shellPrograms = -1.0;
    double rating = -1.0;
    double tag = -1.0;
    double remap = -1.0;
    int remapped = 0;
    for (auto _ : state)
    {
        SoundLibraryBase::RowIds rows;
        rows.AddRange({1, kPrograms + 1});
        SoundLibraryBase::Record example;
        example.mutable_info()->set_rating(3);
        auto start = std::chrono::steady_clock::now();
        if (library->UpdateMetadata(rows, {COLUMN_RATING}, example))
            rating = Seconds(start);
        std::vector<std::string> tags{"Bench"};
        start = std::chrono::steady_clock::now();
        if (library->AddTag(rows, tags))
            tag = Seconds(start);

        // The shell's part for the Programs, while their files exist: copies made first
        // (untimed), then rewritten twice, as the library rewrites files that exist.
        state.PauseTiming();
        const std::string copyPrograms = "xargs -a '" + top + "programs.txt' cp -t '" + top + "c1'";
        shellPrograms = copied && TimeCommand("mkdir '" + top + "c1' && " + copyPrograms + " && sync") >= 0
                            ? TimeCommand("sqlite3 '" + top + "shell.db' < '" + top + "edit.sql' && " + copyPrograms +
                                          " && " + copyPrograms)
                            : -1.0;

        // The remap's library: the Programs go (untimed), 5,000 sets come, one in ten of them
        // referring to the source multisample.
        library->DeleteAllSoundsForType({DATA_TYPE_PROGRAM});
        const Poco::UUID source = MakeUuid(1, 0);
        const Poco::UUID target = MakeUuid(1, 1);
        library->GetSoundDatabase().WriteRecord(MakeRecord(DATA_TYPE_MULTISAMPLE, source, "Grand", "Old Bank"));
        library->GetSoundDatabase().WriteRecord(MakeRecord(DATA_TYPE_MULTISAMPLE, target, "Grand", "New Bank"));
        VellProtocolMessage::MultiSampleSet referring;
        VellProtocolMessage::MultiSampleSet other;
        Calliven::UuidUtil::CopyToBytes(source, *referring.add_velocity_zone()->mutable_multisample_reference()->mutable_uuid());
        Calliven::UuidUtil::CopyToBytes(MakeUuid(1, 2), *other.add_velocity_zone()->mutable_multisample_reference()->mutable_uuid());
        std::vector<std::pair<SoundLibraryBase::Record, std::string>> sets;
        std::vector<const google::protobuf::MessageLite*> messages;
        std::ofstream remapList(top + "sets.txt");
        for (int i = 0; i < kSets; ++i)
        {
            const Poco::UUID uuid = MakeUuid(2, i);
            sets.emplace_back(MakeRecord(DATA_TYPE_MULTISAMPLE_SET, uuid, "Set " + std::to_string(i)),
                              library->GetFilePathForUuid(uuid).toString());
            messages.push_back(i % 10 == 0 ? &referring : &other);
            if (i % 10 == 0)
                remapList << sets.back().second << "\n";
        }
        remapList.close();
        StoreAll(*library, sets, "MultiSampleSet", VellProtocolMessage::MultiSampleSet::CURRENT_VERSION, messages);
        state.ResumeTiming();

        std::string log;
        start = std::chrono::steady_clock::now();
        remapped = library->RemapAllMultiSampleReferences({{source, "Grand"}}, {"New Bank"}, &log);
        remap = Seconds(start);
    }

    const std::string copySets = "xargs -a '" + top + "sets.txt' cp -t '" + top + "c3'";
    const double shellSets = TimeCommand("mkdir '" + top + "c3' && " + copySets + " && sync") >= 0
                                 ? TimeCommand(copySets + " && sync")
                                 : -1.0;
    const double shell = shellPrograms >= 0 && shellSets >= 0 ? shellPrograms + shellSets : -1.0;
    state.counters["rating s"] = rating;
    state.counters["tag s"] = tag;
    state.counters["remap s"] = remap;
    state.counters["remapped"] = remapped;
    state.counters["shell s"] = shell;
    const bool failed = rating < 0 || tag < 0 || remapped != kSets / 10 || shell <= 0;
    state.counters["ratio"] = failed ? -1.0 : (rating + tag + remap) / shell;
    state.counters["failed"] = failed ? 1 : 0;
}
BENCHMARK(BM_MetadataAndRemap)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
