// Chord notes and chord triggers: the two descriptors (both note instances alike), the
// program chord's queries over lists with unused entries, and its stored form, including the
// earlier relative notes it writes back as read and the limit on the number of entries it
// holds (those beyond it are written back as read); and
// the fields of the five chord and note messages.
#include "MIDI/ChordProcessor.pb.h"
#include "MIDI/NoteWithOffDescriptor.h"
#include "MIDI/ProgramChordProcessor.h"

#include "ModulationTestSupport.h"
#include "ProtocRunner.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Calliven;

namespace
{
// Resizes the list to match the vector and gives entry i the velocity 100 + i. A velocity read
// back therefore names the list position it came from: 102 is the third entry, whatever key it
// holds. A note of -1 makes an unused entry that still takes up a position.
void SetChordNotes(ProgramChordProcessor& chord, const std::vector<int>& notes)
{
    chord.mNotes.SetNumChildObjects(static_cast<int>(notes.size()));
    for (std::size_t i = 0; i < notes.size(); ++i)
    {
        // The list hands out its children as a general type, so the cast is unchecked and relies
        // on the list holding NoteAndVelocity entries. DefaultsAndChildNames checks the list's
        // stored type name.
        auto* entry = static_cast<NoteAndVelocity*>(chord.mNotes.GetMutableChildObject(static_cast<int>(i)));
        entry->mNote.SetValue(ParameterValue(notes[i]), Object::InternalImmediate);
        entry->mVelocity.SetValue(ParameterValue(static_cast<int>(100 + i)), Object::InternalImmediate);
    }
}

// The index here is the position in the list with unused entries counted, unlike
// GetNthUsedChordNote, which skips them. Returning the entry's address lets a test check that a
// query returned that very entry and not one with equal values.
const NoteAndVelocity* EntryAt(const ProgramChordProcessor& chord, int index)
{
    return static_cast<const NoteAndVelocity*>(chord.mNotes.GetMutableChildObject(index));
}
} // namespace

TEST(NoteWithOffDescriptor, ShowsAndReadsOffAndKeysInBothInstances)
{
    // Both instances go through the same checks, so a difference in range, text or storage between
    // them shows up, and the trace below names the one that failed.
    for (const NoteWithOffDescriptor* descriptor : {&NoteWithOffDescriptor::sInstance, &sNoteWithOffDescriptor})
    {
        SCOPED_TRACE(descriptor == &sNoteWithOffDescriptor ? "chord-trigger instance" : "shared instance");
        EXPECT_STREQ(descriptor->GetName(), "NoteWithOffDescriptor");
        EXPECT_EQ(descriptor->GetMinValue(), -1);
        EXPECT_EQ(descriptor->GetMaxValue(), 127);
        EXPECT_FALSE(descriptor->CanModulate());
        EXPECT_FALSE(descriptor->ShouldSmooth());
        EXPECT_EQ(descriptor->ConvertValueToText(ParameterValue(-1)), "Off");
        // Octave numbers start at -1, twelve keys to an octave: 60 / 12 - 1 = 4 gives C4, 0 gives
        // C-1, and 127 is 7 keys above the C of octave 9, hence G9.
        EXPECT_EQ(descriptor->ConvertValueToText(ParameterValue(60)), "C4");
        EXPECT_EQ(descriptor->ConvertValueToText(ParameterValue(0)), "C-1");
        EXPECT_EQ(descriptor->ConvertValueToText(ParameterValue(127)), "G9");
        // The two words for an unused note are matched with their exact case. In lower case they
        // are not recognised and read as key 60, so a mistyped word gives a middle C and not
        // "Off". Plain numbers, including -1, are read as the value itself.
        for (const auto& [text, value] : std::vector<std::pair<std::string, int>>{
                 {"Off", -1}, {"None", -1}, {"off", 60}, {"none", 60}, {"C#4", 61}, {"60", 60}, {"-1", -1}})
            EXPECT_EQ(descriptor->ConvertTextToValue(text).GetInt(), value) << text;
        EXPECT_EQ(descriptor->ConvertValueToStorage(ParameterValue(-1)).GetInt(), -1);
        EXPECT_EQ(descriptor->ConvertValueFromStorage(ParameterValue(200)).GetInt(), 127) << "clipped on recall";
    }
}

TEST(TriggerAdvanceGroupDescriptor, ShowsNoneForZeroAndReadsOffAsZero)
{
    const TriggerAdvanceGroupDescriptor& descriptor = sTriggerAdvanceGroupDescriptor;
    EXPECT_STREQ(descriptor.GetName(), "TriggerAdvanceGroupDescriptor");
    EXPECT_EQ(descriptor.GetMinValue(), 0);
    EXPECT_EQ(descriptor.GetMaxValue(), 4);
    EXPECT_FALSE(descriptor.CanModulate());
    EXPECT_FALSE(descriptor.ShouldSmooth());
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(0)), "None");
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(3)), "3");
    // A value beyond the last group is clipped before it is shown, so 9 reads as "4". Text is
    // limited the same way below, where "7" gives 4.
    EXPECT_EQ(descriptor.ConvertValueToText(ParameterValue(9)), "4");
    // Here 0 means no group, so "Off" and "None" both read as 0, and so does text without a number
    // such as "x". This differs from the note descriptor, whose "Off" is -1.
    for (const auto& [text, value] :
         std::vector<std::pair<std::string, int>>{{"Off", 0}, {"None", 0}, {"2", 2}, {"+3", 3}, {"7", 4}, {"x", 0}})
        EXPECT_EQ(descriptor.ConvertTextToValue(text).GetInt(), value) << text;
    EXPECT_EQ(descriptor.ConvertValueToStorage(ParameterValue(3)).GetInt(), 3);
}

TEST(ProgramChordProcessor, CountsAndListsOnlyUsedNotes)
{
    ProgramChordProcessor chord("Chord");
    EXPECT_EQ(chord.GetNumUsedNotes(), 0);
    // With no used note the lowest note is 128, one above the highest key, so a caller comparing
    // keys against it finds every real key lower. Callers must not use it as a key without
    // checking for this.
    EXPECT_EQ(chord.GetLowestNoteInChord(), 128);
    EXPECT_EQ(chord.GetNthUsedChordNote(0), nullptr) << "no entries";

    // The unused entry at position 1 shifts the later ones: used notes 0, 1 and 2 are list entries
    // 0, 2 and 3. The keys are unsorted, so the lowest note has to be searched for and is not
    // simply the first used entry.
    SetChordNotes(chord, {64, -1, 60, 67});
    EXPECT_EQ(chord.GetNumUsedNotes(), 3);
    EXPECT_EQ(chord.GetLowestNoteInChord(), 60);
    EXPECT_EQ(chord.GetNthUsedChordNote(0), EntryAt(chord, 0));
    EXPECT_EQ(chord.GetNthUsedChordNote(1), EntryAt(chord, 2));
    EXPECT_EQ(chord.GetNthUsedChordNote(1)->GetNote(), 60);
    // 102 is 100 plus list position 2, which confirms that the unused entry was skipped together
    // with its velocity.
    EXPECT_EQ(chord.GetNthUsedChordNote(1)->GetVelocity(), 102);
    EXPECT_EQ(chord.GetNthUsedChordNote(2), EntryAt(chord, 3));
    // Index 3 is a valid list position but past the last used note, so the result must be null. A
    // bound taken from the number of entries would let it through.
    EXPECT_EQ(chord.GetNthUsedChordNote(3), nullptr) << "four entries, three used";
    EXPECT_EQ(chord.GetNthUsedChordNote(4), nullptr);
    EXPECT_EQ(chord.GetNthUsedChordNote(-1), nullptr);

    // A list of unused entries must answer just like an empty one: no used notes, 128 as the
    // lowest and null for the first.
    SetChordNotes(chord, {-1, -1, -1});
    EXPECT_EQ(chord.GetNumUsedNotes(), 0);
    EXPECT_EQ(chord.GetLowestNoteInChord(), 128);
    EXPECT_EQ(chord.GetNthUsedChordNote(0), nullptr);

    // Being unused is marked by -1, not by 0. A test for a note above 0 would lose the lowest key
    // and return 127 here.
    SetChordNotes(chord, {0, 127});
    EXPECT_EQ(chord.GetLowestNoteInChord(), 0) << "key 0 is a used note";
}

TEST(ProgramChordProcessor, VoiceLayerQueriesNeverAllocate)
{
    ProgramChordProcessor chord("Chord");
    // The list is filled before the counter is read, since creating entries may allocate. What is
    // measured is the queries alone.
    SetChordNotes(chord, {64, -1, 60, 67, -1, 72});
    int sum = 0;
    const std::uint64_t before = Testing::GetAllocationCount();
    for (int i = 0; i < 100; ++i)
    {
        sum += chord.GetNumUsedNotes() + chord.GetLowestNoteInChord();
        // The index runs from 0 to 5 while four notes are used, so indices 4 and 5 return null and
        // the loop covers both the found and the not found path.
        if (const NoteAndVelocity* entry = chord.GetNthUsedChordNote(i % 6))
            sum += entry->GetNote() + entry->GetVelocity();
    }
    EXPECT_EQ(Testing::GetAllocationCount() - before, 0u);
    // Checking the sum gives the query results a use and shows that the loop did read real notes.
    EXPECT_GT(sum, 0);
}

TEST(ProgramChordProcessor, DefaultsAndChildNames)
{
    ProgramChordProcessor chord("Chord");
    EXPECT_EQ(chord.mEnable.GetRawValue(), 0);
    EXPECT_EQ(chord.mFixedVelocity.GetRawValue(), 0);
    // An assertion that ends the test, because the lines below index children 0 to 2.
    ASSERT_EQ(chord.GetNumChildObjects(), 3);
    EXPECT_STREQ(chord.GetMutableChildObject(0)->GetName(), "Enable");
    EXPECT_STREQ(chord.GetMutableChildObject(1)->GetName(), "Fixed Velocity");
    EXPECT_STREQ(chord.GetMutableChildObject(2)->GetName(), "Notes");
    EXPECT_EQ(chord.mNotes.GetChildStorageTypeName(), "NoteAndVelocity");
    // Growing the list creates entries in their default state. Since that state is unused,
    // enlarging a chord adds no sounding note until a key is set.
    chord.mNotes.SetNumChildObjects(1);
    EXPECT_EQ(EntryAt(chord, 0)->GetNote(), -1) << "a new entry is unused";
    EXPECT_EQ(EntryAt(chord, 0)->GetVelocity(), 127);
}

TEST(ProgramChordProcessor, RecallKeepsRelativeNotesAndLimitsTheEntries)
{
    // Written by another program: relative notes of the earlier form and 20 entries.
    std::string text = "note { note_offset { value: 7 } velocity_scale { value: 0.5 } }\n"
                       "note { note_offset { value: -5 } }\n"
                       "enable { value: true }\n";
    // The keys run from 40 to 59, so a key tells its position. The last entry held, at position
    // 15, must be 40 + 15 = 55.
    for (int i = 0; i < 20; ++i)
        text += "note_and_velocity { note { value: " + std::to_string(40 + i) + " } velocity { value: 90 } }\n";
    std::string bytes;
    // Encoding with protoc makes the input independent of the class under test, so an error shared
    // by its reader and writer cannot hide itself.
    ASSERT_EQ(CoreTestSupport::EncodeWithProtoc("VellProtocolMessage.ProgramChordProcessor",
                                                "MIDI/ProgramChordProcessor.proto", text, bytes),
              0);

    ProgramChordProcessor chord("Chord");
    ASSERT_TRUE(chord.ReadFromBuffer(bytes));
    EXPECT_EQ(chord.mEnable.GetRawValue(), 1);
    // The surplus entries are cut from the end: the first ones stay in place and the list stops at
    // the limit, while the read itself still succeeds.
    EXPECT_EQ(chord.mNotes.GetNumChildObjects(), ProgramChordProcessor::kMaxNumChordNotes);
    EXPECT_EQ(chord.GetLowestNoteInChord(), 40);
    EXPECT_EQ(chord.GetNthUsedChordNote(15)->GetNote(), 55);

    std::string written;
    ASSERT_TRUE(chord.WriteToBuffer(written));
    std::string decoded;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.ProgramChordProcessor",
                                                "MIDI/ProgramChordProcessor.proto", written, decoded),
              0);
    // The four spaces match protoc's text layout, which indents by two per level, and the value
    // sits inside both note and note_offset. A check at another depth needs other spaces.
    EXPECT_NE(decoded.find("note_offset {\n    value: 7"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("note_offset {\n    value: -5"), std::string::npos) << decoded;

    // A later message without relative notes drops the kept ones.
    VellProtocolMessage::ProgramChordProcessor plain;
    plain.mutable_enable()->set_value(false);
    // Recall replaces the whole state, including what was kept from the previous message for
    // writing back. Relative notes left over from one chord would otherwise be saved into the
    // next.
    chord.Recall(plain);
    ASSERT_TRUE(chord.WriteToBuffer(written));
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.ProgramChordProcessor",
                                                "MIDI/ProgramChordProcessor.proto", written, decoded),
              0);
    EXPECT_EQ(decoded.find("note_offset"), std::string::npos) << decoded;
    // The message has no entries, so the list shrinks to nothing instead of keeping the 16 held
    // before.
    EXPECT_EQ(chord.mNotes.GetNumChildObjects(), 0);
}

TEST(ProgramChordProcessor, EntriesBeyondTheLimitAreWrittenBackAsReadNotDropped)
{
    // 1,000 stored entries: the chord plays the first 16 and writes all 1,000 back, the ones it
    // does not hold byte for byte; an edit of a held entry leaves them as they were.
    VellProtocolMessage::ProgramChordProcessor stored;
    stored.mutable_enable()->set_value(true);
    for (int i = 0; i < 1000; ++i)
    {
        // As the chord writes an entry: both parameters with their (empty) modulation lists.
        auto* entry = stored.add_note_and_velocity();
        // The keys wrap after 127 and so stay valid, which means each of the entries held counts
        // as used and the used count equals the limit.
        entry->mutable_note()->set_value(i % 128);
        entry->mutable_note()->mutable_modulation_list();
        entry->mutable_velocity()->set_value(1 + i % 127);
        entry->mutable_velocity()->mutable_modulation_list();
    }
    // A submessage that is present but empty takes bytes, while an absent one takes none. These
    // empty lists must be set for the byte comparison below to hold.
    stored.mutable_enable()->mutable_modulation_list();
    stored.mutable_fixed_velocity()->mutable_modulation_list();
    ProgramChordProcessor chord("Chord");
    ASSERT_TRUE(chord.ReadFromBuffer(stored.SerializeAsString()));
    EXPECT_EQ(chord.mNotes.GetNumChildObjects(), ProgramChordProcessor::kMaxNumChordNotes);
    EXPECT_EQ(chord.GetNumUsedNotes(), ProgramChordProcessor::kMaxNumChordNotes);

    VellProtocolMessage::ProgramChordProcessor written;
    chord.Store(written);
    EXPECT_EQ(written.note_and_velocity_size(), 1000);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two long binary strings; the
    // shortened text of the message is shown instead.
    EXPECT_TRUE(written.SerializeAsString() == stored.SerializeAsString()) << written.ShortDebugString().substr(0, 400);

    auto* first = static_cast<NoteAndVelocity*>(chord.mNotes.GetMutableChildObject(0));
    first->mNote.SetValue(ParameterValue(60), Object::InternalImmediate);
    VellProtocolMessage::ProgramChordProcessor edited;
    chord.Store(edited);
    ASSERT_EQ(edited.note_and_velocity_size(), 1000);
    EXPECT_EQ(edited.note_and_velocity(0).note().value(), 60);
    // Starts at 1 because entry 0 was edited. The range covers both the other held entries, 1 to
    // 15, and the ones kept as read, 16 to 999, so the two groups must also join in the right
    // order.
    for (int i = 1; i < 1000; ++i)
        ASSERT_EQ(edited.note_and_velocity(i).SerializeAsString(), stored.note_and_velocity(i).SerializeAsString())
            << "entry " << i;

    // Storing twice writes the kept entries once each time.
    VellProtocolMessage::ProgramChordProcessor again;
    // Store must not use up or add to the kept entries: a growing list would give more than 1,000
    // here, an emptied one 16.
    chord.Store(again);
    EXPECT_EQ(again.note_and_velocity_size(), 1000);
}

TEST(ChordMessages, FieldsKeepTheirNumbersAndTypes)
{
    using google::protobuf::DescriptorPool;
    // One expected field. Protobuf identifies fields by number in its binary form and by name in
    // its text form, so changing either breaks data or text written earlier.
    struct Field
    {
        const char* message;
        int number;
        const char* name;
        const char* type; // message type, or the enum's name
        bool repeated;
    };
    const Field fields[] = {
        {"NoteAndVelocity", 1, "note", "IntParameter", false},
        {"NoteAndVelocity", 2, "velocity", "IntParameter", false},
        {"RelativeNote", 1, "note_offset", "IntParameter", false},
        {"RelativeNote", 2, "velocity_scale", "FloatParameter", false},
        {"ChordWithTrigger", 1, "notes", "NoteAndVelocity", true},
        {"ChordWithTrigger", 2, "trigger_type", "TriggerType", false},
        {"ChordWithTrigger", 3, "trigger_value", "IntParameter", false},
        {"ChordWithTrigger", 4, "trigger_advance_group", "IntParameter", false},
        {"ChordProcessor", 1, "enable_chord_mode", "BoolParameter", false},
        {"ChordProcessor", 2, "fixed_velocity", "BoolParameter", false},
        {"ChordProcessor", 3, "chord", "ChordWithTrigger", true},
        {"ProgramChordProcessor", 1, "note", "RelativeNote", true},
        {"ProgramChordProcessor", 2, "enable", "BoolParameter", false},
        {"ProgramChordProcessor", 3, "fixed_velocity", "BoolParameter", false},
        {"ProgramChordProcessor", 4, "note_and_velocity", "NoteAndVelocity", true},
    };
    for (const Field& f : fields)
    {
        SCOPED_TRACE(std::string(f.message) + "." + f.name);
        const google::protobuf::Descriptor* message =
            DescriptorPool::generated_pool()->FindMessageTypeByName(std::string("VellProtocolMessage.") + f.message);
        // Without the message there is no descriptor to query, so the test ends here. The trace
        // above tells which row was being checked.
        ASSERT_NE(message, nullptr);
        const google::protobuf::FieldDescriptor* field = message->FindFieldByNumber(f.number);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->name(), f.name);
        EXPECT_EQ(field->is_repeated(), f.repeated);
        // The descriptor returns null from message_type() for a field that is not a message, and
        // from enum_type() for one that is not an enum. A plain scalar ends up as an empty string,
        // which matches no row of the table.
        const std::string type = field->message_type() != nullptr ? field->message_type()->name()
                                 : field->enum_type() != nullptr ? field->enum_type()->name()
                                                                 : "";
        EXPECT_EQ(type, f.type);
    }
    // TriggerType is declared inside ChordWithTrigger, so it is looked up through that message.
    // Its numbers are what gets stored and have to stay fixed.
    const google::protobuf::EnumDescriptor* trigger =
        VellProtocolMessage::ChordWithTrigger::descriptor()->FindEnumTypeByName("TriggerType");
    ASSERT_NE(trigger, nullptr);
    EXPECT_EQ(trigger->FindValueByName("TRIGGER_TYPE_OFF")->number(), 0);
    EXPECT_EQ(trigger->FindValueByName("TRIGGER_TYPE_NOTE")->number(), 1);
    EXPECT_EQ(trigger->FindValueByName("TRIGGER_TYPE_CC")->number(), 2);
}
