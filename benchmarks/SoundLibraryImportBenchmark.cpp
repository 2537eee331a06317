// The sound library's bulk row-and-file operations against peers doing the same durable work.
// ImportFromBuffers of 1,000 buffers (2 KiB each) and DuplicateSounds of 1,000 rows against a
// program writing the same 1,000 files (the duplicate's peer reads each source first, as cp
// does) into folders laid out like the library's and flushing their file system once. Each
// pair runs in several rounds, each side from a fresh folder after the earlier rounds' data was
// written back, the side that goes first alternating; the figures are medians. Goals: at most
// 2x, peak memory under 64 MiB (the calls flush before they return, so nothing is added to
// them). DeleteSounds of 3,000 rows with their files runs against rm -rf of a copy of the same
// files and sync -f of their file system in the same interleaved rounds (goal 2x).
// DeleteSounds of 10,000 rows with their files runs once against
// the sqlite3 shell deleting the same rows in one transaction on a copy of the database, rm of
// the same files and one sync (goal 2x). Every library call flushes its files once and
// commits its rows; nothing of it is left out to match the peer.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Standard output carries the JSON results when the script runs the program.
    std::fprintf(stderr, "%s %.3f s, sqlite3 shell + files + sync %.3f s, ratio %.2f (goal <= 2)\n", what, ours,
                 shell, ours / shell);
    state.counters["ratio"] = ours / shell;
}

const int kRounds = BenchmarkTiming::QuickMode() ? 2 : 5;

// The place of a stored file below its library's sound folder ("54/<uuid>").
std::string StoredPlace(const SoundLibrary& library, const Poco::UUID& uuid)
{
    const Poco::Path place = library.GetFilePathForUuid(uuid);
    return place.directory(place.depth() - 1) + "/" + place.getFileName();
}

bool WriteWhole(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}

bool ReadWhole(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool read = ::fstat(fd, &info) == 0;
    if (read)
    {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        read = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    ::close(fd);
    return read;
}

// Flushes the file system that holds the folder, as "sync -f" does.
bool SyncFileSystemOf(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

// The peer: each image written as a new file at its place below top (folders made as needed;
// with copyFrom, the image is first read from that place below copyFrom), then one flush of
// the file system. Its wall seconds, or -1 when a step failed.
double WriteFilesOnce(const std::string& top, const std::vector<std::string>& places,
                      const std::vector<std::string>& images, const std::string& copyFrom = std::string(),
                      const std::vector<std::string>& sourcePlaces = {})
{
    const auto start = std::chrono::steady_clock::now();
    std::string bytes;
    for (std::size_t i = 0; i < places.size(); ++i)
    {
        const std::string path = top + "/" + places[i];
        const std::string folder = path.substr(0, path.rfind('/'));
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return -1.0;
        if (!copyFrom.empty() && !ReadWhole(copyFrom + "/" + sourcePlaces[i], bytes))
            return -1.0;
        if (!WriteWhole(path, copyFrom.empty() ? images[i] : bytes))
            return -1.0;
    }
    return SyncFileSystemOf(top) ? Seconds(start) : -1.0;
}

// A fresh empty folder for one side of one round.
std::string FreshFolder(const Poco::TemporaryFile& top, const std::string& name)
{
    const std::string path = top.path() + "/" + name;
    Poco::File(path).createDirectories();
    return path;
}

// The figures of one interleaved comparison: each side's seconds per round and our peak
// memory per round (KiB). The rounds' folders are removed only at its end: files removed just
// before a side would make the file system skip their recently freed inodes while that side
// creates its files.
struct Rounds
{
    std::vector<double> ours, peer, ratios;
    long peakKiB = -1;
    std::vector<std::string> leftovers;

    ~Rounds()
    {
        for (const std::string& folder : leftovers)
            Poco::File(folder).remove(true);
    }

    // Keeps the library's folder past the library, until the end of the comparison.
    void KeepUntilTheEnd(Poco::TemporaryFile& folder)
    {
        folder.keep();
        leftovers.push_back(folder.path());
    }

    // Runs one round: every earlier write is on disk first, then both sides, the first of
    // them alternating with the round.
    template <typename Ours, typename Peer>
    void Run(int round, Ours runOurs, Peer runPeer)
    {
        double oursSeconds = -1.0;
        double peerSeconds = -1.0;
        for (int side = 0; side < 2; ++side)
        {
            if (!BenchmarkTiming::QuickMode()) // the quick check shows the figures exist, not how fast
                ::sync();
            if ((side == 0) == (round % 2 == 0))
            {
                BenchmarkTiming::ResetPeakResident();
                oursSeconds = runOurs();
                peakKiB = std::max(peakKiB, BenchmarkTiming::PeakResidentKiB());
            }
            else
            {
                peerSeconds = runPeer();
            }
        }
        ours.push_back(oursSeconds);
        peer.push_back(peerSeconds);
        ratios.push_back(oursSeconds >= 0 && peerSeconds > 0 ? oursSeconds / peerSeconds : -1.0);
    }

    void Report(benchmark::State& state, const char* what, const char* peerName = "files + one flush") const
    {
        const double oursMedian = BenchmarkTiming::Median(ours);
        const double peerMedian = BenchmarkTiming::Median(peer);
        const double ratio = BenchmarkTiming::Median(ratios);
        for (std::size_t r = 0; r < ours.size(); ++r)
            std::fprintf(stderr, "%s round %zu: ours %.3f s, %s %.3f s, ratio %.2f\n", what, r + 1, ours[r], peerName,
                         peer[r], ratios[r]);
        std::fprintf(stderr, "%s medians of %zu rounds: ours %.3f s, %s %.3f s, ratio %.2f (goal <= 2), "
                     "peak memory %.1f MiB (goal < 64)\n",
                     what, ours.size(), oursMedian, peerName, peerMedian, ratio, peakKiB / 1024.0);
        state.counters["ours s"] = oursMedian;
        state.counters["peer s"] = peerMedian;
        state.counters["ratio"] = ratio;
        state.counters["peak MiB"] = peakKiB / 1024.0;
    }
};

void BM_ImportFromBuffers(benchmark::State& state)
{
    std::vector<std::string> buffers;
    std::vector<std::string> places;
    Rounds rounds;
    for (auto _ : state)
    {
        for (int round = 0; round < kRounds; ++round)
        {
            Library library;
            if (!library.mReady)
                return state.SkipWithError("the library cannot be set up");
            if (buffers.empty())
                for (int i = 0; i < 1000; ++i)
                {
                    buffers.push_back(MakeImage(i));
                    places.push_back(StoredPlace(*library.mLibrary, MakeUuid(i)));
                }
            const std::string peer = FreshFolder(library.mFolder, "Peer");
            rounds.Run(
                round,
                [&] {
                    SoundLibraryBase::ImportResult result;
                    const auto start = std::chrono::steady_clock::now();
                    // The call flushes its files and their renames itself before it returns.
                    const bool ok = library.mLibrary->ImportFromBuffers(buffers, {}, result, 0);
                    return ok && result.num_records_imported == 1000 ? Seconds(start) : -1.0;
                },
                [&] { return WriteFilesOnce(peer, places, buffers); });
            rounds.KeepUntilTheEnd(library.mFolder);
        }
    }
    rounds.Report(state, "ImportFromBuffers of 1,000 buffers of 2 KiB");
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

// DeleteSounds of 3,000 rows with their files against rm -rf of a copy of the same files and
// sync -f of their file system, in interleaved rounds (medians). Goal: at most 2x.
void BM_DeleteSoundsAgainstRemove(benchmark::State& state)
{
    const int count = BenchmarkTiming::QuickMode() ? 300 : 3000;
    Rounds rounds;
    for (auto _ : state)
    {
        for (int round = 0; round < kRounds; ++round)
        {
            Library library;
            if (!library.mReady)
                return state.SkipWithError("the library cannot be set up");
            library.Fill(count);
            const std::string peer = library.Path("Peer");
            if (TimeCommand("cp -r '" + library.mLibrary->GetSoundFilePath().toString() + "' '" + peer + "'") < 0)
                return state.SkipWithError("the peer's files cannot be copied");
            rounds.Run(
                round,
                [&] {
                    SoundLibraryBase::RowIds rows;
                    rows.AddRange({1, count + 1});
                    const auto start = std::chrono::steady_clock::now();
                    // The call flushes its removals itself before it returns.
                    return library.mLibrary->DeleteSounds(rows) ? Seconds(start) : -1.0;
                },
                [&] { return TimeCommand("rm -rf '" + peer + "' && sync -f '" + library.mFolder.path() + "'"); });
            rounds.KeepUntilTheEnd(library.mFolder);
        }
    }
    const std::string what = "DeleteSounds of " + std::to_string(count) + " rows with their files";
    rounds.Report(state, what.c_str(), "rm -rf + sync -f");
}
BENCHMARK(BM_DeleteSoundsAgainstRemove)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DuplicateSounds(benchmark::State& state)
{
    Rounds rounds;
    for (auto _ : state)
    {
        for (int round = 0; round < kRounds; ++round)
        {
            Library library;
            if (!library.mReady)
                return state.SkipWithError("the library cannot be set up");
            library.Fill(1000);
            // The peer's sources: the same files at the same places; its copies go to the
            // places of new UUIDs, as the library's do.
            std::vector<std::string> sources;
            std::vector<std::string> copies;
            const std::string peer = FreshFolder(library.mFolder, "Peer");
            for (int i = 0; i < 1000; ++i)
            {
                sources.push_back(StoredPlace(*library.mLibrary, MakeUuid(i)));
                copies.push_back(StoredPlace(*library.mLibrary, MakeUuid(1000000 + i)));
            }
            if (WriteFilesOnce(peer, sources, [&] {
                    std::vector<std::string> images;
                    for (int i = 0; i < 1000; ++i)
                        images.push_back(MakeImage(i));
                    return images;
                }()) < 0)
                return state.SkipWithError("the peer's sources cannot be written");
            std::vector<long long> ids;
            for (long long id = 1; id <= 1000; ++id)
                ids.push_back(id);
            rounds.Run(
                round,
                [&] {
                    SoundLibraryBase::DuplicateResult result;
                    const auto start = std::chrono::steady_clock::now();
                    // The call flushes its copies and their renames itself before it returns.
                    library.mLibrary->DuplicateSounds(ids, {}, result, 0);
                    return result.failed_id.empty() && result.result_id.size() == 1000 ? Seconds(start) : -1.0;
                },
                [&] { return WriteFilesOnce(peer, copies, {}, peer, sources); });
            rounds.KeepUntilTheEnd(library.mFolder);
        }
    }
    rounds.Report(state, "DuplicateSounds of 1,000 rows");
}
BENCHMARK(BM_DuplicateSounds)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
