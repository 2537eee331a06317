// The system preferences: descriptors, parameters, the stored message and the accessors the
// engine reads.
#include "Engine/SystemPreferences.h"

#include "Engine/Context.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"

#include <cmath>
#include <cstdio>

namespace Calliven
{
namespace
{
// Order matters in these tables: entries are counted from 0, so the registered default 3 is "4
// (Normal)".
const char* const VelocityCurveNames[9] = {"1 (Heavy)", "2", "3", "4 (Normal)", "5", "6", "7", "8 (Light)",
                                           "9 (Wide)"};
// The registered default 2 is "3 (Normal)", one less than the number shown, as with the velocity
// curves.
const char* const AftertouchCurveNames[8] = {"1 (Heavy)", "2", "3 (Normal)", "4", "5 (Light)", "6 (24-Step)",
                                             "7 (12-Step)", "8 (Random)"};
const char* const MidiClockSourceNames[4] = {"Off", "Internal", "External", "Auto"};
const char* const MidiConvertPositionNames[2] = {"Pre-MIDI", "Post-MIDI"};
const char* const AftertouchSourceNames[4] = {"Off", "Channel", "Poly", "Channel+Poly"};
const char* const PatchProgPerfScaleTransposeNames[2] = {"Within Scale", "Transposes Scale"};
const char* const UsbGadgetModeNames[2] = {"RNDIS", "NCM"};
const char* const AutoPowerOffNames[2] = {"Disabled", "4 Hours"};

// These descriptors are shared by every SystemPreferences object, which registers them by address,
// so they need static lifetime and must not hold anything that belongs to one instance.
MasterTuneParameterDescriptor ParamDescMasterTune("Master Tune");
IntegerParameterDescriptor ParamDescTranspose("Global Transpose", -12, 12,
                                              &IntegerNumberParameterTextConverter<true>::Instance);
IntegerParameterDescriptor ParamDescOctaveShift("Global Octave Shift", -4, 4,
                                                &IntegerNumberParameterTextConverter<true>::Instance);
VelocityCurveParameterDescriptor ParamDescVelocityCurve("Velocity Curve", VelocityCurveNames);
AftertouchCurveParameterDescriptor ParamDescAftertouchCurve("Aftertouch Curve", AftertouchCurveNames);
MidiClockSourceParameterDescriptor ParamDescMidiClockSource("Midi Clock Source", MidiClockSourceNames);
MidiConvertPositionParameterDescriptor ParamDescMidiConvertPosition("Convert Position", MidiConvertPositionNames);
// The name is the one stored and shown by every client so far; it stays as it is.
AftertouchSourceParameterDescriptor ParamDescAftertouchSource("Aftertouch CSourceurve", AftertouchSourceNames);
PatchProgPerfScaleTransposeParameterDescriptor ParamDescPatchProgPerfScaleTranspose(
    "Patch/Prog/Perf Transpose", PatchProgPerfScaleTransposeNames);
USBGadgetModeParameterDescriptor ParamDescUsbGadgetMode("USB Gadget Mode", UsbGadgetModeNames);
// Raw values count half-seconds, as GetVdqHoldTicks reads them, so the 60-second maximum is raw
// 120.
LinearTimeParameterDescriptor<2> VdqHoldTimeDescriptor("VDQ Hold Time", 0.0f, 60.0f, false, false, false);
IntegerParameterDescriptor NetworkNodeParameterDescriptor("Network Node", 1, 254,
                                                          &IntegerNumberParameterTextConverter<false>::Instance);
IntegerParameterDescriptor CmtIdParameterDescriptor("CMT ID", 0, 255,
                                                    &IntegerNumberParameterTextConverter<false>::Instance);
} // namespace

// --- descriptors --------------------------------------------------------------------------------

ParameterValue AutoPowerOffParameterDescriptor::StorageConverter::ConvertValueToStorage(const ParameterDescriptor&,
                                                                                       const ParameterValue& value) const
{
    // The parameter is a list choice while the stored field is in minutes: choice 1, "4 Hours",
    // becomes 240, and anything else, including a value that is not an Int32, becomes 0
    // (disabled).
    return ParameterValue(value.GetType() == ParameterValue::Int32Type && value.GetInt() == 1 ? 240 : 0);
}

ParameterValue AutoPowerOffParameterDescriptor::StorageConverter::ConvertValueFromStorage(
    const ParameterDescriptor&, const ParameterValue& stored) const
{
    // Each positive number of minutes selects "4 Hours", so the conversion is not exact both ways:
    // a stored 30 gives choice 1, which converts back to 240.
    return ParameterValue(stored.GetType() == ParameterValue::Int32Type && stored.GetInt() > 0 ? 1 : 0);
}

AutoPowerOffParameterDescriptor::AutoPowerOffParameterDescriptor()
    : FixedStringListParameterDescriptor("Auto Power Off Time", AutoPowerOffNames, 2, &mStorageConverter, false, 0)
{
}

// The one shared descriptor, whose address the SystemPreferences constructor registers.
AutoPowerOffParameterDescriptor AutoPowerOffParameterDescriptor::Instance;

std::string MasterTuneParameterDescriptor::ParameterTextConverter::ConvertValueToText(int value) const
{
    // The factor is 1/1200, an octave being 1200 cents, so value is in whole cents around A = 440
    // Hz: 50 gives about 452.89 Hz and -50 about 427.47 Hz.
    const float hz = 440.0f * std::exp2(static_cast<float>(value) * 0.00083333335f);
    char pitch[48];
    // Within the -50 to 50 range the text is far shorter than the buffer; snprintf would cut a
    // longer one off instead of writing past the end.
    std::snprintf(pitch, sizeof pitch, " cents (%.2f Hz)", static_cast<double>(hz));
    return DecimalNumberParameterTextConverter::ConvertValueToText(value) + pitch;
}

int MasterTuneParameterDescriptor::ParameterTextConverter::ConvertTextToValue(const std::string& text) const
{
    // Keeps only the leading run of signs, dots and digits, so text made by ConvertValueToText can
    // be read back: "12 cents (443.06 Hz)" is cut to "12". The run is not checked for being a
    // well-formed number.
    size_t length = 0;
    while (length < text.size()
           && (text[length] == '+' || text[length] == '-' || text[length] == '.'
               || (text[length] >= '0' && text[length] <= '9')))
        ++length;
    // Text that starts with any other character, a space included, leaves an empty string, and the
    // base converter decides what that means.
    return DecimalNumberParameterTextConverter::ConvertTextToValue(text.substr(0, length));
}

MasterTuneParameterDescriptor::MasterTuneParameterDescriptor(const char* name)
    : CentsParameterDescriptorTemplate<1>(name, -50.0f, 50.0f, true, false, true)
{
    // Replaces the text converter set up by the base, so the pitch in Hz appears beside the cents.
    SetTextConverter(&mMasterTuneTextConverter);
}

// --- the preferences object ---------------------------------------------------------------------

SystemPreferences::SystemPreferences(Context& context, const char* name)
    : StorableServerObject(context, name),
      mMasterTune("Master Tune"),
      mTranspose("Global Transpose"),
      mOctaveShift("Global Octave Shift"),
      mVelocityCurve("Velocity Curve"),
      mAftertouchCurve("Aftertouch Curve"),
      mMidiClockSource("Midi Clock Source"),
      mMidiConvertPosition("Convert Position"),
      mAftertouchSource("Aftertouch Source"),
      mPatchProgPerfScaleTranspose("Patch/Prog/Perf Transpose"),
      mUsbGadgetMode("USB Gadget Mode"),
      mVdqHoldTime("VDQ Hold Time"),
      mAutoPowerOff("Auto Power Off Time"),
      mNetworkNode("Network Node"),
      mCmtId("CMT ID")
{
    // The debug settings are a child object with a sub-message of their own, so Store and Recall
    // call them directly instead of treating them as a parameter.
    AddChildObject(&mDebugSettings);
    // Each default is a raw parameter value, not a stored one: for list parameters it is an index
    // into the name tables above, for the others a number in the parameter's own unit.
    RegisterParameter(mMasterTune, "Master Tune", &ParamDescMasterTune, ParameterValue(0), Enabled);
    RegisterParameter(mTranspose, "Global Transpose", &ParamDescTranspose, ParameterValue(0), Enabled);
    RegisterParameter(mOctaveShift, "Global Octave Shift", &ParamDescOctaveShift, ParameterValue(0), Enabled);
    RegisterParameter(mVelocityCurve, "Velocity Curve", &ParamDescVelocityCurve, ParameterValue(3), Enabled);
    RegisterParameter(mAftertouchCurve, "Aftertouch Curve", &ParamDescAftertouchCurve, ParameterValue(2), Enabled);
    RegisterParameter(mMidiClockSource, "Midi Clock Source", &ParamDescMidiClockSource, ParameterValue(0), Enabled);
    RegisterParameter(mMidiConvertPosition, "Convert Position", &ParamDescMidiConvertPosition, ParameterValue(0),
                      Enabled);
    // Index 3 is "Channel+Poly". The name given here is separate from the descriptor's name, which
    // differs for this parameter.
    RegisterParameter(mAftertouchSource, "Aftertouch Source", &ParamDescAftertouchSource, ParameterValue(3), Enabled);
    RegisterParameter(mPatchProgPerfScaleTranspose, "Patch/Prog/Perf Transpose", &ParamDescPatchProgPerfScaleTranspose,
                      ParameterValue(0), Enabled);
    // Index 1 selects "NCM", so this list does not default to its first entry.
    RegisterParameter(mUsbGadgetMode, "USB Gadget Mode", &ParamDescUsbGadgetMode, ParameterValue(1), Enabled);
    RegisterParameter(mVdqHoldTime, "VDQ Hold Time", &VdqHoldTimeDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mAutoPowerOff, "Auto Power Off Time", &AutoPowerOffParameterDescriptor::Instance,
                      ParameterValue(0), Enabled);
    // The default is 1 because 0 lies outside the descriptor's range of 1 to 254.
    RegisterParameter(mNetworkNode, "Network Node", &NetworkNodeParameterDescriptor, ParameterValue(1), Enabled);
    RegisterParameter(mCmtId, "CMT ID", &CmtIdParameterDescriptor, ParameterValue(0), Enabled);
    // Done after all registrations, so the context receives an object whose parameters are already
    // in place.
    context.AddRootObject(this);
    // Hands the default source to the context now; otherwise it would learn of it only at the
    // first change of the parameter.
    PublishAftertouchSource();
}

SystemPreferences::~SystemPreferences() = default;

void SystemPreferences::Store(VellProtocolMessage::SystemPreferences& message) const
{
    // Starts from the message last recalled, so fields that no parameter here covers survive a
    // recall followed by a store. CopyFrom also discards whatever the caller's message held
    // before, so it has to come first.
    message.CopyFrom(mRetainedFields);
    mDebugSettings.Store(*message.mutable_debug_settings());
    // Each field starts as read, so what this version does not write inside it (a switch
    // modulation mode, fields of a later version) is written back; only a list the parameter
    // writes itself is replaced.
    const auto store = [](const IntParameter& parameter, auto* field) {
        // This generic lambda is compiled for each field type passed below, so every such message
        // needs a modulation_list even when its parameter cannot be modulated.
        if (parameter.GetParameterDescriptor()->CanModulate())
            field->clear_modulation_list();
        parameter.StoreParameter(field);
    };
    // The mutable accessors create a sub-message that is absent, so every field listed here is
    // present in the stored result. A new parameter needs a line both here and in Recall, or its
    // value is not saved or not restored.
    store(mMidiClockSource, message.mutable_midi_clock_source());
    store(mVdqHoldTime, message.mutable_vdq_hold_time_seconds());
    store(mMasterTune, message.mutable_master_tune_cents());
    store(mAutoPowerOff, message.mutable_auto_power_off_minutes());
    store(mTranspose, message.mutable_transpose_semitones());
    store(mMidiConvertPosition, message.mutable_midi_convert_position());
    store(mPatchProgPerfScaleTranspose, message.mutable_patch_prog_perf_scale_transpose());
    store(mVelocityCurve, message.mutable_velocity_curve_index());
    store(mNetworkNode, message.mutable_network_node());
    store(mAftertouchCurve, message.mutable_aftertouch_curve());
// The USB gadget mode keeps its (deprecated) field: stored preferences still carry it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    store(mUsbGadgetMode, message.mutable_usb_gadget_mode());
#pragma GCC diagnostic pop
    store(mOctaveShift, message.mutable_octave_shift());
    store(mAftertouchSource, message.mutable_aftertouch_source());
    store(mCmtId, message.mutable_cmt_id());
}

void SystemPreferences::Recall(const VellProtocolMessage::SystemPreferences& message)
{
    // Keeps the entire message, including fields unknown to this build, for the next Store. It
    // replaces what an earlier Recall kept and does not merge with it, so nothing from older
    // preferences leaks into later ones.
    mRetainedFields.CopyFrom(message);
    mDebugSettings.Recall(message.debug_settings());
    // For a field missing from the message, the protobuf getter returns a default instance and not
    // null, so each parameter is recalled whether or not its field was stored.
    mMidiClockSource.RecallParameter(message.midi_clock_source());
    mVdqHoldTime.RecallParameter(message.vdq_hold_time_seconds());
    mMasterTune.RecallParameter(message.master_tune_cents());
    mAutoPowerOff.RecallParameter(message.auto_power_off_minutes());
    mTranspose.RecallParameter(message.transpose_semitones());
    mMidiConvertPosition.RecallParameter(message.midi_convert_position());
    mPatchProgPerfScaleTranspose.RecallParameter(message.patch_prog_perf_scale_transpose());
    mVelocityCurve.RecallParameter(message.velocity_curve_index());
    mNetworkNode.RecallParameter(message.network_node());
    mAftertouchCurve.RecallParameter(message.aftertouch_curve());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    mUsbGadgetMode.RecallParameter(message.usb_gadget_mode());
#pragma GCC diagnostic pop
    mOctaveShift.RecallParameter(message.octave_shift());
    // Nothing is published to the context here; a changed source gets there through
    // HandleChildValueChanged when the parameter reports its change.
    mAftertouchSource.RecallParameter(message.aftertouch_source());
    mCmtId.RecallParameter(message.cmt_id());
}

int SystemPreferences::GetVdqHoldTicks() const
{
    // Half-seconds to ticks of 1/750 s, rounded up: (v x 48000 + 127) / 128.
    const int halfSeconds = mVdqHoldTime.GetRawValue();
    // One half-second is raw 1: (48000 + 127) / 128 = 375 in integer division, which is half of
    // 750. The maximum, raw 120, gives 45000 ticks, and its intermediate of about 5.76 million
    // fits an int easily.
    return (halfSeconds * 48000 + 127) / 128;
}

float SystemPreferences::GetMasterTune() const
{
    // Raw cents become semitones: 50 gives 0.5 and -50 gives -0.5.
    return static_cast<float>(mMasterTune.GetRawValue()) * 0.01f;
}

void SystemPreferences::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    // Children are told apart by address. The context is updated before the base class handles the
    // change, so whatever that call sets off already finds the new source there.
    if (child == &mAftertouchSource)
        PublishAftertouchSource();
    // Called for every child, the aftertouch source included; returning early above would keep
    // that change from the base class.
    StorableServerObject::HandleChildValueChanged(child, changeType);
}

void SystemPreferences::PublishAftertouchSource() const
{
    // The context holds its own copy of the source, so each path that changes the parameter must
    // end here. The list has four entries, so the raw values 0 to 3 fit the narrower type.
    GetContext()->SetAftertouchSource(static_cast<std::uint8_t>(mAftertouchSource.GetRawValue()));
}
} // namespace Calliven
