// Opening a large sample bank file (65,536 samples, 512 multisamples of 128 zones): reading,
// verifying, validating and building the flat bank (its start caches in one store), beside
// dd of the same file from the page cache (the copy alone, as dd reports it) and the generated
// verifier alone. scripts/run-benchmarks.sh prints the ratios:
// validation <= 1x the verifier, the whole open <= 3x (read + verify).
#include "Bank/PCM/SampleBankFlat.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace
{
namespace fb = VellFlatSampleBank;
using namespace Calliven;

// Builds the bank bottom-up, as FlatBuffers requires: strings, vectors and child tables are
// finished before the table that refers to them is begun.
std::string BuildLargeBank()
{
    // Starting with 64 MiB spares the builder much of the regrowing and copying.
    flatbuffers::FlatBufferBuilder builder(64 << 20);
    std::vector<flatbuffers::Offset<fb::Sample>> samples;
    for (std::uint32_t s = 0; s < 65536; ++s)
    {
        // Samples 7, 15, 23 and so on only refer to the sample before them. That one has remainder
        // 6, so it carries data itself and no reference leads to another reference. This gives
        // 8192 references and 57344 samples with data.
        if (s % 8 == 7)
        {
            auto reference = fb::CreateSampleReference(builder, static_cast<std::uint16_t>(s - 1));
            samples.push_back(
                fb::CreateSample(builder, fb::SampleData_SampleReference, reference.Union(), s % 100));
            continue;
        }
        // Two ranges per sample, with inclusive ends. For s = 3 they are 3072-3327 and 3584-3839,
        // at positions 1536 and 1792. Both are 256 long, which is also the distance between the
        // positions, so they do not overlap there.
        auto caches = builder.CreateVector(std::vector<flatbuffers::Offset<fb::SampleStartCache>>{
            fb::CreateSampleStartCache(builder, s * 512, s * 1024, s * 1024 + 255),
            fb::CreateSampleStartCache(builder, s * 512 + 256, s * 1024 + 512, s * 1024 + 767)});
        auto coefficients = builder.CreateVector(
            std::vector<flatbuffers::Offset<fb::CompressionCoefficients>>{fb::CreateCompressionCoefficients(
                builder, builder.CreateVector(std::vector<std::int32_t>{1, 2}), 0.5f)});
        auto source = fb::CreateSampleDataSource(builder, static_cast<std::int8_t>(s % 128), s * 1024, 1000,
                                                 48000, 2, 1, 1, coefficients, 0, 0.25f, caches);
        auto additional = builder.CreateVector(std::vector<std::uint32_t>{10, 20, 30});
        samples.push_back(fb::CreateSample(builder, fb::SampleData_SampleDataSource, source.Union(), 0, 100,
                                           1000, 0, 0, additional));
    }
    std::vector<flatbuffers::Offset<fb::MultiSample>> multiSamples;
    for (int m = 0; m < 512; ++m)
    {
        // Sample numbers run from 0 to 511 * 128 + 127 = 65535, so each sample is used by exactly
        // one zone and the largest number just fits 16 bits. More multisamples or zones would wrap
        // around.
        std::vector<flatbuffers::Offset<fb::KeyZone>> zones;
        for (int z = 0; z < 128; ++z)
            zones.push_back(fb::CreateKeyZone(
                builder, fb::CreateSampleReference(builder, static_cast<std::uint16_t>(m * 128 + z)),
                static_cast<std::int8_t>(z), static_cast<std::int8_t>(z), 60, false, 1.5f,
                builder.CreateVector(std::vector<float>{100.0f})));
        multiSamples.push_back(fb::CreateMultiSample(
            builder, builder.CreateString("Multisample " + std::to_string(m)), builder.CreateVector(zones)));
    }
    auto name = builder.CreateString("Large Bank");
    auto vendor = builder.CreateString("User");
    fb::FinishBankBuffer(builder,
                         fb::CreateBank(builder, 0, 7, vendor, name, builder.CreateVector(multiSamples),
                                        builder.CreateVector(samples)));
    // The bytes are copied out because the builder frees its buffer on return.
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// Holds the bank twice: in memory for the verifier and the validation, and as a temporary file for
// dd and the opens. The destructor removes the file.
struct BankFile
{
    BankFile()
    {
        bytes = BuildLargeBank();
        // mkstemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/pelvana-bank-benchmark-XXXXXX";
        const int fd = mkstemp(pattern);
        // Only the unique name is needed; the content is written through a stream of its own.
        if (fd >= 0)
            ::close(fd);
        path = pattern;
        // The temporary stream is destroyed at the end of the statement, so the file is complete
        // and closed before a benchmark can open it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~BankFile() { std::remove(path.c_str()); }

    std::string bytes;
    std::string path;
};

// Built on the first call and shared by all benchmarks until the process exits. That first call is
// expensive, so the benchmarks make it before their timed loops.
BankFile& File()
{
    static BankFile file;
    return file;
}

// The total for the whole process since it started, so only the difference between two calls is of
// use.
long MinorFaults()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

/** Counts the minor page faults of the timed loop, per iteration: memory an open touches for
    the first time costs a fault per page, which the time alone does not tell apart. */
class FaultCounter
{
  public:
    // Create it after File() has run and just before the loop, or the faults of building the bank
    // are counted too.
    explicit FaultCounter(benchmark::State& state) : mState(state), mStart(MinorFaults()) {}
    ~FaultCounter()
    {
        // Written when the benchmark function returns. kAvgIterations divides by the iteration
        // count: 5000 faults in 10 iterations show as 500.
        mState.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - mStart),
                                                       benchmark::Counter::kAvgIterations);
    }

  private:
    benchmark::State& mState;
    long mStart;
};

// The copy alone: dd's own report of the time it took (process start and exit excluded).
void DdFromPageCache(benchmark::State& state)
{
    // dd reports on stderr, hence the redirection into the pipe. LC_ALL=C keeps the wording and
    // the decimal point that the parsing below expects.
    const std::string command = "LC_ALL=C dd if=" + File().path + " of=/dev/null bs=1M 2>&1";
    for (auto _ : state)
    {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
        {
            state.SkipWithError("dd could not be started");
            break;
        }
        std::string report;
        char chunk[256];
        // Reads to the end of the output before pclose collects the exit status; a line longer
        // than the chunk arrives in pieces and is joined here.
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
            report += chunk;
        const int status = pclose(pipe);
        // "... bytes (...) copied, 0.00412 s, 2.8 GB/s"
        const std::size_t copied = report.find("copied, ");
        if (status != 0 || copied == std::string::npos)
        {
            // SkipWithError does not leave the loop by itself, so the break is needed.
            state.SkipWithError("dd failed or gave no time");
            break;
        }
        // 8 is the length of "copied, ". strtod stops at the blank after the number, so "copied,
        // 0.00412 s" gives 0.00412.
        state.SetIterationTime(std::strtod(report.c_str() + copied + 8, nullptr));
    }
    state.counters["bytes"] = static_cast<double>(File().bytes.size());
}

void ReadOnly(benchmark::State& state)
{
    std::string error;
    File();
    const FaultCounter faults(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadSampleBankFile(File().path, false, &error));
}

void GeneratedVerifierOnly(benchmark::State& state)
{
    const auto& bytes = File().bytes;
    const FaultCounter faults(state);
    for (auto _ : state)
    {
        // A verifier keeps count of the tables it has visited, so every pass needs a fresh one.
        flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        benchmark::DoNotOptimize(fb::VerifyBankBuffer(verifier));
    }
}

void ValidationOnly(benchmark::State& state)
{
    // GetBank only casts into the buffer and checks nothing; the pointer stays valid because
    // File() keeps the bytes.
    const auto* bank = fb::GetBank(File().bytes.data());
    std::string error;
    for (auto _ : state)
        benchmark::DoNotOptimize(ValidateSampleBank(*bank, File().bytes.size(), &error));
}

void WholeOpen(benchmark::State& state)
{
    std::string error;
    File();
    const FaultCounter faults(state);
    for (auto _ : state)
    {
        // The file is read before Create is entered, and both report through the same error
        // string. The bank is local to the iteration, so destroying it is timed as well.
        auto bank = SampleBankFlat::Create(nullptr, ReadSampleBankFile(File().path, true, &error),
                                           "/nonexistent", false, &error);
        if (bank == nullptr)
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(bank);
    }
}
} // namespace

// UseManualTime makes the reported time the one given to SetIterationTime, not the time spent
// starting the process.
BENCHMARK(DdFromPageCache)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(GeneratedVerifierOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ValidationOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeOpen)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
