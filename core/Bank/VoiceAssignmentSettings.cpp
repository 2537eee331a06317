// Voice assignment settings: the shared descriptors, the parameters and the stored form.
#include "Bank/VoiceAssignmentSettings.h"

#include "Engine/SynthLimits.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Storage/KeptFields.h"

#include <algorithm>
#include <limits>

namespace Calliven
{
using VoiceAssignmentMessage = VellProtocolMessage::VoiceAssignmentSettings;

// Positions are raw values, and the converter table below lists the stored modes in the same
// order.
const char* const VoiceAssignModeNames[2] = {"Poly", "Mono"};
// "Duo" has to stay last: the descriptor without it uses this same array and just counts one entry
// fewer.
const char* const MonoPriorityNames[4] = {"Low", "High", "Last", "Duo"};

const VoiceAssignModeDescriptor::StorageConverter VoiceAssignModeDescriptor::sStorageConverter{
    VoiceAssignmentMessage::MODE_POLY, VoiceAssignmentMessage::MODE_MONO};

VoiceAssignModeDescriptor::VoiceAssignModeDescriptor(const char* name)
    : FixedStringListParameterDescriptor(name, VoiceAssignModeNames, 2, &sStorageConverter, false, 0)
{
}

VoiceAssignModeDescriptor VoiceAssignModeDescriptor::sInstance("Voice Assign Mode");

// Indexed by raw value like the names above, so raw 2 ("Last") is stored as MONO_PRIORITY_LAST.
// Both instances below share this table, including the one that offers three entries.
const MonoPriorityDescriptor::StorageConverter MonoPriorityDescriptor::sStorageConverter{
    VoiceAssignmentMessage::MONO_PRIORITY_LOW, VoiceAssignmentMessage::MONO_PRIORITY_HIGH,
    VoiceAssignmentMessage::MONO_PRIORITY_LAST, VoiceAssignmentMessage::MONO_PRIORITY_DUO};

// numEntries cuts the list from the end: 4 offers all the names, 3 stops after "Last". It must not
// exceed the four names in the array.
MonoPriorityDescriptor::MonoPriorityDescriptor(const char* name, int numEntries)
    : FixedStringListParameterDescriptor(name, MonoPriorityNames, numEntries, &sStorageConverter, false, 0)
{
}

MonoPriorityDescriptor MonoPriorityDescriptor::InstanceWithDuo("Mono Priority", 4);
MonoPriorityDescriptor MonoPriorityDescriptor::InstanceWithoutDuo("Mono Priority", 3);

// The base class gets the fixed upper bound, while GetMaxValue works out the one that currently
// applies. The lower bound 0 is not a count of notes but the "Dynamic" setting.
MaxNumNotesDescriptor::MaxNumNotesDescriptor(const char* name)
    : BasicParameterDescriptor(name, 0, kStaticMaxValue, &IntegerNumberParameterTextConverter<false>::Instance,
                               TypeNumericInt, nullptr, false, false)
{
}

int MaxNumNotesDescriptor::GetMaxValue() const
{
    // The synth limit is asked for on each call instead of being stored, so the result follows it
    // if it changes, but never goes above kStaticMaxValue.
    return std::min(SynthLimits::GetMaxNumNotesForFixedPoly(), kStaticMaxValue);
}

std::string MaxNumNotesDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    // The type is tested before GetInt is called, so a value that is not an Int32 also reads
    // "Dynamic". An Int32 of 0 gives "Dynamic" and 5 goes on to the number converter, giving "5".
    if (value.GetType() != ParameterValue::Int32Type || value.GetInt() == 0)
        return "Dynamic";
    return BasicParameterDescriptor::ConvertValueToText(value);
}

ParameterValue MaxNumNotesDescriptor::ConvertTextToValue(const std::string& text) const
{
    // The inverse of the special case in ConvertValueToText, so the text shown for 0 can be
    // entered again. The match is exact, including case; other text goes to the base class to be
    // converted as a number.
    if (text == "Dynamic")
        return ParameterValue(0);
    return BasicParameterDescriptor::ConvertTextToValue(text);
}

MaxNumNotesDescriptor MaxNumNotesDescriptor::sInstance("Voice Assign Max Num Notes");

// The range starts at 1, not 0, because a note has at least one voice; 1 is also the default
// registered below and means no added unison voices.
IntegerParameterDescriptor NumUnisonVoicesDescriptor::sInstance(
    "Num Unison Voices", 1, 16, &IntegerNumberParameterTextConverter<false>::Instance, nullptr, true, false);

// The upper end of 200 cents is two semitones.
CentsParameterDescriptorTemplate<1> UnisonDetuneDescriptor::sInstance("Unison Detune", 0.0f, 200.0f, false, true, true);

// The bounds are the limits of int itself, so no int value lies outside the range.
IntegerParameterDescriptor UnisonSectorShapedSpreadDescriptor::sInstance(
    "Unison Sector Shaped Spread", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
    &IntegerNumberParameterTextConverter<false>::Instance, nullptr, false, false);

VoiceAssignmentSettings::VoiceAssignmentSettings(const char* name)
    : StorableServerObject<VellProtocolMessage::VoiceAssignmentSettings, ServerObject>(name)
{
    // Several parameters point to the same two descriptors. That works because a descriptor holds
    // only the range and conversions, while each parameter holds its own value.
    const ParameterDescriptor* toggle = &BoolParameterDescriptor::NonModulatableInstance;
    const ParameterDescriptor* percent = &PercentParameterDescriptor::UnsignedInstance;
    RegisterParameter(mMode, "Mode", &VoiceAssignModeDescriptor::sInstance, ParameterValue(Poly), Enabled);
    RegisterParameter(mSingleTrigger, "Single Trigger", toggle, ParameterValue(0), Enabled);
    RegisterParameter(mStealingPriority, "Stealing Priority", toggle, ParameterValue(0), Enabled);
    // The default 0 is the "Dynamic" setting, not a limit of zero notes.
    RegisterParameter(mMaxNumNotes, "Max Num Notes", &MaxNumNotesDescriptor::sInstance, ParameterValue(0), Enabled);
    RegisterParameter(mMonoLegato, "Mono Legato", toggle, ParameterValue(0), Enabled);
    // The default is named because raw 0 would be "Low". This parameter uses the four-entry
    // descriptor, so "Duo" can be chosen here.
    RegisterParameter(mMonoPriority, "Mono Priority", &MonoPriorityDescriptor::InstanceWithDuo, ParameterValue(Last),
                      Enabled);
    RegisterParameter(mNumUnisonVoices, "Num Unison Voices", &NumUnisonVoicesDescriptor::sInstance, ParameterValue(1),
                      Enabled);
    RegisterParameter(mUnisonDetune, "Unison Detune", &UnisonDetuneDescriptor::sInstance, ParameterValue(0), Enabled);
    RegisterParameter(mUnisonThickness, "Unison Thickness", percent, ParameterValue(0), Enabled);
    RegisterParameter(mUnisonStereoSpread, "Unison Stereo Spread", percent, ParameterValue(0), Enabled);
    RegisterParameter(mUnisonRandomPhase, "Unison Random Phase", toggle, ParameterValue(0), Enabled);
    RegisterParameter(mUnisonSectorShapedSpread, "Unison Sector Shaped Spread",
                      &UnisonSectorShapedSpreadDescriptor::sInstance, ParameterValue(0), Enabled);
    AddChildObject(&mChordProcessor);
    RegisterParameter(mHold, "Hold", toggle, ParameterValue(0), Enabled);
    AddChildObject(&mHoldRange);
    // Both ends of the hold range are MIDI keys and share one descriptor.
    mHoldRange.Initialize("Min", "Max", &MidiKeyParameterDescriptor::NonModulatableStandardRangeInstance);
}

VoiceAssignmentSettings::~VoiceAssignmentSettings()
{
    // The chord processor and hold range are members, destroyed after this body but before the
    // base class that lists them, so they leave the list first.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void VoiceAssignmentSettings::Store(VellProtocolMessage::VoiceAssignmentSettings& message) const
{
    // The kept message still holds the recalled value of each parameter below, so it must be
    // merged before they write. With 4 unison voices recalled and 2 set since, the merge writes 4
    // and StoreParameter then replaces it with 2. What the parameters do not write, such as
    // unknown fields, stays as recalled.
    message.MergeFrom(mKeptFields);
    mMode.StoreParameter(message.mutable_mode());
    mSingleTrigger.StoreParameter(message.mutable_single_trigger());
    mStealingPriority.StoreParameter(message.mutable_stealing_priority());
    mMaxNumNotes.StoreParameter(message.mutable_max_num_notes());
    mMonoLegato.StoreParameter(message.mutable_mono_legato());
    mMonoPriority.StoreParameter(message.mutable_mono_priority());
    mNumUnisonVoices.StoreParameter(message.mutable_num_unison_voices());
    mUnisonDetune.StoreParameter(message.mutable_unison_detune_cents());
    mUnisonThickness.StoreParameter(message.mutable_unison_thickness_percent());
    mUnisonStereoSpread.StoreParameter(message.mutable_unison_stereo_spread_unsigned_percent());
    mUnisonRandomPhase.StoreParameter(message.mutable_unison_randomphase_on());
    mUnisonSectorShapedSpread.StoreParameter(message.mutable_unison_sector_shaped_spread());
    // The kept message has no chord processor field, so this call alone fills it.
    mChordProcessor.Store(*message.mutable_chord_processor());
    mHold.StoreParameter(message.mutable_hold());
    mHoldRange.Store(message.mutable_hold_range());
}

void VoiceAssignmentSettings::Recall(const VellProtocolMessage::VoiceAssignmentSettings& message)
{
    // A full copy, so the caller's message stays intact, unlike in the track recalls, which take
    // fields out of theirs. Copying also replaces everything kept from an earlier recall.
    mKeptFields.CopyFrom(message);
    // The chord processor stores itself, so its field is dropped here. If it stayed, each store
    // would first merge the old recalled copy underneath the current one.
    KeepAllFieldsExcept(mKeptFields, {VoiceAssignmentMessage::kChordProcessorFieldNumber});
    // An absent field reads as its default instance, so each parameter is recalled even from a
    // message that lacks it. A new setting needs a line both here and in Store; with neither, a
    // field in the message is still written back as recalled.
    mMode.RecallParameter(message.mode());
    mSingleTrigger.RecallParameter(message.single_trigger());
    mStealingPriority.RecallParameter(message.stealing_priority());
    mMaxNumNotes.RecallParameter(message.max_num_notes());
    mMonoLegato.RecallParameter(message.mono_legato());
    mMonoPriority.RecallParameter(message.mono_priority());
    mNumUnisonVoices.RecallParameter(message.num_unison_voices());
    mUnisonDetune.RecallParameter(message.unison_detune_cents());
    mUnisonThickness.RecallParameter(message.unison_thickness_percent());
    mUnisonStereoSpread.RecallParameter(message.unison_stereo_spread_unsigned_percent());
    mUnisonRandomPhase.RecallParameter(message.unison_randomphase_on());
    mUnisonSectorShapedSpread.RecallParameter(message.unison_sector_shaped_spread());
    mChordProcessor.Recall(message.chord_processor());
    mHold.RecallParameter(message.hold());
    // The hold range field also stays in the kept message, so anything in it that mHoldRange does
    // not write is kept for the next store.
    mHoldRange.Recall(message.hold_range());
}
} // namespace Calliven
