// The modulator base and its template with a trigger: outputs, the start of a lane with and
// without the note-on switch, retriggers, lane copies, seeds, and the kind of an empty slot.
#include "ModulatorTestKit.h"

#include "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.h"
#include "Util/CycleCounter.h"

#include <cstring>
#include <memory>

namespace Calliven::Testing
{
namespace
{
/** A kind with "Trigger At Note-On" that counts its triggers per lane. */
class CountingTriggerKind : public ModulatorWithTriggerBase<ModulatorWithTriggerBaseSubRateParams>
{
public:
    using Params = ModulatorWithTriggerBaseSubRateParams;
    explicit CountingTriggerKind(ServerObject* owner)
        : ModulatorWithTriggerBase<Params>("Counting", owner, 1, true, true)
    {
    }

    // Builds the block in the caller's memory and returns it as the base type. CreateBlock casts
    // it back, so the type it is asked for must match the Params built here.
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override
    {
        return ConstructModulatorSubRateParams<Params>(memory);
    }
    std::string GetModulatorTypeName() const override { return "Counting Trigger Kind"; }
    // Left empty so that the counters change only through starts and retriggers, not through
    // ticks.
    void ProcessSubRate(const ModulationSourceData*, ModulatorBaseSubRateParams&, BoolVectorBase) override {}
    int GetSubRateCost() const override { return 1; }

    using ModulatorWithTriggerBase<Params>::Trigger;
    // Counts, then hands on to the base so that its own trigger work still happens. The
    // using-declaration above keeps the base's other overloads visible, which this override would
    // hide.
    void Trigger(const ModulationSourceData* data, Params& params, int lane) override
    {
        ++mTriggers[lane];
        ModulatorWithTriggerBase<Params>::Trigger(data, params, lane);
    }
    // Only counts: the base is not called and the reference block is not read, so a test sees
    // nothing but that this path was taken.
    void TriggerWithReferenceVoice(const ModulationSourceData*, Params&, int lane, const Params&, int) override
    {
        ++mReferenceTriggers[lane];
    }

    // Indexed by lane, 0 to 3. Each lane has its own count, so one test can run several cases on
    // one kind without resetting it.
    int mTriggers[4] = {};
    int mReferenceTriggers[4] = {};
};

class ModulatorBaseTest : public ModulatorKit
{
protected:
    // Hands the root a raw pointer while the caller keeps its unique_ptr. The returned reference
    // lets a test set parameters in the same expression.
    template <typename Kind>
    Kind& Attach(std::unique_ptr<Kind>& kind)
    {
        root.AddChildObject(kind.get());
        return *kind;
    }
};

TEST_F(ModulatorBaseTest, OneUnnamedOutputAndTheBaseAnswers)
{
    auto generator = std::make_unique<NumberGenerator>(&root);
    Attach(generator);
    ModulatorOff off;
    // The casts give both kinds the common base pointer type that the initializer list needs.
    for (const ModulatorBase* kind : {static_cast<const ModulatorBase*>(generator.get()),
                                      static_cast<const ModulatorBase*>(&off)})
    {
        EXPECT_TRUE(kind->HasOutput(0));
        EXPECT_FALSE(kind->HasOutput(1));
        EXPECT_FALSE(kind->HasOutput(3));
        EXPECT_EQ(kind->GetOutputName(0), "");
        EXPECT_FALSE(kind->VoiceModulatorSupportsPatchMode());
        EXPECT_EQ(kind->GetSubRateModulo(), 1);
    }
    EXPECT_EQ(generator->GetModulationSourceCategory(), ModulationSourceCategoryOther);
    EXPECT_TRUE(generator->IsValid(&voices));

    EXPECT_EQ(off.GetModulatorTypeName(), "Off");
    EXPECT_EQ(off.GetAbbreviatedModulatorTypeName(), "Off");
    EXPECT_STREQ(off.GetName(), "Off");
    EXPECT_EQ(off.GetModulationSourceCategory(), ModulationSourceCategoryOff);
    EXPECT_FALSE(off.IsValid(&voices));
    EXPECT_EQ(off.GetSubRateCost(), 0);
    EXPECT_EQ(off.GetNumChildObjects(), 0);
    KitBlockStorage storage;
    // The Off kind still builds a block, of the plain base type, so starting a lane has something
    // to act on and the mask can show that it stayed empty.
    ModulatorBaseSubRateParams& block = CreateBlock<ModulatorBaseSubRateParams>(off, storage);
    off.DoStartProcessing(&voices, block, 1);
    EXPECT_TRUE(block.mActiveLanes.AreAllFalse()) << "the Off kind starts nothing";
}

TEST_F(ModulatorBaseTest, BlocksAreZeroedAlignedAndSeededApart)
{
    auto generator = std::make_unique<NumberGenerator>(&root);
    Attach(generator);
    KitBlockStorage a, b;
    // Fills the storage with a non-zero pattern first, so zeros found later must come from
    // building the block and not from memory that happened to be clear.
    std::memset(a.mBytes, 0xA5, sizeof a.mBytes);
    auto& first = CreateBlock<NumberGeneratorSubRateParams>(*generator, a);
    auto& second = CreateBlock<NumberGeneratorSubRateParams>(*generator, b);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&first) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&first.mLaneSeeds) % 16, 0u);
    EXPECT_FALSE(first.mStartTrigger);
    EXPECT_TRUE(first.mActiveLanes.AreAllFalse());
    for (const ModulationValue& output : first.mOutputs)
    {
        EXPECT_EQ(output.mValue.GetSum(), 0.0f);
        EXPECT_EQ(output.mSecondValue.GetSum(), 0.0f);
    }
    EXPECT_TRUE(first.mTrigger.mFired.AreAllFalse());
    EXPECT_TRUE(first.mTrigger.mPreviousNoteOnFlag.AreAllFalse());
    EXPECT_EQ(first.mTrigger.mPreviousValue.GetSum(), 0.0f);

    // Each seed derives from the one before in wrapping 32-bit arithmetic. A first seed of 1 would
    // give 0xFFFFFFFA, then 29, then 0xFFFFFF6E.
    for (int k = 1; k < 4; ++k)
        EXPECT_EQ(first.mLaneSeeds[k], ~(first.mLaneSeeds[k - 1] * 5u));
    EXPECT_NE(first.mLaneSeeds[0], second.mLaneSeeds[0]);
    EXPECT_NE(first.mRandomState, second.mRandomState);

    // A slot rebuilds its block in the same storage: the addresses are the same, so only the
    // counter can tell the two apart.
    const std::uint32_t seed = first.mLaneSeeds[0];
    // Both values are copied out before the rebuild, because `first` refers to the storage that is
    // about to be overwritten; read afterwards, it would show the new block.
    const std::uint32_t shared = first.mRandomState;
    // Spins until the cycle counter leaves its starting value, so the rebuild cannot see the same
    // count as this point.
    for (const std::uint64_t start = ReadCycleCounter(); ReadCycleCounter() == start;)
    {
    }
    auto& rebuilt = CreateBlock<NumberGeneratorSubRateParams>(*generator, a);
    EXPECT_NE(rebuilt.mLaneSeeds[0], seed);
    EXPECT_NE(rebuilt.mRandomState, shared);
}

TEST_F(ModulatorBaseTest, StartWithoutNoteOnSwitchTriggersEveryLane)
{
    auto generator = std::make_unique<NumberGenerator>(&root);
    // With Random on, a trigger draws a number, which the last check of this test looks for in
    // output 0.
    Attach(generator).GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
    KitBlockStorage storage;
    auto& block = CreateBlock<NumberGeneratorSubRateParams>(*generator, storage);
    // Puts 5 in all four lanes of an output that this kind does not have. Each start clears its
    // own lane, so the sum falls from 20 to 0 after four starts.
    block.mOutputs[1].mValue = FloatVectorBase(5.0f);
    for (int lane = 0; lane < 4; ++lane)
        generator->DoStartProcessing(&voices, block, lane);
    EXPECT_TRUE(block.mActiveLanes.AreAllTrue());
    EXPECT_TRUE(block.mTrigger.mFired.AreAllTrue());
    EXPECT_EQ(block.mOutputs[1].mValue.GetSum(), 0.0f) << "a start clears the lane of every output";
    // The start zeroes the lane before the draw, so a value other than zero can only be the drawn
    // number.
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_NE(block.mOutputs[0].mValue.GetLane(lane), 0.0f) << "lane " << lane << " drew a number";
}

TEST_F(ModulatorBaseTest, NoteOnSwitchDecidesTheStartUnlessTheStartTriggerFlagIsSet)
{
    auto kind = std::make_unique<CountingTriggerKind>(&root);
    Attach(kind);
    ModulatorTrigger& trigger = *kind->GetTrigger();
    ASSERT_NE(trigger.GetParentObject(), nullptr);
    EXPECT_STREQ(trigger.GetName(), "Trigger");
    // With an empty script the source returns mValue, so the test sets the trigger level by plain
    // assignment.
    ScriptedSource& source = AddScriptedSource(0, {});
    source.mValue = FloatVectorBase(0.2f);
    trigger.GetSourceSelector().SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    // With the note-on switch off, a start depends on the source's level. Each case below uses a
    // fresh lane to keep the counts apart.
    trigger.GetTriggerAtNoteOn().SetValue(ParameterValue(0), Object::InternalImmediate);

    KitBlockStorage storage;
    auto& block = CreateBlock<CountingTriggerKind::Params>(*kind, storage);
    kind->DoStartProcessing(&voices, block, 0);
    EXPECT_EQ(kind->mTriggers[0], 0) << "below the threshold a note-on does not trigger";
    EXPECT_TRUE(block.mActiveLanes.GetLane(0));
    EXPECT_FLOAT_EQ(block.mTrigger.mPreviousValue.GetLane(0), 0.2f);
    // The source still reads 0.2, which did not trigger lane 0, so a trigger on lane 1 can only
    // come from the flag.
    block.mStartTrigger = true;
    kind->DoStartProcessing(&voices, block, 1);
    EXPECT_EQ(kind->mTriggers[1], 1) << "the start-trigger flag skips the note-on test";
    block.mStartTrigger = false;
    // 0.6 lies above the threshold and the flag is off again, so here the level alone causes the
    // trigger.
    source.mValue = FloatVectorBase(0.6f);
    kind->DoStartProcessing(&voices, block, 2);
    EXPECT_EQ(kind->mTriggers[2], 1);

    // Starts with a reference voice trigger through TriggerWithReferenceVoice.
    KitBlockStorage referenceStorage;
    auto& reference = CreateBlock<CountingTriggerKind::Params>(*kind, referenceStorage);
    // Voice 7 sounds in lane 3 (7 modulo 4). Lanes 0 to 2 were started above, so this start
    // completes the active mask.
    kind->StartProcessingWithReferenceVoice(KitVoice(7, &voices), block, reference, 0, 0);
    EXPECT_EQ(kind->mReferenceTriggers[3], 1);
    EXPECT_TRUE(block.mActiveLanes.AreAllTrue());
}

TEST_F(ModulatorBaseTest, RetriggerWithItsFlagLeavesTheLane)
{
    auto generator = std::make_unique<NumberGenerator>(&root);
    Attach(generator).GetRandom().SetValue(ParameterValue(1), Object::InternalImmediate);
    KitBlockStorage storage;
    auto& block = CreateBlock<NumberGeneratorSubRateParams>(*generator, storage);
    for (int lane = 0; lane < 4; ++lane)
        generator->DoStartProcessing(&voices, block, lane);
    // The starts set these bits. Clearing them means that a bit seen later comes from a retrigger.
    block.mTrigger.mFired = BoolVectorBase();
    const float before = block.mOutputs[0].mValue.GetLane(2);
    // The random state is kept as well, since an unchanged state shows that no number was drawn,
    // even one equal to the old output.
    const std::uint32_t state = block.mRandomState;

    const KitVoice voice(6, &voices); // lane 2
    generator->Retrigger(voice, block, true);
    // The block serves as its own reference, as the set flag must leave the lane alone on this
    // path too.
    generator->RetriggerWithReferenceVoice(voice, block, block, 0, true);
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(2), before);
    EXPECT_EQ(block.mRandomState, state);
    EXPECT_TRUE(block.mTrigger.mFired.AreAllFalse());

    generator->Retrigger(voice, block, false);
    EXPECT_NE(block.mOutputs[0].mValue.GetLane(2), before);
    // Only bit 2 is set (1 << 2 = 0x4): the other three lanes did not fire.
    EXPECT_EQ(block.mTrigger.mFired.GetBits(), 0x4);
}

TEST_F(ModulatorBaseTest, CopyLaneNormalisesMasks)
{
    auto generator = std::make_unique<NumberGenerator>(&root);
    Attach(generator);
    KitBlockStorage a, b;
    auto& from = CreateBlock<NumberGeneratorSubRateParams>(*generator, a);
    auto& to = CreateBlock<NumberGeneratorSubRateParams>(*generator, b);
    // Lane 1 holds masks with a single low bit: not a proper mask, but not zero either.
    const __m128 oddBit = _mm_castsi128_ps(_mm_set_epi32(0, 0, 1, 0));
    // _mm_set_epi32 lists lanes from 3 down to 0, so the 1 in third place lands in lane 1.
    from.mActiveLanes = BoolVectorBase(oddBit);
    from.mTrigger.mFired = BoolVectorBase(oddBit);
    from.mTrigger.mPreviousNoteOnFlag = BoolVectorBase(oddBit);
    for (int i = 0; i < kNumModulatorOutputs; ++i)
    {
        // Every output gets its own pair, for example 3 and -3 for output 2, so a mix-up between
        // outputs or between first and second values would show.
        from.mOutputs[i].mValue = FloatVectorBase(0.0f, 1.0f + i, 0.0f, 0.0f);
        from.mOutputs[i].mSecondValue = FloatVectorBase(0.0f, -1.0f - i, 0.0f, 0.0f);
    }
    from.mTrigger.mPreviousValue = FloatVectorBase(0.0f, 0.25f, 0.0f, 0.0f);

    // Destination first, then source. Using two different lanes exposes swapped indices; lane 3
    // appears as 1 << 3 = 0x8.
    to.CopyLane(3, 1, from);
    EXPECT_EQ(to.mActiveLanes.GetBits(), 0x8);
    EXPECT_EQ(to.mTrigger.mFired.GetBits(), 0x8);
    EXPECT_EQ(to.mTrigger.mPreviousNoteOnFlag.GetBits(), 0x8);
    alignas(16) std::int32_t lanes[4];
    // GetBits gives one bit per lane, so the raw 32-bit lane is read to check that the odd mask
    // became -1, with all bits set.
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_castps_si128(to.mActiveLanes.GetNative()));
    EXPECT_EQ(lanes[3], -1) << "all ones";
    for (int i = 0; i < kNumModulatorOutputs; ++i)
    {
        EXPECT_EQ(to.mOutputs[i].mValue.GetLane(3), 1.0f + i);
        EXPECT_EQ(to.mOutputs[i].mSecondValue.GetLane(3), -1.0f - i);
    }
    EXPECT_EQ(to.mTrigger.mPreviousValue.GetLane(3), 0.25f);
    // The seed travels with the lane and replaces the one that `to` got when it was built.
    EXPECT_EQ(to.mLaneSeeds[3], from.mLaneSeeds[1]);

    // A zero lane copies as zero.
    to.CopyLane(3, 0, from);
    // Lane 3 was set by the first copy, so the copy must overwrite the mask and clear the bit, not
    // merely add to it.
    EXPECT_EQ(to.mActiveLanes.GetBits(), 0);
}
} // namespace
} // namespace Calliven::Testing
