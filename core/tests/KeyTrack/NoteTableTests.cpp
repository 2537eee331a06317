// The note table: entry names, the value of a note, lanes that keep their values until a note
// changes or a voice starts, notes outside the table, lane copies; and, for both kinds of
// this group, ticks without allocations, the heap a table takes, and ticks on a started
// sub-rate thread while parameters change.
#include "ModulatorTestKit.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "SubRate/Components/Modulator/KeyTrack/KeyTrack.h"
#include "SubRate/Components/Modulator/KeyTrack/NoteTable.h"

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
// Holds one note table attached to the kit's root. Unlike the key track, a table's tick can leave
// its outputs as they are, so the tests must start a lane or change a note before they expect an
// edited entry in a block.
class NoteTableTest : public ModulatorKit
{
protected:
    NoteTableTest() { root.AddChildObject(table.get()); }

    // Entries are in hundredths of a percent: 5000 comes out as 0.5 and the ends of -10000 and
    // 10000 as -1 and 1.
    void SetEntry(int n, int value) { table->GetEntry(n).SetValue(ParameterValue(value), Object::InternalImmediate); }
    NoteTableSubRateParams& NewBlock() { return CreateBlock<NoteTableSubRateParams>(*table, storage); }
    // Starts all four lanes, so each takes the current entry of its note and becomes active.
    void StartAll(NoteTableSubRateParams& block)
    {
        for (int lane = 0; lane < 4; ++lane)
            table->DoStartProcessing(&voices, block, lane);
    }
    float Output(const NoteTableSubRateParams& block, int lane) const { return block.mOutputs[0].mValue.GetLane(lane); }

    std::unique_ptr<NoteTable> table = std::make_unique<NoteTable>();
    KitBlockStorage storage;
};

TEST_F(NoteTableTest, IdentityAndEntryNames)
{
    EXPECT_STREQ(table->GetName(), "Note Table");
    EXPECT_EQ(table->GetModulatorTypeName(), "Note Table");
    EXPECT_EQ(table->GetAbbreviatedModulatorTypeName(), "Note Table");
    EXPECT_EQ(table->GetModulationSourceCategory(), ModulationSourceCategoryKeyTrack);
    EXPECT_EQ(table->GetSubRateCost(), 1000);
    EXPECT_EQ(table->GetSubRateModulo(), 1);
    EXPECT_EQ(NoteTable::kModulatorType, 6);
    EXPECT_TRUE(table->HasOutput(0));
    EXPECT_FALSE(table->HasOutput(2));

    ASSERT_EQ(table->GetNumChildObjects(), 128);
    const std::pair<int, const char*> names[] = {{0, "C-1"}, {1, "C#-1"}, {11, "B-1"}, {12, "C0"},
                                                 {60, "C4"},  {61, "C#4"}, {127, "G9"}};
    for (const auto& [n, name] : names)
        EXPECT_STREQ(table->GetMutableChildObject(n)->GetName(), name) << n;
    // The set drops duplicates, so a size of 128 at the end proves that no two entries share a
    // name.
    std::set<std::string> distinct;
    for (int n = 0; n < 128; ++n)
    {
        const Object* entry = table->GetMutableChildObject(n);
        distinct.insert(entry->GetName());
        EXPECT_EQ(entry->GetValue(), ParameterValue(0));
        EXPECT_EQ(entry->GetParameterDescriptor(), &PercentHundredthsParameterDescriptor::SignedInstance);
    }
    EXPECT_EQ(distinct.size(), 128u);
}

// The entries used are those at both ends of the table and one in the middle, each on its own
// lane, while lane 1 stays on an untouched entry to show that neighbours do not leak into it.
TEST_F(NoteTableTest, VoicesOutputTheEntryOfTheirNote)
{
    voices.SetNote(0, 60, 100);
    voices.SetNote(1, 61, 100);
    voices.SetNote(2, 0, 100);
    voices.SetNote(3, 127, 100);
    auto& block = NewBlock();
    StartAll(block);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(Output(block, lane), 0.0f) << "all entries 0";

    SetEntry(60, 5000);
    SetEntry(0, -10000);
    SetEntry(127, 10000);
    // A second start is needed for the edits to show: the notes are the same as before, and ticks
    // would keep the zeros.
    StartAll(block);
    EXPECT_EQ(Output(block, 0), 0.5f);
    EXPECT_EQ(Output(block, 1), 0.0f);
    EXPECT_EQ(Output(block, 2), -1.0f);
    EXPECT_EQ(Output(block, 3), 1.0f);
    EXPECT_EQ(block.mActiveLanes.GetBits(), 0xF);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(block.mOutputs[0].mSecondValue.GetLane(lane), 0.0f);
}

// Editing an entry does not move a voice that is already sounding. The new value comes in when the
// lane starts again or when a note changes in any lane of the vector.
TEST_F(NoteTableTest, EntryEditsReachVoicesOnlyWhenANoteChangesOrAVoiceStarts)
{
    voices.SetNote(0, 60, 100);
    voices.SetNote(1, 62, 100);
    voices.SetNote(2, 64, 100);
    voices.SetNote(3, 65, 100);
    SetEntry(60, 2500);
    auto& block = NewBlock();
    StartAll(block);
    ASSERT_EQ(Output(block, 0), 0.25f);

    // Lanes 0 and 2 now have entries of 0.75 and -0.5, while their outputs still hold 0.25 and 0
    // from the start.
    SetEntry(60, 7500);
    SetEntry(64, -5000);
    for (int tick = 0; tick < 5; ++tick)
        table->ProcessSubRate(&voices, block, block.mActiveLanes);
    EXPECT_EQ(Output(block, 0), 0.25f) << "notes unchanged: the tick leaves the outputs";
    EXPECT_EQ(Output(block, 2), 0.0f);

    // A voice start takes the entry of its own lane.
    table->DoStartProcessing(&voices, block, 2);
    EXPECT_EQ(Output(block, 2), -0.5f);
    EXPECT_EQ(Output(block, 0), 0.25f);

    // A note change in any lane recomputes every lane of the vector.
    voices.SetNote(3, 66, 100);
    // Lane 3 went from 65 to 66. Lane 0 kept note 60 but is computed again too, and so picks up
    // the 7500 that was set before the ticks.
    table->ProcessSubRate(&voices, block, block.mActiveLanes);
    EXPECT_EQ(Output(block, 0), 0.75f);
    EXPECT_EQ(Output(block, 2), -0.5f);
}

// The mask takes effect when a tick computes the lanes again. Notes 60 to 63 hold 0.1 to 0.4, so a
// lane that is wrongly left in or out can be told by its value.
TEST_F(NoteTableTest, LanesOutsideTheMaskOutputZeroWhenRecomputed)
{
    for (int lane = 0; lane < 4; ++lane)
    {
        voices.SetNote(lane, 60 + lane, 100);
        SetEntry(60 + lane, 1000 * (lane + 1));
    }
    auto& block = NewBlock();
    StartAll(block);
    voices.SetNote(0, 61, 100);
    table->ProcessSubRate(&voices, block, BoolVectorBase(true));
    EXPECT_FLOAT_EQ(Output(block, 0), 0.2f);
    // Moving lane 0 back to 60 is what makes the next tick compute. With unchanged notes it would
    // keep the outputs, and lanes 1 and 3 would not go to 0.
    voices.SetNote(0, 60, 100);
    BoolVectorBase mask;
    mask.SetLane(0, true);
    mask.SetLane(2, true);
    table->ProcessSubRate(&voices, block, mask);
    EXPECT_FLOAT_EQ(Output(block, 0), 0.1f);
    EXPECT_EQ(Output(block, 1), 0.0f);
    EXPECT_FLOAT_EQ(Output(block, 2), 0.3f);
    EXPECT_EQ(Output(block, 3), 0.0f);
}

// A note is limited to 0..127 before the lookup: 200 reads entry 127 and gives 0.9, -200 reads
// entry 0 and gives -0.3. The start, the ticks and GetEntryValueForNote have to agree on this.
TEST_F(NoteTableTest, NotesOutsideTheTableUseTheNearestEndEntry)
{
    SetEntry(0, -3000);
    // Entry 44 gets a value of its own so that reading it by mistake for note 300 shows up as 0.44
    // instead of 0.9.
    SetEntry(44, 4400);
    SetEntry(127, 9000);
    struct Case
    {
        int mNote;
        float mValue;
    };
    // 300 and -1 would read entries 44 and 127 through their low 8 bits.
    const Case cases[] = {{128, 0.9f}, {200, 0.9f}, {300, 0.9f}, {-1, -0.3f}, {-200, -0.3f}, {44, 0.44f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mNote);
        auto& block = NewBlock();
        for (int lane = 0; lane < 4; ++lane)
            voices.SetNote(lane, c.mNote, 100);
        table->DoStartProcessing(&voices, block, 1);
        EXPECT_FLOAT_EQ(Output(block, 1), c.mValue) << "at the start";
        table->ProcessSubRate(&voices, block, block.mActiveLanes);
        EXPECT_FLOAT_EQ(Output(block, 1), c.mValue) << "and at the ticks after it";
        EXPECT_FLOAT_EQ(table->GetEntryValueForNote(c.mNote), c.mValue);
    }
}

// The arguments of CopyLane are the target lane, the source lane and the source block. The last
// note, the output and the lane seed move together from lane 2 to lane 0, and lane 0 alone becomes
// active in the target.
TEST_F(NoteTableTest, CopyLaneTakesTheLastNote)
{
    voices.SetNote(2, 77, 100);
    SetEntry(77, -2000);
    // The source needs storage of its own, since NewBlock uses the fixture's for the target.
    KitBlockStorage otherStorage;
    auto& source = CreateBlock<NoteTableSubRateParams>(*table, otherStorage);
    table->DoStartProcessing(&voices, source, 2);
    auto& block = NewBlock();
    block.CopyLane(0, 2, source);
    EXPECT_EQ(block.mLastNotes[0], 77);
    EXPECT_EQ(block.mActiveLanes.GetBits(), 0b0001);
    EXPECT_FLOAT_EQ(Output(block, 0), -0.2f);
    EXPECT_EQ(block.mLaneSeeds[0], source.mLaneSeeds[2]);
}

/** A key track beside the note table, with its own block. */
class BothKindsTest : public NoteTableTest
{
protected:
    BothKindsTest() { root.AddChildObject(&keyTrack); }
    // The key track is a direct member and is destroyed before root, which belongs to a base
    // class. It is taken out of root first so that root keeps no pointer to a dead object.
    ~BothKindsTest() override { root.RemoveChildObject(root.GetIndexOfChildObject(&keyTrack), 1, false); }

    KeyTrack keyTrack;
    KitBlockStorage keyTrackStorage;
    // Must stay below keyTrack and keyTrackStorage: members are built in the order of their
    // declaration, and this initializer uses both.
    KeyTrackSubRateParams& keyTrackBlock = CreateBlock<KeyTrackSubRateParams>(keyTrack, keyTrackStorage);
};

TEST_F(BothKindsTest, TicksAllocateNothing)
{
    auto& block = NewBlock();
    // Read after both blocks exist, so that the setup does not count.
    const std::uint64_t before = GetAllocationCount();
    for (int tick = 0; tick < 10000; ++tick)
    {
        // Every 256th tick also starts a voice, which puts the start methods under the same rule
        // as the ticks.
        if ((tick & 255) == 0)
        {
            voices.SetNote(tick & 3, (tick >> 8) & 127, 100);
            table->DoStartProcessing(&voices, block, tick & 3);
            keyTrack.DoStartProcessing(&voices, keyTrackBlock, tick & 3);
        }
        // A note changes at every 16th tick, moving on by one lane each time. The table thus runs
        // both its paths: ticks that compute the lanes again and ticks that keep them.
        if ((tick & 15) == 0)
            voices.SetNote((tick >> 4) & 3, tick & 127, 100);
        table->ProcessSubRate(&voices, block, block.mActiveLanes);
        keyTrack.ProcessSubRate(&voices, keyTrackBlock, keyTrackBlock.mActiveLanes);
    }
    EXPECT_EQ(GetAllocationCount() - before, 0u);
}

TEST(NoteTableMemory, HeapOfOneTableAndOfAListOfThirtyTwo)
{
    // Printed so that the cost of the kind stays visible; the figures depend on the library.
    const std::size_t heapBefore = mallinfo2().uordblks;
    const std::uint64_t countBefore = GetAllocationCount();
    auto one = std::make_unique<NoteTable>();
    // Taken before the list exists, so this is the heap of a single table, its object included.
    const std::size_t heapOne = mallinfo2().uordblks - heapBefore;
    const std::uint64_t countOne = GetAllocationCount() - countBefore;
    std::vector<std::unique_ptr<NoteTable>> list;
    for (int i = 0; i < 32; ++i)
        list.push_back(std::make_unique<NoteTable>());
    // Takes off the first table, which is still alive. What remains is the 32 tables plus the
    // vector's own buffer.
    const std::size_t heapList = mallinfo2().uordblks - heapBefore - heapOne;
    std::printf("one Note Table: %zu heap bytes in %llu allocations (object %zu bytes, 128 entries of %zu); "
                "a list of 32: %zu heap bytes\n",
                heapOne, static_cast<unsigned long long>(countOne), sizeof(NoteTable), sizeof(IntParameter),
                heapList);
    // Without heap figures the check below would compare 0 with the size of the object and fail,
    // so the test ends here as skipped.
    if (heapOne == 0)
        GTEST_SKIP() << "this allocator keeps no glibc heap figures (a sanitizer's)";
    EXPECT_GE(heapOne, sizeof(NoteTable));
}

// Ticks and parameter edits overlap here. Whatever mix of old and new parameters a tick meets, the
// outputs of both modulators have to stay within -1..1.
TEST_F(BothKindsTest, StartedSubrateThreadTicksWhileParametersChange)
{
    auto& block = NewBlock();
    for (int lane = 0; lane < 4; ++lane)
        voices.SetNote(lane, 30 * lane, 100);
    std::atomic<int> ticks{0};
    std::atomic<bool> outOfRange{false};
    context.SetSubrateTickHandler([&] {
        const int tick = ticks.load(std::memory_order_relaxed);
        // The voices start inside the first tick, so that the handler is the one place that writes
        // the blocks.
        if (tick == 0)
            for (int lane = 0; lane < 4; ++lane)
            {
                table->DoStartProcessing(&voices, block, lane);
                keyTrack.DoStartProcessing(&voices, keyTrackBlock, lane);
            }
        // Notes change on the thread that reads them.
        voices.mNoteNumbers[tick & 3] = (tick * 7) & 127;
        voices.mKeyTrackNotes[tick & 3] = static_cast<float>((tick * 5) & 127);
        table->ProcessSubRate(&voices, block, block.mActiveLanes);
        keyTrack.ProcessSubRate(&voices, keyTrackBlock, keyTrackBlock.mActiveLanes);
        // The comparison is negated rather than written as > 1 so that a NaN is caught as well:
        // NaN <= 1 is false.
        for (const FloatVectorBase& value : {block.mOutputs[0].mValue, keyTrackBlock.mOutputs[0].mValue})
            if (!(value.GetAbs() <= FloatVectorBase(1.0f)).AreAllTrue())
                outOfRange.store(true, std::memory_order_relaxed);
        // Counted last, so a tick is reported once its work is done.
        ticks.fetch_add(1, std::memory_order_relaxed);
    });
    // The factor 37 spreads the edits over the ranges. Edit 4 gives v = 148: entry 20 gets 148 -
    // 10000 = -9852. Edit 2 gives v = 74 and a slope of 74 - 1201 = -1127. Both infinite slopes
    // lie within reach of v % 2403 - 1201.
    RunEditsWhileTicking(context, ticks, [&](int edit) {
        const int v = edit * 37;
        switch (edit % 4)
        {
        case 0: SetEntry(v & 127, v % 20001 - 10000); break;
        case 1: keyTrack.GetMidKey().SetValue(ParameterValue(v & 127), Object::InternalImmediate); break;
        case 2: keyTrack.GetLowMidSlope().SetValue(ParameterValue(v % 2403 - 1201), Object::InternalImmediate); break;
        // This one uses Internal where the others use InternalImmediate, so both ways of setting a
        // value run against the ticks.
        default: keyTrack.GetHighSlope().SetValue(ParameterValue(v % 2403 - 1201), Object::Internal); break;
        }
    });
    EXPECT_FALSE(outOfRange.load());
}
} // namespace
} // namespace Calliven::Testing
