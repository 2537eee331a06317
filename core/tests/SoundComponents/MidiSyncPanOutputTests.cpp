// MidiSync and PanOutput: their parameters, stored messages (read back with protoc), the
// random-pan enablement, and round trips through object files.
#include "SoundComponentTestSupport.h"
#include "TemporaryFolder.h"

#include "ProtocRunner.h"
#include "SubRate/Components/MidiSync/MidiSync.h"
#include "SubRate/Components/PanOutput/PanOutput.h"
#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

#include <string>

namespace Calliven::Testing
{
namespace
{
using FileTestSupport::TemporaryFolder;

/** A test engine with a component under its root, so routings can be made. */
class ComponentSettingsTest : public ::testing::Test
{
protected:
    // Detaches whatever a test left under the root while the root still exists. The false keeps
    // the children from being deleted, as tests attach objects that live on their own stack.
    ~ComponentSettingsTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    // Turns serialized bytes into protoc's text form, so a test can look for field names without
    // relying on the generated classes. A failed run is reported through EXPECT, because ASSERT
    // cannot be used in a function that returns a value; the caller then still gets the text.
    static std::string Decode(const char* type, const char* schema, const std::string& bytes)
    {
        std::string text;
        EXPECT_EQ(CoreTestSupport::DecodeWithProtoc(type, schema, bytes, text), 0) << text;
        return text;
    }

    // Declared before the root, which takes a reference to it, so the context is destroyed after
    // the root.
    Context context;
    TestContextRoot root{context, "Root"};
};

// Ends each name with ";", so one string comparison checks the names, their number and their
// order. An object without children gives "".
std::string ChildNames(const Object& object)
{
    std::string names;
    for (int i = 0; i < object.GetNumChildObjects(); ++i)
        names += std::string(object.GetMutableChildObject(i)->GetName()) + ";";
    return names;
}
} // namespace

TEST_F(ComponentSettingsTest, MidiSyncHasItsThreeParametersWithDefaults)
{
    MidiSync sync("MIDI Sync");
    EXPECT_EQ(ChildNames(sync), "Tempo Sync;Note Length;Note Length Multiplier;");
    EXPECT_EQ(sync.GetTempoSync().GetRawValue(), 0);
    EXPECT_EQ(sync.GetNoteLength().GetRawValue(), 12);
    EXPECT_EQ(sync.GetNoteLengthMultiplier().GetRawValue(), 1);
    EXPECT_EQ(sync.GetStorageTypeName(), "MidiSync");
    const IntegerParameterDescriptor& multiplier = MidiSync::m_paramDescNoteLengthMultiplier;
    EXPECT_STREQ(multiplier.GetName(), "MidiSync Note Length Multiplier");
    EXPECT_EQ(multiplier.GetMinValue(), 1);
    EXPECT_EQ(multiplier.GetMaxValue(), 32);
    // Text conversion clips first: 40 is above the maximum of 32 and reads as "32".
    EXPECT_EQ(multiplier.ConvertValueToText(ParameterValue(40)), "32");
}

// An empty message resets the note length to 12 and drops its routings, while the multiplier is
// recalled through the ordinary path and lands on its minimum. A message that holds a note length
// is recalled as stored.
TEST_F(ComponentSettingsTest, MidiSyncFromAnEmptyMessageGetsNoteLength12WithoutItsRoutings)
{
    MidiSync syncObject("MIDI Sync");
    ScopedChild attached(root, syncObject);
    MidiSync* sync = &syncObject;
    // Both values are moved off their defaults, 12 and 1, so the checks after the read show that
    // the read changed them.
    sync->GetNoteLength().SetValue(ParameterValue(5), Object::InternalImmediate);
    AddTestRouting(sync->GetNoteLength(), kFirstMemberId, 3);
    sync->GetNoteLengthMultiplier().SetValue(ParameterValue(4), Object::InternalImmediate);
    // The routing is a child object of the note length, so its removal can be seen in the child
    // count.
    ASSERT_EQ(sync->GetNoteLength().GetNumChildObjects(), 1);

    // Zero bytes are a valid protobuf message with no field set, so the read succeeds.
    ASSERT_TRUE(sync->ReadFromBuffer(std::string()));
    EXPECT_EQ(sync->GetNoteLength().GetRawValue(), 12);
    EXPECT_EQ(sync->GetNoteLength().GetNumChildObjects(), 0);
    EXPECT_EQ(sync->GetNoteLengthMultiplier().GetRawValue(), 1) << "an absent multiplier reads the default 0, clipped";

    // The default instance itself counts as empty even with a note length present elsewhere.
    sync->GetNoteLength().SetValue(ParameterValue(5), Object::InternalImmediate);
    sync->Recall(VellProtocolMessage::MidiSync::default_instance());
    EXPECT_EQ(sync->GetNoteLength().GetRawValue(), 12);

    // A stored note length is taken.
    MidiSync written("Written");
    written.GetNoteLength().SetValue(ParameterValue(5), Object::InternalImmediate);
    VellProtocolMessage::MidiSync stored;
    // The note length is stored in the field named duration; its presence is what separates this
    // message from the empty one above.
    written.Store(stored);
    ASSERT_TRUE(stored.has_duration());
    sync->Recall(stored);
    EXPECT_EQ(sync->GetNoteLength().GetRawValue(), 5);
}
} // namespace Calliven::Testing

namespace Calliven::Testing
{
// Built without random pan, the object leaves the switch out of its children and its stored
// message, and a switch found in a message has no effect. GetRandomPan still works on such an
// object and stays at 0.
TEST_F(ComponentSettingsTest, PanOutputWithoutRandomPanWritesNoRandomAndIgnoresOneOnRecall)
{
    PanOutput plain("Pan Output", false);
    EXPECT_EQ(ChildNames(plain), "Level;Pan;Mute;Solo;");
    EXPECT_FALSE(plain.HasRandomPan());
    EXPECT_EQ(plain.GetStorageTypeName(), "PanOutput");
    // Pan and Mute leave their defaults so that both fields get written, and so that the recall
    // below has something to reset.
    plain.GetPan().SetValue(ParameterValue(-30), Object::InternalImmediate);
    plain.GetMute().SetValue(ParameterValue(1), Object::InternalImmediate);

    std::string bytes;
    ASSERT_TRUE(plain.WriteToBuffer(bytes));
    const std::string text = Decode("VellProtocolMessage.PanOutput", "SubRate/Components/PanOutput/PanOutput.proto", bytes);
    EXPECT_EQ(text.find("random"), std::string::npos) << text;
    EXPECT_NE(text.find("pan_signed_percent"), std::string::npos) << text;
    EXPECT_NE(text.find("mute"), std::string::npos) << text;

    // Holds nothing but the random switch, inside the pan message. Recalling it must leave Pan
    // enabled, yet still set Pan from -30 and Mute from 1 back to 0.
    VellProtocolMessage::PanOutput withRandom;
    withRandom.mutable_pan()->mutable_random()->set_value(true);
    ASSERT_TRUE(plain.ReadFromBuffer(withRandom.SerializeAsString()));
    EXPECT_EQ(plain.GetRandomPan().GetRawValue(), 0);
    EXPECT_TRUE(plain.GetPan().IsEnabled());
    EXPECT_EQ(plain.GetPan().GetRawValue(), 0) << "absent fields recall their default";
    EXPECT_EQ(plain.GetMute().GetRawValue(), 0);
}

// With random pan the switch is a child of its own, listed before Pan, and Pan is enabled exactly
// while the switch is 0. The test follows this through direct changes, then through Store and
// Recall.
TEST_F(ComponentSettingsTest, PanOutputWithRandomPanStoresItAndItSwitchesPanOff)
{
    PanOutput output("Pan Output", true);
    EXPECT_EQ(ChildNames(output), "Level;Random Pan;Pan;Mute;Solo;");
    EXPECT_STREQ(LevelParamDescriptor.GetName(), "PanOutput Level");
    EXPECT_EQ(LevelParamDescriptor.GetMaxValue(), 0);
    EXPECT_TRUE(LevelParamDescriptor.CanModulate());

    EXPECT_TRUE(output.GetPan().IsEnabled());
    output.GetRandomPan().SetValue(ParameterValue(1), Object::InternalImmediate);
    EXPECT_FALSE(output.GetPan().IsEnabled());
    output.GetRandomPan().SetValue(ParameterValue(0), Object::InternalImmediate);
    EXPECT_TRUE(output.GetPan().IsEnabled());

    output.GetRandomPan().SetValue(ParameterValue(1), Object::InternalImmediate);
    VellProtocolMessage::PanOutput message;
    output.Store(message);
    EXPECT_TRUE(message.pan().random().value());

    // A second object whose switch was never set by hand, so its disabled Pan can come only from
    // the recalled message.
    PanOutput back("Back", true);
    back.Recall(message);
    EXPECT_EQ(back.GetRandomPan().GetRawValue(), 1);
    EXPECT_FALSE(back.GetPan().IsEnabled()) << "a recalled switch disables Pan too";
}

// Writes each object to a file and reads it into a fresh one. The values set differ from the
// defaults, so equality after reading shows that they came from the file.
TEST_F(ComponentSettingsTest, BothRoundTripThroughAnObjectFile)
{
    TemporaryFolder folder;

    MidiSync sync("MIDI Sync");
    sync.GetTempoSync().SetValue(ParameterValue(1), Object::InternalImmediate);
    sync.GetNoteLength().SetValue(ParameterValue(3), Object::InternalImmediate);
    sync.GetNoteLengthMultiplier().SetValue(ParameterValue(32), Object::InternalImmediate);
    ASSERT_TRUE(sync.WriteToFile(folder / "sync.vell", nullptr));
    MidiSync syncBack("Back");
    ASSERT_TRUE(syncBack.ReadFromFile(folder / "sync.vell", nullptr));
    EXPECT_EQ(syncBack.GetTempoSync().GetRawValue(), 1);
    EXPECT_EQ(syncBack.GetNoteLength().GetRawValue(), 3);
    EXPECT_EQ(syncBack.GetNoteLengthMultiplier().GetRawValue(), 32);

    PanOutput output("Pan Output", true);
    output.GetLevel().SetValue(ParameterValue(-120), Object::InternalImmediate);
    output.GetPan().SetValue(ParameterValue(40), Object::InternalImmediate);
    output.GetRandomPan().SetValue(ParameterValue(1), Object::InternalImmediate);
    output.GetSolo().SetValue(ParameterValue(1), Object::InternalImmediate);
    ASSERT_TRUE(output.WriteToFile(folder / "pan.vell", nullptr));
    PanOutput outputBack("Back", true);
    ASSERT_TRUE(outputBack.ReadFromFile(folder / "pan.vell", nullptr));
    EXPECT_EQ(outputBack.GetLevel().GetRawValue(), -120);
    EXPECT_EQ(outputBack.GetPan().GetRawValue(), 40);
    EXPECT_EQ(outputBack.GetRandomPan().GetRawValue(), 1);
    EXPECT_EQ(outputBack.GetSolo().GetRawValue(), 1);
    // Mute was never set and must come back as 0, which shows that the neighbouring Solo value did
    // not end up in it.
    EXPECT_EQ(outputBack.GetMute().GetRawValue(), 0);

    // A file of the other type is refused and changes nothing.
    EXPECT_FALSE(outputBack.ReadFromFile(folder / "sync.vell", nullptr));
    // Pan still holds the 40 of the successful read, so the refused file did not reset it to 0
    // either.
    EXPECT_EQ(outputBack.GetPan().GetRawValue(), 40);
}
} // namespace Calliven::Testing
