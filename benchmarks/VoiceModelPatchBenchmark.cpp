// Voice-model patches: finding the voice model of 100,000 older stored patches (parse plus the
// scan of the undeclared fields for the legacy field table), beside protobuf's own
// ParseFromString of the same buffers (the reference). Goal: at most 1.2 times the reference.
#include "SubRate/VoiceModels/VoiceModelPatch.pb.h"
#include "SubRate/VoiceModels/VoiceModelPatchLegacyFields.h"

#include <benchmark/benchmark.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <string>
#include <vector>

namespace
{
using Calliven::VoiceModelPatchLegacyFields;
using VellProtocolMessage::VoiceModelPatch;

constexpr int kPatchCount = 100000;

/** Older patches: a name, no type_uuid, and the model's settings in a legacy field (some behind
    field 17, which names no model). */
const std::vector<std::string>& GetLegacyPatches()
{
    static const std::vector<std::string> patches = [] {
        std::vector<std::string> out;
        out.reserve(kPatchCount);
        const int fields[] = {10, 11, 12, 13, 14, 15, 16, 19};
        for (int i = 0; i < kPatchCount; ++i)
        {
            VoiceModelPatch patch;
            patch.set_name("Patch " + std::to_string(i));
            std::string bytes = patch.SerializeAsString();
            {
                google::protobuf::io::StringOutputStream sink(&bytes);
                google::protobuf::io::CodedOutputStream output(&sink);
                const std::string settings(48 + i % 64, static_cast<char>(i));
                if (i % 4 == 0)
                {
                    output.WriteTag(17 << 3 | 2);
                    output.WriteVarint32(2);
                    output.WriteRaw("\x08\x01", 2);
                }
                output.WriteTag(static_cast<uint32_t>(fields[i % 8] << 3 | 2));
                output.WriteVarint32(static_cast<uint32_t>(settings.size()));
                output.WriteString(settings);
            }
            out.push_back(std::move(bytes));
        }
        return out;
    }();
    return patches;
}

void ProtobufParseFromString(benchmark::State& state)
{
    const std::vector<std::string>& patches = GetLegacyPatches();
    for (auto _ : state)
    {
        int parsed = 0;
        for (const std::string& bytes : patches)
        {
            VoiceModelPatch patch;
            parsed += patch.ParseFromString(bytes) ? 1 : 0;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPatchCount);
}
BENCHMARK(ProtobufParseFromString)->Unit(benchmark::kMillisecond);

void LegacyVoiceModelOfPatch(benchmark::State& state)
{
    const std::vector<std::string>& patches = GetLegacyPatches();
    for (auto _ : state)
    {
        int models = 0;
        for (const std::string& bytes : patches)
        {
            VoiceModelPatch patch;
            if (patch.ParseFromString(bytes))
                models += VoiceModelPatchLegacyFields::FindVoiceModel(patch);
        }
        benchmark::DoNotOptimize(models);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPatchCount);
}
BENCHMARK(LegacyVoiceModelOfPatch)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
