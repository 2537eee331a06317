// Macros: the type list and its stored table (not the identity), the stored enum's order, the
// assignable macros as modulation sources (12 of a performance, 32 of a program), and a
// program's macro modifiers through their message, the list of assignable macros in order.
#include "Bank/MacroModifiers.h"

#include "ProtocRunner.h"
#include "StoredListTable.h"
#include "SubRate/Modulation/ModulationSource.pb.h"
#include "SubRate/Modulation/ModulationSourceId.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

using namespace Calliven;
using AssignableMessage = VellProtocolMessage::AssignableMacroModifier;
using ProgramMacrosMessage = VellProtocolMessage::ProgramMacroModifiers;

namespace
{
// List position and stored number differ here: positions 0, 1, 2, 3 are stored as 0, 3, 2, 1.
// Storing the position directly would look right for two of the types and swap the other two.
TEST(MacroModifiers, TypeListStoresThroughItsTable)
{
    const ParameterDescriptor& type = sParamDescAssignableMacroType;
    ProgramSettingsTest::ExpectStoredListTable(type, "Assignable Macro Type", 16,
                                               {{"Continuous (-/+)", AssignableMessage::CONTINUOUS_MINUS_PLUS},
                                                {"Continuous (+)", AssignableMessage::CONTINUOUS_ZERO_PLUS},
                                                {"Switch (-/+)", AssignableMessage::SWITCH_MINUS_PLUS},
                                                {"Switch (0/+)", AssignableMessage::SWITCH_ZERO_PLUS}});
    EXPECT_EQ(type.ConvertValueToStorage(ParameterValue(1)).GetInt(), 3) << "\"Continuous (+)\"";
    EXPECT_EQ(type.ConvertValueToStorage(ParameterValue(3)).GetInt(), 1) << "\"Switch (0/+)\"";
    // The stored numbers end at 3, so 4 is unknown and reads as position 0.
    EXPECT_EQ(type.ConvertValueFromStorage(ParameterValue(4)).GetInt(), 0);
    // "Switch" begins two of the entries and equals neither, so it falls back to position 0
    // instead of picking the first partial match.
    EXPECT_EQ(type.ConvertTextToValue("Switch").GetInt(), 0);

    // Declaration order of the stored enum, as files were written with it.
    const google::protobuf::EnumDescriptor* stored = VellProtocolMessage::AssignableMacroModifier_Type_descriptor();
    // value(v) walks the enum in the order it is declared, not by number. Every number has one
    // digit, so the joined string "0312" can only mean 0, 3, 1, 2. That is neither numeric order
    // nor the order of the type list, which is 0, 3, 2, 1.
    std::string order;
    for (int v = 0; v < stored->value_count(); ++v)
        order += std::to_string(stored->value(v)->number());
    EXPECT_EQ(order, "0312");
}

TEST(MacroModifiers, AssignableMacrosAreNumberedSourcesUpToTheirCount)
{
    using Stored = VellProtocolMessage::ModulationSource;
    // Each row gives the first stored number of a macro range, how many macros are in use, and the
    // stored constant that closes the range.
    const struct
    {
        int first;
        int count;
        int lastStored;
    } owners[] = {{Stored::PERFORMANCE_MACRO_ASSIGNABLE_FIRST, 12, Stored::PERFORMANCE_MACRO_ASSIGNABLE_LAST},
                  {Stored::PROGRAM_MACRO_ASSIGNABLE_FIRST, 32, Stored::PROGRAM_MACRO_ASSIGNABLE_LAST}};
    for (const auto& owner : owners)
    {
        SCOPED_TRACE(owner.first);
        const ModulationSourceId first = ConvertModuluationSourceIdFromStorage(owner.first, 0);
        // A number without a source gives 0 in this test, so a first id of 0 would make the sums
        // below meaningless. The assertion ends the test in that case.
        ASSERT_NE(first, 0);
        // With 12 macros from 400 the last is 400 + 12 - 1 = 411, and with 32 from 600 it is 631.
        const int last = owner.first + owner.count - 1; // 411 and 631
        // In-memory ids must run without gaps just as the stored numbers do, so the same offset of
        // count - 1 leads to the last macro in both directions.
        EXPECT_EQ(ConvertModuluationSourceIdFromStorage(last, 0), first + owner.count - 1);
        EXPECT_EQ(ConvertModuluationSourceIdToStorage(first + owner.count - 1), last);
        EXPECT_EQ(ConvertModuluationSourceIdFromStorage(last + 1, 0), 0) << "412 and 632 name no source";
        // The closing constant of the range names no source either. The number of macros in use
        // sets the limit, not the stored enum's LAST value.
        EXPECT_EQ(ConvertModuluationSourceIdFromStorage(owner.lastStored, 0), 0);
    }
}

TEST(MacroModifiers, StoredTypesRecallIntoTheMacro)
{
    const struct
    {
        const char* what;
        bool present;
        int stored;
        const char* text;
    } cases[] = {{"1", true, 1, "Switch (0/+)"},
                 {"3", true, 3, "Continuous (+)"},
                 {"2", true, 2, "Switch (-/+)"},
                 {"4", true, 4, "Continuous (-/+)"},
                 {"absent", false, 0, "Continuous (-/+)"}};
    // Each row recalls a fresh macro from a message holding at most a type, and compares the text
    // shown, which makes a mix-up of stored 1 and 3 easy to read in a failure.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        AssignableMessage message;
        if (c.present)
            message.mutable_type()->set_value(c.stored);
        AssignableMacroModifier macro("0");
        // The macro starts on a type other than the default, so the "absent" row proves that
        // recall puts back "Continuous (-/+)" and does not just leave the type alone.
        macro.mType.SetValue(ParameterValue(static_cast<int>(AssignableMacroType::SwitchZeroPlus)),
                             Object::InternalImmediate);
        macro.Recall(message);
        EXPECT_EQ(sParamDescAssignableMacroType.ConvertValueToText(macro.mType.GetValue()), c.text);
    }
}

// Builds three macros that differ in name, value and type, so a swap or a loss shows. The names
// include an empty one and one with a two-byte UTF-8 character, and the types are stored as 3, 0
// and 1.
ProgramMacrosMessage MakeStoredMacros()
{
    ProgramMacrosMessage message;
    const char* const names[] = {"Brightness", "", "Wobble \xc3\xa4"};
    const int types[] = {AssignableMessage::CONTINUOUS_ZERO_PLUS, AssignableMessage::CONTINUOUS_MINUS_PLUS,
                         AssignableMessage::SWITCH_ZERO_PLUS};
    for (int i = 0; i < 3; ++i)
    {
        AssignableMessage* macro = message.add_assignable();
        macro->set_name(names[i]);
        // The values come out as -40, -10 and 20.
        macro->mutable_value_signed_percent()->set_value(float(-40 + 30 * i));
        macro->mutable_type()->set_value(types[i]);
        // Touching the empty modulation list makes it present, and a present empty submessage
        // still takes bytes. Without these two calls the message would not match byte for byte
        // what the object stores.
        macro->mutable_value_signed_percent()->mutable_modulation_list(); // always written
        macro->mutable_type()->mutable_modulation_list();
    }
    return message;
}

// Each of the nine changes goes to its own field; macros keep their order, names and types.
TEST(MacroModifiers, ProgramMacrosRoundTripWithTheirAssignableMacrosInOrder)
{
    ProgramMacroModifiers macros;
    // Children 0 to 8 are cast to IntParameter below without a check, so their order matters. The
    // count stops the test early if a child is added or removed.
    ASSERT_EQ(macros.GetNumChildObjects(), 10);
    // Entry i is the message field that child i must be stored in, so this list has to follow the
    // order of the children.
    const char* const fields[] = {"filter_frequency_signed_percent",    "filter_resonance_signed_percent",
                                  "filter_eg_intensity_signed_percent", "eg_attack_time_signed_percent",
                                  "eg_decay_time_signed_percent",       "eg_sustain_level_signed_percent",
                                  "eg_release_time_signed_percent",     "pitch_lfo_intensity_signed_percent",
                                  "pitch_lfo_frequency_signed_percent"};
    for (int i = 0; i < 9; ++i)
    {
        auto* amount = static_cast<IntParameter*>(macros.GetMutableChildObject(i));
        EXPECT_EQ(amount->GetRawValue(), 0);
        // Gives 10, -10, 30, -30, 50, -50, 70, -70, 90. No two are equal, so an amount written to
        // a neighbour's field cannot go unnoticed.
        amount->SetValue(ParameterValue(i % 2 == 0 ? 10 * (i + 1) : -10 * i), Object::InternalImmediate);
    }
    const ProgramMacrosMessage input = MakeStoredMacros();
    ProgramMacrosMessage written;
    macros.Store(written);
    // A new object has no assignable macros. They are copied in from the handmade message, so the
    // bytes recalled below hold both the nine amounts and the three macros.
    EXPECT_EQ(written.assignable_size(), 0);
    written.mutable_assignable()->CopyFrom(input.assignable());

    ProgramMacroModifiers recalled;
    ASSERT_TRUE(recalled.ReadFromBuffer(written.SerializeAsString()));
    ASSERT_EQ(recalled.mAssignable.GetNumChildObjects(), 3);
    ProgramMacrosMessage stored;
    recalled.Store(stored);
    EXPECT_EQ(stored.SerializeAsString(), written.SerializeAsString());
    std::string text;
    // protoc decodes the bytes from the schema file, so the field names are checked apart from the
    // object's own reading code. It must return 0 before the text is of use.
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.ProgramMacroModifiers",
                                                "Bank/ProgramMacroModifiers.proto", stored.SerializeAsString(), text),
              0);
    for (int i = 0; i < 9; ++i)
    {
        // Must stay the same formula as in the loop that set the amounts. The newline after the
        // number in the search text keeps 10 from matching a longer number such as 100.
        const int value = i % 2 == 0 ? 10 * (i + 1) : -10 * i;
        EXPECT_NE(text.find(std::string(fields[i]) + " {\n  value: " + std::to_string(value) + "\n"),
                  std::string::npos)
            << fields[i] << " in\n" << text;
    }
    ASSERT_EQ(stored.assignable_size(), 3);
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored.assignable(i).name(), input.assignable(i).name());
        EXPECT_EQ(stored.assignable(i).value_signed_percent().value(), input.assignable(i).value_signed_percent().value());
        EXPECT_EQ(stored.assignable(i).type().value(), input.assignable(i).type().value());
        // The object name of a macro is its position, "0" to "2", and is separate from the stored
        // name compared above.
        EXPECT_STREQ(recalled.mAssignable.GetMutableChildObject(i)->GetName(), std::to_string(i).c_str());
    }

    // A shorter list removes the macros beyond it; an empty one leaves none.
    ProgramMacrosMessage shorter = stored;
    shorter.mutable_assignable()->RemoveLast();
    // Recall replaces the list instead of adding to it: the same object goes from three macros to
    // two, and then to none.
    recalled.Recall(shorter);
    EXPECT_EQ(recalled.mAssignable.GetNumChildObjects(), 2);
    recalled.Recall(ProgramMacrosMessage());
    EXPECT_EQ(recalled.mAssignable.GetNumChildObjects(), 0);
    // The empty message also resets the amounts: child 0 held 10 until now.
    EXPECT_EQ(static_cast<IntParameter*>(recalled.GetMutableChildObject(0))->GetRawValue(), 0);
}
} // namespace

namespace
{
// A stored list that does not parse (a name that is not UTF-8) recalls nothing: the macros
// already there stay as they were.
TEST(MacroModifiers, AMessageThatDoesNotParseLeavesTheMacrosAlone)
{
    ProgramMacroModifiers macros;
    ASSERT_TRUE(macros.ReadFromBuffer(MakeStoredMacros().SerializeAsString()));
    // Snapshot of the state that both failed reads must leave untouched.
    ProgramMacrosMessage before;
    macros.Store(before);

    // The first three macros equal those already loaded and only the fourth is damaged, so a
    // recall that applied entries until the error would leave four macros.
    ProgramMacrosMessage longer = MakeStoredMacros();
    longer.add_assignable()->set_name("bad");
    std::string bytes = longer.SerializeAsString();
    // The bad name was added last, so searching from the end finds it.
    const std::size_t at = bytes.rfind("bad");
    ASSERT_NE(at, std::string::npos);
    // One byte is swapped for another, so all the length prefixes stay right and only the UTF-8
    // check on the string can fail.
    bytes[at] = '\xc3'; // a lead byte followed by ASCII
    EXPECT_FALSE(macros.ReadFromBuffer(bytes));
    EXPECT_FALSE(macros.ReadFromBuffer(bytes.substr(0, bytes.size() - 1))) << "cut short";

    ProgramMacrosMessage after;
    macros.Store(after);
    EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
    EXPECT_EQ(macros.mAssignable.GetNumChildObjects(), 3);
}
} // namespace
