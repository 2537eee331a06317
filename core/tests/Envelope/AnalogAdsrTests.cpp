// The analog-style ADSR: parameters, presets and descriptors; the traced segments (overshoot,
// exact segment times, straight and bent curves); minimum gate, loop and delayed retrigger;
// voice variation and its table; the stored form (checked by protoc); the tick path's
// allocations and its zero-time countdowns.
#include "ModulatorTestKit.h"

#include "Bank/VoiceVariationSettings.h"
#include "ProtocRunner.h"
#include "SoundComponentTestSupport.h"
#include "SubRate/Components/Modulator/DynamicModulator.h"
#include "SubRate/Components/Modulator/EG/AnalogAdsr.h"
#include "SubRate/Components/Modulator/EG/EGBase.h"
#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "Util/PearsonHashGenerator.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Calliven::Testing
{
namespace
{
using Params = AnalogAdsrSubRateParams;

/** A sounding voice vector as the analog ADSR reads it: the pitch-modulation view (with the
    program's voice-variation settings), per lane whether the key is released and the voice
    held, and modulation values that make it a voice vector. */
class AnalogVoices : public PitchTestVoiceVector, public EGVoiceVectorData
{
public:
    // The base receives the address of mKitChannel before that member is constructed, which holds
    // only as long as the base constructor just keeps the pointer.
    explicit AnalogVoices(Context* context) : PitchTestVoiceVector(context, &mKitChannel), mKitChannel(context) {}

    const VoiceVectorModulationValues* GetVoiceVectorModulationValues() const override { return &mValues; }
    // Answers from the two arrays without a range check, so lane has to be 0 to 3. It returns true
    // for each lane, which means each one has a voice.
    bool GetLaneVoice(int lane, bool& keyReleased, bool& held) const override
    {
        keyReleased = mKeyReleased[lane];
        held = mHeld[lane];
        return true;
    }

    KitChannelValues mKitChannel;
    VoiceVectorModulationValues mValues;
    // Starts as false for all lanes, meaning the keys are down. A test sets an entry before
    // starting a lane to get one whose key is already up.
    bool mKeyReleased[4] = {};
    bool mHeld[4] = {};
};

/** A voice with a hash byte. */
class HashedVoice : public KitVoice, public LfoVoice
{
public:
    HashedVoice(int index, const ModulationSourceData* data, std::uint8_t hash) : KitVoice(index, data), mHash(hash) {}
    bool IsVoiceReleaseComplete() const override { return false; }
    int GetSeedLink() const override { return 0; }
    std::uint8_t GetVoiceHash() const override { return mHash; }
    // The default permutation table, so the variation a test sees depends only on the hash it
    // passes in.
    const std::uint8_t* GetHashTable() const override { return PearsonHashGenerator::DefaultTable.data(); }

    std::uint8_t mHash;
};

class AnalogAdsrTest : public ModulatorKit
{
protected:
    // The envelope is owned by the fixture's unique_ptr but also listed under root, so that it has
    // its place in the object tree.
    AnalogAdsrTest() { root.AddChildObject(adsr.get()); }
    // Takes the envelope out of the tree first: a destructor's body runs before its members are
    // destroyed, so root still refers to a living object here.
    ~AnalogAdsrTest() override { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    static void Set(ParameterBase& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    // Makes a new block in the shared storage and starts the one lane given. The tests stop using
    // an earlier block once they have called this again.
    Params& Start(int lane = 0)
    {
        Params& block = CreateBlock<Params>(*adsr, storage);
        adsr->DoStartProcessing(&analog, block, lane);
        return block;
    }
    // One call of ProcessSubRate is one tick, and 30 ticks make 40 ms. Only lanes the block marks
    // as active are processed.
    void Tick(Params& block, int n = 1)
    {
        for (int i = 0; i < n; ++i)
            adsr->ProcessSubRate(&analog, block, block.mActiveLanes);
    }
    /** Output 0 of lane 0 after each of n ticks. */
    std::vector<float> Run(Params& block, int n)
    {
        std::vector<float> out;
        for (int i = 0; i < n; ++i)
        {
            Tick(block);
            out.push_back(block.mOutputs[0].mValue.GetLane(0));
        }
        return out;
    }
    /** Attack, hold, decay, sustain and release in milliseconds and percent. */
    void Shape(int attack, int decay, int sustain, int release)
    {
        // The hold and delay times are left as they stand, so a test that needs them sets them
        // itself.
        Set(adsr->GetAttackTime(), attack);
        Set(adsr->GetDecayTime(), decay);
        Set(adsr->GetSustainLevel(), sustain);
        Set(adsr->GetReleaseTime(), release);
    }

    AnalogVoices analog{&context};
    // The last argument chooses the unipolar form, which has no release level; false gives the
    // bipolar one.
    std::unique_ptr<AnalogAdsr> adsr = std::make_unique<AnalogAdsr>(&root, false, "Analog ADSR", false);
    KitBlockStorage storage;
    KitVoice voice0{0, &analog};
};

TEST_F(AnalogAdsrTest, ParametersDefaultsAndDescriptors)
{
    EXPECT_EQ(adsr->GetModulatorTypeName(), "Analog ADSR");
    EXPECT_EQ(adsr->GetModulationSourceCategory(), ModulationSourceCategoryEG);
    EXPECT_EQ(adsr->GetSubRateCost(), 1000);
    const char* const names[] = {"Trigger",       "Preset",        "Loop",          "Start From",   "Delay Time",
                                 "Attack Time",   "Hold Time",     "Decay Time",    "Sustain Level", "Release Time",
                                 "Release Level", "Attack Curve",  "Decay Curve",   "Release Curve",
                                 "Attack Overshoot"};
    // Raw values in the order of the names above: times in milliseconds, levels in percent and
    // curves in tenths, so an attack curve of 30 means 3.0.
    const int defaults[] = {0, 0, 0, 1, 0, 1, 0, 1, 100, 1, 0, 30, 100, 100, 0};
    ASSERT_EQ(adsr->GetNumChildObjects(), 15);
    for (int i = 0; i < 15; ++i)
    {
        EXPECT_EQ(adsr->GetMutableChildObject(i)->GetName(), std::string(names[i]));
        // The trigger at index 0 is an object with parameters of its own and has no single raw
        // value to compare.
        if (i > 0)
        {
            // The loop switch is read through its own accessor, because the fallback is taken for
            // a child that is not an IntParameter.
            EXPECT_EQ(dynamic_cast<IntParameter*>(adsr->GetMutableChildObject(i)) != nullptr
                          ? dynamic_cast<IntParameter*>(adsr->GetMutableChildObject(i))->GetRawValue()
                          : adsr->GetLoop().GetRawValue(),
                      defaults[i])
                << names[i];
        }
    }
    AnalogAdsr unipolar(&root, false, "Analog ADSR", true);
    // One child fewer than the bipolar form, the release level. Code that finds children by index
    // has to allow for that.
    EXPECT_EQ(unipolar.GetNumChildObjects(), 14);
    EXPECT_FALSE(unipolar.HasReleaseLevel());
    EXPECT_STREQ(unipolar.GetSustainLevel().GetParameterDescriptor()->GetName(), "EG Level Unipolar Extended");
    EXPECT_STREQ(adsr->GetSustainLevel().GetParameterDescriptor()->GetName(), "EG Level Bipolar");

    // The curves are enabled only with "Custom".
    EXPECT_TRUE(adsr->GetAttackCurve().IsEnabled());
    Set(adsr->GetPreset(), AnalogAdsr::EGPresetLinear);
    for (IntParameter* curve : {&adsr->GetAttackCurve(), &adsr->GetDecayCurve(), &adsr->GetReleaseCurve()})
        EXPECT_FALSE(curve->IsEnabled());
    Set(adsr->GetPreset(), AnalogAdsr::EGPresetCustom);
    EXPECT_TRUE(adsr->GetReleaseCurve().IsEnabled());

    const ParameterDescriptor& preset = *adsr->GetPreset().GetParameterDescriptor();
    EXPECT_STREQ(preset.GetName(), "EG Preset");
    EXPECT_FALSE(preset.CanModulate());
    // These are positions in the list shown to the user. The stored numbers differ for the last
    // two entries, as the round-trip test below spells out.
    EXPECT_EQ(preset.ConvertValueToText(ParameterValue(7)), "Jossel");
    EXPECT_EQ(preset.ConvertValueToText(ParameterValue(8)), "Linear");
    EXPECT_EQ(adsr->GetStartFrom().GetParameterDescriptor()->ConvertValueToText(ParameterValue(1)), "Current Value");

    const auto& segment = AnalogAdsr::sSegmentTimeDescriptor;
    const auto& delay = AnalogAdsr::sDelayTimeDescriptor;
    EXPECT_STREQ(segment.GetName(), "Analog ADSR Time");
    EXPECT_EQ(segment.GetMinValue(), 1);
    EXPECT_EQ(segment.GetMaxValue(), 90000);
    EXPECT_EQ(delay.GetMinValue(), 0);
    EXPECT_TRUE(segment.CanModulate());
    EXPECT_EQ(segment.GetUnitText(), "sec");
    const ParameterControlTaper* taper = segment.GetControlTaper();
    ASSERT_NE(taper, nullptr);
    // The control's travel is divided unevenly: the first half covers 1 second and the last
    // quarter runs from 5 to 90 seconds, which leaves fine steps for short times.
    const std::pair<float, int> points[] = {{0.25f, 100}, {0.5f, 1000}, {0.75f, 5000}, {1.0f, 90000}};
    for (const auto& point : points)
        EXPECT_EQ(segment.TransformControlPositionToValue(point.first, false, 1.0f).GetInt(), point.second);
    // Delay and segment times share the scale but not the lower end: a delay may be 0, while a
    // segment is at least 1 ms.
    EXPECT_EQ(delay.TransformControlPositionToValue(0.0f, false, 1.0f).GetInt(), 0);
    // Milliseconds in the parameter, seconds in the stored form.
    EXPECT_EQ(segment.ConvertValueToStorage(ParameterValue(1500)).GetFloat(), 1.5f);

    const auto& overshoot = AnalogAdsr::sAttackOvershootDescriptor;
    EXPECT_STREQ(overshoot.GetName(), "Analog ADSR Attack Overshoot");
    EXPECT_EQ(overshoot.GetMaxValue(), 20);
    EXPECT_TRUE(overshoot.CanModulate());
    EXPECT_EQ(overshoot.GetCoarseChangeMultiplier(), 10);
}

TEST_F(AnalogAdsrTest, SlotKindFourBuildsTheBipolarEnvelope)
{
    DynamicCommonModulator slot("Slot", &root);
    // Setting the type builds the modulator before SetValue returns, so the next line can already
    // look at it.
    slot.GetTypeParameter().SetValue(ParameterValue(CommonModulatorTypeAnalogADSR), Object::InternalImmediate);
    auto* built = dynamic_cast<AnalogAdsr*>(slot.GetModulator());
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(built->HasReleaseLevel());
    VellProtocolMessage::Modulator message;
    slot.Store(message);
    // The slot has to write the envelope under its own member of the message's oneof; a reader
    // chooses the modulator to build by that case.
    EXPECT_EQ(message.modulator_type_case(), VellProtocolMessage::Modulator::kAnalogAdsr);
}

TEST_F(AnalogAdsrTest, PresetsGiveTheirCurves)
{
    struct Row
    {
        int mPreset;
        // The attack curve of one preset depends on the polarity: Fethra gives 1.2 in the bipolar
        // form and 1.8 in the unipolar one. That is why the form is part of the row.
        bool mUnipolar;
        float mAttack, mDecay, mRelease;
    };
    const Row rows[] = {
        {AnalogAdsr::EGPresetCustom, false, 3.0f, 10.0f, 10.0f}, {AnalogAdsr::EGPresetTalvo, false, 1.3f, 10.0f, 10.0f},
        {AnalogAdsr::EGPresetDravikEG1, false, 10.0f, 10.0f, 10.0f},
        {AnalogAdsr::EGPresetDravikEG2, false, 1.2f, 10.0f, 10.0f},
        {AnalogAdsr::EGPresetBremtorADSR, false, 3.0f, 10.0f, 10.0f},
        {AnalogAdsr::EGPresetBremtorAR, false, 10.0f, 10.0f, 10.0f},
        {AnalogAdsr::EGPresetFethra, false, 1.2f, 10.0f, 10.0f}, {AnalogAdsr::EGPresetFethra, true, 1.8f, 10.0f, 10.0f},
        {AnalogAdsr::EGPresetJossel, false, 2.2f, 10.0f, 10.0f}, {AnalogAdsr::EGPresetLinear, false, 0.0f, 0.0f, 0.0f},
    };
    AnalogAdsr unipolar(&root, false, "Analog ADSR", true);
    for (const Row& row : rows)
    {
        AnalogAdsr& envelope = row.mUnipolar ? unipolar : *adsr;
        Set(envelope.GetPreset(), row.mPreset);
        // The curves come back as one value per lane. Nothing is modulated here, so reading a
        // single lane is enough.
        const AnalogAdsr::Curves curves = envelope.GetCurves(&analog);
        EXPECT_FLOAT_EQ(curves.mAttack.GetLane(2), row.mAttack) << row.mPreset;
        EXPECT_FLOAT_EQ(curves.mDecay.GetLane(2), row.mDecay) << row.mPreset;
        EXPECT_FLOAT_EQ(curves.mRelease.GetLane(2), row.mRelease) << row.mPreset;
    }
    // "Custom" reads the curve parameters in tenths; presets ignore them.
    Set(adsr->GetPreset(), AnalogAdsr::EGPresetCustom);
    Set(adsr->GetDecayCurve(), 45);
    EXPECT_FLOAT_EQ(adsr->GetCurves(&analog).mDecay.GetLane(0), 4.5f);
    Set(adsr->GetPreset(), AnalogAdsr::EGPresetTalvo);
    // The decay parameter still holds 45 from above, yet the preset's 10.0 is returned.
    EXPECT_FLOAT_EQ(adsr->GetCurves(&analog).mDecay.GetLane(0), 10.0f);
}

TEST_F(AnalogAdsrTest, OvershootClipsTheOutputUntilTheDecayBringsTheLevelBelowFullScale)
{
    Shape(40, 40, 50, 40);
    // An overshoot of 20 percent lets the level aim for 1.2 while the output remains limited to
    // 1.0.
    Set(adsr->GetAttackOvershoot(), 20);
    Params& block = Start();
    double peak = 0.0;
    bool passed = false;
    bool below = false;
    for (int tick = 0; tick < 200; ++tick)
    {
        Tick(block);
        // mLevel is the envelope's own state and may pass full scale; the output is the limited
        // copy. Both are compared in each tick, so clipping the state by mistake would show as a
        // lower peak.
        const double level = block.mLevel[0];
        const float out = block.mOutputs[0].mValue.GetLane(0);
        peak = std::max(peak, level);
        if (level >= 1.0)
        {
            passed = true;
            ASSERT_EQ(out, 1.0f) << tick;
        }
        else
        {
            ASSERT_EQ(out, static_cast<float>(level)) << tick;
            // Counts a level below 1 only after full scale has been passed; otherwise the rising
            // part of the attack would satisfy the check.
            if (passed)
                below = true;
        }
    }
    EXPECT_NEAR(peak, 1.2, 1e-6);
    EXPECT_TRUE(below) << "the decay brings the level below full scale";
    EXPECT_NEAR(block.mLevel[0], 0.5, 1e-3);

    // The stored slot traces the same output: one run at 1.0, then the decay below it.
    VellProtocolMessage::Modulator message;
    adsr->Store(*message.mutable_analog_adsr());
    TraceScript script;
    script.mNumTicks = 200;
    // Builds a modulator from the stored message and traces that one, so the overshoot also has to
    // survive storing and recalling.
    const std::vector<TraceRow> rows = TraceStoredModulator(root, message, script, &analog);
    ASSERT_EQ(rows.size(), 200u);
    const auto first = std::find_if(rows.begin(), rows.end(), [](const TraceRow& r) { return r.mValue == 1.0f; });
    ASSERT_NE(first, rows.end());
    const auto after = std::find_if(first, rows.end(), [](const TraceRow& r) { return r.mValue != 1.0f; });
    // Without the overshoot the output would touch 1.0 for a moment only; a run of more than 5
    // ticks shows the flat top.
    EXPECT_GT(after - first, 5) << "clipped while the level is above full scale";
    // Once the output has left 1.0 it must not come back to it, so there is exactly one clipped
    // stretch.
    EXPECT_TRUE(std::all_of(after, rows.end(), [](const TraceRow& r) { return r.mValue < 1.0f; }));
    EXPECT_NEAR(rows.back().mValue, 0.5f, 1e-3f);
}

TEST_F(AnalogAdsrTest, FullSwingReachesItsTargetAfterExactlyTheSegmentTime)
{
    // Whole curve numbers 1..6 (aim offsets 1 down to 0.016); 30 ticks per 40 ms.
    for (int curve : {10, 20, 30, 40, 50, 60})
        for (int ms : {40, 200, 1000})
        {
            SCOPED_TRACE("curve " + std::to_string(curve) + ", " + std::to_string(ms) + " ms");
            Set(adsr->GetAttackCurve(), curve);
            Set(adsr->GetAttackTime(), ms);
            Params& block = Start();
            // 750 ticks a second, or three for every 4 ms: 40 ms gives 30 ticks, 200 ms gives 150
            // and 1000 ms gives 750.
            const int ticks = ms * 3 / 4;
            const std::vector<float> out = Run(block, ticks);
            // The tick before the last must still be short of the target and the last must be
            // exactly on it. For 40 ms these are the entries 28 and 29.
            EXPECT_LT(out[static_cast<std::size_t>(ticks - 2)], 1.0f);
            EXPECT_EQ(out[static_cast<std::size_t>(ticks - 1)], 1.0f);
        }
    // A 90 s attack still ends on its tick: the per-tick factor is held in double precision.
    Set(adsr->GetAttackCurve(), 30);
    Set(adsr->GetAttackTime(), 90000);
    Params& longest = Start();
    // 90000 ms is 67500 ticks, so this stops one short of the end. A rounding error in the factor
    // would add up over so many ticks and shift the end.
    Tick(longest, 67499);
    EXPECT_LT(longest.mLevel[0], 1.0);
    Tick(longest);
    EXPECT_EQ(longest.mLevel[0], 1.0);
    EXPECT_EQ(longest.mStage[0], Params::StageDecay) << "no hold: straight on to the decay";

    // Other curves end within the accuracy of the vector logarithm (a few ticks per thousand).
    for (int curve : {0, 5, 13, 45})
    {
        Set(adsr->GetAttackCurve(), curve);
        Set(adsr->GetAttackTime(), 10000);
        Params& block = Start();
        int ticks = 0;
        // The limit on the count ends the loop even if the lane stays in its attack, so the
        // mistake shows as a wrong count and not as a hang.
        while (block.mStage[0] == Params::StageAttack && ticks < 10000)
        {
            Tick(block);
            ++ticks;
        }
        // 10 seconds is 7500 ticks, and half a percent allows 37.5 ticks either way.
        EXPECT_NEAR(ticks, 7500, 7500 * 0.005) << "curve " << curve;
    }
}

TEST_F(AnalogAdsrTest, LinearIsNearlyStraightAndCurveTenNeverQuiteReachesTheSustain)
{
    Set(adsr->GetPreset(), AnalogAdsr::EGPresetLinear);
    Shape(200, 200, 50, 200);
    Params& block = Start();
    const std::vector<float> attack = Run(block, 150);
    // After tick t the ideal line is at (t + 1) / 150, because the first tick already moves the
    // level. The tolerance of 0.02 leaves room for the slight bend that remains.
    for (int t = 0; t < 150; ++t)
        EXPECT_NEAR(attack[static_cast<std::size_t>(t)], (t + 1) / 150.0f, 0.02f) << t;

    // Curve 10 in the decay: aim offset 0, the sustain is approached but not reached.
    Set(adsr->GetPreset(), AnalogAdsr::EGPresetBremtorADSR);
    Params& held = Start();
    // Twenty times the 150 ticks of the decay, yet the lane must still be in that stage: with its
    // key down it stays just above the sustain and waits there for the release.
    Tick(held, 3000);
    EXPECT_EQ(held.mStage[0], Params::StageDecay);
    EXPECT_GT(held.mLevel[0], 0.5);
    EXPECT_LT(held.mLevel[0], 0.5 + 1e-3);

    // A one-shot lane runs through: its decay reaches the sustain and it releases.
    analog.mKeyReleased[0] = true;
    Params& through = Start();
    // Attack and decay take about 150 ticks each, so after 400 the lane must have gone on to its
    // release without a note-off. The next 400 ticks bring it to exactly 0.
    Tick(through, 400);
    EXPECT_EQ(through.mStage[0], Params::StageRelease);
    Tick(through, 400);
    EXPECT_EQ(through.mLevel[0], 0.0);
}

TEST_F(AnalogAdsrTest, NoteOnAndOffWithinOneTickStillStartTheAttack)
{
    Shape(40, 40, 50, 40);
    Params& block = Start();
    // Sent before the first tick, so without the minimum gate the lane would already be released
    // when it is first processed, and the note would be silent.
    adsr->ProcessNoteOff(voice0, block);
    Tick(block);
    EXPECT_GT(block.mLevel[0], 0.0);
    EXPECT_EQ(block.mStage[0], Params::StageAttack) << "the minimum gate holds the gate open for one tick";
    Tick(block);
    EXPECT_EQ(block.mStage[0], Params::StageRelease);
    // The release takes 30 ticks; 100 leave ample room to arrive at exactly 0.
    Tick(block, 100);
    EXPECT_EQ(block.mLevel[0], 0.0);
}

TEST_F(AnalogAdsrTest, OnChannelDataTheTriggerSourceOpensAndClosesTheGate)
{
    Shape(4, 4, 50, 4);
    // Three steps, one per Advance: below the threshold, above it, and below again.
    ScriptedSource& source = AddScriptedSource(0, AllLanes({0.0f, 1.0f, 0.0f}));
    ModulatorTrigger& trigger = *adsr->GetTrigger();
    Set(trigger.GetThreshold(), 50);
    Set(trigger.GetSourceSelector(), KitMemberId(0));
    // Channel data carries no note, so starting the lane does not open the gate; only the
    // trigger's source can. The block is made by hand because Start passes the voice data.
    const ModulationSourceData* channel = &analog.mKitChannel;
    Params& block = CreateBlock<Params>(*adsr, storage);
    adsr->DoStartProcessing(channel, block, 0);
    auto tick = [&] { adsr->ProcessSubRate(channel, block, block.mActiveLanes); };
    // Long enough for attack and decay of 3 ticks each to have run through, had the gate been
    // open.
    for (int i = 0; i < 20; ++i)
        tick();
    EXPECT_FALSE(block.mGate.GetLane(0)) << "no gate on channel data before the source crosses";
    EXPECT_EQ(block.mLevel[0], 0.0);
    source.Advance();
    tick();
    EXPECT_TRUE(block.mGate.GetLane(0));
    EXPECT_EQ(block.mStage[0], Params::StageAttack);
    // The same 20 ticks with the gate open bring the lane to its sustain, which shows that the
    // earlier silence was the gate's doing.
    for (int i = 0; i < 20; ++i)
        tick();
    EXPECT_EQ(block.mStage[0], Params::StageDecay);
    EXPECT_NEAR(block.mLevel[0], 0.5, 1e-3) << "held at the sustain while the source stays up";
    source.Advance();
    tick();
    EXPECT_FALSE(block.mGate.GetLane(0));
    EXPECT_EQ(block.mStage[0], Params::StageRelease) << "crossing back releases";
}

TEST_F(AnalogAdsrTest, LoopRestartsAtTheReleaseLevelAndIsNotReleasedByNoteOff)
{
    Shape(4, 4, 50, 4);
    // With a release level of 20 percent the cycle runs between 0.2 and full scale, so a restart
    // from 0 would be noticed.
    Set(adsr->GetReleaseLevel(), 20);
    Set(adsr->GetLoop(), 1);
    Params& block = Start();
    int attacks = 0;
    for (int tick = 0; tick < 60; ++tick)
    {
        // Stage and level are taken before the tick, because the tick that restarts the lane has
        // already changed both when it returns.
        const int previous = block.mStage[0];
        const double before = block.mLevel[0];
        Tick(block);
        if (block.mStage[0] == Params::StageAttack && previous == Params::StageRelease)
        {
            ++attacks;
            // The level is kept in double precision, so it is narrowed to float before the exact
            // comparison with 0.2f.
            EXPECT_EQ(static_cast<float>(before), 0.2f) << "a restart begins at the release level";
        }
    }
    // Each segment is set to 4 ms, or 3 ticks, so 60 ticks have room for several rounds; three are
    // enough to show that it repeats.
    EXPECT_GE(attacks, 3);

    // Note-off does not release it: it finishes decay and release, then stays.
    while (block.mStage[0] != Params::StageAttack)
        Tick(block);
    adsr->ProcessNoteOff(voice0, block);
    // The second tick is past the minimum gate, so the closed gate has taken effect and a lane
    // without the loop would be releasing by now.
    Tick(block, 2);
    EXPECT_NE(block.mStage[0], Params::StageRelease);
    bool decayed = false;
    for (int tick = 0; tick < 60; ++tick)
    {
        Tick(block);
        // Remembers whether the decay was seen at all, since by the end of the loop the lane has
        // long left it.
        decayed = decayed || block.mStage[0] == Params::StageDecay;
    }
    EXPECT_TRUE(decayed);
    EXPECT_EQ(block.mStage[0], Params::StageRelease);
    EXPECT_EQ(static_cast<float>(block.mLevel[0]), 0.2f) << "no restart with the gate closed";
}

TEST_F(AnalogAdsrTest, SwitchingLoopOffWhileTheKeyIsDownRestartsOnce)
{
    Shape(4, 4, 50, 4);
    Set(adsr->GetLoop(), 1);
    Params& block = Start();
    // Lets the loop go round a few times first, and then the loop below waits for a decay, so the
    // switch is changed at a known point of the cycle.
    Tick(block, 20);
    while (block.mStage[0] != Params::StageDecay)
        Tick(block);
    Set(adsr->GetLoop(), 0);
    Tick(block);
    EXPECT_EQ(block.mStage[0], Params::StageAttack) << "restarted";
    // Many times the 3 ticks of a segment: a second restart would leave the lane in some other
    // stage or away from the sustain.
    Tick(block, 40);
    EXPECT_EQ(block.mStage[0], Params::StageDecay) << "once: held at the sustain";
    EXPECT_NEAR(block.mLevel[0], 0.5, 1e-3);
}

TEST_F(AnalogAdsrTest, DelayedRetriggerLetsTheSegmentGoOnThenAttacksFromTheLevelReached)
{
    // The release is long on purpose: at 300 ticks it is still falling after the 60 ticks before
    // the retrigger and the 30 or so of the delay.
    Shape(40, 40, 50, 400);
    Set(adsr->GetDelayTime(), 40); // 30 ticks
    Params& block = Start();
    Tick(block, 29);
    EXPECT_EQ(block.mLevel[0], 0.0) << "the first delay";
    // Runs through the last tick of the delay and the 30 ticks each of attack and decay, so the
    // note-off finds the lane at its sustain.
    Tick(block, 200);
    adsr->ProcessNoteOff(voice0, block);
    Tick(block, 60);
    ASSERT_EQ(block.mStage[0], Params::StageRelease);
    adsr->Retrigger(voice0, block, false);
    double before = block.mLevel[0];
    int ticks = 0;
    // Counts the ticks until the stage changes. The limit keeps the loop finite if the retrigger
    // is lost.
    while (block.mStage[0] == Params::StageRelease && ticks < 100)
    {
        Tick(block);
        ++ticks;
        // The tick that ends the delay changes the stage, so its level no longer belongs to the
        // release and is left out of the comparison.
        if (block.mStage[0] == Params::StageRelease)
        {
            EXPECT_LT(block.mLevel[0], before) << "the release goes on during the delay";
        }
        before = block.mLevel[0];
    }
    // 30 ticks, give or take the rounding of the phase's countdown.
    EXPECT_GE(ticks, 30);
    EXPECT_LE(ticks, 31);
    ASSERT_EQ(block.mStage[0], Params::StageAttack);
    const double reached = block.mLevel[0];
    Tick(block);
    EXPECT_GT(block.mLevel[0], reached);
    EXPECT_GT(reached, 0.0) << "the attack starts from the level reached, not from 0";
}

TEST_F(AnalogAdsrTest, VoiceVariationVariesSegmentTimesOnlyWithSettings)
{
    const auto& table = AnalogAdsrVariationTable;
    const float rows[8] = {-0.423435f, -0.630615f, -0.609066f, -0.230802f, 0.19268f, -0.543918f, -0.005599f, 0.250936f};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(table[i], rows[i]) << i;
    // The extremes and their positions, the last entry and the number of entries of each sign
    // together pin the table without repeating it. 124 + 132 = 256, so no entry is 0.
    EXPECT_EQ(*std::min_element(table, table + 256), -0.9447437f);
    EXPECT_EQ(std::min_element(table, table + 256) - table, 53);
    EXPECT_EQ(*std::max_element(table, table + 256), 0.9149769f);
    EXPECT_EQ(std::max_element(table, table + 256) - table, 200);
    EXPECT_EQ(table[255], -0.371333f);
    EXPECT_EQ(std::count_if(table, table + 256, [](float f) { return f < 0.0f; }), 124);
    EXPECT_EQ(std::count_if(table, table + 256, [](float f) { return f > 0.0f; }), 132);

    VoiceVariationSettings settings;
    /** Ticks of a 400 ms attack (300 ticks without variation) of a voice with a hash. */
    auto attackTicks = [&](std::uint8_t hash) {
        // Each call uses a fresh block and sets the voice's variation before starting the lane, so
        // nothing carries over from the hash tried before.
        Params& block = CreateBlock<Params>(*adsr, storage);
        HashedVoice voice(0, &analog, hash);
        adsr->InitializeVoiceVariation(voice, block, 0);
        adsr->DoStartProcessing(&analog, block, 0);
        int ticks = 0;
        while (block.mStage[0] == Params::StageAttack && ticks < 1000)
        {
            Tick(block);
            ++ticks;
        }
        return ticks;
    };
    Shape(400, 40, 50, 40);
    // Without settings the amount is 0, and the hash must then have no influence: three different
    // hashes give the same 300 ticks.
    EXPECT_FLOAT_EQ(adsr->GetVariationAmount(&analog), 0.0f);
    for (int hash : {0, 77, 200})
        EXPECT_EQ(attackTicks(static_cast<std::uint8_t>(hash)), 300) << "no variation without settings";

    analog.mSettings = &settings;
    EXPECT_FLOAT_EQ(adsr->GetVariationAmount(&analog), 0.2f);
    int shortest = 1000;
    int longest = 0;
    // Goes through all 256 hash values, so the shortest and longest times found are the true
    // limits for this table.
    for (int hash = 0; hash < 256; ++hash)
    {
        const int ticks = attackTicks(static_cast<std::uint8_t>(hash));
        shortest = std::min(shortest, ticks);
        longest = std::max(longest, ticks);
    }
    // The table's extremes, -0.945 and 0.915, times the amount of 0.2 come to about 0.19 and 0.18.
    // The time may therefore leave 300 ticks by at most 19 percent, and one more tick is allowed
    // for rounding to whole ticks.
    EXPECT_LE(longest, 300 * 1.19 + 1);
    EXPECT_GE(shortest, 300 * 0.81 - 1);
    // The other direction: the longest has to exceed 336 ticks and the shortest stay below 264, so
    // a variation that is too weak fails as well.
    EXPECT_GT(longest, 300 * 1.12) << "the spread reaches well beyond 10 %";
    EXPECT_LT(shortest, 300 * 0.88);

    // The master control scales the whole variation, so at 0 the envelope behaves as if it had no
    // settings.
    Set(settings.GetMaster(), 0);
    EXPECT_FLOAT_EQ(adsr->GetVariationAmount(&analog), 0.0f);
}

TEST_F(AnalogAdsrTest, StoredFormRoundTripsAndRecallsStartFromWhenAbsent)
{
    // Moves the parameter off its default first; otherwise the 1 after the recall could simply be
    // the old value.
    Set(adsr->GetStartFrom(), 0);
    adsr->Recall(VellProtocolMessage::ADSR());
    EXPECT_EQ(adsr->GetStartFrom().GetRawValue(), 1) << "absent start_from recalls Current Value";
    EXPECT_EQ(adsr->GetAttackTime().GetRawValue(), 1) << "an absent time is clipped up to the minimum";
    // The default is 100, so a 0 shows that an absent field is read as 0 and does not leave the
    // parameter alone or reset it.
    EXPECT_EQ(adsr->GetSustainLevel().GetRawValue(), 0) << "no reset first: absent fields give 0";

    // Stored number for each list position. The two orders differ: the stored numbers skip 2, and
    // the last two positions are stored as 9 and 8. Files depend on these numbers, so a reordered
    // list must keep the pairs.
    const int stored[AnalogAdsr::kNumEGPresets] = {0, 1, 3, 4, 5, 6, 7, 9, 8};
    for (int position = 0; position < AnalogAdsr::kNumEGPresets; ++position)
    {
        Set(adsr->GetPreset(), position);
        VellProtocolMessage::ADSR message;
        adsr->Store(message);
        EXPECT_EQ(message.preset().value(), stored[position]) << position;
        // Back to position 0 between storing and recalling, so the recall has to bring the
        // position back by itself.
        Set(adsr->GetPreset(), 0);
        adsr->Recall(message);
        EXPECT_EQ(adsr->GetPreset().GetRawValue(), position);
    }
    VellProtocolMessage::ADSR two;
    // 2 is the number the table above leaves out, so it belongs to no preset and falls back to
    // "Custom".
    two.mutable_preset()->set_value(2);
    adsr->Recall(two);
    EXPECT_EQ(adsr->GetPreset().GetRawValue(), AnalogAdsr::EGPresetCustom);

    Shape(1500, 250, 60, 3000);
    Set(adsr->GetReleaseLevel(), -30);
    Set(adsr->GetAttackCurve(), 45);
    Set(adsr->GetLoop(), 1);
    Set(adsr->GetStartFrom(), 0);
    VellProtocolMessage::Modulator modulator;
    adsr->Store(*modulator.mutable_analog_adsr());
    // Stored in seconds, from 1500 ms. The curve below is stored as the real number 4.5, from 45
    // tenths.
    EXPECT_FLOAT_EQ(modulator.analog_adsr().attack_time_secs().value(), 1.5f);
    EXPECT_FLOAT_EQ(modulator.analog_adsr().attack_curve().value(), 4.5f);
    AnalogAdsr copy(&root, false, "Analog ADSR", false);
    copy.Recall(modulator.analog_adsr());
    EXPECT_EQ(copy.GetReleaseTime().GetRawValue(), 3000);
    EXPECT_EQ(copy.GetReleaseLevel().GetRawValue(), -30);
    EXPECT_EQ(copy.GetStartFrom().GetRawValue(), 0);
    EXPECT_EQ(copy.GetLoop().GetRawValue(), 1);

    std::string text;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.Modulator",
                                                "SubRate/Components/Modulator/Modulator.proto",
                                                modulator.SerializeAsString(), text),
              0)
        << text;
    EXPECT_NE(text.find("analog_adsr {"), std::string::npos) << text;
    // All fifteen fields have to be present, including those whose value is 0 here, such as the
    // delay and the overshoot. Their absence would mean something else to a reader, as with
    // start_from above.
    for (const char* field : {"attack_time_secs", "decay_time_secs", "sustain_level_percent", "release_time_secs",
                              "attack_curve", "decay_curve", "release_curve", "trigger", "attack_overshoot_percent",
                              "delay_time_secs", "hold_time_secs", "release_level_percent", "loop", "start_from",
                              "preset"})
        EXPECT_NE(text.find(std::string(field) + " {"), std::string::npos) << field << "\n" << text;

    AnalogAdsr unipolar(&root, false, "Analog ADSR", true);
    VellProtocolMessage::ADSR withoutLevel;
    unipolar.Store(withoutLevel);
    // Without a release level the field is left out altogether and not written as 0.
    EXPECT_FALSE(withoutLevel.has_release_level_percent());
    EXPECT_TRUE(withoutLevel.has_sustain_level_percent());
}

TEST_F(AnalogAdsrTest, TenThousandTicksAllocateNothing)
{
    Shape(30, 50, 40, 60);
    Set(adsr->GetDelayTime(), 5);
    Set(adsr->GetHoldTime(), 8);
    // The loop keeps the lanes moving through all their stages, so the count covers the stage
    // changes and not just a lane resting at its sustain.
    Set(adsr->GetLoop(), 1);
    VoiceVariationSettings settings;
    analog.mSettings = &settings;
    Params& block = CreateBlock<Params>(*adsr, storage);
    for (int lane = 0; lane < 4; ++lane)
        adsr->DoStartProcessing(&analog, block, lane);
    // A few ticks run before the count starts, so that only the steady state is measured.
    Tick(block, 10);
    const std::uint64_t quiet = GetAllocationCount();
    for (int tick = 0; tick < 10000; ++tick)
    {
        Tick(block);
        // The intervals are multiples of four, so tick & 3 gives the same lane each time: 5 and 77
        // give lane 1 for note-off and retrigger, and 300 gives lane 0 for the restart. Lanes 2
        // and 3 loop undisturbed.
        if ((tick & 127) == 5)
            adsr->ProcessNoteOff(KitVoice(tick & 3, &analog), block);
        if ((tick & 255) == 77)
            adsr->Retrigger(KitVoice(tick & 3, &analog), block, false);
        if ((tick & 511) == 300)
            adsr->DoStartProcessing(&analog, block, tick & 3);
    }
    EXPECT_EQ(GetAllocationCount() - quiet, 0u);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_TRUE(std::isfinite(block.mLevel[lane]));
}

TEST_F(AnalogAdsrTest, ZeroDelayAndHoldEndAtOnceWithoutDividingByZero)
{
    Shape(4, 40, 50, 40);
    Set(adsr->GetDelayTime(), 100);
    Set(adsr->GetHoldTime(), 100);
    Params& block = Start();
    // The delay lasts 75 ticks, so after 5 its countdown is still running when the time is set to
    // 0.
    Tick(block, 5);
    ASSERT_GT(block.mDelayPhase[0], 0.0f);
    // The exception flags are sticky. Cleared once here, they still show at the end whether any
    // division by zero happened on the way.
    std::feclearexcept(FE_ALL_EXCEPT);
    Set(adsr->GetDelayTime(), 0);
    // The countdown moves by a fraction of the delay time per tick, so a time of 0 has to be
    // caught before the division.
    Tick(block);
    EXPECT_EQ(block.mDelayPhase[0], 0.0f);
    EXPECT_EQ(block.mStage[0], Params::StageAttack) << "the delay ends at once";
    while (block.mStage[0] == Params::StageAttack)
        Tick(block);
    ASSERT_EQ(block.mStage[0], Params::StageHold);
    // The same change in the middle of the hold, which was reached with its 100 ms still to run.
    Set(adsr->GetHoldTime(), 0);
    Tick(block);
    EXPECT_EQ(block.mStage[0], Params::StageDecay) << "the hold ends at once";
    // Zero times everywhere: every segment reaches its target in one tick.
    Shape(1, 1, 50, 1);
    Set(adsr->GetAttackTime(), 0); // clipped to the 1 ms minimum
    // A tick lasts 4/3 ms, so a segment of 1 ms is over in one; three ticks are enough to reach
    // the sustain.
    Tick(block, 3);
    EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO)) << "a countdown divided by a zero time";
    // The sustain was left at 50 percent, and the lane has to land on it, not jump past it.
    EXPECT_NEAR(block.mLevel[0], 0.5, 1e-6);
}
TEST_F(AnalogAdsrTest, HostileStoredValuesAndSourcesKeepTheLevelFinite)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float bad : {nan, inf, -inf, 1e30f, -1e30f, -5.0f})
    {
        SCOPED_TRACE(std::to_string(bad));
        VellProtocolMessage::ADSR message;
        for (VellProtocolMessage::FloatParameter* field :
             {message.mutable_attack_time_secs(), message.mutable_decay_time_secs(),
              message.mutable_sustain_level_percent(), message.mutable_release_time_secs(),
              message.mutable_attack_curve(), message.mutable_decay_curve(), message.mutable_release_curve(),
              message.mutable_attack_overshoot_percent(), message.mutable_delay_time_secs(),
              message.mutable_hold_time_secs(), message.mutable_release_level_percent()})
            field->set_value(bad);
        // A comparison with NaN is false, so NaN takes the -3 like the negative values. Both
        // numbers lie outside the stored presets, so either one has to end at "Custom".
        message.mutable_preset()->set_value(bad > 0.0f ? std::numeric_limits<std::int32_t>::max() : -3);
        message.mutable_start_from()->set_value(std::numeric_limits<std::int32_t>::min());
        message.mutable_loop()->set_value(true);
        adsr->Recall(message);
        // Starts at 1 to pass over the trigger; children that are no IntParameter, such as the
        // loop switch, are passed over by the cast.
        for (int i = 1; i < adsr->GetNumChildObjects(); ++i)
            if (auto* parameter = dynamic_cast<IntParameter*>(adsr->GetMutableChildObject(i)))
            {
                const ParameterDescriptor* d = parameter->GetParameterDescriptor();
                // Conversion to the parameter's integer and clipping both have to cope with NaN
                // and infinity: whatever was stored, the raw value has to end inside the range.
                EXPECT_GE(parameter->GetRawValue(), d->GetMinValue()) << parameter->GetName();
                EXPECT_LE(parameter->GetRawValue(), d->GetMaxValue()) << parameter->GetName();
            }
        EXPECT_EQ(adsr->GetPreset().GetRawValue(), AnalogAdsr::EGPresetCustom);
    }

    // Sources far outside their range drive every time, level, curve and the overshoot.
    ScriptedSource& source =
        AddScriptedSource(0, {FloatVectorBase(nan, inf, -inf, 1e30f), FloatVectorBase(-1e30f, 0.0f, nan, -inf),
                              FloatVectorBase(1.0f, -1.0f, 0.5f, nan)});
    for (IntParameter* target :
         {&adsr->GetDelayTime(), &adsr->GetAttackTime(), &adsr->GetHoldTime(), &adsr->GetDecayTime(),
          &adsr->GetSustainLevel(), &adsr->GetReleaseTime(), &adsr->GetReleaseLevel(), &adsr->GetAttackCurve(),
          &adsr->GetDecayCurve(), &adsr->GetReleaseCurve(), &adsr->GetAttackOvershoot()})
    {
        // The new routing goes after the children the parameter already has, and the same index
        // then finds it again.
        const int index = target->GetNumChildObjects();
        ASSERT_EQ(target->CreateChildObjectsAt(index, 1, Object::InternalImmediate), 1);
        auto* routing = dynamic_cast<Modulation*>(target->GetMutableChildObject(index));
        ASSERT_NE(routing, nullptr);
        Set(routing->GetSourceSelector(), KitMemberId(0));
        const ParameterDescriptor* intensity = routing->GetIntensity().GetParameterDescriptor();
        // Full intensity lets the source's extreme values through with the greatest effect the
        // parameter allows.
        Set(routing->GetIntensity(), intensity->GetMaxValue());
        // Confirms that the routing counts as active; otherwise the ticks below would run without
        // any modulation and pass for the wrong reason.
        ASSERT_TRUE(target->HasRoutings());
    }
    VoiceVariationSettings settings;
    analog.mSettings = &settings;
    Params& block = CreateBlock<Params>(*adsr, storage);
    for (int lane = 0; lane < 4; ++lane)
    {
        adsr->InitializeVoiceVariation(HashedVoice(lane, &analog, static_cast<std::uint8_t>(53 + lane)), block, 0);
        adsr->DoStartProcessing(&analog, block, lane);
    }
    // Routed ticks allocate nothing either.
    const std::uint64_t before = GetAllocationCount();
    // One pass for each of the three entries in the script. The step also picks the lane that gets
    // the note-off and the retrigger, so lanes 0 to 2 have their turn.
    for (int step = 0; step < 3; ++step)
    {
        for (int tick = 0; tick < 300; ++tick)
        {
            Tick(block);
            if (tick == 100)
                adsr->ProcessNoteOff(KitVoice(step, &analog), block);
            if (tick == 200)
                adsr->Retrigger(KitVoice(step, &analog), block, false);
            for (int lane = 0; lane < 4; ++lane)
            {
                ASSERT_TRUE(std::isfinite(block.mLevel[lane])) << "step " << step << " tick " << tick;
                ASSERT_TRUE(std::isfinite(block.mOutputs[0].mValue.GetLane(lane)));
                ASSERT_LE(block.mOutputs[0].mValue.GetLane(lane), 1.0f);
                // The level has no upper check because the overshoot may lift it above 1; only the
                // output is limited there.
                ASSERT_GE(block.mLevel[lane], -1.0);
            }
        }
        // Moves on only after all 300 ticks, so each set of extreme values meets running, released
        // and retriggered lanes.
        source.Advance();
    }
    EXPECT_EQ(GetAllocationCount() - before, 0u);
}

TEST_F(AnalogAdsrTest, AKeptLevelThatIsNoFiniteNumberHeadsForItsTarget)
{
    // A lane's kept level went bad (copied from a block that held no numbers, or beyond what a
    // float holds): by the next tick the level and the output are numbers again, and stay so.
    // Its kept countdowns (delay, hold, minimum gate) went bad too: by the next tick they are
    // within 0..1 again, so the lane goes on through its stages instead of waiting for good.
    Shape(20, 20, 60, 20);
    Set(adsr->GetDelayTime(), 30);
    Set(adsr->GetHoldTime(), 30);
    const float largest = std::numeric_limits<float>::max();
    // Covers numbers a float cannot hold as well as those that are none: 1e300 becomes infinity
    // when narrowed, and 1e-310 becomes 0. The largest float is still finite, but a further step
    // can carry it beyond the range.
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          1e300,
                          -1e300,
                          1e-310,
                          static_cast<double>(largest),
                          -static_cast<double>(largest)};
    // The three tick counts place the damage in different stages. The delay lasts about 23 ticks
    // and the attack 15 more, so 0 and 5 fall into the delay and 40 into the hold.
    for (const double x : bad)
        for (int ticksBefore : {0, 5, 40})
        {
            SCOPED_TRACE(::testing::Message() << "kept level " << x << " after " << ticksBefore << " ticks");
            // Storage of its own for each case, so a bad value cannot carry over into the next
            // one.
            KitBlockStorage caseStorage;
            Params& block = CreateBlock<Params>(*adsr, caseStorage);
            for (int lane = 0; lane < 4; ++lane)
                adsr->DoStartProcessing(&analog, block, lane);
            Tick(block, ticksBefore);
            // Only lane 1 is damaged, after the normal start; all four lanes are processed
            // together, so the repair has to work within a vector whose other lanes hold ordinary
            // values.
            block.mLevel[1] = x;
            // (A level too small for a float leaves the countdowns alone: 0 is a sound one.)
            if (static_cast<float>(x) != 0.0f)
                for (float* phase : {&block.mDelayPhase[1], &block.mHoldPhase[1], &block.mMinGateTime[1]})
                    *phase = static_cast<float>(x);
            std::vector<int> stages;
            for (int tick = 0; tick < 100; ++tick)
            {
                // The gate closes halfway, so the lane has 50 ticks left to get through to its
                // release.
                if (tick == 50)
                    adsr->ProcessNoteOff(KitVoice(1, &analog), block);
                Tick(block);
                // Checked after narrowing to float: a level of 1e300 is finite as a double but
                // would reach the output as infinity.
                ASSERT_TRUE(std::isfinite(static_cast<float>(block.mLevel[1]))) << "tick " << tick;
                ASSERT_TRUE(std::isfinite(block.mOutputs[0].mValue.GetLane(1))) << "tick " << tick;
                // Written as a range check on purpose: NaN fails both comparisons, so it cannot
                // slip through.
                for (float phase : {block.mDelayPhase[1], block.mHoldPhase[1], block.mMinGateTime[1]})
                    ASSERT_TRUE(phase >= 0.0f && phase <= 1.0f) << "tick " << tick << ": " << phase;
                // Adds a stage only when it changes, so the list holds the path the lane took and
                // its last entry is the stage at the end.
                if (stages.empty() || stages.back() != block.mStage[1])
                    stages.push_back(block.mStage[1]);
            }
            EXPECT_EQ(stages.back(), Params::StageRelease) << "the lane went on to its release";
        }
}
} // namespace
} // namespace Calliven::Testing
