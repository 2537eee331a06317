// Calliven::SystemPreferences: the instrument-wide settings of the engine (tuning, transpose,
// keyboard and aftertouch curves, MIDI clock and conversion, the hold time of replaced sounds,
// power-off, network identity), stored as one SystemPreferences message with the debug
// settings inside it.
//
// The parameters are edited on the edit side. The aftertouch source is also read on the
// sub-rate thread: every change of it is passed on to the context's atomic byte. Fields that
// no parameter here covers (names, UUIDs, channel, toggles, scales, quantize and metronome
// settings, deprecated fields) are kept as recalled and written back unchanged.
#pragma once

#include "Engine/Context.h"
#include "Engine/DebugSettings.h"
#include "Engine/SystemPreferences.pb.h"
#include "Object/ServerObject.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"

namespace Calliven
{
/** A list of N texts stored as its index; a stored value outside 0 .. N - 1 gives
    DefaultIndex. The storage converter is the descriptor's own. */
template <int N, int DefaultIndex>
class IdentityListParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    IdentityListParameterDescriptor(const char* name, const char* const* strings)
        : FixedStringListParameterDescriptor(name, strings, N, &mStorageConverter, false, 0)
    {
    }

private:
    // Entry i stores i (entries past N are ignored).
    TableMappingStorageConverter<int, int, N, DefaultIndex> mStorageConverter{0, 1, 2, 3, 4, 5, 6, 7, 8};
};

class VelocityCurveParameterDescriptor : public IdentityListParameterDescriptor<9, 3>
{
public:
    using IdentityListParameterDescriptor::IdentityListParameterDescriptor;
};
class AftertouchCurveParameterDescriptor : public IdentityListParameterDescriptor<8, 2>
{
public:
    using IdentityListParameterDescriptor::IdentityListParameterDescriptor;
};
class MidiClockSourceParameterDescriptor : public IdentityListParameterDescriptor<4, 0>
{
public:
    using IdentityListParameterDescriptor::IdentityListParameterDescriptor;
};
class MidiConvertPositionParameterDescriptor : public IdentityListParameterDescriptor<2, 0>
{
public:
    using IdentityListParameterDescriptor::IdentityListParameterDescriptor;
};
class AftertouchSourceParameterDescriptor : public IdentityListParameterDescriptor<4, 3>
{
public:
    using IdentityListParameterDescriptor::IdentityListParameterDescriptor;
};
class PatchProgPerfScaleTransposeParameterDescriptor : public IdentityListParameterDescriptor<2, 0>
{
public:
    using IdentityListParameterDescriptor::IdentityListParameterDescriptor;
};
class USBGadgetModeParameterDescriptor : public IdentityListParameterDescriptor<2, 1>
{
public:
    using IdentityListParameterDescriptor::IdentityListParameterDescriptor;
};

/** "Disabled" or "4 Hours", stored as minutes: index 1 as 240, anything else as 0; any
    stored value above 0 recalls as index 1. */
class AutoPowerOffParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    class StorageConverter : public ParameterStorageConverter
    {
    public:
        constexpr StorageConverter() = default;
        ParameterValue ConvertValueToStorage(const ParameterDescriptor&, const ParameterValue& value) const override;
        ParameterValue ConvertValueFromStorage(const ParameterDescriptor&, const ParameterValue& stored) const override;
    };

    AutoPowerOffParameterDescriptor();

    static AutoPowerOffParameterDescriptor Instance;

private:
    StorageConverter mStorageConverter;
};

/** Cents -50..50 shown with the resulting pitch of A ("+12 cents (443.06 Hz)"). */
class MasterTuneParameterDescriptor : public CentsParameterDescriptorTemplate<1>
{
public:
    class ParameterTextConverter : public DecimalNumberParameterTextConverter
    {
    public:
        constexpr ParameterTextConverter() : DecimalNumberParameterTextConverter(1, true) {}
        /** The signed cents, " cents (", 440 x 2^(cents / 1200) with two decimals, " Hz)". */
        std::string ConvertValueToText(int value) const override;
        /** The leading run of "+", "-", "." and digits as a number (0 when there is none). */
        int ConvertTextToValue(const std::string& text) const override;
    };

    explicit MasterTuneParameterDescriptor(const char* name);
    /** Empty: the text carries the unit. */
    std::string GetUnitText() const override { return std::string(); }

private:
    ParameterTextConverter mMasterTuneTextConverter;
};

class SystemPreferences : public StorableServerObject<VellProtocolMessage::SystemPreferences, Context::RootObject>
{
public:
    /** A root of the context, whose aftertouch byte follows the preference from here on.
        Edit side. */
    explicit SystemPreferences(Context& context, const char* name = "System Preferences");
    ~SystemPreferences() override;

    void Store(VellProtocolMessage::SystemPreferences& message) const override;
    void Recall(const VellProtocolMessage::SystemPreferences& message) override;

    /** The hold time of replaced sounds in sub-rate ticks (750 per second). Any thread. */
    int GetVdqHoldTicks() const;
    /** The master tune in semitones. Any thread. */
    float GetMasterTune() const;

    DebugSettings& GetDebugSettings() { return mDebugSettings; }
    IntParameter& GetMasterTuneParameter() { return mMasterTune; }
    IntParameter& GetTransposeParameter() { return mTranspose; }
    IntParameter& GetOctaveShiftParameter() { return mOctaveShift; }
    IntParameter& GetVelocityCurveParameter() { return mVelocityCurve; }
    IntParameter& GetAftertouchCurveParameter() { return mAftertouchCurve; }
    IntParameter& GetMidiClockSourceParameter() { return mMidiClockSource; }
    IntParameter& GetMidiConvertPositionParameter() { return mMidiConvertPosition; }
    IntParameter& GetAftertouchSourceParameter() { return mAftertouchSource; }
    IntParameter& GetPatchProgPerfScaleTransposeParameter() { return mPatchProgPerfScaleTranspose; }
    IntParameter& GetUsbGadgetModeParameter() { return mUsbGadgetMode; }
    IntParameter& GetVdqHoldTimeParameter() { return mVdqHoldTime; }
    IntParameter& GetAutoPowerOffParameter() { return mAutoPowerOff; }
    IntParameter& GetNetworkNodeParameter() { return mNetworkNode; }
    IntParameter& GetCmtIdParameter() { return mCmtId; }

protected:
    /** Passes aftertouch-source changes on to the context. */
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    void PublishAftertouchSource() const;

    DebugSettings mDebugSettings;
    IntParameter mMasterTune;
    IntParameter mTranspose;
    IntParameter mOctaveShift;
    IntParameter mVelocityCurve;
    IntParameter mAftertouchCurve;
    IntParameter mMidiClockSource;
    IntParameter mMidiConvertPosition;
    IntParameter mAftertouchSource;
    IntParameter mPatchProgPerfScaleTranspose;
    IntParameter mUsbGadgetMode;
    IntParameter mVdqHoldTime;
    IntParameter mAutoPowerOff;
    IntParameter mNetworkNode;
    IntParameter mCmtId;
    /** The last recalled message: the fields no parameter covers are written back from it. */
    VellProtocolMessage::SystemPreferences mRetainedFields;
};
} // namespace Calliven
