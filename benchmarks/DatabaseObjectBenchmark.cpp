// Engine objects stored as sounds, one run: WriteToDatabase of 1,000 new objects (each a new
// row in its own transaction plus its object file of about 2 KiB, then one sync) against the
// sqlite3 shell making the same 1,000 inserts one transaction each on a copy of the same
// database file, plus cp of 1,000 files of the same size and one sync. Goal: at most 3x.
#include "Database/SQLiteUtil.h"
#include "DatabaseObjectTestSupport.h"
#include "File/FileSystem.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

namespace
{
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;
using namespace Calliven;
using DatabaseObjectTestSupport::StoredSound;
using DatabaseObjectTestSupport::StoredSoundRoot;

void BM_WriteToDatabase(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const auto path = [&](const std::string& name) { return folder.path() + "/" + name; };
    FileSystem::GetInstance()->SetRootPath(Poco::Path(folder.path() + "/"));
    SoundLibrary* library = SoundLibrary::GetInstance();
    if (library == nullptr || !library->SetUp())
        return state.SkipWithError("the library cannot be set up");

    constexpr int kCount = 1000;
    Context context;
    std::vector<std::unique_ptr<StoredSound>> sounds;
    {
        StoredSoundRoot root(context);
        for (int i = 0; i < kCount; ++i)
        {
            sounds.push_back(std::make_unique<StoredSound>(("Sound " + std::to_string(i)).c_str()));
            sounds.back()->SetSoundName("Effect " + std::to_string(i));
            sounds.back()->mData = std::string(2000, 'e');
            root.AddChildObject(sounds.back().get());
        }
        TimeCommand("sqlite3 '" + library->GetDatabaseFilePath().toString() + "' \".backup '" + path("shell.db") +
                    "'\" && sync");
        double ours = 0;
        for (auto _ : state)
        {
            const auto start = std::chrono::steady_clock::now();
            int written = 0;
            for (auto& sound : sounds)
                written += sound->WriteToDatabase(0, nullptr) != 0 ? 1 : 0;
            TimeCommand("sync");
            ours = written == kCount ? Seconds(start) : -1.0;
        }

        // The same rows and files for the shell and cp: files of the sizes ours have.
        Poco::File(path("Staging")).createDirectories();
        Poco::File(path("ShellSounds")).createDirectories();
        std::ofstream script(path("insert.sql"));
        for (int i = 0; i < kCount; ++i)
        {
            const Poco::UUID uuid = sounds[static_cast<size_t>(i)]->GetCopiedFromDatabaseUuid();
            const Poco::File stored(library->GetFilePathForUuid(uuid));
            std::ofstream(path("Staging/" + uuid.toString()), std::ios::binary)
                << std::string(static_cast<size_t>(stored.getSize()), 's');
            script << "BEGIN; INSERT INTO Sounds(UUID, DataType, Name, FilePath) VALUES('"
                   << SQLiteUtil::UUIDToFieldString(Poco::UUID(uuid)) << "', 12, 'Effect " << i << "', ''); COMMIT;\n";
        }
        script.close();
        TimeCommand("sync");
        const double shell = TimeCommand("sqlite3 '" + path("shell.db") + "' < '" + path("insert.sql") + "' && cp -r '" +
                                         path("Staging") + "/.' '" + path("ShellSounds") + "' && sync");
        std::printf("WriteToDatabase of 1,000 new objects (row + 2 KiB file each, then sync) %.3f s, "
                    "sqlite3 shell 1,000 one-insert transactions + cp of 1,000 files + sync %.3f s, ratio %.2f "
                    "(goal <= 3)\n",
                    ours, shell, ours / shell);
        state.counters["ratio"] = ours / shell;
    }
    sounds.clear();
    delete SoundLibrary::GetInstanceIfExists();
    FileSystem::GetInstance()->SetRootPath(Poco::Path());
}
BENCHMARK(BM_WriteToDatabase)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
