// The envelope engine through the multi-stage envelope and the ADSR: triggers and skipped
// stages, stage lengths, re-planning and rescaling of a running stage, sustain and release,
// note-off rules, the built-in use count, and the tick path's allocations and threads.
#include "../Support/EngineThreadsForEdits.h"
#include "ModulatorTestKit.h"

#include "SubRate/Components/Modulator/EG/AdsrEG.h"
#include "SubRate/Components/Modulator/EG/GeneralEG.h"
#include "SubRate/Modulation/Modulation.h"
#include "../Support/WaitUntil.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
#include <string>
#include <unistd.h>
#include <set>
#include <vector>

namespace Calliven::Testing
{
namespace
{
using State = EGSubRateParams::EGState;

/** Kit voices that say, per lane, whether a voice sounds there, its key is released and it
    is held, and that may carry macro modifiers. */
class EnvelopeKitVoices : public KitVoiceVector, public EGVoiceVectorData
{
public:
    explicit EnvelopeKitVoices(Context* context) : KitVoiceVector(context) {}

    // Both references are written even for a lane without a voice; only the result says whether
    // the lane sounds. Tests change the arrays between starts, so an envelope sees the new flags
    // the next time it asks.
    bool GetLaneVoice(int lane, bool& keyReleased, bool& held) const override
    {
        keyReleased = mKeyReleased[lane];
        held = mHeld[lane];
        return mHasVoice[lane];
    }
    // Null stands for a voice without macro modifiers, which is the state each test begins in.
    // Otherwise the pointer is the start of one modifier's run, to be indexed with
    // GetMacroModifierEntry().
    const float* GetMacroModifiers(MacroModifier which) const override
    {
        return mWithMacros ? mMacroRuns[which] : nullptr;
    }
    // The same entry applies to each of the runs. Nothing here limits it to the length of a run,
    // so the envelope has to check it; BuiltInUseCountAndMacroModifiers sets it to values as high
    // as 200 for that purpose.
    std::uint8_t GetMacroModifierEntry() const override { return mEntry; }

    bool mHasVoice[4] = {true, true, true, true};
    bool mKeyReleased[4] = {};
    bool mHeld[4] = {};
    bool mWithMacros = false;
    // Zeroed, so a test that switches the macros on has to fill in only the modifiers it is about;
    // the others stay neutral.
    float mMacroRuns[kNumMacroModifiers][kNumMacroModifierEntries] = {};
    std::uint8_t mEntry = 0;
};

// Holds one multi-stage envelope and one ADSR under a common root. Tests start the lanes of a
// block, tick it by hand with Tick() and read the block's fields, so the expected tick numbers are
// exact; only the threaded test at the end lets the engine do the ticking.
class EnvelopeTest : public ModulatorKit
{
protected:
    EnvelopeTest()
    {
        root.AddChildObject(eg.get());
        root.AddChildObject(adsr.get());
    }
    // The unique_ptrs below own the envelopes, so the root has to let go of them without deleting
    // them. This body runs before the members are destroyed, which keeps the root from holding
    // pointers to dead children.
    ~EnvelopeTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    static void Set(ParameterBase& parameter, int value)
    {
        // The immediate mode puts the value in force before the next Tick(), which the tests that
        // edit a running stage count on.
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    /** A fresh block with every lane started (and triggered) on the voices. */
    EGSubRateParams& StartAll(EGBase& envelope, KitBlockStorage& storage)
    {
        // The block lives in the storage passed in, so the storage must outlast the reference.
        // Tests that compare two blocks give each its own storage.
        EGSubRateParams& block = CreateBlock<EGSubRateParams>(envelope, storage);
        // Egress from the voice flags happens here: whether a key is up or held must be set on
        // egVoices before this loop, since a trigger may already choose its stage by them.
        for (int lane = 0; lane < 4; ++lane)
            envelope.DoStartProcessing(&egVoices, block, lane);
        return block;
    }
    void Tick(EGBase& envelope, EGSubRateParams& block, int n = 1)
    {
        // The active lanes are taken from the block again for each tick, so lanes started or
        // copied in between take part from the next tick on. With n = 0 nothing runs.
        for (int i = 0; i < n; ++i)
            envelope.ProcessSubRate(&egVoices, block, block.mActiveLanes);
    }
    /** The multi-stage envelope with these stage times (ticks) and levels (percent). */
    void ShapeEG(int attack, int decay, int slope, int attackLevel, int breakLevel, int sustainLevel)
    {
        // At modulo 1 a raw time is a number of ticks, and a level of 80 comes out as 0.8. Start
        // level, release and curves are left as they are, so tests that need others set them
        // separately.
        Set(eg->GetAttackTime(), attack);
        Set(eg->GetDecayTime(), decay);
        Set(eg->GetSlopeTime(), slope);
        Set(eg->GetAttackLevel(), attackLevel);
        Set(eg->GetBreakLevel(), breakLevel);
        Set(eg->GetSustainLevel(), sustainLevel);
    }
    /** The stored reset ADSR, traced with a note-off at tick 100 and the retriggers given. */
    std::vector<TraceRow> TraceResetAdsr(int ticks, std::vector<int> retriggers = {})
    {
        // The trace is handed the stored message and not the envelope itself, so a value lost by
        // Store() would show in the rows as well.
        VellProtocolMessage::Modulator message;
        adsr->Store(*message.mutable_adsr());
        TraceScript script;
        script.mNumTicks = ticks;
        script.mNoteOffTick = 100;
        script.mRetriggerTicks = std::move(retriggers);
        return TraceStoredModulator(root, message, script, &voices);
    }
    static float Out(const EGSubRateParams& block, int lane = 0) { return block.mOutputs[0].mValue.GetLane(lane); }
    static float Step(const EGSubRateParams& block, int lane = 0)
    {
        // The second value of the output carries a jump made within one tick, for instance -0.7
        // when a stage without length drops from 1.0 to 0.3. It stays 0 while a stage ramps.
        return block.mOutputs[0].mSecondValue.GetLane(lane);
    }

    // The context and root in the base class are constructed before these members and destroyed
    // after them, so the voices and envelopes can refer to them for their whole life.
    EnvelopeKitVoices egVoices{&context};
    // The number is the subrate modulo: 1 means a tick of the envelope on each subrate tick. The
    // bool after it, when true, gives the trigger its switch for starting at note-on, as
    // NoteOnSwitchOffIgnoresNoteOffAndRunsThrough uses.
    std::unique_ptr<GeneralEG> eg = std::make_unique<GeneralEG>(&root, 1, false, "EG", true, true);
    std::unique_ptr<AdsrEG> adsr = std::make_unique<AdsrEG>(&root, 1, false, "ADSR", true);
    KitBlockStorage storage;
};

TEST_F(EnvelopeTest, IdentityAndRegisteredParameters)
{
    EXPECT_EQ(eg->GetModulatorTypeName(), "EG");
    EXPECT_EQ(adsr->GetModulatorTypeName(), "ADSR");
    EXPECT_EQ(eg->GetModulationSourceCategory(), ModulationSourceCategoryEG);
    EXPECT_EQ(eg->GetSubRateCost(), 1000);
    const char* const egNames[] = {"Trigger",      "Start Level",   "Attack Time", "Attack Curve", "Attack Level",
                                   "Decay Time",   "Decay Curve",   "Break Level", "Slope Time",   "Slope Curve",
                                   "Sustain Level", "Release Time", "Release Curve", "Release Level"};
    // The order is checked together with the names, because children are reached by index. The
    // count is asserted first so that the loop cannot index past the end.
    ASSERT_EQ(eg->GetNumChildObjects(), 14);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(eg->GetMutableChildObject(i)->GetName(), std::string(egNames[i]));
    const char* const adsrNames[] = {"Trigger",     "Attack Time",   "Attack Curve",  "Decay Time",
                                     "Decay Curve", "Sustain Level", "Release Time", "Release Curve"};
    ASSERT_EQ(adsr->GetNumChildObjects(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(adsr->GetMutableChildObject(i)->GetName(), std::string(adsrNames[i]));
    // With both closing flags false the envelope has one parameter fewer, and its sustain level
    // takes a unipolar descriptor in place of the bipolar one.
    GeneralEG withoutRelease(&root, 1, false, "EG", false, false);
    EXPECT_EQ(withoutRelease.GetNumChildObjects(), 13);
    EXPECT_STREQ(withoutRelease.GetSustainLevel().GetParameterDescriptor()->GetName(), "EG Level Unipolar Extended");
    EXPECT_STREQ(eg->GetSustainLevel().GetParameterDescriptor()->GetName(), "EG Level Bipolar");
    // Reset values of the multi-stage envelope: full level at once, 1 s to 0, then 0.
    EXPECT_EQ(eg->GetAttackTime().GetRawValue(), 0);
    // 750 ticks make the 1 s named above, so a tick at modulo 1 lasts 1/750 s, and the 38 ticks of
    // release are about 51 ms. The ceilings in
    // TimeAdjustmentsReachTheirCeilingsAndLengthenFromTheFloor follow from the same rate.
    EXPECT_EQ(eg->GetDecayTime().GetRawValue(), 750);
    EXPECT_EQ(eg->GetReleaseTime().GetRawValue(), 38);
    EXPECT_EQ(eg->GetDecayCurve().GetRawValue(), 6);
    EXPECT_EQ(eg->GetAttackLevel().GetRawValue(), 100);
    EXPECT_EQ(eg->GetBreakLevel().GetRawValue(), 0);
}

// Row t holds the output after tick t has been processed, so a stage of 20 ticks reaches its
// target in row 19 and not in row 20. The decay fills rows 20 to 39 in the same way.
TEST_F(EnvelopeTest, ResetAdsrTracesAttackDecaySustainAndRelease)
{
    const std::vector<TraceRow> rows = TraceResetAdsr(200);
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows[0].mTick, 0);
    EXPECT_GT(rows[0].mValue, 0.0f);
    EXPECT_LT(rows[18].mValue, 1.0f);
    EXPECT_EQ(rows[19].mValue, 1.0f) << "20 processed ticks";
    EXPECT_GT(rows[38].mValue, 0.5f);
    for (int t = 39; t < 100; ++t)
        ASSERT_EQ(rows[t].mValue, 0.5f) << t;
    // The note-off takes effect before tick 100 is processed, so row 100 is already below the
    // sustain level. Rows 100 to 139 are the 40 ticks of the release, the last of them landing
    // exactly on 0.
    EXPECT_LT(rows[100].mValue, 0.5f);
    EXPECT_GT(rows[138].mValue, 0.0f);
    for (int t = 139; t < 200; ++t)
        ASSERT_EQ(rows[t].mValue, 0.0f) << t;
    // The loop stops at row 18 because row 19, the end of the attack, has its own exact check
    // above.
    for (int t = 1; t < 19; ++t)
        EXPECT_GT(rows[t].mValue, rows[t - 1].mValue) << "attack rises";
    // Each stage here has a length, so no level is reached by a jump and the step column stays 0
    // through the note-off too.
    for (const TraceRow& row : rows)
        EXPECT_EQ(row.mStep, 0.0f);
    const std::string csv = FormatTraceCsv(rows);
    // A search backwards from position 0 can match only at the very start, so this checks the
    // header and the first row's tick as a prefix.
    EXPECT_EQ(csv.rfind("tick,value,step\n0,", 0), 0u);
    EXPECT_NE(csv.find("\n19,1.000000,0.000000\n"), std::string::npos);
    EXPECT_NE(csv.find("\n139,0.000000,0.000000\n"), std::string::npos);
}

// Runs the trace program as a separate process and compares its output byte for byte with the rows
// computed in this process, for the same 150 ticks and note-off at 100. That holds the program's
// reading of the file, its script and its formatting to those of the kit.
TEST_F(EnvelopeTest, TraceCommandPrintsTheStoredEnvelope)
{
    VellProtocolMessage::Modulator message;
    adsr->Store(*message.mutable_adsr());
    // A name of this process's own: another tree may run this test at the same moment.
    const std::string path = ::testing::TempDir() + "envelope-trace-" + std::to_string(::getpid()) + ".modulator";
    {
        // The inner scope closes the stream, and so flushes it, before the program opens the file.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << message.SerializeAsString();
    }
    const std::string expected = FormatTraceCsv(TraceResetAdsr(150));

    const std::string command = std::string(PELVANA_MODTRACE) + " '" + path + "' --ticks 150 --note-off 100";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads until the program closes its end. Taking the exit status first would close the pipe
    // while there may still be output to come.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(output, expected);
    EXPECT_NE(output.find("\n139,0.000000,0.000000\n"), std::string::npos);

    // Something that is no stored modulator is refused.
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << "\xff\xff\xff";
    }
    // Only the exit status counts here; the error text is sent away so that an expected refusal
    // does not clutter the test log.
    FILE* refused = popen((std::string(PELVANA_MODTRACE) + " '" + path + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(pclose(refused), 0);
    std::remove(path.c_str());
}

TEST_F(EnvelopeTest, RetriggerInTheReleaseRestartsFromZero)
{
    // The note-off at 100 starts a release of 40 ticks, so the retrigger at 110 falls in the
    // middle of it. The new attack needs its full 20 ticks, 110 to 129, although the key is
    // already up.
    const std::vector<TraceRow> rows = TraceResetAdsr(140, {110});
    ASSERT_EQ(rows.size(), 140u);
    EXPECT_GT(rows[109].mValue, 0.1f) << "in the release";
    EXPECT_LT(rows[110].mValue, rows[109].mValue);
    EXPECT_LT(rows[110].mValue, 0.2f) << "attacking from 0, one tick in";
    EXPECT_EQ(rows[129].mValue, 1.0f) << "the whole attack again";
}

// At a trigger, stages without length are passed over at once, and the output is already the level
// from which the first remaining stage starts. Nothing is ticked here: state and output are those
// left by the start alone. The output for a running attack is 0 because the start level keeps its
// reset value.
TEST_F(EnvelopeTest, TriggersSkipZeroTimeStages)
{
    struct Case
    {
        const char* what;
        int attack, decay, slope;
        bool keyReleased;
        State state;
        float output;
    };
    // Levels: attack 80 %, break 60 %, sustain 40 %.
    const Case cases[] = {
        {"attack runs", 10, 10, 10, false, EGSubRateParams::EGStateAttack, 0.0f},
        {"no attack: decay from the attack level", 0, 10, 10, false, EGSubRateParams::EGStateDecay, 0.8f},
        {"no attack nor decay: slope from the break level", 0, 0, 10, false, EGSubRateParams::EGStateSlope, 0.6f},
        {"all zero: sustain on the trigger tick", 0, 0, 0, false, EGSubRateParams::EGStateSustain, 0.4f},
        {"all zero, key already up: release", 0, 0, 0, true, EGSubRateParams::EGStateRelease, 0.4f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ShapeEG(c.attack, c.decay, c.slope, 80, 60, 40);
        // Only lane 0 is changed and only lane 0 is checked. A released key that is not held
        // leaves nothing to sustain, so the last case goes on to the release, which begins at the
        // sustain level of 0.4.
        egVoices.mKeyReleased[0] = c.keyReleased;
        EGSubRateParams& block = StartAll(*eg, storage);
        EXPECT_EQ(block.mState[0], c.state);
        EXPECT_FLOAT_EQ(Out(block), c.output);
        // The trigger counts as fired in each case, including the one that starts directly in the
        // release.
        EXPECT_TRUE(block.mTrigger.mFired.GetLane(0));
    }
}

TEST_F(EnvelopeTest, StageOfTTicksEndsAfterExactlyTTicks)
{
    // A length of 1 is the edge: Tick() with 0 runs nothing, and the single tick after it must
    // complete the attack.
    for (int ticks : {1, 2, 7, 100})
    {
        SCOPED_TRACE(ticks);
        ShapeEG(ticks, 500, 500, 100, 50, 50);
        EGSubRateParams& block = StartAll(*eg, storage);
        Tick(*eg, block, ticks - 1);
        EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateAttack);
        if (ticks > 1)
        {
            EXPECT_LT(Out(block), 1.0f);
        }
        Tick(*eg, block);
        EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateDecay);
        // Compared for exact equality: the stage must land on its target, not merely close to it,
        // since the next stage starts from that value.
        EXPECT_EQ(Out(block), 1.0f);
    }
}

TEST_F(EnvelopeTest, ZeroTimeStageReportsItsJumpInTheStep)
{
    // Attack of 10 ticks, then a decay of 0 ticks down to 30 %: the decay completes on the
    // next tick and its jump is the step.
    ShapeEG(10, 0, 500, 100, 30, 30);
    // A stage without length behaves differently here than at a trigger. Reached from a running
    // stage, it is entered first and completed on the following tick, so after 10 ticks the output
    // is still the attack level.
    EGSubRateParams& block = StartAll(*eg, storage);
    Tick(*eg, block, 10);
    ASSERT_EQ(block.mState[0], EGSubRateParams::EGStateDecay);
    EXPECT_EQ(Out(block), 1.0f);
    Tick(*eg, block);
    EXPECT_FLOAT_EQ(Out(block), 0.3f);
    // The jump is new output minus old, 0.3 - 1.0 = -0.7. It belongs to that one tick; the slope
    // after it runs from 30 % to 30 % and reports 0 again.
    EXPECT_FLOAT_EQ(Step(block), -0.7f);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateSlope);
    Tick(*eg, block);
    EXPECT_EQ(Step(block), 0.0f);
}

TEST_F(EnvelopeTest, SustainFollowsItsLevelWithoutARamp)
{
    ShapeEG(0, 0, 0, 100, 100, 50);
    EGSubRateParams& block = StartAll(*eg, storage);
    ASSERT_EQ(block.mState[0], EGSubRateParams::EGStateSustain);
    Tick(*eg, block);
    EXPECT_FLOAT_EQ(Out(block), 0.5f);
    // A negative level is possible because this envelope was built with the bipolar sustain level.
    // The output goes from 0.5 to -0.2 in one tick, and unlike the jump of a stage without length
    // this change is not reported in the step.
    Set(eg->GetSustainLevel(), -20);
    Tick(*eg, block);
    EXPECT_FLOAT_EQ(Out(block), -0.2f);
    EXPECT_EQ(Step(block), 0.0f);
}

TEST_F(EnvelopeTest, LevelChangeMidStageReplansFromTheCurrentOutput)
{
    ShapeEG(100, 500, 500, 100, 0, 0);
    Set(eg->GetAttackCurve(), 0);
    EGSubRateParams& block = StartAll(*eg, storage);
    Tick(*eg, block, 50);
    const float halfway = Out(block);
    Set(eg->GetAttackLevel(), 20);
    Tick(*eg, block);
    // A changed target makes a new stage out of the rest of the old one: it starts at the output
    // reached so far, lasts the 50 ticks that were left and counts from the beginning. The elapsed
    // count is already 1 because the tick that noticed the change also ran. Starting from the old
    // start level instead would make the output jump.
    EXPECT_FLOAT_EQ(block.mStartLevel[0], halfway);
    EXPECT_FLOAT_EQ(block.mTargetLevel[0], 0.2f);
    EXPECT_EQ(block.mStageTicks[0], 50);
    EXPECT_EQ(block.mElapsedTicks[0], 1);
    EXPECT_LT(Out(block), halfway) << "heading down to the new target";
    // 1 tick has run on the new plan, so 49 more complete its 50.
    Tick(*eg, block, 49);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateDecay) << "the remaining 50 ticks";
    EXPECT_FLOAT_EQ(Out(block), 0.2f);
}

TEST_F(EnvelopeTest, LevelAndTimeChangedTogetherReplanTheRestAtTheNewTime)
{
    // Halfway through a 100-tick attack the level and the time change in the same tick: the
    // rest of the stage (half of it) goes to the new target in half of the new time.
    struct Case
    {
        int newTime;
        int rest;
    };
    // Half of the attack is still to come, so the rest is half of each new time: 200 gives 100
    // ticks and 40 gives 20. The 100 keeps the old time and shows that the level alone gives the
    // same result.
    for (const Case& c : {Case{100, 50}, Case{200, 100}, Case{40, 20}})
    {
        SCOPED_TRACE(c.newTime);
        ShapeEG(100, 500, 500, 100, 0, 0);
        EGSubRateParams& block = StartAll(*eg, storage);
        Tick(*eg, block, 50);
        Set(eg->GetAttackLevel(), 20);
        Set(eg->GetAttackTime(), c.newTime);
        Tick(*eg, block);
        EXPECT_EQ(block.mStageTicks[0], c.rest);
        // One tick of the rest has run already. Another rest - 2 leave exactly one to go, for
        // instance 1 + 98 = 99 of 100, and the tick after that must end the stage.
        Tick(*eg, block, c.rest - 2);
        EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateAttack);
        Tick(*eg, block);
        EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateDecay);
        EXPECT_FLOAT_EQ(Out(block), 0.2f);
    }
}

TEST_F(EnvelopeTest, LengtheningARunningStageKeepsItsPhase)
{
    ShapeEG(100, 500, 500, 100, 0, 0);
    EGSubRateParams& block = StartAll(*eg, storage);
    Tick(*eg, block, 50);
    const std::uint32_t phase = block.mStagePhase[0];
    // A whole stage spans 0x80000000, and the step per tick is an integer division: 2147483648 /
    // 100 = 21474836. The remainder is dropped, so 100 such steps add up to 48 less than the full
    // span. The expected value is built from the same truncated step to match exactly.
    EXPECT_EQ(phase, 50u * (0x80000000u / 100u));
    Set(eg->GetAttackTime(), 200);
    Tick(*eg, block);
    // A new time alone does not replan the stage: half done stays half done, so 50 of 100 becomes
    // 100 of 200. The phase is carried over unchanged, and only its step becomes that of the new
    // length, which keeps the output free of a jump.
    EXPECT_EQ(block.mStageTicks[0], 200);
    EXPECT_EQ(block.mElapsedTicks[0], 101) << "100 of 200, then this tick";
    EXPECT_EQ(block.mStagePhase[0], phase + 0x80000000u / 200u);
    // 101 ticks count as elapsed, so 98 more make 199 of 200 and the attack is still running; the
    // next tick ends it.
    Tick(*eg, block, 98);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateAttack);
    Tick(*eg, block);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateDecay);
}

TEST_F(EnvelopeTest, ZeroLengthStageRetimedOnItsFirstTickIsClean)
{
    // The decay is planned with no length at the end of the attack; before it runs, its time
    // becomes 5 ticks. Nothing has elapsed of a stage without length.
    ShapeEG(3, 0, 500, 100, 40, 40);
    EGSubRateParams& block = StartAll(*eg, storage);
    Tick(*eg, block, 3);
    ASSERT_EQ(block.mState[0], EGSubRateParams::EGStateDecay);
    // This is the state that makes the case special: the elapsed share of a stage of length 0
    // would be 0 / 0. Carried into the new length, that would end as a value that is not finite,
    // which the check of the output below would catch.
    ASSERT_EQ(block.mStageTicks[0], 0);
    Set(eg->GetDecayTime(), 5);
    Tick(*eg, block);
    EXPECT_EQ(block.mStageTicks[0], 5);
    EXPECT_EQ(block.mElapsedTicks[0], 1);
    EXPECT_TRUE(std::isfinite(Out(block)));
    // The retimed decay had run 1 tick, so these 4 complete its 5.
    Tick(*eg, block, 4);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateSlope);
    EXPECT_FLOAT_EQ(Out(block), 0.4f);
}

TEST_F(EnvelopeTest, FinishedLaneHoldsItsReleaseLevel)
{
    ShapeEG(2, 2, 2, 100, 50, 50);
    Set(eg->GetReleaseTime(), 3);
    Set(eg->GetReleaseLevel(), -30);
    EGSubRateParams& block = StartAll(*eg, storage);
    // Attack, decay and slope take 6 ticks together, so 10 reach the sustain with some to spare.
    Tick(*eg, block, 10);
    ASSERT_EQ(block.mState[0], EGSubRateParams::EGStateSustain);
    // There are four lanes, and a voice sounds in the lane given by its number modulo 4, so voice
    // 4 is lane 0. A note-off must change that lane only.
    eg->ProcessNoteOff(KitVoice(4, &egVoices), block);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateRelease);
    EXPECT_EQ(block.mState[1], EGSubRateParams::EGStateSustain) << "voice 4 sounds in lane 0";
    Tick(*eg, block, 3);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateFinished);
    EXPECT_FALSE(block.mTrigger.mFired.GetLane(0));
    // The end is stamped as the tick after the current one of the context. The output then stays
    // at the release level for as long as the block is ticked.
    EXPECT_EQ(block.mEndTime[0], static_cast<std::int32_t>(context.GetSubrateTickCount() + 1));
    for (int i = 0; i < 20; ++i)
    {
        Tick(*eg, block);
        ASSERT_FLOAT_EQ(Out(block), -0.3f);
    }
}

TEST_F(EnvelopeTest, NoteOnSwitchOffIgnoresNoteOffAndRunsThrough)
{
    GeneralEG envelope(&root, 1, true, "EG", true, true);
    ASSERT_TRUE(envelope.GetTrigger()->HasTriggerAtNoteOnParameter());
    // With the switch off, the note-on does not start the envelope by itself, so the block's start
    // trigger is set by hand below before the lane is started.
    Set(envelope.GetTrigger()->GetTriggerAtNoteOn(), 0);
    Set(envelope.GetAttackTime(), 2);
    Set(envelope.GetDecayTime(), 2);
    Set(envelope.GetSlopeTime(), 2);
    Set(envelope.GetSustainLevel(), 50);
    Set(envelope.GetReleaseTime(), 4);
    EGSubRateParams& block = CreateBlock<EGSubRateParams>(envelope, storage);
    block.mStartTrigger = true;
    envelope.DoStartProcessing(&egVoices, block, 0);
    ASSERT_EQ(block.mState[0], EGSubRateParams::EGStateAttack);
    envelope.ProcessNoteOff(KitVoice(0, &egVoices), block);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateAttack) << "note-off ignored";
    // The three stages take 2 ticks each. Since a note-off is ignored in this mode, a sustain
    // would have nothing to end it, so the slope leads straight into the release of 4 ticks.
    Tick(envelope, block, 6);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateRelease) << "the slope passes into the release";
    Tick(envelope, block, 4);
    EXPECT_EQ(block.mState[0], EGSubRateParams::EGStateFinished);

    // With the switch on, note-off releases; with a held voice, a released key still sustains.
    Set(envelope.GetTrigger()->GetTriggerAtNoteOn(), 1);
    // Lane 1 is used because lane 0 has finished in the same block. Both flags are set before the
    // start: a key that is up but held, as by a pedal, counts as down when the slope ends, whereas
    // an explicit note-off still releases.
    egVoices.mKeyReleased[1] = true;
    egVoices.mHeld[1] = true;
    envelope.DoStartProcessing(&egVoices, block, 1);
    Tick(envelope, block, 6);
    EXPECT_EQ(block.mState[1], EGSubRateParams::EGStateSustain);
    envelope.ProcessNoteOff(KitVoice(1, &egVoices), block);
    EXPECT_EQ(block.mState[1], EGSubRateParams::EGStateRelease);
}

TEST_F(EnvelopeTest, ChannelDataReleasesThroughTheTrigger)
{
    // One entry of the script is read per tick, since the loop advances the source after
    // processing. Tick 1 therefore sees the rise from 0 to 1 and tick 4 the fall back to 0.
    ScriptedSource& source = AddScriptedSource(0, AllLanes({0.0f, 1.0f, 1.0f, 1.0f, 0.0f}));
    Set(eg->GetTrigger()->GetSourceSelector(), KitMemberId(0));
    ShapeEG(2, 2, 2, 100, 50, 50);
    KitChannelValues channel(&context);
    EGSubRateParams& block = CreateBlock<EGSubRateParams>(*eg, storage);
    eg->DoStartProcessing(&channel, block, 0);
    std::vector<int> states;
    for (int i = 0; i < 12; ++i)
    {
        eg->ProcessSubRate(&channel, block, block.mActiveLanes);
        states.push_back(block.mState[0]);
        source.Advance();
    }
    EXPECT_EQ(states[0], EGSubRateParams::EGStateAttack) << "started by the note-on";
    // Without the second trigger, the attack of 2 ticks would have ended on this tick and the
    // state would be the decay.
    EXPECT_EQ(states[1], EGSubRateParams::EGStateAttack) << "the crossing triggers again";
    // The release does not wait for the sustain: only 4 ticks have run since the second trigger,
    // and the three stages need 6.
    EXPECT_EQ(states[4], EGSubRateParams::EGStateRelease) << "the crossing back releases";
}

TEST_F(EnvelopeTest, BuiltInUseCountAndMacroModifiers)
{
    // The count starts at 0, so this is a surplus decrement. Were it to go negative, the next
    // increment would only bring it back to 0 and the envelope would not become macro controlled.
    eg->DecrementUsedAsBuiltInModulation();
    EXPECT_EQ(eg->GetBuiltInUseCount(), 0) << "never below 0";
    EXPECT_FALSE(eg->IsMacroControlled());

    // Macro controlled: the attack time moves toward its ceiling, the sustain level toward
    // the top of its range.
    ShapeEG(100, 0, 0, 100, 50, 50);
    egVoices.mWithMacros = true;
    egVoices.mEntry = 3;
    egVoices.mMacroRuns[EGVoiceVectorData::MacroModifierAttackTime][3] = 0.5f;
    egVoices.mMacroRuns[EGVoiceVectorData::MacroModifierSustainLevel][3] = 0.5f;
    KitBlockStorage plain;
    EGSubRateParams& before = StartAll(*eg, plain);
    // The voices already offer their modifiers here, yet the time stays 100: they count only while
    // the envelope is in use as a built-in modulation.
    EXPECT_EQ(before.mStageTicks[0], 100) << "not macro controlled";
    eg->IncrementUsedAsBuiltInModulation();
    EXPECT_EQ(eg->GetBuiltInUseCount(), 1);
    EGSubRateParams& block = StartAll(*eg, storage);
    EXPECT_GT(block.mStageTicks[0], 100);
    // The modifier covers its share of the way from the level to the top of the range: 0.5 + 0.5 *
    // (1.0 - 0.5) = 0.75.
    EXPECT_FLOAT_EQ(eg->GetModulatedLevel(EGSubRateParams::EGStateSustain, &egVoices, 0), 0.75f);

    // Entries past a run read no modifier at all, not the neighbouring values.
    egVoices.mMacroRuns[EGVoiceVectorData::MacroModifierDecayTime][0] = 0.9f;
    // The runs lie one after another in memory, so an index past the end of one would land in
    // another. Entry 45 is set to 0 in the loop, so reading it also leaves the attack at 100.
    for (std::uint8_t entry : {std::uint8_t(45), std::uint8_t(46), std::uint8_t(200)})
    {
        egVoices.mEntry = entry;
        egVoices.mMacroRuns[EGVoiceVectorData::MacroModifierAttackTime][45] = 0.0f;
        EGSubRateParams& outside = StartAll(*eg, storage);
        EXPECT_EQ(outside.mStageTicks[0], 100) << int(entry);
    }
    eg->DecrementUsedAsBuiltInModulation();
    // One decrement more than there were increments; the count has to stop at 0 here as well.
    eg->DecrementUsedAsBuiltInModulation();
    EXPECT_EQ(eg->GetBuiltInUseCount(), 0);
}

TEST_F(EnvelopeTest, TimeAdjustmentsReachTheirCeilingsAndLengthenFromTheFloor)
{
    // A full positive adjustment moves a time to its descriptor's ceiling: 90 s for attack,
    // decay and slope, 11 s for the release; at modulo 8 the ceilings are counted in its ticks.
    GeneralEG slow(&root, 8, false, "EG", true, true);
    egVoices.mWithMacros = true;
    for (int m = 0; m < EGVoiceVectorData::kNumMacroModifiers; ++m)
        egVoices.mMacroRuns[m][0] = 1.0f;
    struct Case
    {
        EGBase* envelope;
        State stage;
        int ticks;
    };
    for (const Case& c : {Case{eg.get(), EGSubRateParams::EGStateAttack, 67500},
                          Case{eg.get(), EGSubRateParams::EGStateDecay, 67500},
                          Case{eg.get(), EGSubRateParams::EGStateRelease, 8250},
                          Case{&slow, EGSubRateParams::EGStateSlope, 8438},
                          Case{&slow, EGSubRateParams::EGStateRelease, 1032}})
    {
        SCOPED_TRACE(::testing::Message() << c.envelope->GetSubRateModulo() << " " << c.stage);
        c.envelope->IncrementUsedAsBuiltInModulation();
        KitBlockStorage blockStorage;
        EGSubRateParams& block = CreateBlock<EGSubRateParams>(*c.envelope, blockStorage);
        // The time is computed from the parameters, the voices and the block alone, so no lane has
        // to be started for it.
        EXPECT_EQ(c.envelope->GetModulatedTimeTicks(c.stage, &egVoices, block, 0), c.ticks);
        c.envelope->DecrementUsedAsBuiltInModulation();
        // Without macro control the release takes its own adjustment.
        if (c.stage == EGSubRateParams::EGStateRelease)
        {
            // The use count is back at 0 by now, so the modifiers of 1.0 no longer act, and the
            // same ceiling can come only from the block's adjustment for this lane.
            block.mReleaseTimeAdjust[0] = 1.0f;
            EXPECT_EQ(c.envelope->GetModulatedTimeTicks(c.stage, &egVoices, block, 0), c.ticks);
        }
    }

    // A zero time that a routing lengthens starts from the floor of 0.00533 s (about 4 ticks
    // at modulo 1): doubled, 8 ticks.
    Set(eg->GetAttackTime(), 0);
    AddScriptedSource(0, AllLanes({1.0f}));
    // A routing is a child object of the parameter it modulates. The cast checks that the new
    // child really is a Modulation before its source and intensity are set.
    eg->GetAttackTime().CreateChildObjectsAt(0, 1, Object::InternalImmediate);
    auto* routing = dynamic_cast<Modulation*>(eg->GetAttackTime().GetMutableChildObject(0));
    ASSERT_NE(routing, nullptr);
    Set(routing->GetSourceSelector(), KitMemberId(0));
    Set(routing->GetIntensity(), 100);
    KitBlockStorage blockStorage;
    EGSubRateParams& block = CreateBlock<EGSubRateParams>(*eg, blockStorage);
    // 0.00533 s are 3.9975 ticks; a source of 1.0 at intensity 100 doubles that to 7.995, which is
    // rounded up to 8. Each increment in the loop above was matched, so the macro modifiers have
    // no part in this.
    EXPECT_EQ(eg->GetModulatedTimeTicks(EGSubRateParams::EGStateAttack, &egVoices, block, 0), 8);
}

TEST_F(EnvelopeTest, ARoutedTimeKeepsEachLanesOwnLengthWhileTicking)
{
    // The tick reads a routed time's modulations once for the four lanes: each lane must still
    // run for its own time, as one lane alone computes it, and never for another lane's.
    ShapeEG(400, 400, 400, 100, 50, 50);
    AddScriptedSource(0, {FloatVectorBase(-1.0f, -0.5f, 0.5f, 1.0f)});
    eg->GetAttackTime().CreateChildObjectsAt(0, 1, Object::InternalImmediate);
    auto* routing = dynamic_cast<Modulation*>(eg->GetAttackTime().GetMutableChildObject(0));
    ASSERT_NE(routing, nullptr);
    Set(routing->GetSourceSelector(), KitMemberId(0));
    Set(routing->GetIntensity(), 100);
    KitBlockStorage caseStorage;
    EGSubRateParams& block = StartAll(*eg, caseStorage);
    Tick(*eg, block, 5);
    std::set<int> lengths;
    for (int lane = 0; lane < 4; ++lane)
    {
        SCOPED_TRACE(::testing::Message() << "lane " << lane);
        ASSERT_EQ(block.mState[lane], EGSubRateParams::EGStateAttack);
        const int ticks = eg->GetModulatedTimeTicks(EGSubRateParams::EGStateAttack, &egVoices, block, lane);
        // The source holds still, so the time planned at the start, the length of the running
        // stage and the time computed for the lane alone must agree. A difference would mean that
        // the shared reading gave a lane the value of another.
        EXPECT_EQ(block.mPlannedTicks[lane], ticks);
        EXPECT_EQ(block.mStageTicks[lane], ticks);
        EXPECT_EQ(block.mElapsedTicks[lane], 5);
        lengths.insert(ticks);
    }
    // Guards the checks above: if the routing had no effect, the four lanes would agree with one
    // another and the comparison would show nothing.
    EXPECT_EQ(lengths.size(), 4u) << "the four lanes' sources differ, so must their times";
}

TEST_F(EnvelopeTest, RoutedTimesWhileTickingMatchEachLaneComputedAlone)
{
    // Every shape of routed time the tick meets: sources that differ per lane, positive, negative
    // and zero intensities, times at both ends of their range, lanes in different stages with their
    // own release adjustments, and a routing added and removed between ticks. Each moving lane's
    // planned time must be exactly what that lane alone computes, tick after tick.
    struct Shape
    {
        const char* name;
        int attack;
        int intensity;
        int releaseIntensity;
    };
    const int longest = eg->GetAttackTime().GetParameterDescriptor()->GetMaxValue();
    const Shape shapes[] = {{"per-lane sources", 400, 100, 60},  {"negative intensity", 400, -100, -45},
                            {"zero intensity", 400, 0, 0},        {"longest time", longest, 100, 100},
                            {"longest time shortened", longest, -100, -100}, {"zero time", 0, 100, -100}};
    AddScriptedSource(0, {FloatVectorBase(-1.0f, -0.25f, 0.5f, 1.0f)});
    AddScriptedSource(1, {FloatVectorBase(0.75f, -0.5f, 1.0f, -1.0f)});
    // Appends a routing behind those already there and sets up that last child, so a parameter can
    // be routed more than once. The assertion leaves only this lambda when it fails, not the whole
    // test.
    const auto route = [&](IntParameter& parameter, int member, int intensity) {
        parameter.CreateChildObjectsAt(parameter.GetNumChildObjects(), 1, Object::InternalImmediate);
        auto* routing =
            dynamic_cast<Modulation*>(parameter.GetMutableChildObject(parameter.GetNumChildObjects() - 1));
        ASSERT_NE(routing, nullptr);
        Set(routing->GetSourceSelector(), KitMemberId(member));
        Set(routing->GetIntensity(), intensity);
    };
    // Deletes all the routings of the parameter, and does no harm when there are none.
    const auto unroute = [](IntParameter& parameter) {
        parameter.DeleteChildObjects(0, parameter.GetNumChildObjects(), Object::InternalImmediate);
    };
    for (const Shape& shape : shapes)
    {
        SCOPED_TRACE(shape.name);
        ShapeEG(shape.attack, 300, 300, 100, 50, 50);
        Set(eg->GetReleaseTime(), 200);
        route(eg->GetAttackTime(), 0, shape.intensity);
        route(eg->GetReleaseTime(), 1, shape.releaseIntensity);
        KitBlockStorage caseStorage;
        EGSubRateParams& block = StartAll(*eg, caseStorage);
        const auto check = [&](int tick) {
            for (int lane = 0; lane < 4; ++lane)
            {
                // The state is read after the tick, so a lane that has just changed stage is
                // compared with the time of its new stage. Sustain and finished lanes have no
                // length to compare.
                const State state = block.mState[lane];
                if (state == EGSubRateParams::EGStateFinished || state == EGSubRateParams::EGStateSustain)
                    continue;
                SCOPED_TRACE(::testing::Message() << "tick " << tick << " lane " << lane << " state " << state);
                EXPECT_EQ(block.mPlannedTicks[lane], eg->GetModulatedTimeTicks(state, &egVoices, block, lane));
            }
        };
        for (int tick = 0; tick < 12; ++tick)
        {
            if (tick == 3)
            {
                // Lanes 2 and 3 leave for the release, each with its own adjustment, while
                // lanes 0 and 1 stay in the attack.
                block.mReleaseTimeAdjust[2] = 0.5f;
                block.mReleaseTimeAdjust[3] = -0.75f;
                for (int lane = 2; lane < 4; ++lane)
                {
                    eg->ProcessNoteOff(KitVoice(4 + lane, &egVoices), block);
                    ASSERT_EQ(block.mState[lane], EGSubRateParams::EGStateRelease);
                }
            }
            // Routings are added and removed before the tick, so the same tick must already plan
            // with them. Here the decay gains a routing while it is not the stage of the lanes
            // still in a long attack; two ticks later the attack loses its own.
            if (tick == 6)
                route(eg->GetDecayTime(), 1, 80);
            if (tick == 8)
                unroute(eg->GetAttackTime());
            Tick(*eg, block);
            check(tick);
        }
        // The next shape starts from parameters without routings; otherwise its own would be added
        // on top. The attack was already cleared at tick 8, so this call finds nothing there.
        unroute(eg->GetAttackTime());
        unroute(eg->GetDecayTime());
        unroute(eg->GetReleaseTime());
    }
}

TEST_F(EnvelopeTest, ARoutedLevelThatIsNoFiniteNumberNeverSticksInTheStages)
{
    // Every level of the multi-stage envelope follows one routed source. It sends a bad value
    // from the voice start for a few ticks, then a sound one: the outputs are numbers again by
    // the next tick, and so is every level the stages keep.
    ShapeEG(6, 6, 6, 100, 30, 60);
    // The script is left empty here and filled in for each round below, before any lane is
    // started.
    ScriptedSource& source = AddScriptedSource(0, {});
    for (IntParameter* level :
         {&eg->GetStartLevel(), &eg->GetAttackLevel(), &eg->GetBreakLevel(), &eg->GetSustainLevel()})
    {
        level->CreateChildObjectsAt(0, 1, Object::InternalImmediate);
        auto* routing = dynamic_cast<Modulation*>(level->GetMutableChildObject(0));
        ASSERT_NE(routing, nullptr);
        Set(routing->GetSourceSelector(), KitMemberId(0));
        Set(routing->GetIntensity(), 100);
    }
    const float largest = std::numeric_limits<float>::max();
    // Besides NaN and the infinities, the list holds a number too small for the normal float range
    // and the two largest magnitudes, which are finite themselves but can overflow once they are
    // scaled or subtracted.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         1e-40f,
                         largest,
                         -largest};
    for (float x : bad)
        for (int badTicks : {1, 4, 9, 20})
        {
            SCOPED_TRACE(::testing::Message() << "input " << x << " for " << badTicks << " ticks");
            source.mScript = AllLanes({x, 0.25f});
            // The previous round left the source on its second entry. The restart comes before
            // StartAll() so that the lanes meet the bad value from their very first reading.
            source.Restart();
            KitBlockStorage caseStorage;
            EGSubRateParams& block = StartAll(*eg, caseStorage);
            Tick(*eg, block, badTicks);
            source.Advance();
            for (int tick = 0; tick < 30; ++tick)
            {
                Tick(*eg, block);
                for (int lane = 0; lane < 4; ++lane)
                {
                    ASSERT_TRUE(std::isfinite(Out(block, lane))) << "tick " << tick << " lane " << lane;
                    ASSERT_TRUE(std::isfinite(Step(block, lane))) << "tick " << tick << " lane " << lane;
                    // The kept levels are checked as well as the output: a stage computes its
                    // later outputs from them, so one bad number kept there would outlast the
                    // source's recovery.
                    ASSERT_TRUE(std::isfinite(block.mStartLevel[lane]) &&
                                std::isfinite(block.mLevelDelta[lane]) &&
                                std::isfinite(block.mTargetLevel[lane]))
                        << "tick " << tick << " lane " << lane;
                }
            }
        }

    // A stage whose kept levels went bad (a lane copied from a block that held no numbers) heads
    // for its target: the output is a number by the next tick and stays one into later stages.
    source.mScript = AllLanes({0.25f});
    source.Restart();
    for (float x : bad)
    {
        SCOPED_TRACE(::testing::Message() << "kept level " << x);
        KitBlockStorage caseStorage;
        EGSubRateParams& block = StartAll(*eg, caseStorage);
        Tick(*eg, block, 2);
        // Only lane 1 is spoilt, 2 ticks into its attack. Its target level is left intact, which
        // gives the stage a sound value to head for. The 30 ticks that follow go past the 18 of
        // the three stages.
        block.mStartLevel[1] = x;
        block.mLevelDelta[1] = x;
        block.mOutputs[0].mValue.SetLane(1, x);
        for (int tick = 0; tick < 30; ++tick)
        {
            Tick(*eg, block);
            ASSERT_TRUE(std::isfinite(Out(block, 1))) << "tick " << tick;
        }
    }
}

TEST_F(EnvelopeTest, AnInfiniteMacroModifierCountsAsNoNumber)
{
    // A macro-controlled envelope whose voice's four macro modifiers (attack, decay and
    // release time, sustain level) read +-infinity: every stage length and output of the run,
    // through a note-off, must be what the same run with no number (NaN) there gives, not
    // what the end of the infinity's sign gives.
    ShapeEG(20, 20, 20, 100, 50, 60);
    eg->IncrementUsedAsBuiltInModulation();
    egVoices.mWithMacros = true;
    egVoices.mEntry = 0;
    const auto run = [&](float x) {
        for (int m = 0; m < EGVoiceVectorData::kNumMacroModifiers; ++m)
            egVoices.mMacroRuns[m][0] = x;
        KitBlockStorage caseStorage;
        EGSubRateParams& block = StartAll(*eg, caseStorage);
        std::vector<float> seen;
        // Unmodified, the three stages of 20 ticks reach the sustain at tick 60, where the
        // note-off comes. The other 60 ticks leave room for the release at its reset time of 38.
        for (int tick = 0; tick < 120; ++tick)
        {
            if (tick == 60)
                for (int lane = 0; lane < 4; ++lane)
                    eg->ProcessNoteOff(KitVoice(lane, &egVoices), block);
            Tick(*eg, block);
            for (int lane = 0; lane < 4; ++lane)
            {
                // Each tick adds 8 numbers, an output and a stage length for each of four lanes.
                // The failure message below turns an index back into its place this way: 13 is
                // tick 1, lane 2, stage ticks.
                seen.push_back(Out(block, lane));
                seen.push_back(static_cast<float>(block.mStageTicks[lane]));
            }
        }
        return seen;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float x : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
    {
        SCOPED_TRACE(::testing::Message() << "macro modifiers " << x);
        const std::vector<float> infinite = run(x);
        const std::vector<float> noNumber = run(nan);
        ASSERT_EQ(infinite.size(), noNumber.size());
        for (std::size_t i = 0; i < infinite.size(); ++i)
            ASSERT_TRUE(infinite[i] == noNumber[i] || (std::isnan(infinite[i]) && std::isnan(noNumber[i])))
                << "tick " << i / 8 << " lane " << (i % 8) / 2 << (i % 2 == 0 ? " output " : " stage ticks ")
                << infinite[i] << " against " << noNumber[i];
    }
    eg->DecrementUsedAsBuiltInModulation();
}

TEST_F(EnvelopeTest, CopiedLaneContinuesTheSameStage)
{
    ShapeEG(40, 20, 20, 100, 30, 60);
    EGSubRateParams& block = StartAll(*eg, storage);
    Tick(*eg, block, 15);
    KitBlockStorage otherStorage;
    EGSubRateParams& copy = CreateBlock<EGSubRateParams>(*eg, otherStorage);
    // Target lane first, then the source lane: lane 0 goes into lane 2 of a block in which no lane
    // was started. The lane changes place to show that nothing in the copied state depends on its
    // old position.
    copy.CopyLane(2, 0, block);
    EXPECT_EQ(copy.mState[2], EGSubRateParams::EGStateAttack);
    EXPECT_EQ(copy.mElapsedTicks[2], 15);
    EXPECT_EQ(copy.mStagePhase[2], block.mStagePhase[0]);
    EXPECT_EQ(Out(copy, 2), Out(block, 0));
    // Bit 2 alone is set, 1 << 2 = 4: the mask follows the lane to its new place and carries
    // nothing over for the others.
    EXPECT_EQ(copy.mTrigger.mFired.GetBits(), 4) << "the running mask, normalised";
    // 15 ticks have run of an attack of 40, so these 30 go past its end into the decay. The
    // outputs must be equal to the last bit, not just close.
    for (int i = 0; i < 30; ++i)
    {
        Tick(*eg, block);
        Tick(*eg, copy);
        ASSERT_EQ(Out(copy, 2), Out(block, 0)) << i;
    }
}

TEST_F(EnvelopeTest, TicksAllocateNothing)
{
    ShapeEG(30, 20, 40, 100, 10, 60);
    Set(eg->GetReleaseTime(), 25);
    for (const bool routedAndMacro : {false, true})
    {
        SCOPED_TRACE(routedAndMacro ? "routed levels, times and curves, macro controlled" : "plain");
        if (routedAndMacro)
        {
            AddScriptedSource(0, AllLanes({0.0f, 0.5f, -0.5f, 1.0f}));
            for (IntParameter* target : {&eg->GetAttackTime(), &eg->GetSustainLevel(), &eg->GetDecayCurve(),
                                         &eg->GetReleaseTime(), &eg->GetBreakLevel()})
            {
                target->CreateChildObjectsAt(0, 1, Object::InternalImmediate);
                auto* routing = dynamic_cast<Modulation*>(target->GetMutableChildObject(0));
                ASSERT_NE(routing, nullptr);
                Set(routing->GetSourceSelector(), KitMemberId(0));
                Set(routing->GetIntensity(), 40);
                EXPECT_TRUE(target->HasRoutings());
            }
            egVoices.mWithMacros = true;
            egVoices.mMacroRuns[EGVoiceVectorData::MacroModifierDecayTime][0] = 0.3f;
            egVoices.mMacroRuns[EGVoiceVectorData::MacroModifierReleaseTime][0] = -0.4f;
            eg->IncrementUsedAsBuiltInModulation();
        }
        // Both rounds use the same envelope. The routings and the use count of the second round
        // are set up before its block is started, so their allocations fall outside the count
        // below.
        EGSubRateParams& block = StartAll(*eg, storage);
        Tick(*eg, block, 10);
        // Counted only after 10 ticks, so that anything allocated by starting the lanes is left
        // out.
        const std::uint64_t quiet = GetAllocationCount();
        for (int tick = 0; tick < 10000; ++tick)
        {
            eg->ProcessSubRate(&egVoices, block, block.mActiveLanes);
            // The periods are multiples of 4, so tick & 3 gives the same voice each time: 5 & 3 =
            // 1 and 77 & 3 = 1 put note-offs and retriggers on lane 1, and 300 & 3 = 0 puts the
            // restarts on lane 0. Lanes 2 and 3 run on undisturbed.
            if ((tick & 127) == 5)
                eg->ProcessNoteOff(KitVoice(tick & 3, &egVoices), block);
            if ((tick & 255) == 77)
                eg->Retrigger(KitVoice(tick & 3, &egVoices), block, false);
            if ((tick & 511) == 300)
                eg->DoStartProcessing(&egVoices, block, tick & 3);
        }
        EXPECT_EQ(GetAllocationCount() - quiet, 0u);
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_TRUE(std::isfinite(Out(block, lane)));
    }
    eg->DecrementUsedAsBuiltInModulation();
}

TEST_F(EnvelopeTest, BuiltInUseChangesFromTwoThreadsWhileTicking)
{
    ShapeEG(30, 20, 40, 100, 10, 60);
    egVoices.mWithMacros = true;
    egVoices.mMacroRuns[EGVoiceVectorData::MacroModifierDecayTime][0] = 0.3f;
    EGSubRateParams& block = StartAll(*eg, storage);
    std::atomic<int> ticks{0};
    // The handler runs on the engine's threads and refers to the locals by reference, so the
    // threads must be stopped before this function returns. The counter may be relaxed because it
    // only counts; no other data is passed along with it.
    context.SetSubrateTickHandler([&] {
        eg->ProcessSubRate(&egVoices, block, block.mActiveLanes);
        if ((ticks.load(std::memory_order_relaxed) & 63) == 0)
            eg->Retrigger(KitVoice(0, &egVoices), block, false);
        ticks.fetch_add(1, std::memory_order_relaxed);
    });
    Calliven::Testing::StartThreadsForEdits(context);
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    // Waits for the first tick so that the edits below meet a running engine. The deadline keeps a
    // stalled engine from hanging the test; the check for at least one tick then reports it.
    while (ticks.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Each thread decrements only after its own increment, so the count cannot need its floor of 0
    // here. A lost update from either thread would therefore remain visible in the final count.
    auto work = [&] {
        for (int i = 0; i < 200; ++i)
        {
            eg->IncrementUsedAsBuiltInModulation();
            eg->DecrementUsedAsBuiltInModulation();
        }
    };
    std::thread other(work);
    work();
    other.join();
    // Stopping comes first: it ends the use of the handler before that is cleared, and the use of
    // the block before its output is read.
    context.StopThreads();
    context.SetSubrateTickHandler(nullptr);
    EXPECT_GE(ticks.load(), 1);
    EXPECT_EQ(eg->GetBuiltInUseCount(), 0);
    EXPECT_TRUE(std::isfinite(Out(block)));
}
} // namespace
} // namespace Calliven::Testing
