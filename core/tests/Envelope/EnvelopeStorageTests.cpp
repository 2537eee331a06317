// Stored forms of the envelopes: the multi-stage envelope's stage list (fewer, more, no
// release level), the ADSR's seven fields and trigger (checked by protoc), and both kinds in
// a modulator slot's table.
#include "ModulatorTestKit.h"

#include "ProtocRunner.h"
#include "SubRate/Components/Modulator/DynamicModulator.h"
#include "SubRate/Components/Modulator/EG/AdsrEG.h"
#include "SubRate/Components/Modulator/EG/GeneralEG.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace Calliven::Testing
{
namespace
{
// Stores envelopes in protocol messages, recalls them and compares raw parameter values, so a
// change to either direction or to the stored form shows up. Times are raw ticks in an envelope
// and seconds in a message: with 1 as the second constructor argument, 750 ticks make a second.
// The multi-stage tests flatten the four stages into one list to compare them at once, and build
// messages with a chosen number of stage entries. The later tests wrap an envelope's message in a
// modulator message, the form that protoc, the tracer and the slot table work with.
class EnvelopeStorageTest : public ModulatorKit
{
protected:
    // Takes the raw value, not the stored one: a time of 1500 here is stored as 2 seconds.
    static void Set(ParameterBase& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    /** Time, curve and level of the four stages. */
    static std::vector<int> Stages(GeneralEG& eg)
    {
        // Always gives 12 values, three per stage in the order attack, decay, slope, release. The
        // start level belongs to no stage, so tests check it separately.
        std::vector<int> values;
        for (int s = 0; s < 4; ++s)
        {
            const EGBase::EGStageParams stage = eg.GetStageParams(s);
            values.insert(values.end(), {stage.mTime.GetRawValue(), stage.mCurve.GetRawValue(),
                                         stage.mLevel.GetRawValue()});
        }
        return values;
    }
    // Entry s gets (s + 1) times 0.1 seconds, curve 1 and level 10: the third entry holds 0.3
    // seconds, curve 3 and level 30. Distinct values per entry reveal a stage read from the wrong
    // place. No trigger is set.
    static VellProtocolMessage::EG MessageWithStages(int n)
    {
        VellProtocolMessage::EG message;
        message.mutable_start_level_signed_percent()->set_value(-10.0f);
        for (int s = 0; s < n; ++s)
        {
            VellProtocolMessage::EG::EGStage* stage = message.add_stage();
            stage->mutable_time_seconds()->set_value(0.1f * static_cast<float>(s + 1));
            stage->mutable_curve()->set_value(static_cast<float>(s + 1));
            stage->mutable_level_signed_percent()->set_value(10.0f * static_cast<float>(s + 1));
        }
        return message;
    }

    std::unique_ptr<GeneralEG> eg = std::make_unique<GeneralEG>(&root, 1, false, "EG", true, true);
};

TEST_F(EnvelopeStorageTest, MultiStageRoundTripWritesFourStages)
{
    // The changes touch the start level and three different stages, while the attack keeps its
    // reset values, so a mix-up between stages changes the list.
    Set(eg->GetStartLevel(), -25);
    Set(eg->GetSlopeCurve(), 9);
    Set(eg->GetReleaseLevel(), 15);
    Set(eg->GetDecayTime(), 1500);
    const std::vector<int> before = Stages(*eg);
    VellProtocolMessage::EG message;
    eg->Store(message);
    ASSERT_EQ(message.stage_size(), 4);
    // Entry 1 is the decay: 1500 ticks / 750 = 2 seconds.
    EXPECT_FLOAT_EQ(message.stage(1).time_seconds().value(), 2.0f);
    EXPECT_FLOAT_EQ(message.start_level_signed_percent().value(), -25.0f);
    EXPECT_TRUE(message.has_trigger());

    // A new envelope with the same constructor arguments, so equal values can only have come
    // through the message.
    GeneralEG other(&root, 1, false, "EG", true, true);
    other.Recall(message);
    EXPECT_EQ(Stages(other), before);
    EXPECT_EQ(other.GetStartLevel().GetRawValue(), -25);

    // The same round trip for untouched reset values. Comparing with the fresh envelope instead of
    // literals keeps this valid if the reset values change.
    GeneralEG fresh(&root, 1, false, "EG", true, true);
    VellProtocolMessage::EG reset;
    fresh.Store(reset);
    GeneralEG again(&root, 1, false, "EG", true, true);
    again.Recall(reset);
    EXPECT_EQ(Stages(again), Stages(fresh));
    EXPECT_EQ(reset.stage_size(), 4);
}

TEST_F(EnvelopeStorageTest, MultiStageRecallOfFewerOrMoreStages)
{
    struct Case
    {
        int stages;
        std::vector<int> expected; // time (ticks), curve, level of attack, decay, slope, release
    };
    // At 750 ticks a second, 0.1 seconds is 75 ticks and 0.4 seconds is 300. Stages without an
    // entry become 0 throughout, and with six entries the fifth and sixth are ignored.
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {75, 1, 10, 150, 2, 20, 0, 0, 0, 0, 0, 0}},
        {4, {75, 1, 10, 150, 2, 20, 225, 3, 30, 300, 4, 40}},
        {6, {75, 1, 10, 150, 2, 20, 225, 3, 30, 300, 4, 40}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stages);
        // Leaves a value in the slope that no case expects, so a recall that skipped a missing
        // third stage would be caught.
        Set(eg->GetSlopeTime(), 999);
        eg->Recall(MessageWithStages(c.stages));
        EXPECT_EQ(Stages(*eg), c.expected);
        EXPECT_EQ(eg->GetStartLevel().GetRawValue(), -10);
    }
    // A stage entry without curve or time recalls 0 for it.
    VellProtocolMessage::EG sparse = MessageWithStages(1);
    sparse.mutable_stage(0)->clear_curve();
    sparse.mutable_stage(0)->clear_time_seconds();
    // The last case left the attack with time 75 and curve 1, so the zeros below must be written
    // by this recall.
    eg->Recall(sparse);
    EXPECT_EQ(eg->GetAttackTime().GetRawValue(), 0);
    EXPECT_EQ(eg->GetAttackCurve().GetRawValue(), 0);
    EXPECT_EQ(eg->GetAttackLevel().GetRawValue(), 10);
}

TEST_F(EnvelopeStorageTest, WithoutReleaseLevelTheFourthStageHasNoLevel)
{
    // The fixture's envelope has a release level; this one is built with both final flags false to
    // go without.
    GeneralEG envelope(&root, 1, false, "EG", false, false);
    VellProtocolMessage::EG message;
    envelope.Store(message);
    ASSERT_EQ(message.stage_size(), 4);
    // The field is absent rather than 0. The check on entry 2 shows that only the last stage loses
    // its level.
    EXPECT_FALSE(message.stage(3).has_level_signed_percent());
    EXPECT_TRUE(message.stage(2).has_level_signed_percent());

    // The fourth entry carries level 40, which must not reach the envelope, while its 0.4 seconds
    // must still arrive as 300 ticks.
    VellProtocolMessage::EG withLevel = MessageWithStages(4);
    envelope.Recall(withLevel);
    EXPECT_EQ(envelope.GetReleaseLevel().GetRawValue(), 0) << "the field is ignored";
    EXPECT_EQ(envelope.GetReleaseTime().GetRawValue(), 300);
}

TEST_F(EnvelopeStorageTest, AdsrStoresSevenFieldsAndTheTrigger)
{
    AdsrEG adsr(&root, 1, false, "ADSR", true);
    Set(adsr.GetSustainLevel(), -40);
    Set(adsr.GetAttackTime(), 1500);
    VellProtocolMessage::Modulator modulator;
    adsr.Store(*modulator.mutable_adsr());
    std::string text;
    // Decoding against the .proto file checks field names and types independently of the message
    // classes that wrote the bytes.
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.Modulator",
                                                "SubRate/Components/Modulator/Modulator.proto",
                                                modulator.SerializeAsString(), text),
              0)
        << text;
    // protoc prints a set message field as its name followed by a brace, so a match means that the
    // field is present.
    for (const char* field : {"attack_time_secs", "decay_time_secs", "sustain_level_percent", "release_time_secs",
                              "attack_curve", "decay_curve", "release_curve", "trigger"})
        EXPECT_NE(text.find(std::string(field) + " {"), std::string::npos) << field << "\n" << text;
    // Searched by bare name, without the brace, so these fields may not appear in any form.
    for (const char* field : {"attack_overshoot_percent", "delay_time_secs", "hold_time_secs",
                              "release_level_percent", "loop", "start_from", "preset"})
        EXPECT_EQ(text.find(field), std::string::npos) << field << "\n" << text;
    EXPECT_NE(text.find("value: -40"), std::string::npos) << text;
    EXPECT_NE(text.find("value: 2"), std::string::npos) << "1500 ticks are 2 seconds\n" << text;

    AdsrEG other(&root, 1, false, "ADSR", true);
    other.Recall(modulator.adsr());
    EXPECT_EQ(other.GetSustainLevel().GetRawValue(), -40);
    EXPECT_EQ(other.GetAttackTime().GetRawValue(), 1500);
}

TEST_F(EnvelopeStorageTest, StoredSecondsFollowEachEnvelopesModulo)
{
    AdsrEG fast(&root, 1, false, "ADSR", true);
    AdsrEG slow(&root, 8, false, "ADSR", true);
    // Compared by address: envelopes with different modulos must not share one time descriptor, as
    // its range depends on the modulo.
    EXPECT_NE(&fast.GetTimeDescriptor(), &slow.GetTimeDescriptor());
    // The full range of 67500 ticks divided by 8 is 8437.5, rounded up.
    EXPECT_EQ(slow.GetTimeDescriptor().GetMaxValue(), 8438);
    VellProtocolMessage::ADSR message;
    message.mutable_decay_time_secs()->set_value(2.0f);
    message.mutable_release_time_secs()->set_value(0.5f);
    fast.Recall(message);
    slow.Recall(message);
    EXPECT_EQ(fast.GetDecayTime().GetRawValue(), 1500);
    // 2 seconds are 1500 ticks, and 1500 / 8 = 187.5 rounds to 188. Likewise 0.5 seconds gives 375
    // / 8 = 46.875, so 47 below.
    EXPECT_EQ(slow.GetDecayTime().GetRawValue(), 188);
    EXPECT_EQ(fast.GetReleaseTime().GetRawValue(), 375);
    EXPECT_EQ(slow.GetReleaseTime().GetRawValue(), 47);
}

TEST_F(EnvelopeStorageTest, AdsrRecallOfAbsentFields)
{
    AdsrEG adsr(&root, 1, false, "ADSR", true);
    // Moved away from its reset value of 50, so finding 50 after the recall proves that the absent
    // trigger was reset and not left alone.
    Set(adsr.GetTrigger()->GetThreshold(), 80);
    VellProtocolMessage::ADSR message;
    message.mutable_attack_time_secs()->set_value(0.04f);
    adsr.Recall(message);
    // 0.04 seconds * 750 = 30 ticks.
    EXPECT_EQ(adsr.GetAttackTime().GetRawValue(), 30);
    EXPECT_EQ(adsr.GetSustainLevel().GetRawValue(), 0) << "absent: 0, not the reset 50";
    EXPECT_EQ(adsr.GetDecayCurve().GetRawValue(), 0);
    EXPECT_EQ(adsr.GetTrigger()->GetThreshold().GetRawValue(), 50) << "no trigger: the reset values";
    EXPECT_EQ(adsr.GetBreakLevel().GetRawValue(), 50) << "unregistered parameters keep their reset values";
}

TEST_F(EnvelopeStorageTest, HostileStoredValuesStayInRangeAndTraceFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN compares false with everything, so it can slip through a clamp, and converting a float
    // beyond the integer range, such as 3e9 to 32 bits, is undefined in C++. The -5 is an ordinary
    // number that is out of range for times and curves but valid for levels.
    for (const float bad : {nan, inf, -inf, -5.0f, 1e30f, -1e30f, 3e9f})
    {
        SCOPED_TRACE(bad);
        VellProtocolMessage::Modulator adsrMessage;
        VellProtocolMessage::ADSR& adsr = *adsrMessage.mutable_adsr();
        for (VellProtocolMessage::FloatParameter* field :
             {adsr.mutable_attack_time_secs(), adsr.mutable_decay_time_secs(), adsr.mutable_sustain_level_percent(),
              adsr.mutable_release_time_secs(), adsr.mutable_attack_curve(), adsr.mutable_decay_curve(),
              adsr.mutable_release_curve()})
            field->set_value(bad);
        VellProtocolMessage::Modulator egMessage;
        VellProtocolMessage::EG& stored = *egMessage.mutable_eg();
        stored.mutable_start_level_signed_percent()->set_value(bad);
        // Ten times the stages an envelope has, so surplus entries are tried together with bad
        // values.
        for (int s = 0; s < 40; ++s)
        {
            VellProtocolMessage::EG::EGStage* stage = stored.add_stage();
            stage->mutable_time_seconds()->set_value(bad);
            stage->mutable_curve()->set_value(bad);
            stage->mutable_level_signed_percent()->set_value(bad);
        }

        AdsrEG recalled(&root, 1, false, "ADSR", true);
        recalled.Recall(adsr);
        GeneralEG recalledEG(&root, 1, false, "EG", true, true);
        recalledEG.Recall(stored);
        // The casts give both pointers one type, which the braced list needs to be deduced.
        for (EGBase* envelope : {static_cast<EGBase*>(&recalled), static_cast<EGBase*>(&recalledEG)})
            for (int s = 0; s < 4; ++s)
            {
                const EGBase::EGStageParams stage = envelope->GetStageParams(s);
                EXPECT_GE(stage.mTime.GetRawValue(), 0);
                // 67500 ticks are 90 seconds, the longest time at modulo 1.
                EXPECT_LE(stage.mTime.GetRawValue(), 67500);
                EXPECT_GE(stage.mCurve.GetRawValue(), 0);
                EXPECT_LE(stage.mCurve.GetRawValue(), 10);
                EXPECT_GE(stage.mLevel.GetRawValue(), -100);
                EXPECT_LE(stage.mLevel.GetRawValue(), 100);
            }

        // Covers the held note, its release at tick 150 and a retrigger at tick 200, after the
        // release has begun.
        TraceScript script;
        script.mNumTicks = 300;
        script.mNoteOffTick = 150;
        script.mRetriggerTicks = {200};
        for (const VellProtocolMessage::Modulator* message : {&adsrMessage, &egMessage})
        {
            // Starts from the stored message and not from the envelopes recalled above, so loading
            // is part of what is traced.
            const std::vector<TraceRow> rows = TraceStoredModulator(root, *message, script, &voices);
            ASSERT_EQ(rows.size(), 300u);
            for (const TraceRow& row : rows)
            {
                // ASSERT ends the test at the first bad row, and the tick tells where; EXPECT
                // could report hundreds of rows.
                ASSERT_TRUE(std::isfinite(row.mValue)) << row.mTick;
                ASSERT_LE(std::fabs(row.mValue), 1.0f) << row.mTick;
                ASSERT_TRUE(std::isfinite(row.mStep)) << row.mTick;
            }
        }
    }
}

TEST_F(EnvelopeStorageTest, SlotKindsBuildAndStoreBothEnvelopes)
{
    const auto& kinds = GetModulatorKindTable();
    struct Case
    {
        CommonModulatorType type;
        int storedCase;
        const char* name;
    };
    for (const Case& c : {Case{CommonModulatorTypeEG, VellProtocolMessage::Modulator::kEg, "EG"},
                          Case{CommonModulatorTypeADSR, VellProtocolMessage::Modulator::kAdsr, "ADSR"}})
    {
        SCOPED_TRACE(c.name);
        // The table is indexed by modulator type, so an entry out of order would show up as a
        // wrong stored case or type name.
        const ModulatorKind& kind = kinds[c.type];
        ASSERT_NE(kind.mCreate, nullptr);
        EXPECT_EQ(kind.mStoredCase, c.storedCase);
        // Declared before the modulator built from it, so the modulator is destroyed first.
        DynamicCommonModulator slot("Slot", &root);
        std::unique_ptr<ModulatorBase> modulator(kind.mCreate(slot));
        EXPECT_EQ(modulator->GetModulatorTypeName(), c.name);
        // The table hands out the base type; the cast proves that the slot built an envelope and
        // gives access to its trigger.
        auto* envelope = dynamic_cast<EGBase*>(modulator.get());
        ASSERT_NE(envelope, nullptr);
        EXPECT_TRUE(envelope->IsBipolar());
        EXPECT_FALSE(envelope->GetTrigger()->HasTriggerAtNoteOnParameter());
        VellProtocolMessage::Modulator message;
        kind.mStore(*modulator, message);
        // The message holds one modulator kind at a time, so the case that is set tells which kind
        // the store function wrote.
        EXPECT_EQ(static_cast<int>(message.modulator_type_case()), c.storedCase);
    }
}
} // namespace
} // namespace Calliven::Testing
