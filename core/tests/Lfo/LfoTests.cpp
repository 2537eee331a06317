// The LFO modulator: identity and parameters, phase increments (free, tempo-synced, random
// speed), delay and fade, start phases, per-tick triggers, output shaping, voice variation,
// reference voices, the built-in use count, the stored form and the tick path's allocations.
#include "ModulatorTestKit.h"
#include "../Support/EngineThreadsForEdits.h"

#include "ProtocRunner.h"
#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "SubRate/Components/Modulator/Modulator.pb.h"
#include "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.h"
#include "Util/ControlRateMath.h"
#include "../Support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Calliven::Testing
{
namespace
{
/** The performance of the kit's voices: tempo entry 0. */
class LfoKitPerformance : public PerformanceModulationData
{
public:
    // Stubs with fixed answers. The tempo index of 0 matters: it is the entry the fixture sets to
    // 120 bpm and the synced tests change later.
    NoteCounters GetNoteCounters(bool) const override { return {}; }
    std::int8_t GetTempoIndex() const override { return 0; }
    std::int32_t GetNumSoundingVoicesForActiveTracks(bool) const override { return 0; }
};

/** Kit voices that also give a speed offset, voice-variation amounts and reference voices. */
class LfoKitVoices : public KitVoiceVector, public LfoVoiceVectorData
{
public:
    // The base is handed the address of a member of this same object, so the performance data
    // lives exactly as long as the voices do.
    explicit LfoKitVoices(Context* context) : KitVoiceVector(context) { mPerformance = &mKitPerformance; }

    float GetBuiltInSpeedOffset() const override { return mSpeedOffset; }
    // Both amounts are written whatever the result, so the LFO has to go by the return value to
    // know whether variation applies. It is off by default, which lets the other tests expect
    // exact phases.
    bool GetVoiceVariationAmounts(float& master, float& lfo) const override
    {
        master = mMaster;
        lfo = mLfoAmount;
        return mHasVariation;
    }
    // The two index arguments are ignored: any query gets the one scripted entry and lane. A test
    // fills mReference and mReferenceLane first and then sets mHasReference to switch the answer
    // on.
    bool GetReferenceVoiceEntry(int, int, ModulatorBlockEntry& entry, int& referenceLane) const override
    {
        entry = mReference;
        referenceLane = mReferenceLane;
        return mHasReference;
    }

    LfoKitPerformance mKitPerformance;
    float mSpeedOffset = 0.0f;
    bool mHasVariation = false;
    // The two amounts are in different units: 100.0 is a percentage, while 0.1 is a fraction and
    // means 10 %.
    float mMaster = 100.0f;
    float mLfoAmount = 0.1f;
    bool mHasReference = false;
    ModulatorBlockEntry mReference;
    int mReferenceLane = 0;
};

/** A voice with the hash inputs of the voice engine. */
class LfoKitVoice : public KitVoice, public LfoVoice
{
public:
    LfoKitVoice(int index, const ModulationSourceData* data) : KitVoice(index, data)
    {
        // Entry i is (i * 167 + 13) mod 256, so the table begins 13, 180, 91. As no value occurs
        // twice, different indexes give different entries, and a lookup at the wrong index shows
        // up in the variation test.
        for (int i = 0; i < 256; ++i)
            mTable[i] = static_cast<std::uint8_t>((i * 167 + 13) & 255); // a permutation (167 is odd)
    }
    bool IsVoiceReleaseComplete() const override { return mReleaseComplete; }
    int GetSeedLink() const override { return mSeedLink; }
    std::uint8_t GetVoiceHash() const override { return mHash; }
    const std::uint8_t* GetHashTable() const override { return mTable; }

    // With a release already complete, a retrigger is let through by default. The sync-notes test
    // sets this to false to see it refused.
    bool mReleaseComplete = true;
    int mSeedLink = 0;
    std::uint8_t mHash = 0;
    std::uint8_t mTable[256];
};

// A full cycle is 2^31 phase units and there are 750 ticks per second, so 2 Hz advances 2^31 * 2 /
// 750 = 5726623.06 units per tick, kept as 5726623.
constexpr std::uint32_t kTwoHertzIncrement = 5726623;

// The fixture holds one LFO without sync notes, the voices it runs for and storage for one block.
// A test sets parameters, starts lanes in a block, ticks it and then reads the block's fields
// directly.
class LfoTest : public ModulatorKit
{
protected:
    LfoTest()
    {
        root.AddChildObject(lfo.get());
        // Entry 0 is the one the kit performance names, so a synced LFO runs at 120 bpm unless a
        // test changes the tempo.
        context.GetTempoState().SetTempo(false, 0, 120.0f);
    }
    // Members are destroyed after this body has run, so the children leave the root while the LFO
    // that lfo owns is still alive.
    ~LfoTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    // Each call builds the block in the fixture's one storage. Tests that need two blocks side by
    // side bring a KitBlockStorage of their own for the second.
    LfoSubRateParams& NewBlock() { return CreateBlock<LfoSubRateParams>(*lfo, storage); }
    void Set(ParameterBase& parameter, int value) { parameter.SetValue(ParameterValue(value), Object::InternalImmediate); }
    /** Starts every lane and returns the block. */
    LfoSubRateParams& StartAll()
    {
        // Delay, fade and start phase are taken into the block as a lane starts, so tests set them
        // before this call. Frequency is different: a change between two ticks already shows in
        // the next one.
        LfoSubRateParams& block = NewBlock();
        for (int lane = 0; lane < 4; ++lane)
            lfo->DoStartProcessing(&lfoVoices, block, lane);
        return block;
    }
    void Tick(LfoSubRateParams& block, int n = 1)
    {
        // The mask selects all four lanes, whether or not they were started. Tests that should run
        // started lanes alone pass the block's mActiveLanes to ProcessSubRate themselves.
        for (int i = 0; i < n; ++i)
            lfo->ProcessSubRate(&lfoVoices, block, BoolVectorBase(true));
    }

    LfoKitVoices lfoVoices{&context};
    std::unique_ptr<LFO> lfo = std::make_unique<LFO>(&root, 1, false);
    KitBlockStorage storage;
};

TEST_F(LfoTest, IdentityParametersAndEnablement)
{
    EXPECT_EQ(lfo->GetModulatorTypeName(), "LFO");
    EXPECT_EQ(lfo->GetAbbreviatedModulatorTypeName(), "LFO");
    EXPECT_EQ(lfo->GetModulationSourceCategory(), ModulationSourceCategoryLFO);
    EXPECT_EQ(lfo->GetSubRateCost(), 1300);
    EXPECT_EQ(LFO::kModulatorType, 1);
    EXPECT_TRUE(lfo->HasOutput(0));
    EXPECT_FALSE(lfo->HasOutput(1));
    EXPECT_TRUE(lfo->VoiceModulatorSupportsPatchMode());
    EXPECT_FALSE(lfo->VoiceModulatorUsingPatchMode());
    EXPECT_FALSE(lfo->GetTrigger()->HasTriggerAtNoteOnParameter());

    const char* const names[] = {"Trigger", "Waveform", "Frequency", "Shape Mode", "Shape", "Offset", "Fade",
                                 "Delay", "Start Phase Random", "Start Phase", "MIDI Sync"};
    // An ASSERT, because the loop below indexes the children by position and must not run with a
    // different count.
    ASSERT_EQ(lfo->GetNumChildObjects(), 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_STREQ(lfo->GetMutableChildObject(i)->GetName(), names[i]) << i;
    // Frequency is held in thousandths of a hertz: 2000 is the 2 Hz behind kTwoHertzIncrement.
    EXPECT_EQ(lfo->GetFrequency().GetRawValue(), 2000);
    EXPECT_EQ(lfo->GetShapeMode().GetRawValue(), 0) << "a new LFO is Symmetric";
    // Index 12 is a quarter note, 24 MIDI clocks. With a multiplier of 1, one synced cycle lasts
    // one quarter note.
    EXPECT_EQ(lfo->GetMidiSync().GetNoteLength().GetRawValue(), 12);
    EXPECT_EQ(lfo->GetMidiSync().GetNoteLengthMultiplier().GetRawValue(), 1);
    // Delay and fade count sub-rate ticks: 22 s and 9.9 s at 750 per second.
    EXPECT_EQ(lfo->GetDelayDescriptor().GetMaxValue(), 16500);
    EXPECT_EQ(lfo->GetFadeDescriptor().GetMaxValue(), 7425);
    // The start phase in degrees: "Phase", -180..180, modulatable, not smoothed.
    const ParameterDescriptor* phase = lfo->GetStartPhase().GetParameterDescriptor();
    EXPECT_STREQ(phase->GetName(), "Phase");
    EXPECT_EQ(phase->GetUnitText(), "deg");
    EXPECT_TRUE(phase->CanModulate());
    EXPECT_FALSE(phase->ShouldSmooth());

    EXPECT_TRUE(lfo->GetStartPhaseRandom().IsEnabled());
    EXPECT_TRUE(lfo->GetStartPhase().IsEnabled());
    // A random start replaces the fixed start phase, so switching it on disables that parameter.
    // It goes back to 0 before the waveform loop, which would otherwise find the start phase
    // disabled for each waveform.
    Set(lfo->GetStartPhaseRandom(), 1);
    EXPECT_FALSE(lfo->GetStartPhase().IsEnabled());
    Set(lfo->GetStartPhaseRandom(), 0);
    // Waveforms from index 13 up ignore the start-phase settings, so both parameters are disabled
    // for them and enabled for 0 to 12.
    for (int w = 0; w < kNumLfoWaveforms; ++w)
    {
        Set(lfo->GetWaveform(), w);
        EXPECT_EQ(lfo->GetStartPhaseRandom().IsEnabled(), w < 13) << w;
        EXPECT_EQ(lfo->GetStartPhase().IsEnabled(), w < 13) << w;
    }

    // The third constructor argument adds the sync-notes support, which brings two more child
    // parameters than the 11 of the fixture's LFO.
    LFO withSyncNotes(&root, 1, true);
    EXPECT_EQ(withSyncNotes.GetNumChildObjects(), 13);
    Set(withSyncNotes.GetSyncNotes(), 1);
    Set(withSyncNotes.GetSyncNotesMode(), 1);
    EXPECT_TRUE(withSyncNotes.VoiceModulatorUsingPatchMode());
    EXPECT_TRUE(withSyncNotes.StartProcessingWantsReferenceVoice(LfoKitVoice(0, &lfoVoices)));
    // Without sync notes it is the voice's seed link that decides: a link of 0 asks for no
    // reference voice, a link of 3 does.
    LfoKitVoice linked(0, &lfoVoices);
    EXPECT_FALSE(lfo->StartProcessingWantsReferenceVoice(linked));
    linked.mSeedLink = 3;
    EXPECT_TRUE(lfo->StartProcessingWantsReferenceVoice(linked));
}

TEST_F(LfoTest, FreeIncrementsAtModuloOne)
{
    LfoSubRateParams& block = StartAll();
    EXPECT_TRUE(block.mTrigger.mFired.AreAllTrue());
    EXPECT_EQ(block.mPhase[0], 0u);
    // The start leaves the phase at 0 and the first tick already advances it, so after n ticks the
    // phase is n increments.
    Tick(block);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(block.mPhase[lane], kTwoHertzIncrement) << lane;
    // One cycle in about 375 ticks.
    int ticks = 1;
    // The limit of 1000 ticks ends the loop if the phase never wraps, and the count check after it
    // then fails.
    while (block.mCycleWrapped[0] == 0 && ticks < 1000)
    {
        Tick(block);
        ++ticks;
    }
    // The 375 steps reach 2147483625, which is 23 units short of a full cycle, so the wrap falls
    // in the tick after.
    EXPECT_EQ(ticks, 376); // 375 x 5726623 is just below 2^31

    // 32000 is 32 Hz, sixteen times the speed before. The change is made in a running block and
    // counts from the next tick, with no new start.
    Set(lfo->GetFrequency(), 32000);
    const std::uint32_t before = block.mPhase[1];
    Tick(block);
    // Masking the difference to 31 bits gives the true step even when the phase wrapped in this
    // tick.
    EXPECT_EQ((block.mPhase[1] - before) & 0x7FFFFFFFu, 91625968u);

    LFO slower(&root, 4, false); // every fourth tick: four ticks' advance per call
    KitBlockStorage other;
    LfoSubRateParams& slow = CreateBlock<LfoSubRateParams>(slower, other);
    slower.DoStartProcessing(&lfoVoices, slow, 0);
    slower.ProcessSubRate(&lfoVoices, slow, BoolVectorBase(true));
    // Four ticks at 2 Hz are 4 * 5726623 = 22906492 units in a single call.
    EXPECT_EQ(slow.mPhase[0], 22906492u);
}

TEST_F(LfoTest, DelayHoldsThePhaseAndTheOutputAtZero)
{
    // The offset gives a running lane an output near 0.5, so an output of exactly 0 can come from
    // the delay alone.
    Set(lfo->GetOffset(), 50);
    for (const int delay : {0, 1, 750})
    {
        Set(lfo->GetDelay(), delay);
        LfoSubRateParams& block = StartAll();
        EXPECT_EQ(block.mDelayTicks[0], delay);
        int firstMove = 0;
        // The limit of 800 ticks lies just above the longest delay of 750. If the phase never
        // moves, firstMove stays 0 and the check after the loop fails.
        for (int tick = 1; tick <= 800 && firstMove == 0; ++tick)
        {
            Tick(block);
            if (block.mPhase[2] != 0)
                firstMove = tick;
            else
            {
                EXPECT_EQ(block.mOutputs[0].mValue.GetLane(2), 0.0f) << "delayed output is 0 despite Offset";
            }
        }
        // The tick that uses up the delay also advances the phase. A delay of 750 therefore holds
        // for 749 ticks and moves in the 750th, and delays of 0 and 1 both move in the first tick.
        EXPECT_EQ(firstMove, std::max(delay, 1)) << delay;
        EXPECT_GT(block.mOutputs[0].mValue.GetLane(2), 0.0f);
    }
}

TEST_F(LfoTest, FadeRisesFromZeroToOneOverItsTicks)
{
    Set(lfo->GetOffset(), 100); // a constant 1 before the fade
    Set(lfo->GetWaveform(), LfoWaveformTriangle);
    // A fade of 1 is the shortest case: it makes no tick at all before the "below 1" check and
    // reaches 1 in the next. 7425 is the parameter's maximum, with the smallest increment and the
    // most additions.
    for (const int fade : {1, 3, 375, 7425})
    {
        Set(lfo->GetFade(), fade);
        LfoSubRateParams& block = StartAll();
        EXPECT_EQ(block.mFadeLevel[3], 0.0f) << fade;
        EXPECT_FLOAT_EQ(block.mFadeIncrement[3], 1.0f / fade);
        Tick(block, fade - 1);
        EXPECT_LT(block.mFadeLevel[3], 1.0f) << fade;
        Tick(block);
        // The level is a sum of rounded steps of 1 / fade, so after exactly that many ticks it may
        // sit a little beside 1.
        EXPECT_NEAR(block.mFadeLevel[3], 1.0f, 1e-3f) << fade;
        // Two more ticks take any rounding shortfall over the end, and the level must then be held
        // at exactly 1 instead of climbing on.
        Tick(block, 2);
        EXPECT_EQ(block.mFadeLevel[3], 1.0f) << fade;
    }
    // A fade of 0 has no increment to compute, as 1 / 0 is no usable step. The lane starts at full
    // level and stays there.
    Set(lfo->GetFade(), 0);
    LfoSubRateParams& block = StartAll();
    EXPECT_EQ(block.mFadeLevel[0], 1.0f);
    EXPECT_EQ(block.mFadeIncrement[0], 0.0f);
}

TEST_F(LfoTest, StartPhasesAndRandomStarts)
{
    // A cycle of 360 degrees is 2^31 units, so 90 degrees is 2^29 and 45 is 2^28. Negative angles
    // count back from the end of the cycle: -90 is the same as 270, which is 3 * 2^29. Both 180
    // and -180 land on the middle, 2^30.
    const std::pair<int, std::uint32_t> phases[] = {
        {0, 0u}, {90, 1u << 29}, {-90, 3u << 29}, {180, 1u << 30}, {-180, 1u << 30}, {45, 1u << 28}};
    for (const auto& [degrees, phase] : phases)
    {
        Set(lfo->GetStartPhase(), degrees);
        LfoSubRateParams& block = StartAll();
        EXPECT_EQ(block.mPhase[1], phase) << degrees;
    }

    Set(lfo->GetStartPhaseRandom(), 1);
    LfoSubRateParams& random = NewBlock();
    // The state is set by hand before the start so that the draws can be repeated here. The first
    // step of the generator gives the phase from its low 31 bits, the second gives the speed.
    random.mRandomState = 1234;
    lfo->DoStartProcessing(&lfoVoices, random, 0);
    EXPECT_EQ(random.mPhase[0], AdvanceRandomState(1234) & 0x7FFFFFFFu);
    // The shift by 25 leaves the top 7 bits of the 32-bit state, an index from 0 to 127 into the
    // speed table.
    EXPECT_EQ(random.mRandomSpeed[0], RandomSpeedPow2TableQ13[AdvanceRandomState(AdvanceRandomState(1234)) >> 25]);

    // Random waveforms start at 0 whatever the start-phase parameters say.
    Set(lfo->GetStartPhase(), 90);
    for (int w = LfoWaveformRandomLevel; w < kNumLfoWaveforms; ++w)
    {
        Set(lfo->GetWaveform(), w);
        // Odd waveforms run with the random start on and even ones with the fixed 90 degrees, so
        // both settings are seen to be ignored.
        Set(lfo->GetStartPhaseRandom(), w & 1);
        LfoSubRateParams& block = NewBlock();
        block.mRandomState = 77;
        lfo->DoStartProcessing(&lfoVoices, block, 2);
        EXPECT_EQ(block.mPhase[2], 0u) << w;
        // The start is marked as a wrap, with the phase at 0, as if a new cycle had just begun.
        EXPECT_EQ(block.mCycleWrapped[2], 0xFFFFFFFFu) << w;
        // The first draw after the seed goes to the level. A draw spent on a start phase, which
        // these waveforms do not use, would shift the sequence and break the comparisons below.
        const float r = ConvertRandomStateToBipolar(AdvanceRandomState(77));
        if (w == LfoWaveformRandomTimeVector)
        {
            // The generator ran at once: the ramp starts at the first level, heading back.
            EXPECT_EQ(block.mRandomStart[2], r > 0.0f ? -1.0f : 1.0f);
            EXPECT_EQ(block.mOutputs[0].mValue.GetLane(2), block.mRandomStart[2]);
        }
        if (w == LfoWaveformRandomLevelTimeVector)
        {
            EXPECT_EQ(block.mRandomStart[2], r * 0.5f) << "the first level is halved";
        }
    }
}

TEST_F(LfoTest, RandomSpeedWaveformsRestartEachCycleAtZero)
{
    Set(lfo->GetWaveform(), LfoWaveformRandomLevelTime);
    LfoSubRateParams& block = StartAll();
    // The speed is a fixed-point factor with 13 fractional bits: 8192 is normal speed and 16384
    // doubles the increment. It is written after the start so that nothing the start sets can
    // replace it.
    block.mRandomSpeed[0] = 8192 * 2; // twice the speed
    Tick(block);
    EXPECT_EQ(block.mPhase[0], 2 * kTwoHertzIncrement);
    // This is 11 units short of 2^31, so the next tick of over five million units must run past
    // the end of the cycle.
    block.mPhase[0] = 0x7FFFFFFFu - 10;
    block.mRandomSpeed[0] = 8192;
    Tick(block);
    EXPECT_EQ(block.mPhase[0], 0u) << "no overshoot kept";
    EXPECT_EQ(block.mCycleWrapped[0], 0xFFFFFFFFu);

    Set(lfo->GetWaveform(), LfoWaveformSine);
    LfoSubRateParams& plain = StartAll();
    // The same position with a plain waveform: 2^31 - 11 plus the increment wraps to the increment
    // minus 11, so the overshoot is kept and the frequency stays exact.
    plain.mPhase[0] = 0x7FFFFFFFu - 10;
    Tick(plain);
    EXPECT_EQ(plain.mPhase[0], kTwoHertzIncrement - 11) << "other waveforms wrap modulo 2^31";
}

TEST_F(LfoTest, TriggeredLaneOutputsZeroInItsTick)
{
    // The source starts at 0 in each lane, below the threshold, so the first three ticks run
    // without a trigger.
    ScriptedSource& source = AddScriptedSource(0, AllLanes({0.0f}));
    lfo->GetTrigger()->GetSourceSelector().SetValue(ParameterValue(KitMemberId(0)), Object::InternalImmediate);
    Set(lfo->GetTrigger()->GetThreshold(), 50);
    Set(lfo->GetOffset(), 50);
    LfoSubRateParams& block = StartAll();
    Tick(block, 3);
    EXPECT_GT(block.mOutputs[0].mValue.GetLane(1), 0.0f);
    // Lane 1 alone rises from 0 to 1 and so crosses the threshold. The others stay at 0, which
    // shows that lanes trigger independently.
    source.mScript = {FloatVectorBase(0.0f, 1.0f, 0.0f, 0.0f)};
    Tick(block);
    EXPECT_EQ(block.mOutputs[0].mValue.GetLane(1), 0.0f) << "fired in this tick";
    EXPECT_EQ(block.mPhase[1], 0u) << "restarted, not advanced";
    EXPECT_GT(block.mOutputs[0].mValue.GetLane(0), 0.0f) << "the other lanes run";
    Tick(block);
    // The tick after the trigger is an ordinary one and advances the restarted lane by one
    // increment from 0.
    EXPECT_EQ(block.mPhase[1], kTwoHertzIncrement);
}

TEST_F(LfoTest, OutputShapingModes)
{
    Set(lfo->GetWaveform(), LfoWaveformSquare); // value +1, then -1 at half a cycle
    struct Case
    {
        int mMode;
        int mShape;
        int mOffset;
        std::uint32_t mPhase;
        float mValue;
    };
    // Symmetric keeps +-1 and 0; Asymmetric keeps +-1 and lifts the middle.
    Set(lfo->GetWaveform(), LfoWaveformSine);
    // With s as Shape / 100, the Symmetric values follow (1 + s) * x - s * x * |x|: at 45 degrees
    // and s = 0.5 that is 1.0607 - 0.25 = 0.8107. The Asymmetric ones follow x + s / 2 * (1 - x *
    // x), which gives 0.5 for x = 0 and s = 1. Offset is added after the shaping, so the last case
    // is 1 + 0.2 = 1.2.
    const Case cases[] = {
        {0, 50, 0, 1u << 29, 1.0f},   {0, 50, 0, 3u << 29, -1.0f}, {0, 100, 0, 0u, 0.0f},
        {0, 50, 0, 1u << 28, 1.5f * 0.70710677f - 0.5f * 0.5f},      {1, 100, 0, 0u, 0.5f},
        {1, -100, 0, 3u << 29, -1.0f}, {1, 40, 20, 1u << 29, 1.2f},
    };
    for (const Case& c : cases)
    {
        Set(lfo->GetShapeMode(), c.mMode);
        Set(lfo->GetShape(), c.mShape);
        Set(lfo->GetOffset(), c.mOffset);
        LfoSubRateParams& block = StartAll();
        // The phase is set one increment early so that the tick lands exactly on the wanted phase.
        // For phase 0 the unsigned subtraction wraps below zero, and the tick's addition brings it
        // back to 0.
        block.mPhase[0] = c.mPhase - kTwoHertzIncrement;
        Tick(block);
        ASSERT_EQ(block.mPhase[0], c.mPhase);
        EXPECT_NEAR(block.mOutputs[0].mValue.GetLane(0), c.mValue, 2e-3f) << c.mMode << " " << c.mShape;
    }
    // Asymmetric: the second vector is the jump of the shaped curve.
    Set(lfo->GetWaveform(), LfoWaveformSawDown);
    Set(lfo->GetShapeMode(), 1);
    Set(lfo->GetShape(), 60);
    Set(lfo->GetOffset(), 0);
    LfoSubRateParams& block = StartAll();
    // Starting 101 units below 2^31 makes this tick wrap, so the output is taken just after the
    // jump of the saw.
    block.mPhase[0] = 0x7FFFFFFFu - 100;
    Tick(block);
    // The factor is 2^-30, which maps the phase range 0 to 2^31 onto -1 to 1. After the wrap the
    // phase is 5726522, so v is about -0.9947 and the falling saw, -v, is about 0.9947.
    const float v = block.mPhase[0] * 9.313225746e-10f - 1.0f;
    // Shape 60 gives the factor 0.6 / 2 = 0.3. The shaped value is about 0.9979 and the shaped
    // curve one lower is about 0.2947, so the expected jump is about 0.7032.
    const auto shape = [](float x) { return x + 0.3f * (1.0f - x * x); };
    const float value = block.mOutputs[0].mValue.GetLane(0);
    const float jump = block.mOutputs[0].mSecondValue.GetLane(0);
    EXPECT_NEAR(value, shape(-v), 1e-5f);
    EXPECT_NEAR(jump, shape(-v) - shape(-v - 1.0f), 1e-5f);
}

TEST_F(LfoTest, TempoSyncCountsMidiClocksAndTheSpeedOffsetShortensTheNote)
{
    Set(lfo->GetMidiSync().GetTempoSync(), 1);
    LfoSubRateParams& block = StartAll();
    // 120 bpm: 48 clocks per second, 0.064 per tick; a quarter note (12) is 24 clocks.
    Tick(block);
    // The clocks per tick are rounded to 32 fractional bits, and the expected phase has to use the
    // same rounded number to match within one unit.
    const double clocks = std::ldexp(std::round(std::ldexp(0.064, 32)), -32);
    EXPECT_NEAR(block.mPhase[0], clocks / 24.0 * 2147483648.0, 1.0);
    int ticks = 1;
    while (block.mCycleWrapped[0] == 0 && ticks < 1000)
    {
        Tick(block);
        ++ticks;
    }
    // 0.064 * 2^32 is 274877906.944 and rounds up, so 375 steps come to slightly more than 24
    // clocks. The synced cycle therefore wraps one tick earlier than the free one at the same 2
    // Hz.
    EXPECT_EQ(ticks, 375) << "24 clocks at 0.064 per tick";

    // The voices' speed offset counts only while the LFO is in use as a built-in modulation, so
    // the use is registered before the offset is set.
    lfo->IncrementUsedAsBuiltInModulation();
    EXPECT_EQ(lfo->GetBuiltInUseCount(), 1);
    lfoVoices.mSpeedOffset = 1.0f; // note length 12 - 12 = 0, clamped to index 1: 2 clocks
    // q is single precision (steps of 8 phase units near 2^26); the remainder keeps the rest.
    const double tolerance = 32.0;
    const std::uint32_t before = block.mPhase[0];
    Tick(block);
    EXPECT_NEAR((block.mPhase[0] - before) & 0x7FFFFFFFu, clocks / 2.0 * 2147483648.0, tolerance);
    // An offset of -1 moves the note length from 12 up to 24, the longest. At 384 clocks per cycle
    // the step is 192 times smaller than the one just measured.
    lfoVoices.mSpeedOffset = -1.0f; // towards 24 (384 clocks)
    const std::uint32_t slowBefore = block.mPhase[0];
    Tick(block);
    EXPECT_NEAR((block.mPhase[0] - slowBefore) & 0x7FFFFFFFu, clocks / 384.0 * 2147483648.0, tolerance);

    // There was one increment, so the second decrement finds the count at 0 and must leave it
    // there. A negative count would make a later increment end at 0 and the offset would stay
    // ignored.
    lfo->DecrementUsedAsBuiltInModulation();
    lfo->DecrementUsedAsBuiltInModulation();
    EXPECT_EQ(lfo->GetBuiltInUseCount(), 0) << "never below 0";
    const std::uint32_t unused = block.mPhase[0];
    Tick(block);
    EXPECT_NEAR((block.mPhase[0] - unused) & 0x7FFFFFFFu, clocks / 24.0 * 2147483648.0, tolerance)
        << "without built-in use the offset is ignored";
}

TEST_F(LfoTest, TempoSyncedPhaseStandsStillWhenTheTempoStops)
{
    // A fast synced rate: q is rounded to single precision, so the kept rest of the clocks is
    // now and then a hair below zero. With no clocks in the next tick that rest alone must not
    // move the phase back (nor wrap it backwards).
    context.GetTempoState().SetTempo(false, 0, 287.0f);
    Set(lfo->GetMidiSync().GetTempoSync(), 1);
    Set(lfo->GetMidiSync().GetNoteLength(), 1); // 2 clocks
    Set(lfo->GetWaveform(), LfoWaveformRandomLevel);
    int stops = 0;
    // Runs of 1 to 37 ticks stop at different points of the cycle, to find ticks that leave a rest
    // below zero. Twenty such finds are enough.
    for (int run = 0; run < 200 && stops < 20; ++run)
    {
        // An earlier run that found its case left the tempo at 0, so it is set again before the
        // next start.
        context.GetTempoState().SetTempo(false, 0, 287.0f);
        LfoSubRateParams& block = StartAll();
        Tick(block, 1 + run % 37);
        bool belowZero = false;
        for (int lane = 0; lane < 4; ++lane)
            belowZero |= block.mSyncRemainder[lane] < 0.0;
        // A run whose rests are all zero or above does not show the case, so it is passed over.
        if (!belowZero)
            continue;
        ++stops;
        std::uint32_t before[4];
        std::memcpy(before, block.mPhase, sizeof before);
        // A tempo of 0 gives no clocks per tick, so the kept rest is the one thing that could
        // still move the phase.
        context.GetTempoState().SetTempo(false, 0, 0.0f);
        for (int tick = 0; tick < 3; ++tick)
        {
            Tick(block);
            for (int lane = 0; lane < 4; ++lane)
            {
                EXPECT_EQ(block.mPhase[lane], before[lane]) << "run " << run << " lane " << lane;
                EXPECT_EQ(block.mCycleWrapped[lane], 0u) << "run " << run << " lane " << lane;
            }
        }
    }
    // Without this check the test would pass without having looked at a single stopped phase.
    EXPECT_GT(stops, 0) << "no tick left a rest below zero";
}

TEST_F(LfoTest, ASyncedRestThatIsNoFiniteNumberNeverStopsThePhase)
{
    // The clocks kept between ticks of a synced lane are state a lane copy carries over; a bad
    // rest must not stall the phase or jump it each tick from then on.
    context.GetTempoState().SetTempo(false, 0, 120.0f);
    Set(lfo->GetMidiSync().GetTempoSync(), 1);
    Set(lfo->GetMidiSync().GetNoteLength(), 7);
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double x : bad)
    {
        SCOPED_TRACE(::testing::Message() << "rest " << x);
        LfoSubRateParams& block = StartAll();
        // The clean block needs its own storage because the fixture's already holds the block
        // under test. Both get the same starts and ticks.
        KitBlockStorage cleanStorage;
        LfoSubRateParams& clean = CreateBlock<LfoSubRateParams>(*lfo, cleanStorage);
        for (int lane = 0; lane < 4; ++lane)
            lfo->DoStartProcessing(&lfoVoices, clean, lane);
        Tick(block, 3);
        Tick(clean, 3);
        // Lane 2 is damaged in one block and given a rest of 0 in the other, with equal phases.
        // From here on any difference can come only from how the bad rest is handled.
        block.mSyncRemainder[2] = x;
        clean.mSyncRemainder[2] = 0.0;
        clean.mPhase[2] = block.mPhase[2];
        for (int tick = 0; tick < 50; ++tick)
        {
            Tick(block);
            Tick(clean);
            ASSERT_TRUE(std::isfinite(block.mSyncRemainder[2])) << tick;
            // A bad rest must act like a rest of 0 from the first tick on. The lane then goes on
            // at its normal rate and keeps a finite rest.
            ASSERT_EQ(block.mPhase[2], clean.mPhase[2])
                << "the same steps as a lane whose rest was 0, tick " << tick;
            ASSERT_TRUE(std::isfinite(block.mOutputs[0].mValue.GetLane(2))) << tick;
        }
    }
}

TEST_F(LfoTest, TempoSyncedPhaseDoesNotDriftOverAMillionTicks)
{
    context.GetTempoState().SetTempo(false, 0, 133.7f);
    Set(lfo->GetMidiSync().GetTempoSync(), 1);
    Set(lfo->GetMidiSync().GetNoteLength(), 7); // 8 clocks
    Set(lfo->GetMidiSync().GetNoteLengthMultiplier(), 3);
    LfoSubRateParams& block = StartAll();
    // The tempo is stored in single precision, so the expected value starts from 133.7f widened to
    // double. It comes to about 0.0713 clocks per tick.
    const double clocks = std::ldexp(std::round(std::ldexp(double(133.7f) / 60.0 * 24.0 / 750.0, 32)), -32);
    // 8 clocks times the multiplier of 3.
    const double cycle = 24.0;
    const long double increment = clocks / cycle * 2147483648.0L;
    long double worst = 0;
    for (long n = 1; n <= 1000000; ++n)
    {
        lfo->ProcessSubRate(&lfoVoices, block, BoolVectorBase(true));
        // Checking each thousandth tick keeps the run short, and the last ten ticks are checked
        // singly, where a drift would have grown largest.
        if (n % 1000 == 0 || n > 999990)
        {
            const long double exact = std::fmod(static_cast<long double>(n) * clocks / cycle, 1.0L) * 2147483648.0L;
            long double error = std::fabs(exact - block.mPhase[0]);
            // Just before and just after the wrap the plain difference is almost a whole cycle, so
            // the shorter way round is taken as the error.
            error = std::min(error, 2147483648.0L - error); // across the wrap
            worst = std::max(worst, error);
        }
    }
    // One increment is about 6.38 million units, so even a constant error of 7 units per tick
    // would add up to more than this limit over the million ticks.
    EXPECT_LT(worst, increment) << "within one tick's increment";
    RecordProperty("WorstSyncErrorPhaseUnits", std::to_string(static_cast<double>(worst)));
}

TEST_F(LfoTest, VoiceVariationStaysWithinItsBounds)
{
    lfoVoices.mHasVariation = true; // Master 100 %, LFO 10 %
    Set(lfo->GetDelay(), 750);
    Set(lfo->GetFade(), 750);
    // One factor close to -1 and one close to +1 show both directions of the variation near its
    // limits.
    for (const float factor : {-0.977997f, 0.979155f})
    {
        LfoSubRateParams& block = NewBlock();
        for (int lane = 0; lane < 4; ++lane)
        {
            // The factors go in before the start because the start works them into the delay ticks
            // and the fade increment.
            block.mFrequencyVariation[lane] = factor;
            block.mDelayVariation[lane] = factor;
            block.mFadeVariation[lane] = factor;
            lfo->DoStartProcessing(&lfoVoices, block, lane);
        }
        // The limit of 2 % is 15 ticks here. The check below that the value differs from 750 shows
        // that the variation was applied at all.
        EXPECT_NEAR(block.mDelayTicks[0], 750.0f, 750.0f * 0.02f);
        EXPECT_NE(block.mDelayTicks[0], 750);
        EXPECT_NEAR(1.0f / block.mFadeIncrement[0], 750.0f, 750.0f * 0.02f);
        // The delay is cleared by hand so that the next tick moves the phase and the varied
        // frequency can be measured.
        block.mDelayTicks[0] = 0;
        Tick(block);
        // Frequency has a much tighter limit than the times: 0.25 % is about 14317 units.
        EXPECT_NEAR(static_cast<double>(block.mPhase[0]), kTwoHertzIncrement, kTwoHertzIncrement * 0.0025);
        EXPECT_NE(block.mPhase[0], kTwoHertzIncrement);
    }

    // The voice's hash picks three entries of the table for its lane.
    LfoSubRateParams& block = NewBlock();
    LfoKitVoice voice(6, &lfoVoices);
    voice.mHash = 200;
    // Voice 6 belongs to lane 2, as four voices share a block. The 5 is combined with the voice's
    // hash in the lookup below.
    lfo->InitializeVoiceVariation(voice, block, 5);
    const std::uint8_t* t = voice.mTable;
    // With this table t[200] is 133, 5 ^ 133 is 128, t[128] is 141 and t[141] is 8, so h is 8.
    // Frequency, delay and fade then use the table entries t[8] = 69, t[9] = 236 and t[10] = 147.
    const int h = t[t[(5 ^ t[200]) & 255]];
    EXPECT_EQ(block.mFrequencyVariation[2], LfoVariationTable[t[h]]);
    EXPECT_EQ(block.mDelayVariation[2], LfoVariationTable[t[h ^ 1]]);
    EXPECT_EQ(block.mFadeVariation[2], LfoVariationTable[t[h ^ 2]]);
    // The other lanes may belong to voices that are already sounding, so they must keep their
    // values.
    EXPECT_EQ(block.mFrequencyVariation[0], 0.0f);
}

TEST_F(LfoTest, ReferenceVoiceCountsOnlyWhenItIsThisLfosLiveBlock)
{
    // The position must match the index in the reference entry, and so takes part in deciding
    // whether a reference is accepted.
    lfo->SetModulatorListPosition(3);
    LfoSubRateParams& reference = StartAll();
    Tick(reference, 10);
    const std::uint32_t referencePhase = reference.mPhase[2];
    // The reference has to be away from 0, or a copied phase could not be told from a fresh start.
    ASSERT_NE(referencePhase, 0u);

    NumberGenerator generator(&root);
    KitBlockStorage generatorStorage;
    auto& otherKind = CreateBlock<NumberGeneratorSubRateParams>(generator, generatorStorage);
    KitBlockStorage ownStorage;
    struct Case
    {
        ModulatorBlockEntry mEntry;
        bool mCopies;
    };
    const Case cases[] = {
        {{-1, nullptr}, false},   // freed voice
        {{3, nullptr}, false},    // no block
        {{3, &otherKind}, false}, // another kind at the position
        {{2, &reference}, false}, // another position
        {{3, &reference}, true},
    };
    for (const Case& c : cases)
    {
        lfoVoices.mHasReference = true;
        lfoVoices.mReference = c.mEntry;
        lfoVoices.mReferenceLane = 6; // lane 2
        // A new block for each case, so a phase copied in one cannot carry over into the next.
        LfoSubRateParams& block = CreateBlock<LfoSubRateParams>(*lfo, ownStorage);
        lfo->DoStartProcessing(&lfoVoices, block, 0);
        EXPECT_EQ(block.mPhase[0], c.mCopies ? referencePhase : 0u) << c.mEntry.mIndex;
    }
    lfoVoices.mHasReference = false;

    // A reference block of another kind handed to a start or retrigger is no reference either.
    LfoSubRateParams& block = CreateBlock<LfoSubRateParams>(*lfo, ownStorage);
    LfoKitVoice voice(1, &lfoVoices);
    // Voice 1 works on lane 1 of its block. The block of another kind is turned down, but the lane
    // must still be started and made active.
    lfo->StartProcessingWithReferenceVoice(voice, block, otherKind, 0, 0);
    EXPECT_TRUE(block.mActiveLanes.GetLane(1));
    EXPECT_EQ(block.mPhase[1], 0u);
    EXPECT_EQ(block.mCycleWrapped[1], 0xFFFFFFFFu) << "started afresh";
    lfo->RetriggerWithReferenceVoice(voice, block, otherKind, 0, false);
    EXPECT_EQ(block.mPhase[1], 0u);
    // With a block of the right kind the retrigger copies the phase from the reference's lane 2
    // instead of restarting at 0.
    lfo->RetriggerWithReferenceVoice(voice, block, reference, 2, false);
    EXPECT_EQ(block.mPhase[1], referencePhase);
    // A plain KitVoice does not implement LfoVoice, and starting from a reference must work for it
    // as well.
    lfo->StartProcessingWithReferenceVoice(KitVoice(0, &lfoVoices), block, reference, 2, 0);
    EXPECT_EQ(block.mPhase[0], referencePhase);
}

TEST_F(LfoTest, RetriggerRulesWithSyncNotes)
{
    LFO synced(&root, 1, true);
    // Sync notes must be on before the start, since the lane records the setting then in
    // mStartedWithSyncNotes.
    Set(synced.GetSyncNotes(), 1);
    KitBlockStorage own;
    LfoSubRateParams& block = CreateBlock<LfoSubRateParams>(synced, own);
    synced.DoStartProcessing(&lfoVoices, block, 0);
    EXPECT_EQ(block.mStartedWithSyncNotes[0], 1);
    synced.ProcessSubRate(&lfoVoices, block, BoolVectorBase(true));
    LfoKitVoice voice(0, &lfoVoices);
    voice.mReleaseComplete = false;
    synced.Retrigger(voice, block, false);
    EXPECT_EQ(block.mPhase[0], kTwoHertzIncrement) << "release not complete: no retrigger";
    synced.Retrigger(voice, block, true);
    EXPECT_EQ(block.mPhase[0], kTwoHertzIncrement) << "flag set: nothing";
    voice.mReleaseComplete = true;
    synced.Retrigger(voice, block, false);
    EXPECT_EQ(block.mPhase[0], 0u);
}

// Decodes the bytes with protoc and the schema file, so the stored form is checked independently
// of the generated C++ classes that wrote it. A failed protoc run is reported by the expectation,
// and the text is returned either way.
std::string DecodeModulator(const std::string& bytes)
{
    std::string text;
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.Modulator",
                                                "SubRate/Components/Modulator/Modulator.proto", bytes, text),
              0);
    return text;
}

TEST_F(LfoTest, StoredFormShapeModeRulesAndSyncNotesFields)
{
    VellProtocolMessage::Modulator modulator;
    lfo->Store(*modulator.mutable_lfo());
    const VellProtocolMessage::LFO& stored = modulator.lfo();
    EXPECT_TRUE(stored.has_shape_mode());
    // Symmetric is written out explicitly, because on recall a message without shape_mode means
    // Asymmetric.
    EXPECT_EQ(stored.shape_mode().value(), VellProtocolMessage::LFO::SHAPE_MODE_SYMMETRIC);
    EXPECT_FLOAT_EQ(stored.frequency_hz().value(), 2.0f);
    EXPECT_TRUE(stored.has_trigger());
    EXPECT_TRUE(stored.has_midi_sync());
    std::string text = DecodeModulator(modulator.SerializeAsString());
    EXPECT_NE(text.find("lfo {"), std::string::npos) << text;
    EXPECT_NE(text.find("shape_mode {"), std::string::npos) << text;
    EXPECT_EQ(text.find("sync_notes"), std::string::npos) << "the slot's LFO writes no sync-notes fields";

    // Recall: values through their converters; sync-notes fields ignored; no shape_mode is
    // Asymmetric.
    VellProtocolMessage::LFO message;
    // Stored values are in plain units and are converted on recall: 0.5 Hz becomes 500, and 1
    // second of delay becomes 750 ticks.
    message.mutable_waveform()->set_value(VellProtocolMessage::LFO::RANDOM_TIME);
    message.mutable_frequency_hz()->set_value(0.5f);
    message.mutable_delay_secs()->set_value(1.0f);
    message.mutable_start_phase_degrees()->set_value(-90.0f);
    message.mutable_sync_notes()->set_value(true);
    message.mutable_sync_notes_mode()->set_value(1);
    message.mutable_speed_adjust_percent()->set_value(50.0f);
    message.mutable_midi_sync()->mutable_midi_sync_on()->set_value(true);
    ASSERT_TRUE(lfo->ReadFromBuffer(message.SerializeAsString()));
    EXPECT_EQ(lfo->GetWaveform().GetRawValue(), LfoWaveformRandomTime);
    EXPECT_EQ(lfo->GetFrequency().GetRawValue(), 500);
    EXPECT_EQ(lfo->GetDelay().GetRawValue(), 750);
    EXPECT_EQ(lfo->GetStartPhase().GetRawValue(), -90);
    EXPECT_EQ(lfo->GetShapeMode().GetRawValue(), 1) << "no shape_mode: Asymmetric";
    EXPECT_EQ(lfo->GetSyncNotes().GetRawValue(), 0);
    EXPECT_EQ(lfo->GetMidiSync().GetTempoSync().GetRawValue(), 1);
    EXPECT_EQ(lfo->GetMidiSync().GetNoteLength().GetRawValue(), 12) << "no duration: a quarter note";
    EXPECT_FALSE(lfo->GetStartPhase().IsEnabled()) << "enablement follows the recalled waveform";

    // An empty buffer is a valid message with no fields. The parameters take their recall
    // defaults, which for the shape mode differs from that of a new LFO.
    ASSERT_TRUE(lfo->ReadFromBuffer(""));
    EXPECT_EQ(lfo->GetShapeMode().GetRawValue(), 1);
    EXPECT_EQ(lfo->GetWaveform().GetRawValue(), 0);
    message.Clear();
    // Unknown enum values are treated like missing ones: 77 gives Asymmetric and 99 gives waveform
    // 0.
    message.mutable_shape_mode()->set_value(77); // not in the table
    message.mutable_waveform()->set_value(99);
    ASSERT_TRUE(lfo->ReadFromBuffer(message.SerializeAsString()));
    EXPECT_EQ(lfo->GetShapeMode().GetRawValue(), 1);
    EXPECT_EQ(lfo->GetWaveform().GetRawValue(), 0);
    message.mutable_shape_mode()->set_value(VellProtocolMessage::LFO::SHAPE_MODE_SYMMETRIC);
    ASSERT_TRUE(lfo->ReadFromBuffer(message.SerializeAsString()));
    EXPECT_EQ(lfo->GetShapeMode().GetRawValue(), 0);

    // With sync notes the fields are written and read; without sync_notes_mode it is 0.
    LFO synced(&root, 1, true);
    Set(synced.GetSyncNotes(), 1);
    Set(synced.GetSyncNotesMode(), 1);
    VellProtocolMessage::Modulator withSync;
    synced.Store(*withSync.mutable_lfo());
    text = DecodeModulator(withSync.SerializeAsString());
    EXPECT_NE(text.find("sync_notes {"), std::string::npos) << text;
    EXPECT_NE(text.find("sync_notes_mode {"), std::string::npos) << text;
    VellProtocolMessage::LFO partial;
    // The mode was 1 before this recall, so reading 0 afterwards shows that a missing field is
    // reset and not left as it was.
    partial.mutable_sync_notes()->set_value(true);
    ASSERT_TRUE(synced.ReadFromBuffer(partial.SerializeAsString()));
    EXPECT_EQ(synced.GetSyncNotes().GetRawValue(), 1);
    EXPECT_EQ(synced.GetSyncNotesMode().GetRawValue(), 0);
}

TEST_F(LfoTest, PatchModeStartsLaneZeroFromTheChannelsTrigger)
{
    KitChannelValues& channel = lfoVoices.mChannel;
    for (int lane = 0; lane < 4; ++lane)
        channel.mVelocities[lane] = 100;
    lfo->GetTrigger()->GetSourceSelector().SetValue(ParameterValue(256), Object::InternalImmediate); // velocity
    Set(lfo->GetTrigger()->GetThreshold(), 50);
    // The start phase makes a fresh start recognisable: the phase becomes 2^29 and not 0.
    Set(lfo->GetStartPhase(), 90);
    LfoSubRateParams& block = NewBlock();
    std::vector<int> fired;
    // The note-on trigger fires when the flag changes, not while it is true. The changes are at
    // step 1 (to true), step 3 (to false) and step 5 (to true); steps 2 and 4 repeat the flag and
    // do nothing.
    const bool flags[] = {false, true, true, false, false, true};
    for (int step = 0; step < 6; ++step)
    {
        channel.SetNoteOnTrigger(flags[step]);
        // A marker that no start at 90 degrees can produce, so any other value after the call
        // means that the lane was started.
        block.mPhase[0] = 12345;
        lfo->NotifyPatchProcessNoteOn(channel, block);
        if (block.mPhase[0] != 12345)
            fired.push_back(step);
    }
    EXPECT_EQ(fired, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(block.mPhase[0], 1u << 29) << "a fresh start at the start phase";
    EXPECT_TRUE(block.mTrigger.mFired.GetLane(0));
    EXPECT_FALSE(block.mTrigger.mFired.GetLane(1)) << "only lane 0 runs in patch mode";
}

TEST_F(LfoTest, TruncatedAndMutatedStoredLfosRecallInsideTheRangesOrNotAtAll)
{
    // Most parameters get a value away from their defaults, so the stored form has many fields for
    // the cuts and changes below to hit.
    Set(lfo->GetWaveform(), LfoWaveformSawDownStep6);
    Set(lfo->GetFrequency(), 12345);
    Set(lfo->GetShape(), -40);
    Set(lfo->GetOffset(), 30);
    Set(lfo->GetDelay(), 300);
    Set(lfo->GetFade(), 600);
    Set(lfo->GetStartPhase(), -45);
    Set(lfo->GetMidiSync().GetTempoSync(), 1);
    Set(lfo->GetMidiSync().GetNoteLength(), 20);
    Set(lfo->GetMidiSync().GetNoteLengthMultiplier(), 7);
    std::string full;
    ASSERT_TRUE(lfo->WriteToBuffer(full));

    LFO copy(&root, 1, false);
    // Checks the copy after a successful recall: each parameter in its range, enablement in line
    // with the recalled waveform, and a few real ticks.
    const auto checkRanges = [&](const std::string& label) {
        const auto within = [&](ParameterBase& p, int low, int high) {
            const int v = p.GetValue().GetInt();
            EXPECT_TRUE(v >= low && v <= high) << label << " " << p.GetName() << " " << v;
        };
        within(copy.GetWaveform(), 0, 18);
        within(copy.GetFrequency(), 1, 32000);
        within(copy.GetShapeMode(), 0, 1);
        within(copy.GetShape(), -100, 100);
        within(copy.GetOffset(), -100, 100);
        within(copy.GetDelay(), 0, 16500);
        within(copy.GetFade(), 0, 7425);
        within(copy.GetStartPhase(), -180, 180);
        within(copy.GetMidiSync().GetNoteLength(), 1, 24);
        within(copy.GetMidiSync().GetNoteLengthMultiplier(), 1, 32);
        EXPECT_EQ(copy.GetStartPhase().IsEnabled(),
                  copy.GetWaveform().GetValue().GetInt() < 13 && copy.GetStartPhaseRandom().GetValue().GetInt() == 0)
            << label;
        // A recalled LFO runs: every output finite and inside -2..2.
        KitBlockStorage scratch;
        LfoSubRateParams& block = CreateBlock<LfoSubRateParams>(copy, scratch);
        for (int lane = 0; lane < 4; ++lane)
            copy.DoStartProcessing(&lfoVoices, block, lane);
        for (int tick = 0; tick < 4; ++tick)
            copy.ProcessSubRate(&lfoVoices, block, BoolVectorBase(true));
        // The shaped wave stays within 1 and the offset adds at most 1, hence the limit of 2. A
        // NaN fails the comparison, so it is caught here too.
        EXPECT_TRUE((block.mOutputs[0].mValue.GetAbs() <= FloatVectorBase(2.0f)).AreAllTrue()) << label;
    };

    ASSERT_TRUE(copy.ReadFromBuffer(full));
    EXPECT_EQ(copy.GetFrequency().GetValue().GetInt(), 12345);
    EXPECT_EQ(copy.GetDelay().GetValue().GetInt(), 300);
    EXPECT_EQ(copy.GetMidiSync().GetNoteLengthMultiplier().GetValue().GetInt(), 7);
    checkRanges("full");
    // A cut can fall between two fields and leave a shorter but valid message, so some prefixes
    // are accepted. Those must give values in range; a refused one is passed over.
    for (std::size_t length = 0; length < full.size(); ++length)
        if (copy.ReadFromBuffer(full.substr(0, length)))
            checkRanges("prefix " + std::to_string(length));

    // Out-of-range and non-finite stored values.
    VellProtocolMessage::LFO hostile;
    // These cover a NaN, an infinity, numbers far beyond both ends and integers outside the note
    // tables. The recall has to succeed and bring each one into its range.
    hostile.mutable_frequency_hz()->set_value(NAN);
    hostile.mutable_delay_secs()->set_value(1e30f);
    hostile.mutable_fade_secs()->set_value(-5.0f);
    hostile.mutable_shape()->set_value(INFINITY);
    hostile.mutable_start_phase_degrees()->set_value(-1e9f);
    hostile.mutable_midi_sync()->mutable_duration()->set_value(-3);
    hostile.mutable_midi_sync()->mutable_times()->set_value(1 << 30);
    ASSERT_TRUE(copy.ReadFromBuffer(hostile.SerializeAsString()));
    checkRanges("hostile values");

    // The fixed seed makes each run of the test use the same 2000 mutations, so a failing round
    // number can be reproduced.
    std::mt19937 random(39);
    for (int round = 0; round < 2000; ++round)
    {
        std::string mutated = full;
        const int changes = 1 + static_cast<int>(random() % 4);
        // Deletions can empty the string, and the remainder by a size of 0 below would be
        // undefined, so the loop stops there.
        for (int c = 0; c < changes && !mutated.empty(); ++c)
        {
            const std::size_t at = random() % mutated.size();
            // One byte is overwritten, removed or inserted. The last two shift the bytes behind
            // it, so lengths and tags no longer match their fields.
            switch (random() % 3)
            {
            case 0: mutated[at] = static_cast<char>(random()); break;
            case 1: mutated.erase(at, 1); break;
            default: mutated.insert(at, 1, static_cast<char>(random())); break;
            }
        }
        if (copy.ReadFromBuffer(mutated))
            checkRanges("round " + std::to_string(round));
    }
}

TEST_F(LfoTest, TicksAllocateNothing)
{
    Set(lfo->GetDelay(), 3);
    Set(lfo->GetFade(), 10);
    Set(lfo->GetMidiSync().GetTempoSync(), 1);
    lfoVoices.mHasVariation = true;
    LfoSubRateParams& block = StartAll();
    LfoKitVoice voice(1, &lfoVoices);
    // First every waveform, with edits between ticks (edits may allocate), then the counted run.
    for (int tick = 0; tick < 10000; ++tick)
    {
        // A new waveform each 512 ticks makes 20 changes in 10000 ticks, enough to go through the
        // 19 waveforms once.
        if ((tick & 511) == 0)
            Set(lfo->GetWaveform(), (tick >> 9) % kNumLfoWaveforms); // edits between ticks
        if (tick == 5000)
            Set(lfo->GetMidiSync().GetTempoSync(), 0);
        lfo->ProcessSubRate(&lfoVoices, block, BoolVectorBase(true));
        if ((tick & 255) == 7)
            lfo->Retrigger(voice, block, false);
        if ((tick & 1023) == 300)
        {
            lfo->DoStartProcessing(&lfoVoices, block, tick & 3);
            lfo->StartProcessingWithReferenceVoice(voice, block, block, 0, tick & 255);
        }
    }
    // This edit may allocate, so it comes before the count is read. Between the two readings there
    // are only ticks, retriggers and starts from a reference.
    Set(lfo->GetWaveform(), LfoWaveformRandomLevelTimeVector);
    const std::uint64_t quiet = GetAllocationCount();
    for (int tick = 0; tick < 10000; ++tick)
    {
        lfo->ProcessSubRate(&lfoVoices, block, BoolVectorBase(true));
        if ((tick & 255) == 7)
            lfo->Retrigger(voice, block, false);
        if ((tick & 1023) == 300)
            lfo->StartProcessingWithReferenceVoice(voice, block, block, 0, tick & 255);
    }
    EXPECT_EQ(GetAllocationCount() - quiet, 0u);
    for (int lane = 0; lane < 4; ++lane)
    {
        EXPECT_TRUE(std::isfinite(block.mOutputs[0].mValue.GetLane(lane)));
        // Shape and offset are untouched in this test, so the limit is the wave's own 1 plus
        // rounding.
        EXPECT_LE(std::fabs(block.mOutputs[0].mValue.GetLane(lane)), 1.0f + 1e-5f);
    }
}

TEST_F(LfoTest, BuiltInUseCountChangesSafelyWhileAStalledSubrateThreadTicks)
{
    // A sub-rate thread slower than the queue's time-out: the queue gives up on it and runs the
    // count's tasks in the caller while the thread goes on ticking (and reading the count).
    Set(lfo->GetMidiSync().GetTempoSync(), 1);
    LfoSubRateParams& block = NewBlock();
    for (int lane = 0; lane < 4; ++lane)
        lfo->DoStartProcessing(&lfoVoices, block, lane);
    lfoVoices.mSpeedOffset = 0.5f;
    std::atomic<int> ticks{0};
    // Each pass sleeps 3 ms against the queue's time-out of 1 ms, which makes the queue see the
    // thread as stalled. The 200 ticks per pass keep the count being read while the caller changes
    // it.
    context.SetSubrateTickHandler([&] {
        for (int i = 0; i < 200; ++i)
            lfo->ProcessSubRate(&lfoVoices, block, block.mActiveLanes);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ticks.fetch_add(1, std::memory_order_relaxed);
    });
    context.GetSubrateTransactionFifo()->SetTimeoutMilliseconds(1);
    context.StartThreads();
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    // The changes begin once the thread has ticked, with a deadline so that a thread that never
    // runs fails the test and does not hang it.
    while (ticks.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int uses = 0;
    for (int i = 0; i < 3000; ++i)
    {
        // Two increments are followed by one decrement, so the count does not reach 0 and the 3000
        // steps end at 2000 - 1000 = 1000 uses.
        if (i % 3 == 2)
        {
            lfo->DecrementUsedAsBuiltInModulation();
            uses = std::max(uses - 1, 0);
        }
        else
        {
            lfo->IncrementUsedAsBuiltInModulation();
            ++uses;
        }
    }
    const int ticked = ticks.load();
    EXPECT_TRUE(context.GetSubrateTransactionFifo()->IsStalled()) << "the queue gave up on the thread";
    // The handler refers to locals of this test, so the threads stop before it is removed and
    // before those locals go away.
    context.StopThreads();
    context.SetSubrateTickHandler(nullptr);
    EXPECT_GE(ticked, 1);
    EXPECT_EQ(lfo->GetBuiltInUseCount(), uses);
}

TEST_F(LfoTest, StartedSubrateThreadTicksWhileParametersChange)
{
    LfoSubRateParams& block = NewBlock();
    lfoVoices.mSpeedOffset = 0.5f;
    std::atomic<int> ticks{0};
    std::atomic<bool> outOfRange{false};
    context.SetSubrateTickHandler([&] {
        const int tick = ticks.load(std::memory_order_relaxed);
        // The lanes are started in the first tick, on the sub-rate thread itself. After that the
        // main thread leaves the block alone and changes only the LFO.
        if (tick == 0)
            for (int lane = 0; lane < 4; ++lane)
                lfo->DoStartProcessing(&lfoVoices, block, lane);
        lfo->ProcessSubRate(&lfoVoices, block, block.mActiveLanes);
        if ((tick & 15) == 0)
            lfo->Retrigger(LfoKitVoice(tick, &lfoVoices), block, false);
        // Offset and shaped wave stay within -2..2; NaN fails the comparison too.
        if (!(block.mOutputs[0].mValue.GetAbs() <= FloatVectorBase(2.0f)).AreAllTrue())
            outOfRange.store(true, std::memory_order_relaxed);
        // Counted at the end of the pass, so a value of 1 means that the starts and the first tick
        // are done.
        ticks.fetch_add(1, std::memory_order_relaxed);
    });
    StartThreadsForEdits(context);

    constexpr int kTicksDuringEdits = 64;
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    while (ticks.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int firstTick = ticks.load();
    int edit = 0;
    int uses = 0;
    // Runs until there have been both 10000 edits and 64 ticks during them. On a machine where the
    // thread gets little time the edits go on, up to the deadline.
    for (; edit < 10000 || ticks.load() - firstTick < kTicksDuringEdits; ++edit)
    {
        switch (edit % 8)
        {
        case 0: Set(lfo->GetWaveform(), (edit / 8) % kNumLfoWaveforms); break;
        // The multiplier spreads the frequencies over the range, and the 1 added keeps them inside
        // 1 to 32000.
        case 1: Set(lfo->GetFrequency(), 1 + (edit * 7919) % 32000); break;
        case 2: Set(lfo->GetShape(), edit % 201 - 100); break;
        case 3: Set(lfo->GetOffset(), (edit * 3) % 201 - 100); break;
        case 4: Set(lfo->GetShapeMode(), (edit / 8) & 1); break;
        case 5: Set(lfo->GetMidiSync().GetTempoSync(), (edit / 8) & 1); break;
        case 6: Set(lfo->GetMidiSync().GetNoteLength(), 1 + edit % 24); break;
        default:
            // This branch gets the edits with a remainder of 7 by 8. One in eight of them (7, 71,
            // 135 and so on) changes the use count, which is slower because of the wait, and the
            // others set the start phase.
            if ((edit & 63) != 7)
            {
                Set(lfo->GetStartPhase(), edit % 361 - 180);
                break;
            }
            // Waits for the running sub-rate thread to apply it.
            if ((edit / 64) % 3 != 2)
            {
                lfo->IncrementUsedAsBuiltInModulation();
                ++uses;
            }
            else
            {
                lfo->DecrementUsedAsBuiltInModulation();
                uses = std::max(uses - 1, 0);
            }
            break;
        }
        // The clock is read once in 256 edits to keep the loop busy with edits.
        if ((edit & 255) == 0 && std::chrono::steady_clock::now() > deadline)
            break;
    }
    // Taken before the stop, so that ticks run while the threads are shutting down do not count.
    const int ticksDuringEdits = ticks.load() - firstTick;
    StopThreadsForEdits(context);
    context.SetSubrateTickHandler(nullptr);
    EXPECT_GE(firstTick, 1) << "the sub-rate thread never ticked";
    EXPECT_GE(edit, 10000);
    EXPECT_GE(ticksDuringEdits, kTicksDuringEdits);
    EXPECT_EQ(lfo->GetBuiltInUseCount(), uses);
    EXPECT_FALSE(outOfRange.load());
}
} // namespace
} // namespace Calliven::Testing
