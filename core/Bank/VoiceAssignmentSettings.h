// Calliven::VoiceAssignmentSettings: how a program's played notes take voices (poly or mono,
// note limit, mono priority, unison, the program's chord and note hold), and the shared
// descriptors of those settings.
//
// The settings only hold and store the values; the voice allocation reads them. Members are
// registered in the order of the stored message's fields; the chord is the child "Chord
// Processor". Fields the settings no longer interpret (33 and 42) are written back as read.
// Edit side, like every settings object; the parameters' values are atomics any thread reads.
#pragma once

#include "Bank/VoiceAssignmentSettings.pb.h"
#include "MIDI/ProgramChordProcessor.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/DiscreteRange.h"

namespace Calliven
{
extern const char* const VoiceAssignModeNames[2];
extern const char* const MonoPriorityNames[4];

/** "Voice Assign Mode": "Poly", "Mono", stored as VoiceAssignmentSettings.Mode. */
class VoiceAssignModeDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::VoiceAssignmentSettings::Mode, int, 2, 0>;
    explicit VoiceAssignModeDescriptor(const char* name);

    static const StorageConverter sStorageConverter;
    static VoiceAssignModeDescriptor sInstance;
};

/** "Mono Priority": "Low", "High", "Last" and, in one instance, "Duo"; stored as
    VoiceAssignmentSettings.MonoPriority, an unknown number read as "Last". */
class MonoPriorityDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::VoiceAssignmentSettings::MonoPriority, int, 4, 2>;
    MonoPriorityDescriptor(const char* name, int numEntries);

    static const StorageConverter sStorageConverter;
    static MonoPriorityDescriptor InstanceWithDuo;
    static MonoPriorityDescriptor InstanceWithoutDuo;
};

/** "Voice Assign Max Num Notes": 0 ("Dynamic") to the note count of fixed polyphony, at most
    64. Not modulated, not smoothed, stored as the integer. */
class MaxNumNotesDescriptor : public BasicParameterDescriptor
{
public:
    static constexpr int kStaticMaxValue = 64;
    explicit MaxNumNotesDescriptor(const char* name);

    /** min(SynthLimits::GetMaxNumNotesForFixedPoly(), 64). */
    int GetMaxValue() const override;
    /** A 32-bit integer other than 0 as the clipped plain integer; 0 and any other kind of
        value "Dynamic". */
    std::string ConvertValueToText(const ParameterValue& value) const override;
    /** Exactly "Dynamic" gives 0; any other text is read as an integer, then clipped. */
    ParameterValue ConvertTextToValue(const std::string& text) const override;

    static MaxNumNotesDescriptor sInstance;
};

/** "Num Unison Voices": 1..16, modulatable, not smoothed. */
struct NumUnisonVoicesDescriptor
{
    static IntegerParameterDescriptor sInstance;
};

/** "Unison Detune": 0..200 whole cents, stored as float cents, modulatable, smoothed. */
struct UnisonDetuneDescriptor
{
    static CentsParameterDescriptorTemplate<1> sInstance;
};

/** "Unison Sector Shaped Spread": any 32-bit integer, shown and stored as the plain number,
    not modulated. The full range keeps whatever number a stored setting holds. */
struct UnisonSectorShapedSpreadDescriptor
{
    static IntegerParameterDescriptor sInstance;
};

class VoiceAssignmentSettings
    : public StorableServerObject<VellProtocolMessage::VoiceAssignmentSettings, ServerObject>
{
public:
    using MessageType = VellProtocolMessage::VoiceAssignmentSettings;

    enum Mode
    {
        Poly = 0,
        Mono = 1,
    };
    enum MonoPriority
    {
        Low = 0,
        High = 1,
        Last = 2,
        Duo = 3,
    };

    /** Poly, dynamic note count, mono priority "Last", one unison voice without detune,
        thickness or spread, chord off, hold off over the whole key range. */
    explicit VoiceAssignmentSettings(const char* name);
    ~VoiceAssignmentSettings() override;

    void Store(VellProtocolMessage::VoiceAssignmentSettings& message) const override;
    void Recall(const VellProtocolMessage::VoiceAssignmentSettings& message) override;

    IntParameter mMode{"Mode"};
    BoolParameter mSingleTrigger{"Single Trigger"};
    BoolParameter mStealingPriority{"Stealing Priority"};
    IntParameter mMaxNumNotes{"Max Num Notes"};
    BoolParameter mMonoLegato{"Mono Legato"};
    IntParameter mMonoPriority{"Mono Priority"};
    IntParameter mNumUnisonVoices{"Num Unison Voices"};
    IntParameter mUnisonDetune{"Unison Detune"};
    IntParameter mUnisonThickness{"Unison Thickness"};
    IntParameter mUnisonStereoSpread{"Unison Stereo Spread"};
    BoolParameter mUnisonRandomPhase{"Unison Random Phase"};
    IntParameter mUnisonSectorShapedSpread{"Unison Sector Shaped Spread"};
    ProgramChordProcessor mChordProcessor{"Chord Processor"};
    BoolParameter mHold{"Hold"};
    DiscreteRange mHoldRange{"Hold Range"};

private:
    /** The message last recalled without the chord (which writes itself): the deprecated
        fields, switch modulation modes and unknown fields stay when a store writes over it. */
    VellProtocolMessage::VoiceAssignmentSettings mKeptFields;
};
} // namespace Calliven
