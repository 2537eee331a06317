// ImportFilesFromFolder of a folder of 10,000 Program files of about 2 KiB into an empty library,
// then of the same folder again, one run each, against the shell doing what the import must
// do at least: cp -r of the folder, md5sum of every file, the sqlite3 shell inserting 10,000
// rows in one transaction into a copy of the same (empty) database file, and one sync.
// Goal: at most 2x. The import flushes its placed files before its commit. The script's quick
// check (BenchmarkTiming::QuickMode) imports 500 files. BM_SoundImportToolAgainstCopy: the
// soundimport tool importing a tree of 3,000 files against cp -r + a flush, in interleaved
// rounds, and its peak memory. BM_ImportDeepTree: one file under 1,000 nested folders, imported
// with progress (each folder's total from one count of the tree). Goal: under 2 s.
#include "Bank/Program.pb.h"
#include "Database/SQLiteUtil.h"
#include "Database/SoundLibrary.h"
#include "Engine/Context.h"
#include "File/FileSystem.h"
#include "Storage/CodedStream.h"
#include "Storage/StorableObjectBase.h"
#include "Util/UuidUtil.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include "BenchmarkProgram.h"
#include "BenchmarkTiming.h"
#include "SoundLibraryBenchmarkFolder.h"

#include <benchmark/benchmark.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;
using Calliven::SoundLibrary;
using Calliven::SoundLibraryBase;

const int kFiles = BenchmarkTiming::QuickMode() ? 500 : 10000;

Poco::UUID FileUuid(int i)
{
    char text[37];
    std::snprintf(text, sizeof(text), "3f2c9a10-5b7e-4c21-9d04-%012d", i);
    return Poco::UUID(text);
}

// A program of about 2 KiB, as the program-file benchmark stores.
VellProtocolMessage::Program ProgramMessage(const std::string& name)
{
    VellProtocolMessage::Program message;
    message.set_name(name);
    BenchmarkProgram::AddParts(message);
    return message;
}

// A Program file as the library's own writer makes it: header, the program's payload of about
// 2 KiB (which the import parses as a program) and its ObjectInfo.
std::string ProgramFile(int i)
{
    VellProtocolMessage::ObjectInfo info;
    Calliven::UuidUtil::CopyToBytes(FileUuid(i), *info.mutable_uuid());
    info.set_name("Program " + std::to_string(i));
    info.set_last_modified_unix_time(1000);
    const VellProtocolMessage::Program payload = ProgramMessage(info.name());
    std::string image;
    Calliven::CodedStreamOutput output;
    output.Open(&image);
    Calliven::StorableObjectBase::WriteToStreamStatic(output, payload, "Program",
                                                      VellProtocolMessage::Program::CURRENT_VERSION, &info);
    output.Close();
    return image;
}

void BM_ImportFilesFromFolder(benchmark::State& state)
{
    SoundLibraryBenchmarkFolder bench;
    if (bench.library == nullptr)
        return state.SkipWithError("the library cannot be set up");
    const std::string& top = bench.top;
    SoundLibrary* library = bench.library.get();

    // The source folder, the shell's copy of the empty database and its row script.
    Poco::File(top + "Source").createDirectories();
    std::ofstream script(top + "import.sql");
    script << "BEGIN;\n";
    for (int i = 0; i < kFiles; ++i)
    {
        std::ofstream(top + "Source/program" + std::to_string(i) + ".prog", std::ios::binary) << ProgramFile(i);
        script << "INSERT INTO Sounds(UUID, DataType, Name, FilePath) VALUES('"
               << Calliven::SQLiteUtil::UUIDToFieldString(FileUuid(i)) << "', 4, 'Program " << i << "', '');\n";
    }
    script << "COMMIT;\n";
    script.close();
    const bool copied = TimeCommand("sqlite3 '" + library->GetDatabaseFilePath().toString() + "' \".backup '" + top +
                                    "shell.db'\" && sync") >= 0;

    double first = -1.0;
    double again = -1.0;
    for (auto _ : state)
    {
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(top + "Source");
        SoundLibraryBase::ImportResult result;
        auto start = std::chrono::steady_clock::now();
        bool ok = library->ImportFilesFromFolder(option, result);
        if (ok && result.num_records_imported == kFiles)
            first = Seconds(start);
        SoundLibraryBase::ImportResult repeated;
        start = std::chrono::steady_clock::now();
        ok = library->ImportFilesFromFolder(option, repeated);
        if (ok && repeated.num_files_imported == kFiles)
            again = Seconds(start);
    }
    const double shell = copied ? TimeCommand("cp -r '" + top + "Source' '" + top + "ShellCopy' && cd '" + top +
                                              "ShellCopy' && md5sum -- * > /dev/null && sqlite3 '" + top +
                                              "shell.db' < '" + top + "import.sql' && sync")
                                : -1.0;
    state.counters["first s"] = first;
    state.counters["again s"] = again;
    state.counters["shell s"] = shell;
}
BENCHMARK(BM_ImportFilesFromFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

// A file of one of the kinds a folder import takes, of about 2 KiB, by number: Programs,
// Scales and multisample sets.
std::string MixedFile(int i)
{
    static const char* const kTypes[] = {"Program", "Scale", "MultiSampleSet"};
    VellProtocolMessage::ObjectInfo info;
    Calliven::UuidUtil::CopyToBytes(FileUuid(100000 + i), *info.mutable_uuid());
    info.set_name("Sound " + std::to_string(i));
    info.set_last_modified_unix_time(1000);
    // Programs as above; the scales' and sets' payloads hold their 2,000 bytes in a field
    // their types do not know, which the import's parse keeps as it is.
    VellProtocolMessage::Program program;
    if (i % 3 == 0)
        program = ProgramMessage(info.name());
    else
        program.GetReflection()->MutableUnknownFields(&program)->AddLengthDelimited(1000, std::string(2000, 'm'));
    std::string image;
    Calliven::CodedStreamOutput output;
    output.Open(&image);
    Calliven::StorableObjectBase::WriteToStreamStatic(output, program, kTypes[i % 3],
                                                      i % 3 == 0 ? VellProtocolMessage::Program::CURRENT_VERSION : 0,
                                                      &info);
    output.Close();
    return image;
}

// Runs the program with its arguments and waits for it: the wall time in seconds (-1 when it
// fails) and its peak resident memory in KiB.
double RunChild(const std::vector<std::string>& arguments, long& peakKiB)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage
    {
    };
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    peakKiB = usage.ru_maxrss;
    return Seconds(start);
}

// The soundimport tool (a process of its own, as users run it) importing a folder tree of
// 3,000 files of the kinds a folder import takes (30 folders of 100) into an empty library,
// against cp -r of the same tree followed by a flush of its file system (sync -f): the same
// durable work, the tool's one flush included. Several rounds, each side into a fresh folder
// after the earlier rounds' data was written back (removed only after the last round), the
// side that goes first alternating; the figures are medians, the peak memory the largest. Goals: at most 1.5x the
// copy, under 64 MiB. The quick check imports 300 files in two rounds.
void BM_SoundImportToolAgainstCopy(benchmark::State& state)
{
    const int files = BenchmarkTiming::QuickMode() ? 300 : 3000;
    const int rounds = BenchmarkTiming::QuickMode() ? 2 : 5;
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string top = folder.path() + "/";
    for (int i = 0; i < files; ++i)
    {
        const std::string sub = top + "Tree/Folder" + std::to_string(i / 100);
        if (i % 100 == 0)
            Poco::File(sub).createDirectories();
        std::ofstream(sub + "/sound" + std::to_string(i) + (i % 3 == 0 ? ".prog" : i % 3 == 1 ? ".scale" : ".mss"),
                      std::ios::binary)
            << MixedFile(i);
    }
    std::vector<double> ours, copies, ratios;
    long peakKiB = -1;
    for (auto _ : state)
    {
        for (int round = 0; round < rounds; ++round)
        {
            const std::string root = top + "Root" + std::to_string(round);
            const std::string copy = top + "Copy" + std::to_string(round);
            double tool = -1.0;
            double copied = -1.0;
            for (int side = 0; side < 2; ++side)
            {
                if (!BenchmarkTiming::QuickMode()) // the quick check shows the figures exist, not how fast
                    ::sync();
                if ((side == 0) == (round % 2 == 0))
                {
                    long peak = -1;
                    tool = RunChild({PELVANA_SOUNDIMPORT, root, "folder", top + "Tree"}, peak);
                    peakKiB = std::max(peakKiB, peak);
                }
                else
                {
                    copied = TimeCommand("cp -r '" + top + "Tree' '" + copy + "' && sync -f '" + copy + "'");
                }
            }
            ours.push_back(tool);
            copies.push_back(copied);
            ratios.push_back(tool >= 0 && copied > 0 ? tool / copied : -1.0);
            std::fprintf(stderr, "soundimport of %d files, round %d: %.3f s, cp -r + sync -f %.3f s, ratio %.2f\n",
                         files, round + 1, tool, copied, ratios.back());
        }
    }
    // The outputs go only now: files removed just before a side would make the file system
    // skip their recently freed inodes while that side creates its files.
    for (int round = 0; round < rounds; ++round)
        for (const char* name : {"Root", "Copy"})
            Poco::File(top + name + std::to_string(round)).remove(true);
    const double tool = BenchmarkTiming::Median(ours);
    const double copy = BenchmarkTiming::Median(copies);
    const double ratio = BenchmarkTiming::Median(ratios);
    state.counters["tool s"] = tool;
    state.counters["copy s"] = copy;
    state.counters["ratio"] = ratio;
    state.counters["peak MiB"] = peakKiB / 1024.0;
    // The JSON results go to standard output.
    std::fprintf(stderr,
                 "soundimport of %d files, medians of %d rounds: %.3f s, cp -r + sync -f %.3f s, ratio %.2f (goal <= "
                 "1.5), peak memory %.1f MiB (goal < 64)\n",
                 files, rounds, tool, copy, ratio, peakKiB / 1024.0);
}
BENCHMARK(BM_SoundImportToolAgainstCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

// One Program file under 1,000 nested folders, imported into an empty library with a progress
// context, as the utility imports: the progress totals need a count of the tree, which a count
// per level would make quadratic in the depth. One run; -1 when the import fails.
void BM_ImportDeepTree(benchmark::State& state)
{
    SoundLibraryBenchmarkFolder bench;
    if (bench.library == nullptr)
        return state.SkipWithError("the library cannot be set up");
    std::string folder = bench.top + "Deep";
    for (int level = 0; level < 1000; ++level)
        folder += "/d";
    Poco::File(folder).createDirectories();
    std::ofstream(folder + "/deep.prog", std::ios::binary) << ProgramFile(0);

    double seconds = -1.0;
    for (auto _ : state)
    {
        Calliven::Context context;
        SoundLibraryBase::ImportOption option;
        option.path = Poco::Path(bench.top + "Deep");
        option.context = &context;
        SoundLibraryBase::ImportResult result;
        const auto start = std::chrono::steady_clock::now();
        if (bench.library->ImportFilesFromFolder(option, result) && result.num_files_imported == 1)
            seconds = Seconds(start);
    }
    state.counters["import s"] = seconds;
}
BENCHMARK(BM_ImportDeepTree)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
