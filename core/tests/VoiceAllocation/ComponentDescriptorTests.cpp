// The remaining component descriptors (effect LFO, three-band EQ, piano type) with their
// ranges, texts and stored values, and the release of wave sequencer blocks shared by two
// voices' initial states.
#include "ModulationTestSupport.h"
#include "Parameter/ParameterValue.h"
#include "SubRate/Components/CommonFxLfo/CommonFxLfoDescriptors.h"
#include "SubRate/Components/EQ/ThreeBandEQDescriptors.h"
#include "SubRate/Components/PmqPianoType/PmqPianoTypeDescriptors.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepListMapPool.h"
#include "SubRate/Components/WaveSequencer/WaveSequencerSubRateParamsPool.h"

#include <gtest/gtest.h>

using namespace Calliven;

namespace
{
TEST(ComponentDescriptors, NamesRangesAndFlags)
{
    // Whether a parameter can be modulated is read from the presence of its modulation intensity
    // descriptor. The two Mid Freq descriptors share name and range, and only this flag tells them
    // apart.
    struct Case
    {
        const ParameterDescriptor* descriptor;
        const char* name;
        int min;
        int max;
        bool canModulate;
    };
    const Case cases[] = {
        {&CommonFxLfoFrequencyInstance, "Common Effect Lfo Frequency", 20, 20000, true},
        {&ParamDescModulatableMidFreq, "3 Band EQ Mid Freq", 100, 10000, true},
        {&ParamDescNonModulatableMidFreq, "3 Band EQ Mid Freq", 100, 10000, false},
        {&ParameterDescriptorKeybedSize::KeybedSizeDescriptorInstance, "Pmq Keybed Size", 0, 2, true},
        {&ParameterDescriptorOutputSelect::OutputSelectDescriptorInstance, "Pmq Output Select", 0, 3, false},
        {&ParamDescdBTrim, "Trim", -480, 60, true},
        {&ParamDescLastDamperNote, "Last Damper Note", 83, 108, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The std::string makes this a comparison of the characters and not of two pointers.
        EXPECT_EQ(c.descriptor->GetName(), std::string(c.name));
        EXPECT_EQ(c.descriptor->GetMinValue(), c.min);
        EXPECT_EQ(c.descriptor->GetMaxValue(), c.max);
        EXPECT_EQ(c.descriptor->GetModulationIntensityDescriptor() != nullptr, c.canModulate);
    }
    EXPECT_TRUE(ParameterDescriptorKeybedSize::KeybedSizeDescriptorInstance.ShouldSmooth());
    EXPECT_FALSE(ParamDescLastDamperNote.ShouldSmooth());
}

TEST(ComponentDescriptors, TextsOfTrimLfoAndLists)
{
    // The trim is held in tenths of a dB, so -480 reads -48.0, and positive values get a plus
    // sign. The LFO frequency is held in thousandths, so 20 reads 0.020, while the EQ frequency is
    // shown as it is.
    EXPECT_EQ(ParamDescdBTrim.ConvertValueToText(ParameterValue(-480)), "-48.0");
    EXPECT_EQ(ParamDescdBTrim.ConvertValueToText(ParameterValue(60)), "+6.0");
    EXPECT_EQ(CommonFxLfoFrequencyInstance.ConvertValueToText(ParameterValue(20)), "0.020");
    EXPECT_EQ(ParamDescModulatableMidFreq.ConvertValueToText(ParameterValue(1000)), "1000");
    EXPECT_EQ(ParameterDescriptorKeybedSize::KeybedSizeDescriptorInstance.ConvertValueToText(ParameterValue(2)),
              "97 Keys");
    EXPECT_EQ(ParameterDescriptorOutputSelect::OutputSelectDescriptorInstance.ConvertValueToText(ParameterValue(3)),
              "L + R");
    // Note 108 is C8, which makes note 60 C4 in this naming.
    EXPECT_EQ(ParamDescLastDamperNote.ConvertValueToText(ParameterValue(108)), "C8");
}

TEST(ComponentDescriptors, PianoListsStoreTheMessageEnums)
{
    // The list position and the message's enum number are separate numberings, so each direction
    // of the conversion is checked on a named entry.
    const auto& keybed = ParameterDescriptorKeybedSize::sStorageConverter;
    EXPECT_EQ(keybed.ConvertValueToStorage(kPmqKeybedSize97), VellProtocolMessage::PmqPianoType_KeybedSize_KEYBED_SIZE_97);
    EXPECT_EQ(keybed.ConvertValueFromStorage(VellProtocolMessage::PmqPianoType_KeybedSize_KEYBED_SIZE_92),
              kPmqKeybedSize92);
    const auto& output = ParameterDescriptorOutputSelect::sStorageConverter;
    // The position is looked up by its text, so the check doesn't depend on where the entry stands
    // in the list.
    const int lPlusR = ParameterDescriptorOutputSelect::OutputSelectDescriptorInstance.ConvertTextToValue("L + R").GetInt();
    EXPECT_EQ(output.GetStoredValue(lPlusR), VellProtocolMessage::PmqPianoType_OutputSelect_L_PLUS_R);
    EXPECT_EQ(output.GetIndexOfStoredValue(99), 0) << "an unknown stored value recalls the default";
}

TEST(WaveSequencerBlocks, TheLastOfTwoHoldersReturnsTheBlockToThePool)
{
    // Four blocks shared by two performances; the block is taken for performance 1, and the same
    // index must be given when it is freed.
    WaveSequencerSubRateParamsPool pool(4, 2);
    WaveSequencerSubRateParams* block = pool.Take(1);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(pool.GetNumBlocksInUse(1), 1);
    // These addresses only serve as identities to compare with the holder slots. There is no
    // object behind them, so nothing may dereference them.
    VoiceInitialState* first = reinterpret_cast<VoiceInitialState*>(0x10);
    VoiceInitialState* second = reinterpret_cast<VoiceInitialState*>(0x20);
    block->mHolders[0] = first;
    block->mHolders[1] = second;

    block->FreeVoiceInitialState(first, 1);
    // One holder is left, so the block is marked with status 3 but stays out of the free list: 3
    // of 4 blocks are free.
    EXPECT_EQ(block->mStatus, 3);
    EXPECT_EQ(pool.GetNumFreeBlocks(), 3);

    block->FreeVoiceInitialState(second, 1);
    // With both slots empty the status drops to 0 and the block goes back, leaving performance 1
    // with none in use.
    EXPECT_EQ(block->mStatus, 0);
    EXPECT_EQ(pool.GetNumFreeBlocks(), 4);
    EXPECT_EQ(pool.GetNumBlocksInUse(1), 0);

    // A second release of the same block adds no second free-list entry.
    block->FreeVoiceInitialState(second, 1);
    pool.Free(1, block);
    EXPECT_EQ(pool.GetNumFreeBlocks(), 4);
    // The block returned last is handed out first, and to any performance, since the free list is
    // shared. If the repeated release had added a second entry, the next Take would return the
    // same block again.
    EXPECT_EQ(pool.Take(0), block);
    EXPECT_NE(pool.Take(0), block);
}

TEST(WaveSequencerBlocks, ABlockHandedBackGivesBackItsStepOrderRows)
{
    // A block whose voice shuffled its steps holds rows of the engine's step-order pool in
    // three of its position slots (a value lane, the master and the timing lane). However it
    // goes back to its pool, the rows go back to theirs, so the next voice draws its own order.
    enum Path
    {
        kLastHolderFreed,
        kPoolFree,
    };
    // Each path gets its own pools, so the row counts of one cannot affect the other.
    for (const Path path : {kLastHolderFreed, kPoolFree})
    {
        SCOPED_TRACE(path == kLastHolderFreed ? "the last holder's voice freed" : "handed back to the pool");
        RhythmicStepGeneratorStepListMapPool rows(8);
        RandomGeneratorVector<4u> random;
        // With a single block in the pool, the Take after the release must return this very block,
        // which lets the test inspect how it was left.
        WaveSequencerSubRateParamsPool pool(1, 1);
        WaveSequencerSubRateParams* block = pool.Take(0);
        ASSERT_NE(block, nullptr);
        for (const int slot : {0, RhythmicStepGeneratorSubRateParams::kMasterSlot,
                               RhythmicStepGeneratorSubRateParams::kTimingSlot})
            block->GetPosition(slot)->mMapRow = rows.Acquire(&random, 0, 7);
        // The block needs this pointer to know where its rows belong. Three of the eight rows are
        // now out, which leaves 5.
        block->mMapPool = &rows;
        ASSERT_EQ(rows.GetNumFreeRows(), 5);
        VoiceInitialState* holder = reinterpret_cast<VoiceInitialState*>(0x10);
        block->mHolders[0] = holder;

        if (path == kLastHolderFreed)
            block->FreeVoiceInitialState(holder, 0);
        else
            pool.Free(0, block);
        EXPECT_EQ(rows.GetNumFreeRows(), 8) << "every row is back";
        ASSERT_EQ(pool.Take(0), block);
        // All slots are checked, not just the three that were filled: -1 stands for no row, and a
        // stale number would let the next voice use a row that may since belong to another.
        for (int slot = 0; slot < RhythmicStepGeneratorSubRateParams::kNumPositionSlots; ++slot)
            EXPECT_EQ(block->GetPosition(slot)->mMapRow, -1) << "slot " << slot;
        EXPECT_EQ(block->mMapPool, nullptr);
    }
}

TEST(WaveSequencerBlocks, AStateInNeitherSlotOnlyMarksTheBlock)
{
    WaveSequencerSubRateParamsPool pool(2, 1);
    WaveSequencerSubRateParams* block = pool.Take(0);
    // Only the second slot is filled, and the state released below is in neither of them.
    block->mHolders[1] = reinterpret_cast<VoiceInitialState*>(0x20);
    block->FreeVoiceInitialState(reinterpret_cast<VoiceInitialState*>(0x30), 0);
    EXPECT_EQ(block->mStatus, 3);
    // The real holder is untouched and the block stays in use, so the stray release cannot take it
    // away from a sounding voice.
    EXPECT_EQ(block->mHolders[1], reinterpret_cast<VoiceInitialState*>(0x20));
    EXPECT_EQ(pool.GetNumBlocksInUse(0), 1);
}

TEST(WaveSequencerBlocks, FreeKeepsTheInUseOrderAndTakesBlocksFromAnywhereOrAnyIndex)
{
    WaveSequencerSubRateParamsPool pool(3, 2);
    WaveSequencerSubRateParams* a = pool.Take(0);
    WaveSequencerSubRateParams* b = pool.Take(0);
    WaveSequencerSubRateParams* c = pool.Take(0);
    // Freeing the middle one of three blocks must leave the other two in the list.
    pool.Free(0, b);
    EXPECT_EQ(pool.GetNumBlocksInUse(0), 2);
    EXPECT_EQ(pool.Take(1), b) << "the freed block is the next one handed out";

    // Not in that performance's in-use list, or an index that names no performance: still
    // appended to the free list once.
    pool.Free(0, b);
    EXPECT_EQ(pool.GetNumFreeBlocks(), 1);
    // The call named performance 0, while b was taken for performance 1, whose own list is
    // therefore unchanged.
    EXPECT_EQ(pool.GetNumBlocksInUse(1), 1);
    // With two performances the valid indices are 0 and 1. The blocks still reach the free list,
    // which now holds all three.
    pool.Free(-1, a);
    pool.Free(7, c);
    EXPECT_EQ(pool.GetNumFreeBlocks(), 3);
    EXPECT_EQ(pool.GetNumBlocksInUse(0), 2) << "the bad indices touched no in-use list";
    // Three blocks are free at this point, so null comes from the index and not from an empty
    // pool. 2 is the first index past the end.
    EXPECT_EQ(pool.Take(-1), nullptr);
    EXPECT_EQ(pool.Take(2), nullptr);
}

TEST(WaveSequencerBlocks, ABlockOfAnotherPoolOrOfNoneIsNotTaken)
{
    WaveSequencerSubRateParamsPool pool(2, 1), other(1, 1);
    // One block belongs to another pool and the other to no pool at all; both have to be turned
    // away.
    WaveSequencerSubRateParams* foreign = other.Take(0);
    WaveSequencerSubRateParams stranger;
    // Adding foreign blocks could push the free list beyond the memory reserved for it, so the
    // allocation count is compared across both calls.
    const std::uint64_t before = Testing::GetAllocationCount();
    pool.Free(0, foreign);
    pool.Free(0, &stranger);
    EXPECT_EQ(Testing::GetAllocationCount(), before) << "the free list keeps its reserve";
    EXPECT_EQ(pool.GetNumFreeBlocks(), 2);
    // The pool gives out exactly its own two blocks and then null, which shows that neither
    // outsider was added.
    EXPECT_NE(pool.Take(0), foreign);
    EXPECT_NE(pool.Take(0), foreign);
    EXPECT_EQ(pool.Take(0), nullptr);
    EXPECT_EQ(other.GetNumBlocksInUse(0), 1) << "still the other pool's";
}

TEST(WaveSequencerBlocks, APatchWithoutASoundingTrackNamesNoPerformance)
{
    // -1 is the index for which the pool's Take returns null and its Free touches no in-use list,
    // so the result can be passed on without a check.
    EXPECT_EQ(WaveSequencerSubRateParams::GetPerformanceIndexOfPatch(nullptr), -1);
}
} // namespace
