// Voice assignment settings: the shared descriptors (note count with "Dynamic" and its limit
// from the fixed-polyphony configuration, mode and mono priority tables, unison voices and
// detune), the settings object's defaults and children, recall of odd stored values, the
// deprecated fields written back as read, byte-identical round trips read back with protoc,
// and the message's declaration order.
#include "Bank/VoiceAssignmentSettings.h"
#include "Engine/SynthLimits.h"

#include "ProtocRunner.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Calliven;
using SettingsMessage = VellProtocolMessage::VoiceAssignmentSettings;

namespace
{
/** Sets the note count of fixed polyphony for one test and restores the configuration. */
class FixedPolyNotes
{
public:
    // The initialiser list runs before the body, so the old value is saved before it is
    // overwritten. The configuration is global and shared by the tests, which is why it must be
    // put back.
    explicit FixedPolyNotes(int notes) : mSaved(SynthLimits::sConfiguration[8]) { SynthLimits::sConfiguration[8] = notes; }
    // The destructor runs when the scope ends, even if a failed assertion returns from the test
    // early, so one failure does not change the limits seen by later tests.
    ~FixedPolyNotes() { SynthLimits::sConfiguration[8] = mSaved; }

private:
    int mSaved;
};

// Applies the value with the same mode throughout, and the tests read or write the settings right
// afterwards without a processing step in between.
void Set(ParameterBase& parameter, const ParameterValue& value)
{
    parameter.SetValue(value, Object::InternalImmediate);
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns a string. After a failed run the test goes on with whatever text came back, so look
// at the first failure.
std::string Decode(const std::string& bytes)
{
    std::string text;
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.VoiceAssignmentSettings",
                                                "Bank/VoiceAssignmentSettings.proto", bytes, text),
              0);
    return text;
}

// Lets a test state just the fields it needs, with values and deprecated fields that the settings
// object itself would not produce. The others stay absent from the bytes, which matters for how
// they are recalled.
std::string Encode(const std::string& text)
{
    std::string bytes;
    EXPECT_EQ(CoreTestSupport::EncodeWithProtoc("VellProtocolMessage.VoiceAssignmentSettings",
                                                "Bank/VoiceAssignmentSettings.proto", text, bytes),
              0);
    return bytes;
}
} // namespace

TEST(VoiceAssignmentDescriptors, MaxNumNotesShowsDynamicAndFollowsFixedPolyphony)
{
    const MaxNumNotesDescriptor& notes = MaxNumNotesDescriptor::sInstance;
    EXPECT_STREQ(notes.GetName(), "Voice Assign Max Num Notes");
    EXPECT_FALSE(notes.CanModulate());
    EXPECT_FALSE(notes.ShouldSmooth());
    // 0 is a valid setting with a meaning of its own, not a count of no notes, so it is shown as a
    // word.
    EXPECT_EQ(notes.ConvertValueToText(ParameterValue(0)), "Dynamic");
    EXPECT_EQ(notes.ConvertValueToText(ParameterValue(12)), "12");
    // The text depends on the type of the value as well as on its number: a float is not rounded
    // to a count but shown as "Dynamic".
    EXPECT_EQ(notes.ConvertValueToText(ParameterValue(1.5f)), "Dynamic") << "not an integer";
    EXPECT_EQ(notes.ConvertValueToText(ParameterValue(500)), "64") << "clipped";
    EXPECT_EQ(notes.ConvertTextToValue("Dynamic").GetInt(), 0);
    // Checks the type too, since the descriptor shows a value of another type as "Dynamic"
    // whatever its number is.
    EXPECT_EQ(notes.ConvertTextToValue("Dynamic").GetType(), ParameterValue::Int32Type);
    // The word is matched with its exact case. The lower case form gives 0 as well, but by another
    // route: a text without digits reads as 0.
    EXPECT_EQ(notes.ConvertTextToValue("dynamic").GetInt(), 0) << "read as an integer: no digits";
    EXPECT_EQ(notes.ConvertTextToValue("12").GetInt(), 12);
    EXPECT_EQ(notes.ConvertTextToValue("100").GetInt(), 64);
    EXPECT_EQ(notes.ConvertValueToStorage(ParameterValue(12)).GetInt(), 12);

    // The upper limit is the smaller of 64 and this count. Not configured, that is 64 out of 96; a
    // count of 32 gives 32; a count of 100 gives 64 again. These two checks need a configuration
    // that no other test has left changed.
    EXPECT_EQ(SynthLimits::GetMaxNumNotesForFixedPoly(), 96) << "not configured: the voice count";
    EXPECT_EQ(notes.GetMaxValue(), 64);
    {
        // The block ends the override before the next one starts. The descriptor is the same
        // object as before, so its maximum must be worked out at the time of the call; text and
        // stored values follow the new limit too, and 40 becomes 32.
        FixedPolyNotes configured(32);
        EXPECT_EQ(notes.GetMaxValue(), 32);
        EXPECT_EQ(notes.ConvertTextToValue("40").GetInt(), 32);
        EXPECT_EQ(notes.ConvertValueFromStorage(ParameterValue(40)).GetInt(), 32);
    }
    {
        FixedPolyNotes configured(100);
        EXPECT_EQ(notes.GetMaxValue(), 64);
    }
}

TEST(VoiceAssignmentDescriptors, ListsReadUnknownNumbersAsTheirDefault)
{
    const VoiceAssignModeDescriptor& mode = VoiceAssignModeDescriptor::sInstance;
    EXPECT_STREQ(mode.GetName(), "Voice Assign Mode");
    EXPECT_EQ(mode.GetMaxValue(), 1);
    EXPECT_EQ(mode.ConvertValueToText(ParameterValue(1)), "Mono");
    EXPECT_EQ(mode.ConvertValueFromStorage(ParameterValue(1)).GetInt(), 1);
    // An unknown number falls back to the default and is not clipped to the nearest entry.
    // Clipping 5 to the range 0 to 1 would give Mono.
    EXPECT_EQ(mode.ConvertValueFromStorage(ParameterValue(5)).GetInt(), 0) << "Poly";

    // Two descriptors share one name and differ in length: the one without Duo stops at 2. A
    // parameter has to use the same one for its text and its storage, as 3 is a valid choice in
    // just one of them.
    const MonoPriorityDescriptor& withDuo = MonoPriorityDescriptor::InstanceWithDuo;
    const MonoPriorityDescriptor& withoutDuo = MonoPriorityDescriptor::InstanceWithoutDuo;
    EXPECT_STREQ(withDuo.GetName(), "Mono Priority");
    EXPECT_STREQ(withoutDuo.GetName(), "Mono Priority");
    EXPECT_EQ(withDuo.GetMaxValue(), 3);
    EXPECT_EQ(withoutDuo.GetMaxValue(), 2);
    EXPECT_EQ(withDuo.ConvertValueToText(ParameterValue(3)), "Duo");
    // A number outside the table gives an empty text and must not read past the end of the names.
    EXPECT_EQ(withoutDuo.ConvertValueToText(ParameterValue(3)), "");
    // A stored number with the result expected from each descriptor. The default of both is Last
    // (2), so 7 and -1 both become 2, where clipping would turn -1 into Low. A stored Duo is 3
    // with the longer table and falls back to 2 with the shorter one.
    struct Case
    {
        int stored;
        int withDuo;
        int withoutDuo;
    };
    for (const Case& c : {Case{SettingsMessage::MONO_PRIORITY_LOW, 0, 0}, Case{SettingsMessage::MONO_PRIORITY_HIGH, 1, 1},
                          Case{SettingsMessage::MONO_PRIORITY_LAST, 2, 2}, Case{SettingsMessage::MONO_PRIORITY_DUO, 3, 2},
                          Case{7, 2, 2}, Case{-1, 2, 2}})
    {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(withDuo.ConvertValueFromStorage(ParameterValue(c.stored)).GetInt(), c.withDuo);
        EXPECT_EQ(withoutDuo.ConvertValueFromStorage(ParameterValue(c.stored)).GetInt(), c.withoutDuo);
        // Passes the recalled number on to the text conversion, so a stored value that is unknown
        // to the table still ends up with a name to show.
        EXPECT_EQ(withoutDuo.ConvertValueToText(withoutDuo.ConvertValueFromStorage(ParameterValue(c.stored))),
                  MonoPriorityNames[c.withoutDuo]);
    }
    EXPECT_EQ(withDuo.ConvertValueToStorage(ParameterValue(3)).GetInt(), SettingsMessage::MONO_PRIORITY_DUO);
}

TEST(VoiceAssignmentDescriptors, UnisonVoicesAndDetune)
{
    const IntegerParameterDescriptor& voices = NumUnisonVoicesDescriptor::sInstance;
    EXPECT_STREQ(voices.GetName(), "Num Unison Voices");
    // The count starts at 1 because a note needs at least one voice. Recall relies on this
    // minimum: an absent count reads as 0 and is raised to 1.
    EXPECT_EQ(voices.GetMinValue(), 1);
    EXPECT_EQ(voices.GetMaxValue(), 16);
    EXPECT_TRUE(voices.CanModulate());
    EXPECT_FALSE(voices.ShouldSmooth());
    EXPECT_EQ(voices.ConvertValueToText(ParameterValue(16)), "16");

    // The range is in whole cents, so 200 is two semitones.
    const CentsParameterDescriptorTemplate<1>& detune = UnisonDetuneDescriptor::sInstance;
    EXPECT_STREQ(detune.GetName(), "Unison Detune");
    EXPECT_EQ(detune.GetMinValue(), 0);
    EXPECT_EQ(detune.GetMaxValue(), 200);
    EXPECT_TRUE(detune.CanModulate());
    EXPECT_TRUE(detune.ShouldSmooth());
    EXPECT_EQ(detune.GetUnitText(), "cents");
    EXPECT_EQ(detune.ConvertValueToText(ParameterValue(150)), "150");
    const ParameterValue stored = detune.ConvertValueToStorage(ParameterValue(150));
    // The value is an integer in use but a float in the message, whose field is a FloatParameter.
    // Storing it with the wrong type would not match that field.
    EXPECT_EQ(stored.GetType(), ParameterValue::FloatType);
    EXPECT_EQ(stored.GetFloat(), 150.0f);
    // Stored fractions are rounded to the nearest cent, not cut off: 12.6 becomes 13. The limit
    // applies on recall too, so 250 becomes 200.
    EXPECT_EQ(detune.ConvertValueFromStorage(ParameterValue(12.6f)).GetInt(), 13);
    EXPECT_EQ(detune.ConvertValueFromStorage(ParameterValue(250.0f)).GetInt(), 200);
}

TEST(VoiceAssignmentSettings, DefaultsAreNeutralAndChildrenFollowTheMessage)
{
    VoiceAssignmentSettings settings("Voice Assignment");
    EXPECT_EQ(settings.GetStorageTypeName(), "VoiceAssignmentSettings");
    const std::vector<std::string> names = {"Mode", "Single Trigger", "Stealing Priority", "Max Num Notes",
                                            "Mono Legato", "Mono Priority", "Num Unison Voices", "Unison Detune",
                                            "Unison Thickness", "Unison Stereo Spread", "Unison Random Phase",
                                            "Unison Sector Shaped Spread", "Chord Processor", "Hold", "Hold Range"};
    // Ends the test on a mismatch, since the loop below takes its indices from the names and would
    // ask for children that do not exist.
    ASSERT_EQ(settings.GetNumChildObjects(), static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(settings.GetMutableChildObject(static_cast<int>(i))->GetName(), names[i]);
    EXPECT_EQ(settings.GetMutableChildObject("Mode")->ConvertValueToText(settings.mMode.GetValue()), "Poly");
    EXPECT_EQ(settings.mMaxNumNotes.GetRawValue(), 0);
    // This default is not zero, unlike those of the mode and the switches, so it has to be set
    // explicitly.
    EXPECT_EQ(settings.mMonoPriority.GetRawValue(), VoiceAssignmentSettings::Last);
    EXPECT_EQ(settings.mNumUnisonVoices.GetRawValue(), 1);
    EXPECT_EQ(settings.mUnisonDetune.GetRawValue(), 0);
    EXPECT_EQ(settings.mChordProcessor.mEnable.GetRawValue(), 0);
    EXPECT_EQ(settings.mHold.GetRawValue(), 0);
    // The full key range by default, so switching hold on affects the whole keyboard until the
    // range is narrowed.
    EXPECT_EQ(settings.mHoldRange.GetMin(), 0);
    EXPECT_EQ(settings.mHoldRange.GetMax(), 127);
}

TEST(VoiceAssignmentSettings, RecallsOddStoredValues)
{
    VoiceAssignmentSettings settings("Voice Assignment");
    // Each value here is unusual in its own way: unknown list numbers, a fraction, a count above
    // the limit and a range with one bound. The read must still succeed and bring each of them to
    // a usable value.
    ASSERT_TRUE(settings.ReadFromBuffer(Encode("mode { value: 5 }\n"
                                               "mono_priority { value: 7 }\n"
                                               "unison_detune_cents { value: 12.6 }\n"
                                               "max_num_notes { value: 1000 }\n"
                                               "hold_range { min { value: 30 } }\n")));
    EXPECT_EQ(settings.mMode.GetRawValue(), VoiceAssignmentSettings::Poly);
    EXPECT_EQ(settings.mMonoPriority.GetRawValue(), VoiceAssignmentSettings::Last);
    EXPECT_EQ(settings.mUnisonDetune.GetRawValue(), 13);
    EXPECT_EQ(settings.mMaxNumNotes.GetRawValue(), 64);
    // An absent field is not left at its previous value or at its default; it is recalled as 0 and
    // then limited. The result equals the default just because the minimum is 1.
    EXPECT_EQ(settings.mNumUnisonVoices.GetRawValue(), 1) << "absent: 0, clipped to one voice";
    EXPECT_EQ(settings.mHoldRange.GetMin(), 30);
    // The missing bound of the range is an exception to that: it comes back as 127, not 0, so a
    // message with just a minimum still describes a range that is not empty.
    EXPECT_EQ(settings.mHoldRange.GetMax(), 127);

    // The same object is read a second time, so the values recalled above must be replaced. 3 is
    // accepted as Duo, which shows that this parameter uses the longer of the two priority tables.
    ASSERT_TRUE(settings.ReadFromBuffer(Encode("mono_priority { value: 3 }\nmode { value: 1 }\n")));
    EXPECT_EQ(settings.mMonoPriority.GetRawValue(), VoiceAssignmentSettings::Duo);
    EXPECT_EQ(settings.mMode.GetRawValue(), VoiceAssignmentSettings::Mono);
    // A failed read must leave the settings untouched and not half changed. Callers have to check
    // the result, because the object looks the same as before.
    EXPECT_FALSE(settings.ReadFromBuffer(std::string("\x0a\x05\x08", 3))) << "a damaged message";
    EXPECT_EQ(settings.mMode.GetRawValue(), VoiceAssignmentSettings::Mono) << "left as it was";
}

TEST(VoiceAssignmentSettings, RoundTripsToIdenticalBytes)
{
    VoiceAssignmentSettings settings("Voice Assignment");
    // Sets values that mostly differ from the defaults, so a field lost in writing or reading
    // changes the bytes or the checks below. Single trigger, stealing priority, stereo sector and
    // fixed velocity keep their defaults.
    Set(settings.mMode, ParameterValue(VoiceAssignmentSettings::Mono));
    Set(settings.mMaxNumNotes, ParameterValue(12));
    Set(settings.mMonoLegato, ParameterValue(1));
    Set(settings.mMonoPriority, ParameterValue(VoiceAssignmentSettings::High));
    Set(settings.mNumUnisonVoices, ParameterValue(4));
    Set(settings.mUnisonDetune, ParameterValue(150));
    Set(settings.mUnisonThickness, ParameterValue(30));
    Set(settings.mUnisonStereoSpread, ParameterValue(80));
    Set(settings.mUnisonRandomPhase, ParameterValue(1));
    Set(settings.mHold, ParameterValue(1));
    Set(settings.mHoldRange.mMin, ParameterValue(36));
    Set(settings.mHoldRange.mMax, ParameterValue(59));
    ProgramChordProcessor& chord = settings.mChordProcessor;
    Set(chord.mEnable, ParameterValue(1));
    // The entries must exist before they can be filled in. The second one stays unused on purpose
    // of the check below: its place in the list has to survive the round trip.
    chord.mNotes.SetNumChildObjects(4);
    const int notes[4] = {60, -1, 64, 67};
    for (int i = 0; i < 4; ++i)
    {
        auto* entry = static_cast<NoteAndVelocity*>(chord.mNotes.GetMutableChildObject(i));
        Set(entry->mNote, ParameterValue(notes[i]));
        Set(entry->mVelocity, ParameterValue(90 + i));
    }

    std::string bytes;
    ASSERT_TRUE(settings.WriteToBuffer(bytes));
    VoiceAssignmentSettings recalled("Recalled");
    ASSERT_TRUE(recalled.ReadFromBuffer(bytes));
    std::string again;
    ASSERT_TRUE(recalled.WriteToBuffer(again));
    // Equal bytes show more than equal values: nothing is added, dropped or reordered when
    // recalled settings are saved again, so saving an unchanged object does not alter its data.
    EXPECT_EQ(again, bytes);
    EXPECT_EQ(recalled.mChordProcessor.GetNumUsedNotes(), 3);
    // Used note 2 is list entry 3, since the entry with -1 is skipped, and its key is 67.
    EXPECT_EQ(recalled.mChordProcessor.GetNthUsedChordNote(2)->GetNote(), 67);
    EXPECT_EQ(recalled.mHoldRange.GetMax(), 59);

    const std::string text = Decode(bytes);
    // Spaces and line breaks follow protoc's text layout, two spaces per level. The notes of the
    // chord are nested deeper and so need the longer indents below.
    EXPECT_NE(text.find("unison_detune_cents {\n  value: 150\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mono_priority {\n  value: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("note_and_velocity {\n    note {\n      value: 60\n"), std::string::npos) << text;
    // The unused entry is written like any other, with -1 as its key. Leaving it out would move
    // the later entries forward on recall.
    EXPECT_NE(text.find("note_and_velocity {\n    note {\n      value: -1\n"), std::string::npos) << text;
    // 93 is 90 + 3, the velocity of the last entry, so the list was written to its end.
    EXPECT_NE(text.find("velocity {\n      value: 93\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("deprecated_field"), std::string::npos) << "not written when never read";
    EXPECT_EQ(text.find("chord_mode_on"), std::string::npos);
}

TEST(VoiceAssignmentSettings, SectorShapedSpreadAndHoldRangeAreWrittenBackAsStored)
{
    // Another writer may store any integer in this field; reading and writing the settings
    // must not change it.
    const int cases[] = {0, 1, 2, 7, -1, -2147483647 - 1, 2147483647};
    for (int stored : cases)
    {
        SettingsMessage original;
        original.mutable_unison_sector_shaped_spread()->set_value(stored);
        VoiceAssignmentSettings settings("Voice Assignment");
        ASSERT_TRUE(settings.ReadFromBuffer(original.SerializeAsString())) << stored;
        // Unlike the mode, this value is held as it came, even where it names no known choice.
        // Limiting it on recall would lose the number and the write below could not restore it.
        EXPECT_EQ(settings.mUnisonSectorShapedSpread.GetRawValue(), stored);
        std::string written;
        ASSERT_TRUE(settings.WriteToBuffer(written));
        SettingsMessage message;
        ASSERT_TRUE(message.ParseFromString(written));
        EXPECT_EQ(message.unison_sector_shaped_spread().value(), stored);
    }

    // A stored hold range is recalled as stored, bounds unlinked, even when inverted.
    SettingsMessage inverted;
    inverted.mutable_hold_range()->mutable_min()->set_value(90);
    inverted.mutable_hold_range()->mutable_max()->set_value(30);
    VoiceAssignmentSettings settings("Voice Assignment");
    ASSERT_TRUE(settings.ReadFromBuffer(inverted.SerializeAsString()));
    EXPECT_EQ(settings.mHoldRange.GetMin(), 90);
    EXPECT_EQ(settings.mHoldRange.GetMax(), 30);
    std::string written;
    ASSERT_TRUE(settings.WriteToBuffer(written));
    SettingsMessage message;
    ASSERT_TRUE(message.ParseFromString(written));
    EXPECT_EQ(message.hold_range().min().value(), 90);
    EXPECT_EQ(message.hold_range().max().value(), 30);
}

TEST(VoiceAssignmentSettings, WritesDeprecatedFieldsBackAsRead)
{
    VoiceAssignmentSettings settings("Voice Assignment");
    const std::string bytes = Encode("deprecated_field { value: 5 }\n"
                                     "chord_mode_on { value: true }\n"
                                     "num_unison_voices { value: 3 }\n"
                                     "chord_processor { note { note_offset { value: 4 } } }\n");
    ASSERT_TRUE(settings.ReadFromBuffer(bytes));
    EXPECT_EQ(settings.mNumUnisonVoices.GetRawValue(), 3);
    // The old switch is carried along but has no effect: the chord stays disabled although
    // chord_mode_on is true, and nothing converts one into the other.
    EXPECT_EQ(settings.mChordProcessor.mEnable.GetRawValue(), 0) << "chord_mode_on is not interpreted";
    std::string written;
    ASSERT_TRUE(settings.WriteToBuffer(written));
    const std::string text = Decode(written);
    // These fields have no child object to hold them, so the settings have to keep what was read.
    // Dropping them would silently remove data when another program's settings are loaded and
    // saved.
    EXPECT_NE(text.find("deprecated_field {\n  value: 5\n}"), std::string::npos) << text;
    EXPECT_NE(text.find("chord_mode_on {\n  value: true\n}"), std::string::npos) << text;
    // The relative note belongs to the nested chord and is kept by it, so this checks that the
    // settings pass the chord's message through in both directions. Three levels of nesting give
    // the six spaces.
    EXPECT_NE(text.find("note_offset {\n      value: 4"), std::string::npos) << text;
}

TEST(VoiceAssignmentSettings, MessageKeepsItsDeclarationOrder)
{
    const google::protobuf::Descriptor* descriptor = SettingsMessage::descriptor();
    // Pairs of number and name in declaration order, which is not numeric order: 35 comes before
    // 34, and 33 follows 37. Add a new field at its declared place and not by its number.
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "mode"},
        {2, "single_trigger"},
        {3, "stealing_priority"},
        {11, "max_num_notes"},
        {21, "mono_legato"},
        {22, "mono_priority"},
        {31, "num_unison_voices"},
        {32, "unison_detune_cents"},
        {35, "unison_thickness_percent"},
        {34, "unison_stereo_spread_unsigned_percent"},
        {36, "unison_randomphase_on"},
        {37, "unison_sector_shaped_spread"},
        {33, "deprecated_field"},
        {41, "chord_processor"},
        {42, "chord_mode_on"},
        {51, "hold"},
        {52, "hold_range"},
    };
    // The loop below uses the descriptor's count to index the expected list, so the test must end
    // here if the two differ.
    ASSERT_EQ(descriptor->field_count(), static_cast<int>(expected.size()));
    for (int i = 0; i < descriptor->field_count(); ++i)
    {
        // field(i) counts in the order of declaration, so a field that is moved fails here even
        // when its number and name are unchanged.
        EXPECT_EQ(descriptor->field(i)->number(), expected[static_cast<std::size_t>(i)].first) << i;
        EXPECT_EQ(descriptor->field(i)->name(), expected[static_cast<std::size_t>(i)].second) << i;
    }
    EXPECT_EQ(descriptor->FindFieldByName("chord_processor")->message_type()->full_name(),
              "VellProtocolMessage.ProgramChordProcessor");
    EXPECT_EQ(descriptor->FindFieldByName("hold_range")->message_type()->full_name(), "VellProtocolMessage.DiscreteRange");
    EXPECT_EQ(descriptor->FindFieldByName("unison_detune_cents")->message_type()->name(), "FloatParameter");
    EXPECT_EQ(descriptor->enum_type_count(), 2);
    EXPECT_EQ(descriptor->FindEnumTypeByName("Version"), nullptr);

    const google::protobuf::Descriptor* chord = VellProtocolMessage::ProgramChordProcessor::descriptor();
    ASSERT_EQ(chord->field_count(), 4);
    // The deprecated option is just a mark: protobuf still reads and writes the field, which the
    // write-back of earlier relative notes depends on.
    EXPECT_TRUE(chord->field(0)->options().deprecated()) << chord->field(0)->name();
    EXPECT_EQ(chord->field(3)->name(), "note_and_velocity");
}
