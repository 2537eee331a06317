// Writing and verifying a restore image's inner archive onto a mounted volume through the
// product's own step (InstallRestoreFiles), without the waits of the install page.
// scripts/run-benchmarks.sh sets it up on a loop-mounted volume (200 files, 512 MiB) and
// compares it with unzip + sync + md5sum -c on the same volume; run alone it is skipped.
#include "Restore/RestoreVolume.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstdlib>

namespace
{
void BM_WriteAndVerifyRestoreFiles(benchmark::State& state)
{
    const char* imagePath = std::getenv("PELVANA_BENCH_IMAGE");
    const char* volumePath = std::getenv("PELVANA_BENCH_VOLUME");
    const char* devicePath = std::getenv("PELVANA_BENCH_DEVICE");
    if (imagePath == nullptr || volumePath == nullptr || devicePath == nullptr)
    {
        state.SkipWithError("needs the loop volume that scripts/run-benchmarks.sh prepares");
        return;
    }
    juce::MemoryBlock image;
    if (!juce::File(imagePath).loadFileAsData(image))
    {
        state.SkipWithError("cannot read PELVANA_BENCH_IMAGE");
        return;
    }

    Calliven::Common::RestoreVolumeSettings settings;
    // The volume was mounted before this program started, so it stands for one that appeared
    // after the boot (the list before the boot is empty); its device is the loop device.
    settings.mListVolumes = [volumePath, devicePath] {
        return std::vector<Calliven::Platform::MountedVolume>{{volumePath, devicePath, "vfat"}};
    };
    settings.mUnmount = [](const std::string&) {};
    Calliven::Common::RestoreStepHooks hooks;
    hooks.mSleep = [](std::chrono::microseconds) {};
    hooks.mLog = [](const std::string&, bool) {};
    std::uint64_t bytes = 0;
    hooks.mSetProgress = [&bytes](std::uint64_t, std::uint64_t total) { bytes = total / 2; };
    const std::atomic<bool> abort{false};
    // Time per step (writing, verification), printed beside the whole figure.
    auto stepStart = std::chrono::steady_clock::now();
    std::string step;
    hooks.mShowText = [&](const std::string& text)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!step.empty())
            std::fprintf(stderr, "  %-40s %.2f s\n", step.c_str(),
                         std::chrono::duration<double>(now - stepStart).count());
        step = text;
        stepStart = now;
    };

    for (auto _ : state)
    {
        juce::ZipFile zip(new juce::MemoryInputStream(image, false), true);
        const auto start = std::chrono::steady_clock::now();
        const auto result = Calliven::Common::InstallRestoreFiles(zip, abort, hooks, settings, {});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (result.mOutcome != Calliven::Common::RestoreOutcome::Completed)
            state.SkipWithError(result.mMessage.c_str());
        else
            std::printf("write+verify seconds: %.3f\n", seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteAndVerifyRestoreFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
} // namespace

BENCHMARK_MAIN();
