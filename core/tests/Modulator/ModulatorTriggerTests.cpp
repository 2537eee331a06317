// The modulator trigger: the four crossing tests, the note-on rule, the note sources on
// channel-level data, the stored form (checked with protoc) and hostile stored triggers.
#include "ModulatorTestKit.h"

#include "ProtocRunner.h"
#include "SubRate/Components/Modulator/ModulatorTrigger.h"
#include "SubRate/Components/Modulator/Trigger.pb.h"
#include "SubRate/Modulation/ModulationSource.pb.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace Calliven::Testing
{
namespace
{
// Source ids are compared as plain numbers in these tests, and 0 stands for Off.
constexpr ModulationSourceId kVelocityId = 256;
// Used only as a starting source that a recall has to replace.
constexpr ModulationSourceId kNoteOnTriggerId = 251;

// Each test builds its own triggers on the kit's root and steps a scripted source under them. The
// root is handed a raw pointer while the test's unique_ptr owns the trigger, so a test calls
// Detach before the trigger is destroyed.
class TriggerTest : public ModulatorKit
{
protected:
    /** A trigger owned by the kit's root, watching member 0 with the threshold. */
    std::unique_ptr<ModulatorTrigger> MakeTrigger(int threshold, bool withNoteOn = true,
                                                  ModulationSourceId source = KitMemberId(0))
    {
        auto trigger = std::make_unique<ModulatorTrigger>(&root, "Trigger", withNoteOn);
        root.AddChildObject(trigger.get());
        // The threshold is set in whole percent, so 50 is compared as 0.5 and -30 as -0.3. The
        // immediate mode makes the new value readable at once, without smoothing.
        trigger->GetThreshold().SetValue(ParameterValue(threshold), Object::InternalImmediate);
        trigger->GetSourceSelector().SetValue(ParameterValue(source), Object::InternalImmediate);
        return trigger;
    }

    // Takes the trigger out of the root; the caller's unique_ptr still owns it and destroys it
    // later.
    void Detach(ModulatorTrigger& trigger)
    {
        root.RemoveChildObject(root.GetIndexOfChildObject(&trigger), 1, false);
    }
};

/** The steps of the script at which each test fires. */
struct CrossingCase
{
    // In percent. The sign also gives the direction: at 0 and above the source has to rise to the
    // threshold, below 0 it has to fall to it.
    int mThreshold;
    // Entry 0 is the value the lanes are initialized with; steps are counted from entry 1.
    std::vector<float> mScript;
    // The one-lane test fires when the value arrives at the threshold, equality included.
    std::vector<int> mOneLaneSteps;
    // The four-lane test fires only when the value goes beyond the threshold, so an equal value
    // still counts as not crossed.
    std::vector<int> mFourLaneSteps;
    std::vector<int> mReleaseSteps; // trigger-or-release test: releases
};

TEST_F(TriggerTest, OneLaneFiresOnReachingFourLaneOnPassing)
{
    // Second row at threshold 0.5: 0.7 to 0.2 releases at step 1, reaching 0.5 fires the one-lane
    // test at step 2, going on to 0.7 fires the four-lane test at step 3, and falling to 0.2
    // releases at step 4.
    const CrossingCase cases[] = {
        {50, {0.2f, 0.5f, 0.7f}, {1}, {2}, {}},
        {50, {0.7f, 0.2f, 0.5f, 0.7f, 0.2f}, {2}, {3}, {1, 4}},
        {-30, {0.0f, -0.4f, 0.0f}, {1}, {1}, {2}},
        {-30, {0.0f, -0.3f, -0.4f}, {1}, {2}, {}},
        {0, {-0.1f, 0.0f, 0.1f, -0.1f}, {1}, {2}, {3}},
        {100, {0.5f, 1.0f, 2.0f}, {1}, {2}, {}},
        // Resting on the threshold is no further crossing for either test.
        {50, {0.2f, 0.5f, 0.5f, 0.5f, 0.7f, 0.7f}, {1}, {4}, {}},
        {-30, {0.0f, -0.3f, -0.3f, -0.4f}, {1}, {3}, {}},
    };
    for (const CrossingCase& c : cases)
    {
        SCOPED_TRACE("threshold " + std::to_string(c.mThreshold) + ", " + std::to_string(c.mScript.size()) + " steps");
        std::vector<FloatVectorBase> script;
        for (float v : c.mScript)
            script.emplace_back(v);
        ScriptedSource& source = AddScriptedSource(0, script);
        auto trigger = MakeTrigger(c.mThreshold);

        // Each test remembers the previous source value in its state, so the three need separate
        // states; with a shared one, the first call would use up the crossing for the others.
        ModulatorTriggerSubRateParams one{}, four{}, both{};
        for (int lane = 0; lane < 4; ++lane)
        {
            // Initialize works on one lane at a time and has to run before the first Advance, so
            // that entry 0 of the script becomes the previous value. This is why the row starting
            // at 0.7 can release at step 1.
            trigger->Initialize(&voices, one, lane);
            trigger->Initialize(&voices, four, lane);
            trigger->Initialize(&voices, both, lane);
        }
        std::vector<int> oneSteps, fourSteps, releaseSteps;
        for (int step = 1; step < static_cast<int>(script.size()); ++step)
        {
            source.Advance();
            const bool fired = trigger->ProcessSubRateShouldTrigger(&voices, one, 2);
            if (fired)
                oneSteps.push_back(step);
            // The mask bit stays set after the first firing, since nothing in this loop clears it;
            // it therefore follows whether the lane has ever fired, not whether it fired in this
            // step.
            EXPECT_EQ(one.mFired.GetLane(2), !oneSteps.empty()) << "the one-lane test sets the fired mask";
            const BoolVectorBase lanes = trigger->ProcessSubRateShouldTrigger(&voices, four, BoolVectorBase(true));
            EXPECT_TRUE(four.mFired.AreAllFalse()) << "the four-lane test leaves the fired mask to its caller";
            EXPECT_TRUE(lanes.AreAllTrue() || lanes.AreAllFalse()) << "every lane sees the same values";
            if (lanes.AreAllTrue())
                fourSteps.push_back(step);
            BoolVectorBase triggered, released;
            // Only lanes 0 and 2 are active here, although all four lanes see the same crossing.
            trigger->ProcessSubRateShouldTriggerOrRelease(&voices, both, triggered, released,
                                                          BoolVectorBase(true, false, true, false));
            // Bit n of the mask belongs to lane n, so 0xA selects the inactive lanes 1 and 3.
            EXPECT_EQ(triggered.GetBits() & 0xA, 0) << "inactive lanes stay clear";
            EXPECT_EQ(released.GetBits() & 0xA, 0) << "inactive lanes stay clear";
            EXPECT_EQ(triggered.IsAnyTrue(), lanes.IsAnyTrue()) << "trigger-or-release triggers as the four-lane test";
            if (released.IsAnyTrue())
                releaseSteps.push_back(step);
        }
        EXPECT_EQ(oneSteps, c.mOneLaneSteps);
        EXPECT_EQ(fourSteps, c.mFourLaneSteps);
        EXPECT_EQ(releaseSteps, c.mReleaseSteps);
        Detach(*trigger);
    }
}

TEST_F(TriggerTest, DefaultsNeverFireAndNoteOnStartsTheKind)
{
    AddScriptedSource(0, AllLanes({-1.0f, 1.0f, -1.0f, 1.0f}));
    // Both constructor variants are checked, since only one of them registers the note-on switch.
    for (const bool withNoteOn : {true, false})
    {
        auto trigger = std::make_unique<ModulatorTrigger>(&root, "Trigger", withNoteOn);
        root.AddChildObject(trigger.get());
        EXPECT_EQ(trigger->GetSourceSelector().GetSourceId(), 0);
        EXPECT_EQ(trigger->GetThreshold().GetRawValue(), 50);
        EXPECT_FLOAT_EQ(trigger->GetNormalizedThreshold(), 0.5f);
        EXPECT_EQ(trigger->GetEnable().GetRawValue(), 1);
        EXPECT_EQ(trigger->HasTriggerAtNoteOnParameter(), withNoteOn);
        // Without the switch the child object is missing altogether, not merely disabled.
        EXPECT_EQ(trigger->GetMutableChildObject("Trigger At Note-On") != nullptr, withNoteOn);

        ModulatorTriggerSubRateParams state{};
        for (int tick = 0; tick < 8; ++tick)
        {
            // tick & 3 goes round the lanes, so the one-lane test runs twice in each lane.
            EXPECT_FALSE(trigger->ProcessSubRateShouldTrigger(&voices, state, tick & 3));
            EXPECT_TRUE(trigger->ProcessSubRateShouldTrigger(&voices, state, BoolVectorBase(true)).AreAllFalse());
            // Both masks start all true to prove that the call clears them itself, even with no
            // source selected.
            BoolVectorBase triggered(true), released(true);
            trigger->ProcessSubRateShouldTriggerOrRelease(&voices, state, triggered, released, BoolVectorBase(true));
            EXPECT_TRUE(triggered.AreAllFalse());
            EXPECT_TRUE(released.AreAllFalse());
        }
        EXPECT_TRUE(state.mFired.AreAllFalse());
        // This holds for the variant without the switch as well: a trigger that has no switch
        // behaves as if it were on.
        EXPECT_TRUE(trigger->ProcessNoteOnShouldTrigger(&voices, 0)) << "note-on always starts with the defaults";
        Detach(*trigger);
    }
}

TEST_F(TriggerTest, WithoutTriggerAtNoteOnANoteStartsOnlyPastTheThreshold)
{
    struct Case
    {
        int mThreshold;
        float mValue;
        bool mEnable;
        bool mStarts;
    };
    // The note-on rule includes equality and follows the threshold's sign: 0.5 starts at 50 and
    // -0.3 starts at -30, while -0.2 has not fallen far enough. In the last row the value 0.9 is
    // sufficient, but Enable off blocks the start.
    const Case cases[] = {
        {50, 0.3f, true, false}, {50, 0.5f, true, true},   {50, 0.9f, true, true},
        {-30, -0.2f, true, false}, {-30, -0.3f, true, true}, {-30, -0.8f, true, true},
        {50, 0.9f, false, false},
    };
    // The script is empty because each case sets the source's value directly.
    ScriptedSource& source = AddScriptedSource(0, {});
    for (const Case& c : cases)
    {
        auto trigger = MakeTrigger(c.mThreshold);
        // With the switch left on, the note would start whatever the source value, and the
        // threshold would go untested.
        trigger->GetTriggerAtNoteOn().SetValue(ParameterValue(0), Object::InternalImmediate);
        trigger->GetEnable().SetValue(ParameterValue(c.mEnable ? 1 : 0), Object::InternalImmediate);
        source.mValue = FloatVectorBase(c.mValue);
        // This call takes no trigger state: it judges the present level, so a source that already
        // lies past the threshold starts the note without any crossing.
        EXPECT_EQ(trigger->ProcessNoteOnShouldTrigger(&voices, 1), c.mStarts)
            << c.mThreshold << " " << c.mValue << " " << c.mEnable;
        // The value is left as it was, so in the rows that started above only the missing source
        // can prevent the start.
        trigger->GetSourceSelector().SetValue(ParameterValue(0), Object::InternalImmediate);
        EXPECT_FALSE(trigger->ProcessNoteOnShouldTrigger(&voices, 1)) << "source Off never starts";
        Detach(*trigger);
    }
}

TEST_F(TriggerTest, InitializeTakesTheSourceValueOfTheLane)
{
    ScriptedSource& source = AddScriptedSource(0, {});
    // Every lane has a different value, so reading the wrong lane would show in the previous
    // value.
    source.mValue = FloatVectorBase(0.1f, 0.2f, 0.6f, 0.4f);
    auto trigger = MakeTrigger(50);
    ModulatorTriggerSubRateParams state{};
    // All bits are set beforehand so that the test sees both the clearing of lane 2 and the
    // preservation of the others.
    state.mFired = BoolVectorBase(true);
    state.mPreviousNoteOnFlag = BoolVectorBase(true);
    trigger->Initialize(&voices, state, 2);
    // 0xB is binary 1011: bit 2 is cleared and lanes 0, 1 and 3 keep their bits, because other
    // lanes may be sounding while this one starts.
    EXPECT_EQ(state.mFired.GetBits(), 0xB);
    EXPECT_EQ(state.mPreviousNoteOnFlag.GetBits(), 0xB);
    EXPECT_FLOAT_EQ(state.mPreviousValue.GetLane(2), 0.6f);
    // Lane 2 starts past the threshold: staying there is no crossing.
    EXPECT_FALSE(trigger->ProcessSubRateShouldTrigger(&voices, state, 2));

    trigger->GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
    trigger->Initialize(&voices, state, 2);
    // A disabled trigger takes 0 as the previous value instead of the source's 0.6, and it must
    // overwrite the 0.6 left by the first call.
    EXPECT_FLOAT_EQ(state.mPreviousValue.GetLane(2), 0.0f);
    Detach(*trigger);
}

TEST_F(TriggerTest, VelocityOnChannelDataFiresAtEveryNoteOnFlagChange)
{
    KitChannelValues& channel = voices.mChannel;
    for (int lane = 0; lane < 4; ++lane)
        channel.mVelocities[lane] = 100; // about 0.79, past the threshold
    auto trigger = MakeTrigger(50, true, kVelocityId);

    // The states are only zeroed, not initialized, so they begin with a false note-on flag. Step 0
    // therefore fires nothing, although the velocity already lies above the threshold.
    ModulatorTriggerSubRateParams one{}, four{}, level{};
    std::vector<int> oneFired, fourFired, levelFired;
    // The flag flips rather than pulses, and both directions count: false to true at step 1, true
    // to false at step 3 and false to true at step 5. Steps 2 and 4 repeat the flag and stay
    // silent.
    const bool flags[] = {false, true, true, false, false, true};
    for (int step = 0; step < 6; ++step)
    {
        channel.SetNoteOnTrigger(flags[step]);
        if (trigger->ProcessSubRateShouldTrigger(&channel, one, 0))
            oneFired.push_back(step);
        if (trigger->ProcessSubRateShouldTrigger(&channel, four, BoolVectorBase(true)).AreAllTrue())
            fourFired.push_back(step);
        // The cast passes the channel as plain ChannelValues to the form that takes no lane or
        // mask; it has to agree with the other two.
        if (trigger->ProcessSubRateShouldTrigger(static_cast<const ChannelValues&>(channel), level))
            levelFired.push_back(step);
    }
    const std::vector<int> changes{1, 3, 5};
    EXPECT_EQ(oneFired, changes);
    EXPECT_EQ(fourFired, changes);
    EXPECT_EQ(levelFired, changes);

    // Below the threshold the flag changes fire nothing.
    for (int lane = 0; lane < 4; ++lane)
        channel.mVelocities[lane] = 20;
    // Inverting the current flag guarantees a change, so only the low velocity, 20 of 127 or about
    // 0.16, can keep the trigger silent.
    channel.SetNoteOnTrigger(!channel.GetFlag(ChannelValues::NoteOnTrigger));
    EXPECT_FALSE(trigger->ProcessSubRateShouldTrigger(&channel, one, 0));

    // On a voice vector the velocity is a plain value: the unchanging velocity never crosses.
    ModulatorTriggerSubRateParams voice{};
    for (int lane = 0; lane < 4; ++lane)
        voices.SetNote(lane, 60, 100);
    // Needed here: from a zeroed state the first step would see a rise from 0 to about 0.79, which
    // crosses 0.5 and fires.
    trigger->Initialize(&voices, voice, 0);
    for (int step = 0; step < 4; ++step)
    {
        // The channel's flag keeps changing, to show that it has no effect when the velocity is
        // read from a voice vector.
        channel.SetNoteOnTrigger(step & 1);
        EXPECT_FALSE(trigger->ProcessSubRateShouldTrigger(&voices, voice, 0));
    }
    Detach(*trigger);
}

TEST_F(TriggerTest, ThresholdChangesAndResetRestoreTheDefaults)
{
    auto trigger = MakeTrigger(-30);
    EXPECT_FLOAT_EQ(trigger->GetNormalizedThreshold(), -0.3f);
    trigger->GetThreshold().SetValue(ParameterValue(100), Object::InternalImmediate);
    EXPECT_FLOAT_EQ(trigger->GetNormalizedThreshold(), 1.0f);
    // Together with the source and threshold set above, this moves every setting off its default,
    // so the checks below can only pass through the reset.
    trigger->GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
    trigger->GetTriggerAtNoteOn().SetValue(ParameterValue(0), Object::InternalImmediate);

    trigger->ResetParamValues();
    EXPECT_EQ(trigger->GetEnable().GetRawValue(), 1);
    EXPECT_EQ(trigger->GetSourceSelector().GetSourceId(), 0);
    EXPECT_EQ(trigger->GetThreshold().GetRawValue(), 50);
    // The normalized threshold has to follow the reset as well; a reset that changed only the raw
    // 50 would leave it at 1.0.
    EXPECT_FLOAT_EQ(trigger->GetNormalizedThreshold(), 0.5f);
    EXPECT_EQ(trigger->GetTriggerAtNoteOn().GetRawValue(), 1);
    Detach(*trigger);
}

TEST_F(TriggerTest, SourceSelectorIsARowOfTheMatrix)
{
    ModulationMatrix& matrix = root.GetModulationMatrix();
    // Counted before the trigger exists, so this number is also the index of the row the trigger
    // adds.
    const int rows = matrix.GetNumChildObjects();
    auto trigger = MakeTrigger(50);
    ASSERT_EQ(matrix.GetNumChildObjects(), rows + 1);
    Object* alias = matrix.GetMutableChildObject(rows)->GetMutableChildObjectByPath("Modulation|Source");
    ASSERT_NE(alias, nullptr);
    // The row's source entry is an alias and not a copy: it resolves to the trigger's own
    // selector, so both show one setting.
    EXPECT_EQ(alias->ResolveAlias().get(), &trigger->GetSourceSelector());
    Detach(*trigger);
    trigger.reset();
    // The row must not outlive the trigger, or its alias would refer to a destroyed selector.
    EXPECT_EQ(matrix.GetNumChildObjects(), rows);
}

// --- stored form ---------------------------------------------------------------------------------

std::string Decode(const std::string& bytes)
{
    // Decoding through protoc checks the bytes against the .proto file itself, independently of
    // the Trigger object that wrote them. A failed decode is reported here, and the text is still
    // returned to the caller.
    std::string text;
    EXPECT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.Trigger",
                                                "SubRate/Components/Modulator/Trigger.proto", bytes, text),
              0);
    return text;
}

TEST_F(TriggerTest, StoreWritesNoteOnSwitchOnlyWhenRegistered)
{
    AddScriptedSource(1, {});
    for (const bool withNoteOn : {true, false})
    {
        // An offset on a member's id selects one of its outputs, so + 2 has to appear as
        // output_index 2 in the stored form.
        auto trigger = MakeTrigger(-30, withNoteOn, KitMemberId(1) + 2);
        trigger->GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
        VellProtocolMessage::Trigger message;
        trigger->Store(message);
        const std::string text = Decode(message.SerializeAsString());
        SCOPED_TRACE(text);
        // The field has to be absent, not just false, when the trigger has no switch.
        EXPECT_EQ(text.find("trigger_at_note_on") != std::string::npos, withNoteOn);
        // The newline after -30 belongs to the match, so that a longer number such as -300 would
        // not pass.
        EXPECT_NE(text.find("threshold_signed_percent {\n  value: -30\n"), std::string::npos);
        EXPECT_NE(text.find("output_index: 2"), std::string::npos);
        // Off equals the field's default value and is not printed, so modulation_list directly
        // follows the opening brace where a value line would otherwise stand.
        EXPECT_NE(text.find("enable {\n  modulation_list"), std::string::npos) << "Enable off is stored as the default value";

        // The same message recalls the same settings into a fresh trigger.
        auto copy = MakeTrigger(50, withNoteOn, 0);
        copy->Recall(message);
        EXPECT_EQ(copy->GetEnable().GetRawValue(), 0);
        EXPECT_EQ(copy->GetThreshold().GetRawValue(), -30);
        EXPECT_EQ(copy->GetSourceSelector().GetSourceId(), KitMemberId(1) + 2);
        Detach(*copy);
        Detach(*trigger);
    }
}

TEST_F(TriggerTest, RecallOfAbsentFieldsTakesTheirDefaults)
{
    // Every setting starts away from the value expected after the recall.
    auto trigger = MakeTrigger(70, true, kNoteOnTriggerId);
    trigger->GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
    trigger->GetTriggerAtNoteOn().SetValue(ParameterValue(1), Object::InternalImmediate);

    // Absent fields do not give a new trigger's defaults: the threshold becomes 0 instead of 50
    // and the note-on switch off instead of on. Enable is on in both cases, although an absent
    // switch would otherwise read as off.
    trigger->Recall(VellProtocolMessage::Trigger());
    EXPECT_EQ(trigger->GetEnable().GetRawValue(), 1) << "without enable: on";
    EXPECT_EQ(trigger->GetTriggerAtNoteOn().GetRawValue(), 0) << "without trigger_at_note_on: off";
    EXPECT_EQ(trigger->GetThreshold().GetRawValue(), 0) << "without threshold: 0";
    EXPECT_EQ(trigger->GetSourceSelector().GetSourceId(), 0);

    // The default instance itself (a parent without its trigger field) recalls the same way.
    trigger->GetEnable().SetValue(ParameterValue(0), Object::InternalImmediate);
    trigger->Recall(VellProtocolMessage::Trigger::default_instance());
    EXPECT_EQ(trigger->GetEnable().GetRawValue(), 1);
    Detach(*trigger);
}

TEST_F(TriggerTest, HostileStoredTriggerRecallsInsideTheRanges)
{
    // Starts on a real source, so that Off below has to come from the recall.
    auto trigger = MakeTrigger(50, true, kVelocityId);
    {
        VellProtocolMessage::Trigger message;
        message.mutable_source()->set_type(99999);
        message.mutable_source()->set_output_index(-5);
        trigger->Recall(message);
        EXPECT_EQ(trigger->GetSourceSelector().GetSourceId(), 0) << "a source naming nothing recalls as Off";
    }
    {
        // A four-output source with an output index outside 0..3.
        VellProtocolMessage::Trigger store;
        AddScriptedSource(2, {});
        trigger->GetSourceSelector().SetValue(ParameterValue(KitMemberId(2)), Object::InternalImmediate);
        // Storing a valid source first keeps its type good, so the output index is the only thing
        // wrong with the message.
        trigger->Store(store);
        store.mutable_source()->set_output_index(-5);
        trigger->Recall(store);
        // The bad index gives Off and is not clamped to output 0, which would have recalled as
        // KitMemberId(2).
        EXPECT_EQ(trigger->GetSourceSelector().GetSourceId(), 0);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float mStored;
        int mLow, mHigh;
    };
    // NaN only has to land somewhere in the range; the other rows have one exact result. Values
    // such as 1e30 and -3e9 do not fit an int, so they must be limited before the conversion. The
    // fractions round to the nearest whole percent: -42.6 gives -43, where truncation would give
    // -42.
    const Case cases[] = {{nan, -100, 100}, {-nan, -100, 100}, {inf, 100, 100}, {-inf, -100, -100},
                          {1e30f, 100, 100}, {-3e9f, -100, -100}, {42.4f, 42, 42}, {-42.6f, -43, -43}};
    for (const Case& c : cases)
    {
        VellProtocolMessage::Trigger message;
        message.mutable_threshold_signed_percent()->set_value(c.mStored);
        trigger->Recall(message);
        const int threshold = trigger->GetThreshold().GetRawValue();
        EXPECT_GE(threshold, c.mLow) << c.mStored;
        EXPECT_LE(threshold, c.mHigh) << c.mStored;
        // Derived from the recalled parameter, not from the stored float, so the comparison value
        // stays within -1 to 1.
        EXPECT_FLOAT_EQ(trigger->GetNormalizedThreshold(), threshold / 100.0f);
    }
    Detach(*trigger);
}
} // namespace
} // namespace Calliven::Testing
