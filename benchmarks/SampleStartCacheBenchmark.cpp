// Preloading a bank: one PreloadSampleCache of a 256 MiB preload cache file (4096 start caches
// of 64 KiB placed inside it) against dd with 8 KiB blocks reading the same file from the page
// cache, in one run. Goal: at least 0.8 of dd's throughput (into heap memory already touched, as
// for every bank after the engine's first; the first preload into fresh memory is shown too). Also the heap allocations of using
// and releasing a loaded streamed start cache (goal: none). The script's quick check
// (BenchmarkTiming::QuickMode) preloads a 32 MiB file.
#include "Bank/PCM/SampleBankFlat.h"
#include "Bank/PCM/SampleDataSourceBase.h"
#include "Bank/PCM/SampleStartCache.h"
#include "Engine/Context.h"
#include "ModulationTestSupport.h"
#include "ProductBase/ProductBase.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <Poco/UUID.h>

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <vector>

namespace
{
namespace fb = VellFlatSampleBank;
using BenchmarkTiming::Seconds;
using BenchmarkTiming::TimeCommand;
using namespace Calliven;

const std::uint32_t kPreloadBytes = BenchmarkTiming::QuickMode() ? 32u << 20 : 256u << 20;
constexpr std::uint32_t kRangeBytes = 64 * 1024;
const std::uint32_t kRanges = kPreloadBytes / kRangeBytes;
/** As many as a bank lets one sample hold. */
constexpr std::uint32_t kRangesPerSource = 64;
constexpr int kUseCycles = 100000;

class KeepingProduct : public ProductBase
{
public:
    bool ShouldTimeStampDatabaseRecords(Context*) override { return false; }
    bool SupportsSampleCollectionPreload() override { return false; }
    bool KeepSampleStartCacheAfterRelease(Context*, bool) override { return true; }
    bool IsParameterSmoothingEnabled() override { return true; }
    std::int64_t GetAvailableUserStorageBytes(int) override { return 0; }
    bool RecallsModulatorsBySlotNumber() override { return false; }
};

std::string BuildBank()
{
    // The preload file's ranges, kRangesPerSource to a sample as a bank's own samples hold them,
    // in the preload file one after another.
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<fb::Sample>> samples;
    for (std::uint32_t first = 0; first < kRanges; first += kRangesPerSource)
    {
        std::vector<flatbuffers::Offset<fb::SampleStartCache>> caches;
        for (std::uint32_t i = 0; i < kRangesPerSource; ++i)
            caches.push_back(fb::CreateSampleStartCache(builder, (first + i) * kRangeBytes, i * kRangeBytes,
                                                        (i + 1) * kRangeBytes - 1));
        auto source = fb::CreateSampleDataSource(builder, 0, first * kRangeBytes, kRangesPerSource * kRangeBytes / 4,
                                                 48000, 2, 2, 0, 0, 0, 0.0f, builder.CreateVector(caches));
        samples.push_back(fb::CreateSample(builder, fb::SampleData_SampleDataSource, source.Union()));
    }
    auto zone = fb::CreateKeyZone(builder, fb::CreateSampleReference(builder, 0), 0, 127, 60);
    auto multiSample = fb::CreateMultiSample(builder, builder.CreateString("Preloaded"),
                                             builder.CreateVector(std::vector<flatbuffers::Offset<fb::KeyZone>>{zone}));
    fb::FinishBankBuffer(builder, fb::CreateBank(builder, 0, 7, builder.CreateString("User"),
                                                 builder.CreateString("Preload Bank"),
                                                 builder.CreateVector(std::vector<flatbuffers::Offset<fb::MultiSample>>{multiSample}),
                                                 builder.CreateVector(samples)));
    return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

void WritePcmFile(const std::string& path, std::uint32_t payloadBytes)
{
    std::string header(64, '\0');
    for (int i = 0; i < 4; ++i)
        header[size_t(60 + i)] = char(payloadBytes >> (8 * i));
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), 64);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + i / 4096);
    for (std::uint32_t done = 0; done < payloadBytes; done += std::uint32_t(block.size()))
        out.write(block.data(), std::streamsize(std::min<std::uint32_t>(payloadBytes - done, std::uint32_t(block.size()))));
}

void BM_PreloadSampleCache(benchmark::State& state)
{
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string preloadPath = folder.path() + "/" + static_cast<Poco::UUID>(VellUuid(2, 4, 7, -2)).toString();
    WritePcmFile(preloadPath, kPreloadBytes);
    WritePcmFile(folder.path() + "/" + static_cast<Poco::UUID>(VellUuid(2, 4, 7, 0)).toString(), kRangeBytes * 4);
    TimeCommand("cat '" + preloadPath + "' > /dev/null");
    const std::string bytes = BuildBank();

    KeepingProduct product;
    ProductBase* previousProduct = ProductBase::sInstance;
    ProductBase::sInstance = &product;
    Context context;
    // The engine's sample heap: one pool made at start-up and reused by every bank.
    context.GetDynamicHeap().CreatePool(size_t(kPreloadBytes) + (16u << 20));
    context.StartThreads();

    // The first preload touches the pool's pages for the first time (cold); the second reads
    // into the same memory, as every later bank of the engine does (warm).
    double cold = 0, ours = 0;
    bool preloaded = false;
    size_t caches = 0;
    for (auto _ : state)
    {
        for (double* seconds : {&cold, &ours})
        {
            SampleBankFileBuffer buffer;
            buffer.data.reset(std::malloc(bytes.size()));
            std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
            buffer.size = bytes.size();
            auto bank = SampleBankFlat::Create(&context, std::move(buffer), folder.path(), false, nullptr);
            const auto start = std::chrono::steady_clock::now();
            preloaded = bank != nullptr && bank->PreloadSampleCache(nullptr, nullptr);
            *seconds = Seconds(start);
            caches = 0;
            for (std::uint32_t i = 0; bank != nullptr && i < kRanges / kRangesPerSource; ++i)
                caches += bank->GetSample(int(i))->GetMutableSampleDataSource()->GetStartCaches().size();
        }
    }
    const double dd = TimeCommand("dd if='" + preloadPath + "' of=/dev/null bs=8k status=none");

    // Using and releasing a loaded streamed cache (kept as a suggestion between uses).
    SampleBankFileBuffer buffer;
    buffer.data.reset(std::malloc(bytes.size()));
    std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
    buffer.size = bytes.size();
    auto bank = SampleBankFlat::Create(&context, std::move(buffer), folder.path(), false, nullptr);
    if (bank == nullptr)
    {
        state.SkipWithError("the bank was refused");
        context.StopThreads();
        ProductBase::sInstance = previousProduct;
        return;
    }
    SampleStartCache* cache = bank->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches()[0];
    context.GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
    cache->UsePcm(&context, BackgroundLoader::kUrgent, nullptr);
    cache->ReleasePcm(&context, false);
    const std::uint64_t before = Testing::GetAllocationCount();
    const auto useStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kUseCycles; ++i)
    {
        cache->UsePcm(&context, BackgroundLoader::kUrgent, nullptr);
        cache->ReleasePcm(&context, false);
    }
    const double useSeconds = Seconds(useStart);
    const std::uint64_t allocations = Testing::GetAllocationCount() - before;
    const bool stillLoaded = cache->GetStatus() == PoolObject::kLoaded;
    bank.reset();
    context.StopThreads();
    ProductBase::sInstance = previousProduct;

    const double gib = double(kPreloadBytes) / double(1 << 30);
    state.counters["ours GiB/s"] = gib / ours;
    state.counters["cold GiB/s"] = gib / cold;
    state.counters["dd GiB/s"] = gib / dd;
    state.counters["preloaded"] = preloaded && caches == 2 * kRanges ? 1 : 0;
    state.counters["use allocations"] = double(allocations);
    state.counters["use release ns"] = useSeconds * 1e9 / kUseCycles;
    state.counters["still loaded"] = stillLoaded ? 1 : 0;
}
BENCHMARK(BM_PreloadSampleCache)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
