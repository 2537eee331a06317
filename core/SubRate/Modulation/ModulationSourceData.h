// Calliven::ModulationSourceData: the read-only view of one voice vector (four voices
// computed together) through which modulation sources read controllers, notes, velocities,
// poly aftertouch, per-voice random values, counts and the performance.
//
// The sounding voice vector implements it; the channel state (ChannelValues) implements it
// too, for channel-wide modulation. Every operation is const and runs on the sub-rate
// thread; arrays of four are indexed by voice lane 0..3.
#pragma once

#include "Util/BoolVectorBase.h"
#include "Util/FloatVectorBase.h"

#include <cstdint>

namespace Calliven
{
class ChannelValues;
class Context;
class ProgramPatchBase;
class Voice;

/** Per-voice values a voice stores when it is triggered: its legato flag and four random
    values (Random 1 and 2 unipolar, 3 and 4 bipolar), one lane per voice. */
struct VoiceVectorModulationValues
{
    BoolVectorBase mLegatoMask;
    FloatVectorBase mRandom[4];
};

/** What the modulation sources read of a performance: its note counters, its tempo index
    and the voices of its active tracks. The performance implements it. Sub-rate thread. */
class PerformanceModulationData
{
  public:
    /** A pair of note counters; the note count is their difference. */
    struct NoteCounters
    {
        std::uint32_t mNoteOnCount = 0;
        std::uint32_t mNoteOffCount = 0;
    };

    virtual ~PerformanceModulationData() = default;

    /** The current pair, or the alternate one. */
    virtual NoteCounters GetNoteCounters(bool alternate) const = 0;
    /** The index of the performance's entry in the context's tempo arrays. */
    virtual std::int8_t GetTempoIndex() const = 0;
    /** The sum of the sounding voices of the performance's active tracks. */
    virtual std::int32_t GetNumSoundingVoicesForActiveTracks(bool includeReleasing) const = 0;

    /** The note count of a pair (counters wrap, so the difference is taken modulo 2^32). */
    static std::int32_t GetNoteCount(const NoteCounters& counters)
    {
        return std::int32_t(counters.mNoteOnCount - counters.mNoteOffCount);
    }
};

/** One entry of the engine's tempo table: the tempo clock position (24 clocks per quarter
    note) and the clocks per sub-rate tick, both as signed 32.32 fixed-point numbers, and the
    clocks per tick as a double. A stopped or unset tempo has 0 clocks per tick. */
struct TempoTableEntry
{
    std::int64_t mClockPosition = 0;
    std::int64_t mClocksPerTick = 0;
    double mClocksPerTickDouble = 0.0;

    static constexpr double kFixedPointScale = 1.0 / 4294967296.0;
    double GetClockPosition() const { return static_cast<double>(mClockPosition) * kFixedPointScale; }
    double GetClocksPerTick() const { return static_cast<double>(mClocksPerTick) * kFixedPointScale; }
};

class ModulationSourceData
{
  public:
    /** context: the engine the data belongs to (may be null in tools and tests). */
    explicit ModulationSourceData(Context* context = nullptr) : mContext(context) {}
    virtual ~ModulationSourceData() = default;

    /** The voice vector's legato mask and random values, or null. */
    virtual const VoiceVectorModulationValues* GetVoiceVectorModulationValues() const = 0;
    /** The channel state the voices play on, or null. */
    virtual const ChannelValues* GetChannelValues() const = 0;
    /** The voices currently sounding for the voice vector's program. */
    virtual std::int32_t GetNumSoundingVoices() const = 0;
    /** The performance the voices belong to, or null. */
    virtual const PerformanceModulationData* GetPerformance() const = 0;
    /** The program patch of the voice vector, or null. */
    virtual ProgramPatchBase* GetProgramPatch() const = 0;
    /** The voice a lane 0..3 of the voice vector computes; null when the lane holds none or
        the data is no voice vector (channel-wide data, tools). */
    virtual Voice* GetVoiceOfLane(int /*lane*/) const { return nullptr; }
    /** Four note numbers. */
    virtual const std::int32_t* GetNoteNumbers() const = 0;
    /** Four note-on velocities 0..127. */
    virtual const std::int32_t* GetVelocities() const = 0;
    /** Four note-off velocities 0..127. */
    virtual const std::int32_t* GetReleaseVelocities() const = 0;
    /** The four notes key tracking follows (floats on the MIDI note scale); unless the data
        says otherwise, the note numbers. */
    virtual FloatVectorBase GetKeyTrackingNotes() const { return FloatVectorBase::FromInt32(GetNoteNumbers()); }
    /** Four poly aftertouch values on the 0..127 scale. */
    virtual const float* GetPolyAftertouch() const = 0;
    /** Whether the alternate tempo entry and note counters of the performance apply. */
    virtual bool UsesAlternatePerformanceState() const = 0;

    /** Entries in the tempo table. */
    static constexpr int kNumTempoTableEntries = 2;
    /** The engine's tempo table (kNumTempoTableEntries entries), or null when the data has
        none (no tempo: nothing advances in clocks). */
    virtual const TempoTableEntry* GetTempoTable() const { return nullptr; }

    Context* GetContext() const { return mContext; }

  protected:
    void SetContext(Context* context) { mContext = context; }

  private:
    Context* mContext;
};
} // namespace Calliven
