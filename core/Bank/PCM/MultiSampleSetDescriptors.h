// Shared descriptors of multisample-set velocity zones and sample references: the zone's type,
// detune and velocity fades, the start offset of a zone or step (one descriptor per owner,
// since its valid values and texts follow the owner's current multisample) and the stereo
// channel choice of a sample reference.
#pragma once

#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "Bank/PCM/SampleReference.pb.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/IntParameterDescriptor.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Calliven
{
class MultiSampleBase;

/** What a velocity zone plays. */
enum class VelocityZoneType : int
{
    kMultiSample = 0,
    kWaveSequence = 1,
};

/** "Velocity Zone Types": "Multisample Velocity Zone", "Wave Sequence", stored as the number
    of the zone message's member that holds it (1 multisample_reference, 12 wave_sequencer); a
    number not in the table reads as "Multisample Velocity Zone". Not modulatable. */
class ParameterDescriptorVelocityZoneType : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<int, VelocityZoneType, 2, 0>;
    ParameterDescriptorVelocityZoneType();

    static const StorageConverter sStorageConverter;
};

extern const ParameterDescriptorVelocityZoneType sParameterDescriptorVelocityZoneType;

/** "Velocity Zone Detune": -100 to +100 cents, shown with its sign, stored as the float;
    smoothed, not modulatable, coarse steps of 10. */
extern const CentsParameterDescriptorTemplate<1> ParamDescZoneDetune;

/** "MS Velocity Fade Range": 0 to 126, the width of a velocity zone's fade. */
extern const IntegerParameterDescriptor ParamDescVelocityFadeRange;

/** "MS Velocity Fade State Range": 0 to 254, where a velocity zone's fade starts. */
extern const IntegerParameterDescriptor ParamDescVelocityFadeStartRange;

/** "1st", "2nd", "3rd"; any other number its decimal digits followed by "th" ("11th",
    "22th", "0th"). */
std::string MakeOrdinalNumberString(int n);

/** The start offset of one owner (a velocity zone or a sample step): 0 "Off" (the normal
    start), 1 to 6 the multisample's numbered additional start offsets, 7 and 8 its last two
    start offsets. Which of them exist depends on the owner's current multisample, given by
    UpdateMultiSample; the texts count the existing ones as ordinals. Stored as the velocity
    zone's StartOffset enum: 0 -> 0, 7 -> 1, 8 -> 2, 1..6 -> 10..15.

    Every operation may run on any thread: the multisample's offsets are held in one atomic
    word, so a reader sees either the old or the new set, never a mix. */
class StartOffsetParameterDescriptor : public IntParameterDescriptor
{
public:
    static constexpr int kMaxValue = 8;
    static constexpr int kMaxNumberedOffsets = 6;
    static constexpr int kLegatoValue = 7;
    static constexpr int kLoopOnlyValue = 8;

    /** name: the owner's name text, not copied. Only 0 is valid until UpdateMultiSample. */
    explicit StartOffsetParameterDescriptor(const char* name);

    int GetMaxValue() const override { return kMaxValue; }
    bool ShouldSmooth() const override { return false; }
    /** 0 always; 7 and 8 when the multisample has them; 1..6 up to its numbered offsets; a
        value that is not a 32-bit integer counts as valid. */
    bool IsValidValue(const ParameterValue& value) const override;
    ParameterType GetParameterType() const override { return TypeStringList; }
    /** The ordinal of the offset among the multisample's offsets (1..6 always their own
        ordinal); "Off" for 0, for 7 or 8 when the multisample lacks them and for a value that
        is not an integer. Other integers are first clipped into 0..8. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    int GetMaxTextLength() const override { return 9; }
    /** The StartOffset number of the value; 0 for any other value or kind. */
    ParameterValue ConvertValueToStorage(const ParameterValue& value) const override;
    /** The value of a StartOffset number; 0 for any number not produced by the storage
        conversion and for a stored value that is not an integer. */
    ParameterValue ConvertValueFromStorage(const ParameterValue& stored) const override;

    /** Recomputes the valid values from the multisample's GetValidStartOffsets() n: 8 when
        n >= 1, 7 when n >= 2, numbered offsets min(n - 2, 6) when n >= 3. Null: only 0.
        Tells the listeners when the valid values changed. Edit thread. */
    void UpdateMultiSample(MultiSampleBase* multisample);

    int GetNumNumberedOffsets() const { return static_cast<int>(mState.load() & kCountMask); }
    bool IsLegatoValid() const { return (mState.load() & kLegatoBit) != 0; }
    bool IsLoopOnlyValid() const { return (mState.load() & kLoopOnlyBit) != 0; }

private:
    static constexpr uint32_t kCountMask = 0xFF;
    static constexpr uint32_t kLegatoBit = 0x100;
    static constexpr uint32_t kLoopOnlyBit = 0x200;

    // Bits 0-7: the number of numbered offsets; kLegatoBit: 7 valid; kLoopOnlyBit: 8 valid.
    std::atomic<uint32_t> mState{0};
};

/** "StereoChannelSelectParameterDescriptor": "Stereo", "Left", "Right" (the oscillator's
    channel choice), stored as SampleReference.ChannelSelect; a stored number not in the table
    reads as "Stereo". Not modulatable. */
class StereoChannelSelectParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::SampleReference::ChannelSelect,
                                                          PcmOscChannelSelectType, 3, 0>;
    StereoChannelSelectParameterDescriptor();

    static const StorageConverter sStorageConverter;
    static const StereoChannelSelectParameterDescriptor Instance;
};
} // namespace Calliven
