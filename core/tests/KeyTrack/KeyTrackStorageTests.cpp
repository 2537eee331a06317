// Stored forms of key tracking and the note table: round trips inside a Modulator message
// (checked with protoc), the key-ordered recall, short and long tables, absent fields, and
// truncated or mutated buffers.
#include "ModulatorTestKit.h"

#include "ProtocRunner.h"
#include "SubRate/Components/Modulator/KeyTrack/KeyTrack.h"
#include "SubRate/Components/Modulator/KeyTrack/NoteTable.h"
#include "SubRate/Components/Modulator/Modulator.pb.h"

#include <limits>
#include <memory>
#include <random>
#include <string>

namespace Calliven::Testing
{
namespace
{
// Decodes with protoc and the .proto file instead of the generated classes, so a mistake shared by
// writing and reading in the program cannot hide. A failed run is recorded but does not stop the
// test, which goes on with the text it has.
std::string DecodeModulator(const std::string& bytes)
{
    std::string text;
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.Modulator",
                                                "SubRate/Components/Modulator/Modulator.proto", bytes, text),
              0);
    return text;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int CountOccurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class KeyTrackStorageTest : public ModulatorKit
{
protected:
    KeyTrackStorageTest()
    {
        // The member initialisers have already created both objects by the time this body runs,
        // although they are declared further down.
        root.AddChildObject(keyTrack.get());
        root.AddChildObject(table.get());
    }

    // Takes the raw integer value. For slopes and table entries that is hundredths of the stored
    // number, so 1201 is stored as 12.01.
    static void Set(IntParameter& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    // Maps 0, 1 and 2 to the low, mid and high key, so that tests can compare the keys in a loop;
    // other indices are not allowed.
    static int Keys(KeyTrack& k, int which)
    {
        IntParameter* keys[] = {&k.GetLowKey(), &k.GetMidKey(), &k.GetHighKey()};
        return keys[which]->GetRawValue();
    }
    // Sets only the three keys. The slopes stay absent from the message and are recalled as their
    // defaults.
    static VellProtocolMessage::KeyTrack KeysMessage(int low, int mid, int high)
    {
        VellProtocolMessage::KeyTrack message;
        message.mutable_low_key()->set_value(low);
        message.mutable_mid_key()->set_value(mid);
        message.mutable_high_key()->set_value(high);
        return message;
    }

    std::unique_ptr<KeyTrack> keyTrack = std::make_unique<KeyTrack>();
    std::unique_ptr<NoteTable> table = std::make_unique<NoteTable>();
};

TEST_F(KeyTrackStorageTest, BothKindsRoundTripInsideAModulatorToIdenticalBytes)
{
    Set(keyTrack->GetLowKey(), 24);
    Set(keyTrack->GetHighKey(), 100);
    // 1201 lies one step beyond the finite slopes of -1200 to 1200 and stands for an infinite one.
    // The set mixes such slopes with the ordinary -250 to cover both kinds.
    Set(keyTrack->GetLowSlope(), 1201);
    Set(keyTrack->GetLowMidSlope(), -250);
    Set(keyTrack->GetMidHighSlope(), 1201);
    Set(keyTrack->GetHighSlope(), -1201);
    // Entry 0 gets -10000 and each further entry 157 more, up to 9939 for entry 127. The modulo
    // never wraps here, so all entries differ and a misplaced one is noticed.
    for (int n = 0; n < 128; ++n)
        Set(table->GetEntry(n), (n * 157) % 20001 - 10000);

    VellProtocolMessage::Modulator first;
    first.set_name("Patch Key Track");
    keyTrack->Store(*first.mutable_key_track());
    VellProtocolMessage::Modulator second;
    second.set_name("Patch Note Table");
    table->Store(*second.mutable_note_table());

    const std::string keyTrackText = DecodeModulator(first.SerializeAsString());
    SCOPED_TRACE(keyTrackText);
    EXPECT_NE(keyTrackText.find("key_track {\n  low_slope {\n    value: 12.01"), std::string::npos);
    EXPECT_NE(keyTrackText.find("low_mid_slope {\n    value: -2.5"), std::string::npos);
    EXPECT_NE(keyTrackText.find("low_key {\n    value: 24"), std::string::npos);
    EXPECT_NE(keyTrackText.find("mid_high_slope {\n    value: 12.01"), std::string::npos);
    // The line break and two spaces are part of the search text because "high_slope {" alone would
    // also match inside "mid_high_slope {".
    EXPECT_NE(keyTrackText.find("\n  high_slope {\n    value: -12.01"), std::string::npos);
    const std::string tableText = DecodeModulator(second.SerializeAsString());
    EXPECT_NE(tableText.find("note_table {"), std::string::npos);
    EXPECT_EQ(CountOccurrences(tableText, "table_value_signed_percent {"), 128);

    // Fresh objects recall the messages and store them again byte for byte.
    VellProtocolMessage::Modulator parsed;
    ASSERT_TRUE(parsed.ParseFromString(first.SerializeAsString()));
    KeyTrack keyTrackCopy;
    keyTrackCopy.Recall(parsed.key_track());
    VellProtocolMessage::Modulator again;
    // The name belongs to the Modulator and not to the key track, so it must be copied by hand for
    // the whole messages to match byte for byte.
    again.set_name(parsed.name());
    keyTrackCopy.Store(*again.mutable_key_track());
    EXPECT_EQ(again.SerializeAsString(), first.SerializeAsString());
    EXPECT_FALSE(keyTrackCopy.GetHighKey().IsEnabled()) << "the recalled infinite slope sets the enablement";
    EXPECT_FALSE(keyTrackCopy.GetHighSlope().IsEnabled());
    // The low-mid slope of -250 is finite, so the low key stays enabled, unlike the high key next
    // to the infinite mid-high slope.
    EXPECT_TRUE(keyTrackCopy.GetLowKey().IsEnabled());

    ASSERT_TRUE(parsed.ParseFromString(second.SerializeAsString()));
    NoteTable tableCopy;
    tableCopy.Recall(parsed.note_table());
    // Without this the message would still carry the key track from the first half of the test.
    again.Clear();
    again.set_name(parsed.name());
    tableCopy.Store(*again.mutable_note_table());
    EXPECT_EQ(again.SerializeAsString(), second.SerializeAsString());

    // The storage templates: whole buffers of the kinds on their own.
    std::string bytes;
    ASSERT_TRUE(keyTrack->WriteToBuffer(bytes));
    KeyTrack viaBuffer;
    ASSERT_TRUE(viaBuffer.ReadFromBuffer(bytes));
    EXPECT_EQ(viaBuffer.GetLowMidSlope().GetRawValue(), -250);
    EXPECT_EQ(viaBuffer.GetLowKey().GetRawValue(), 24);
    ASSERT_TRUE(table->WriteToBuffer(bytes));
    NoteTable tableViaBuffer;
    ASSERT_TRUE(tableViaBuffer.ReadFromBuffer(bytes));
    for (int n = 0; n < 128; ++n)
        ASSERT_EQ(tableViaBuffer.GetEntry(n).GetRawValue(), (n * 157) % 20001 - 10000) << n;
}

// The keys must keep low <= mid <= high, so the order in which a recall sets them matters. Going
// from 36, 60, 84 to 100, 110, 120, the new low key lies above the old mid and high keys; for 0,
// 0, 0 the new high key lies below the old low key.
TEST_F(KeyTrackStorageTest, RecallOrdersTheKeysSoThatStoredKeysArriveExactly)
{
    const int cases[][3] = {{10, 20, 30}, {100, 110, 120}, {0, 0, 0}, {127, 127, 127}, {0, 127, 127},
                            {36, 60, 84}, {40, 41, 42},    {0, 64, 127}};
    for (const auto& keys : cases)
    {
        SCOPED_TRACE(::testing::Message() << keys[0] << " " << keys[1] << " " << keys[2]);
        // Each case recalled onto the defaults and onto the previous case.
        for (const bool fromDefaults : {true, false})
        {
            // Puts the keys back to 36, 60, 84, so that the recall below has to move them from a
            // known place.
            if (fromDefaults)
                keyTrack->Recall(KeysMessage(36, 60, 84));
            keyTrack->Recall(KeysMessage(keys[0], keys[1], keys[2]));
            EXPECT_EQ(Keys(*keyTrack, 0), keys[0]);
            EXPECT_EQ(Keys(*keyTrack, 1), keys[1]);
            EXPECT_EQ(Keys(*keyTrack, 2), keys[2]);
        }
    }
}

TEST_F(KeyTrackStorageTest, AbsentFieldsRecallTheirDefaultInstances)
{
    // An absent submessage reads as its default instance with the value 0. The keys therefore
    // become 0 and do not keep what they held before.
    keyTrack->Recall(VellProtocolMessage::KeyTrack());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Keys(*keyTrack, i), 0);
    EXPECT_EQ(keyTrack->GetLowSlope().GetRawValue(), 0);
    EXPECT_EQ(keyTrack->GetHighSlope().GetRawValue(), 0);
    EXPECT_EQ(keyTrack->CalculateKeyTrackValue(64.0f), 0.0f);
}

TEST_F(KeyTrackStorageTest, ShortTablesRecallAsZerosAndLongOnesAreCut)
{
    // A value that neither message contains, so an entry the recall skips is recognised by its
    // 777.
    for (int n = 0; n < 128; ++n)
        Set(table->GetEntry(n), 777);
    VellProtocolMessage::NoteTable message;
    for (int i = 0; i < 10; ++i)
        message.add_table_value_signed_percent()->set_value(static_cast<float>(i + 1));
    table->Recall(message);
    // The stored 1 to 10 become raw 100 to 1000 in entries 0 to 9. Entry 10 and those after it
    // must be 0.
    for (int n = 0; n < 128; ++n)
        ASSERT_EQ(table->GetEntry(n).GetRawValue(), n < 10 ? (n + 1) * 100 : 0) << n;

    message.Clear();
    // The first 128 elements fall by 0.5 each, so entry 127 is -63.5 or raw -6350. The surplus
    // elements hold 99, which would show up as 9900 if one of them reached the table.
    for (int i = 0; i < 200; ++i)
        message.add_table_value_signed_percent()->set_value(i < 128 ? -static_cast<float>(i) * 0.5f : 99.0f);
    table->Recall(message);
    for (int n = 0; n < 128; ++n)
        ASSERT_EQ(table->GetEntry(n).GetRawValue(), -n * 50) << n;

    // Store appends to what the message holds, reusing cleared elements.
    message.Clear();
    table->Store(message);
    EXPECT_EQ(message.table_value_signed_percent_size(), 128);
}

// Checks what must hold after any recall, whatever the data: ordered keys from 0 to 127, slopes
// within 1201 either way, matching enablement and an output from -1 to 1.
void ExpectSaneKeyTrack(KeyTrack& k)
{
    const int low = k.GetLowKey().GetRawValue(), mid = k.GetMidKey().GetRawValue(), high = k.GetHighKey().GetRawValue();
    EXPECT_TRUE(0 <= low && low <= mid && mid <= high && high <= 127) << low << " " << mid << " " << high;
    for (IntParameter* slope : {&k.GetLowSlope(), &k.GetLowMidSlope(), &k.GetMidHighSlope(), &k.GetHighSlope()})
    {
        EXPECT_GE(slope->GetRawValue(), -1201);
        EXPECT_LE(slope->GetRawValue(), 1201);
    }
    const int lowMid = k.GetLowMidSlope().GetRawValue();
    // The low key is enabled exactly while the low-mid slope is finite: at 1200 it is, at 1201 it
    // is not.
    EXPECT_EQ(k.GetLowKey().IsEnabled(), lowMid >= -1200 && lowMid <= 1200);
    for (float key : {0.0f, 35.5f, 64.0f, 127.0f})
    {
        const float value = k.CalculateKeyTrackValue(key);
        // NaN fails both comparisons, so this also rejects an output that is not a number.
        EXPECT_TRUE(value >= -1.0f && value <= 1.0f) << value;
    }
}

TEST_F(KeyTrackStorageTest, ShortTableLeavesNoRoutingsOnTheEntriesItLacks)
{
    // A table whose upper entries carry routings...
    VellProtocolMessage::NoteTable routed;
    for (int i = 0; i < 128; ++i)
    {
        auto* element = routed.add_table_value_signed_percent();
        element->set_value(10.0f);
        // Only entries 100 to 127 get a routing. The check on entry 120 below proves that it
        // arrived, without which the later test for none would mean nothing.
        if (i >= 100)
            element->mutable_modulation_list()->add_modulation();
    }
    table->Recall(routed);
    ASSERT_EQ(table->GetEntry(120).GetNumChildObjects(), 1);

    // ...then a short one: the entries it lacks are as a fresh table recalls them.
    VellProtocolMessage::NoteTable shortTable;
    for (int i = 0; i < 10; ++i)
        shortTable.add_table_value_signed_percent()->set_value(static_cast<float>(i));
    table->Recall(shortTable);
    // A table with no past serves as the reference. Comparing the stored bytes also catches
    // leftovers that the child counts would miss.
    NoteTable fresh;
    fresh.Recall(shortTable);
    for (int n = 10; n < 128; ++n)
        ASSERT_EQ(table->GetEntry(n).GetNumChildObjects(), 0) << n;
    VellProtocolMessage::NoteTable stored, storedFresh;
    table->Store(stored);
    fresh.Store(storedFresh);
    EXPECT_EQ(stored.SerializeAsString(), storedFresh.SerializeAsString());
}

TEST_F(KeyTrackStorageTest, NonFiniteAndHugeStoredValuesRecallWithinRange)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float floats[] = {nan, inf, -inf, 1e30f, -1e30f, -0.0f};
    // Includes both ends of the int range, values just outside the keys 0 to 127 and one ordinary
    // key.
    const int keys[] = {std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), -5, 300, 60};
    for (const float f : floats)
        for (const int key : keys)
        {
            SCOPED_TRACE(::testing::Message() << f << " " << key);
            // Even the valid key 60 gives the reversed order 60, 30, -30. Halving before negating
            // keeps the smallest int from overflowing.
            VellProtocolMessage::KeyTrack message = KeysMessage(key, key / 2, -(key / 2));
            message.mutable_low_slope()->set_value(f);
            message.mutable_low_mid_slope()->set_value(f);
            // The opposite sign makes each message push slopes towards both ends of the range at
            // once.
            message.mutable_mid_high_slope()->set_value(-f);
            message.mutable_high_slope()->set_value(f);
            keyTrack->Recall(message);
            ExpectSaneKeyTrack(*keyTrack);
        }

    // 200 elements, the non-finite ones among them: 128 entries, each within its range.
    VellProtocolMessage::NoteTable message;
    for (int i = 0; i < 200; ++i)
        message.add_table_value_signed_percent()->set_value(floats[i % 6]);
    table->Recall(message);
    KitBlockStorage storage;
    auto& block = CreateBlock<NoteTableSubRateParams>(*table, storage);
    for (int n = 0; n < 128; ++n)
    {
        const int entry = table->GetEntry(n).GetRawValue();
        ASSERT_TRUE(entry >= -10000 && entry <= 10000) << n << ": " << entry;
        // Notes go round voices 0 to 3, so note 6 plays on voice 2. Start and output must use that
        // same index, since each voice has its own lane in the block.
        voices.SetNote(n & 3, n, 100);
        table->DoStartProcessing(&voices, block, n & 3);
        const float value = block.mOutputs[0].mValue.GetLane(n & 3);
        ASSERT_TRUE(value >= -1.0f && value <= 1.0f) << n << ": " << value;
    }
}

TEST_F(KeyTrackStorageTest, TruncatedAndMutatedBuffersRecallSanelyOrNotAtAll)
{
    Set(keyTrack->GetLowKey(), 20);
    Set(keyTrack->GetLowMidSlope(), 1201);
    Set(keyTrack->GetHighSlope(), -777);
    // Changes every third entry, from -4000 for entry 0 to 4820 for entry 126, and leaves the
    // others at their defaults.
    for (int n = 0; n < 128; n += 3)
        Set(table->GetEntry(n), n * 70 - 4000);
    std::string keyTrackBytes, tableBytes;
    ASSERT_TRUE(keyTrack->WriteToBuffer(keyTrackBytes));
    ASSERT_TRUE(table->WriteToBuffer(tableBytes));

    // The same two objects take all the damaged buffers, so each read starts from whatever the
    // previous one left. They must stay within their ranges even when a read fails.
    KeyTrack keyVictim;
    NoteTable tableVictim;
    root.AddChildObject(&keyVictim);
    root.AddChildObject(&tableVictim);
    // Covers each proper prefix, beginning with the empty buffer. The result of the read is
    // ignored, because a cut between two fields can still parse.
    for (std::size_t length = 0; length < keyTrackBytes.size(); ++length)
    {
        keyVictim.ReadFromBuffer(keyTrackBytes.substr(0, length));
        ExpectSaneKeyTrack(keyVictim);
    }
    // The fixed seed gives the same random sequence in every run, so a failing round can be
    // repeated.
    std::mt19937 random(40);
    // The helper's EXPECT checks do not leave the test, so the loop condition ends it after the
    // first bad round.
    for (int round = 0; round < 10000 && !HasFailure(); ++round)
    {
        const bool isKeyTrack = (round & 1) == 0;
        // Starts again from the intact bytes, so damage does not build up over the rounds. Even
        // rounds take the key track and odd ones the table, 5000 each.
        std::string bytes = isKeyTrack ? keyTrackBytes : tableBytes;
        MutateBytes(bytes, random);
        if (isKeyTrack)
        {
            keyVictim.ReadFromBuffer(bytes);
            ExpectSaneKeyTrack(keyVictim);
        }
        else
        {
            tableVictim.ReadFromBuffer(bytes);
            for (int n = 0; n < 128; ++n)
            {
                const int entry = tableVictim.GetEntry(n).GetRawValue();
                ASSERT_TRUE(entry >= -10000 && entry <= 10000) << n << ": " << entry;
            }
        }
    }
    root.RemoveChildObject(root.GetIndexOfChildObject(&keyVictim), 2, false);
}
} // namespace
} // namespace Calliven::Testing
