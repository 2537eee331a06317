// Calliven::ChannelValues: the controller state of one MIDI channel, as the modulation
// sources read it.
//
// Per controller the last 7-bit value and whether it has been received, high-resolution
// values of CC 1, CC 16 and CC 17, pitch bend, channel aftertouch, the gate and trigger flags
// and the note counters. The record is itself a ModulationSourceData of channel level (no
// voices: notes, velocities and poly aftertouch read as zero), used as voice data for
// channel-wide modulation. Written and read on the sub-rate thread.
#pragma once

#include "SubRate/Modulation/ModulationSourceData.h"

#include <array>
#include <cstdint>

namespace Calliven
{
class ChannelValues : public ModulationSourceData
{
  public:
    static constexpr int kNumControllers = 128;
    /** The controllers with a high-resolution value, in the order of their slots. */
    static constexpr int kHighResolutionControllers[3] = {1, 16, 17};

    explicit ChannelValues(Context* context = nullptr) : ModulationSourceData(context) {}

    // --- ModulationSourceData ----------------------------------------------------------------
    const VoiceVectorModulationValues* GetVoiceVectorModulationValues() const override { return nullptr; }
    const ChannelValues* GetChannelValues() const override { return this; }
    std::int32_t GetNumSoundingVoices() const override { return 0; }
    const PerformanceModulationData* GetPerformance() const override { return nullptr; }
    ProgramPatchBase* GetProgramPatch() const override { return nullptr; }
    const std::int32_t* GetNoteNumbers() const override { return sNoLaneValues.data(); }
    const std::int32_t* GetVelocities() const override { return sNoLaneValues.data(); }
    const std::int32_t* GetReleaseVelocities() const override { return sNoLaneValues.data(); }
    const float* GetPolyAftertouch() const override { return sNoPolyAftertouch.data(); }
    bool UsesAlternatePerformanceState() const override { return false; }

    // --- controllers ---------------------------------------------------------------------------
    /** Whether the controller has been received; false outside 0..127. */
    bool HasReceivedController(int controller) const
    {
        return controller >= 0 && controller < kNumControllers && mControllerReceived[controller];
    }
    /** The last 7-bit value of the controller; 0 outside 0..127. */
    std::uint8_t GetControllerValue(int controller) const
    {
        return controller >= 0 && controller < kNumControllers ? mControllerValues[controller] : 0;
    }
    /** Stores a received 7-bit value (masked to 7 bits); numbers outside 0..127 are ignored. */
    void SetControllerValue(int controller, std::uint8_t value)
    {
        if (controller < 0 || controller >= kNumControllers)
            return;
        mControllerValues[controller] = value & 0x7f;
        mControllerReceived[controller] = true;
    }
    /** The high-resolution slot of a controller (0..2), or -1 when it has none. */
    static int GetHighResolutionSlot(int controller)
    {
        for (int slot = 0; slot < 3; ++slot)
            if (kHighResolutionControllers[slot] == controller)
                return slot;
        return -1;
    }
    /** The high-resolution value of a slot, on the 0..127 scale. */
    double GetHighResolutionValue(int slot) const { return mHighResolutionValues[slot & 3]; }
    void SetHighResolutionValue(int slot, double value) { mHighResolutionValues[slot & 3] = value; }

    // --- bend, aftertouch, flags, counters -------------------------------------------------------
    /** -1..+1. */
    double GetPitchBend() const { return mPitchBend; }
    void SetPitchBend(double bend) { mPitchBend = bend; }
    /** 0..127 scale. */
    double GetChannelAftertouch() const { return mChannelAftertouch; }
    void SetChannelAftertouch(double value) { mChannelAftertouch = value; }

    enum Flag
    {
        Gate = 0,
        GatePlusDamper = 1,
        NoteOnTrigger = 2,
        NoteOnTriggerPlusDamper = 3,
    };
    bool GetFlag(Flag flag) const { return mFlags[flag & 3]; }
    void SetFlag(Flag flag, bool value) { mFlags[flag & 3] = value; }

    const PerformanceModulationData::NoteCounters& GetNoteCounters() const { return mNoteCounters; }
    void SetNoteCounters(const PerformanceModulationData::NoteCounters& counters)
    {
        mNoteCounters = counters;
    }

  private:
    static constexpr std::array<std::int32_t, 4> sNoLaneValues{};
    static constexpr std::array<float, 4> sNoPolyAftertouch{};

    std::array<std::uint8_t, kNumControllers> mControllerValues{};
    std::array<bool, kNumControllers> mControllerReceived{};
    double mHighResolutionValues[4] = {};
    double mPitchBend = 0.0;
    double mChannelAftertouch = 0.0;
    bool mFlags[4] = {};
    PerformanceModulationData::NoteCounters mNoteCounters;
};
} // namespace Calliven
