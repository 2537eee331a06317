// Shared descriptors of keys, MIDI values, tempo and small lists: MIDI key with note names,
// key signature, MIDI channel, velocity, toggles, crossfade shape, the tempo group (BPM,
// sync switch, base note, times), note length, tempo resolution and value-lane types. All
// hold integers; lists hold indices stored as their message enum values.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Parameter/Descriptors/BPMParameter/BPMParameterDescriptors.pb.h"
#include "Storage/NoteLength.pb.h"

#include <array>
#include <atomic>

namespace Calliven
{
/** MIDI keys as note names: 60 is "C4", 0 "C-1". Parsed text is clipped to the range. */
class MidiKeyParameterDescriptor : public BasicParameterDescriptor
{
public:
    MidiKeyParameterDescriptor(const char* name, int min, int max, bool canModulate);
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    std::string ConvertValueToText(const ParameterValue& value) const override;
    int GetMaxTextLength() const override { return 4; }

    static MidiKeyParameterDescriptor StandardRangeInstance;
    static MidiKeyParameterDescriptor NonModulatableStandardRangeInstance;
};

/** Keys 0 ("C") to 11 ("B"). */
class KeySignatureParameterDescriptor : public BasicParameterDescriptor
{
public:
    explicit KeySignatureParameterDescriptor(const char* name);
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    /** The key name; empty outside 0..11. */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    int GetMaxTextLength() const override { return 4; }

    static KeySignatureParameterDescriptor NonModulatableKeySignatureInstance;
};

/** Channels 0..15 shown as 1..16; -1 is "None". */
class MidiChannelParameterDescriptor : public BasicParameterDescriptor
{
public:
    class ParameterTextConverter : public IntegerNumberParameterTextConverter<false>
    {
    public:
        constexpr ParameterTextConverter() = default;
        std::string ConvertValueToText(int value) const override;
        int ConvertTextToValue(const std::string& text) const override;
    };

    MidiChannelParameterDescriptor(const char* name, int min);

    static const ParameterTextConverter sParameterTextConverter;
    static MidiChannelParameterDescriptor Instance;
    static MidiChannelParameterDescriptor NullableInstance;
};

class VelocityParameterDescriptor : public IntegerParameterDescriptor
{
public:
    using IntegerParameterDescriptor::IntegerParameterDescriptor;
    static VelocityParameterDescriptor ModulatableInstance;
    static VelocityParameterDescriptor NonModulatableInstance;
};

/** Toggles: 1 "On", 0 "Off". */
class BoolParameterDescriptor : public BasicParameterDescriptor
{
public:
    BoolParameterDescriptor(const char* name, bool canModulate);
    std::string ConvertValueToText(const ParameterValue& value) const override;
    int GetMaxTextLength() const override { return 3; }

    static BoolParameterDescriptor ModulatableInstance;
    static BoolParameterDescriptor NonModulatableInstance;
};

/** -100 "Log", 0 "Linear", 100 "Exp", signed numbers between. */
class CrossfadeShapeParameterDescriptor : public IntegerParameterDescriptor
{
public:
    explicit CrossfadeShapeParameterDescriptor(const char* name);
    ParameterValue ConvertTextToValue(const std::string& text) const override;
    std::string ConvertValueToText(const ParameterValue& value) const override;

    static CrossfadeShapeParameterDescriptor CrossfadeShapeInstance;
};

extern const char* const NoteLengthNames[25];
extern const char* const TempoResolutionNames[8];
extern const char* const RhythmicStepGeneratorLaneTypeNames[14];
extern const char* const KeySignatureName[12];

class NoteLengthParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::NoteLength, int, 25, 3>;
    NoteLengthParameterDescriptor(const char* name, int minIndex);
    bool ShouldSmooth() const override { return false; }

    static const StorageConverter sStorageConverter;
    static NoteLengthParameterDescriptor OffAllowedInstance;
    static NoteLengthParameterDescriptor OffDisallowedInstance;
};

/** No library instance: owners build it over TempoResolutionNames. */
class TempoResolutionParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::TempoResolution, int, 8, 5>;
    TempoResolutionParameterDescriptor(const char* name, bool canModulate);
    bool ShouldSmooth() const override { return false; }

    static const StorageConverter sStorageConverter;
};

/** No library instance: each lane's owner builds one and says which types it offers. */
class ValueLaneTypeParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    static constexpr int kNumLaneTypes = 14;
    using StorageConverter = TableMappingStorageConverter<int, int, kNumLaneTypes, 0>;
    explicit ValueLaneTypeParameterDescriptor(const char* name);
    bool ShouldSmooth() const override { return false; }
    /** Non-integers are valid; negative and above 13 invalid; 0 always valid; 1..13 when
        offered. */
    bool IsValidValue(const ParameterValue& value) const override;
    /** Lane types outside 1..13 are ignored. Any thread. */
    void SetLaneTypeOffered(int laneType, bool offered);

    static const StorageConverter sStorageConverter;

private:
    std::array<std::atomic<bool>, kNumLaneTypes> mLaneTypeOffered{};
};

struct BPMParameterDescriptors
{
    class BPMParameterDescriptor : public ScaledValueParameterDescriptor<100>
    {
    public:
        using ScaledValueParameterDescriptor<100>::ScaledValueParameterDescriptor;
        int GetCoarseChangeMultiplier() const override { return 100; }
        std::string GetUnitText() const override { return "bpm"; }
    };
    class SyncSwitchParameterDescriptor : public FixedStringListParameterDescriptor
    {
    public:
        using FixedStringListParameterDescriptor::FixedStringListParameterDescriptor;
        bool ShouldSmooth() const override { return false; }
    };
    class TimesParameterDescriptor : public ScaledValueParameterDescriptor<1>
    {
    public:
        using ScaledValueParameterDescriptor<1>::ScaledValueParameterDescriptor;
    };
    using SyncSwitchStorageConverter = TableMappingStorageConverter<VellProtocolMessage::BPMParameter::SyncSwitch, int, 3, 0>;

    static const char* const SyncSwitchTable[3];
    static const SyncSwitchStorageConverter sSyncSwitchStorageConverter;
    static BPMParameterDescriptor BPMInstance;
    static SyncSwitchParameterDescriptor BPMMidiSwitchInstance;
    static NoteLengthParameterDescriptor BaseNoteInstance;
    static TimesParameterDescriptor TimesInstance;
};
} // namespace Calliven
