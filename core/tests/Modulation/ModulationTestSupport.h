// Stand-ins for the engine objects that modulation sources read, until the real ones exist:
// a voice vector view with settable notes, velocities, aftertouch, record and performance,
// and a performance with settable counters, tempo index and voice count. Also the count of
// heap allocations made by the program (AllocationCounter.cpp replaces operator new), for
// checks that the sub-rate path allocates nothing.
#pragma once

#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/ModulationSourceData.h"

#include <cstdint>

namespace Calliven
{
namespace Testing
{
class TestPerformance : public PerformanceModulationData
{
  public:
    NoteCounters GetNoteCounters(bool alternate) const override { return mCounters[alternate ? 1 : 0]; }
    std::int8_t GetTempoIndex() const override { return mTempoIndex; }
    std::int32_t GetNumSoundingVoicesForActiveTracks(bool) const override { return mNumSoundingVoices; }

    NoteCounters mCounters[2];
    std::int8_t mTempoIndex = 0;
    std::int32_t mNumSoundingVoices = 0;
};

class TestVoiceVector : public ModulationSourceData
{
  public:
    explicit TestVoiceVector(Context* context = nullptr, const ChannelValues* channel = nullptr)
        : ModulationSourceData(context), mChannel(channel)
    {
    }

    const VoiceVectorModulationValues* GetVoiceVectorModulationValues() const override
    {
        return mModulationValues;
    }
    const ChannelValues* GetChannelValues() const override { return mChannel; }
    std::int32_t GetNumSoundingVoices() const override { return mNumSoundingVoices; }
    const PerformanceModulationData* GetPerformance() const override { return mPerformance; }
    ProgramPatchBase* GetProgramPatch() const override { return nullptr; }
    const std::int32_t* GetNoteNumbers() const override { return mNoteNumbers; }
    const std::int32_t* GetVelocities() const override { return mVelocities; }
    const std::int32_t* GetReleaseVelocities() const override { return mReleaseVelocities; }
    const float* GetPolyAftertouch() const override { return mPolyAftertouch; }
    bool UsesAlternatePerformanceState() const override { return mUsesAlternateState; }

    const ChannelValues* mChannel;
    const VoiceVectorModulationValues* mModulationValues = nullptr;
    const PerformanceModulationData* mPerformance = nullptr;
    std::int32_t mNumSoundingVoices = 0;
    alignas(16) std::int32_t mNoteNumbers[4] = {};
    alignas(16) std::int32_t mVelocities[4] = {};
    alignas(16) std::int32_t mReleaseVelocities[4] = {};
    alignas(16) float mPolyAftertouch[4] = {};
    bool mUsesAlternateState = false;
};

/** Heap allocations (operator new of any form) made by this program so far. Any thread. */
std::uint64_t GetAllocationCount();
} // namespace Testing
} // namespace Calliven
