// Traces of a stored modulator: the kind a Modulator message holds is built, recalled from
// the message, and driven on one voice lane through a script of note-on, retriggers and
// note-off; each processed tick gives one row (tick, value and step of output 0), which
// FormatTraceCsv prints as CSV. Shared by the tests of every modulator kind and by the
// modtrace dev command; it needs no test framework.
#pragma once

#include "SubRate/Components/Modulator/DynamicModulator.h"
#include "SubRate/Components/Modulator/Modulator.pb.h"
#include "SubRate/Modulation/ModulationSourceData.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Calliven::Testing
{
struct TraceScript
{
    /** Ticks processed; row i is the output after tick i (i + 1 processed ticks). */
    int mNumTicks = 0;
    /** The lane starts (note-on) before this tick is processed. */
    int mNoteOnTick = 0;
    /** Note-off before this tick is processed; below 0: none. */
    int mNoteOffTick = -1;
    /** Retriggers (the voice played again) before these ticks are processed. */
    std::vector<int> mRetriggerTicks;
    /** The voice's index in the pool; its lane is index AND 3. */
    int mVoiceIndex = 0;
    /** A voice of the same lane whose hash gives the modulator its voice variation (variation
        0) at the note-on, as a voice's start does; null: no variation. */
    const ModulatorVoice* mVariationVoice = nullptr;
};

struct TraceRow
{
    int mTick = 0;
    float mValue = 0.0f;
    float mStep = 0.0f;
};

/** The trace of the kind stored in the message, or an empty list when the message holds no
    kind the slots know. context: the modulation context the modulator's slot belongs to
    (its trigger selects sources there); voices: the voice vector the lane sounds in. */
inline std::vector<TraceRow> TraceStoredModulator(ModulationContext& context,
                                                  const VellProtocolMessage::Modulator& message,
                                                  const TraceScript& script, const ModulationSourceData* voices)
{
    std::vector<TraceRow> rows;
    const auto& kinds = GetModulatorKindTable();
    const auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const ModulatorKind& k) {
        return k.mCreate != nullptr && k.mStoredCase == static_cast<int>(message.modulator_type_case());
    });
    if (kind == kinds.end())
        return rows;
    DynamicCommonModulator slot("Trace", &context);
    std::unique_ptr<ModulatorBase> modulator(kind->mCreate(slot));
    kind->mRecall(*modulator, message);

    struct alignas(16) Storage
    {
        unsigned char mBytes[kModulatorStateStorageSize];
    };
    auto storage = std::make_unique<Storage>();
    ModulatorBaseSubRateParams& block = *modulator->CreateModulatorSubRateParams(storage->mBytes);

    class TraceVoice : public ModulatorVoice
    {
    public:
        TraceVoice(int index, const ModulationSourceData* data) : mIndex(index), mData(data) {}
        int GetVoiceIndex() const override { return mIndex; }
        const ModulationSourceData* GetSoundingVoiceVectorData() const override { return mData; }

    private:
        int mIndex;
        const ModulationSourceData* mData;
    } voice(script.mVoiceIndex, voices);

    rows.reserve(static_cast<std::size_t>(std::max(script.mNumTicks, 0)));
    for (int tick = 0; tick < script.mNumTicks; ++tick)
    {
        if (tick == script.mNoteOnTick)
        {
            if (script.mVariationVoice != nullptr)
                modulator->InitializeVoiceVariation(*script.mVariationVoice, block, 0);
            modulator->DoStartProcessing(voices, block, voice.GetLane());
        }
        if (std::find(script.mRetriggerTicks.begin(), script.mRetriggerTicks.end(), tick) !=
            script.mRetriggerTicks.end())
            modulator->Retrigger(voice, block, false);
        if (tick == script.mNoteOffTick)
            modulator->ProcessNoteOff(voice, block);
        modulator->ProcessSubRate(voices, block, block.mActiveLanes);
        const ModulationValue& output = block.mOutputs[0];
        rows.push_back({tick, output.mValue.GetLane(voice.GetLane()), output.mSecondValue.GetLane(voice.GetLane())});
    }
    return rows;
}

/** "tick,value,step" and one line per row, values with six decimals. */
inline std::string FormatTraceCsv(const std::vector<TraceRow>& rows)
{
    std::string csv = "tick,value,step\n";
    char line[64];
    for (const TraceRow& row : rows)
    {
        std::snprintf(line, sizeof line, "%d,%.6f,%.6f\n", row.mTick, static_cast<double>(row.mValue),
                      static_cast<double>(row.mStep));
        csv += line;
    }
    return csv;
}
} // namespace Calliven::Testing
