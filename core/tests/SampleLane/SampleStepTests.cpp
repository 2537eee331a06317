// Sample steps against a real sample bank manager holding a bank written to a temporary
// folder: the multisample selection and its dependent state, the start-data uses a step takes
// while its patch is active (balanced, never for a preloaded bank), a bank deleted under a
// selection, and the stored form of a step.
#include "SampleStepWorld.h"

#include "ProtocRunner.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <limits>

namespace Calliven::Testing
{
namespace
{
using SampleStepTest = SampleStepWorld;

// The patch is never activated here, so this covers only what a selection derives, apart from any
// start data being taken.
TEST_F(SampleStepTest, SelectionFindsTheMultisampleAndDerivesTheStepState)
{
    RegisterBank(LaneBank());
    NV3Step& step = Step();
    // The 2 and the 5 match kBankKey 0x020005 and the last number is the multisample's index in
    // LaneBank(): 0 is "Strings", 1 is "Reversed". The bank must be registered before this, or the
    // selection stays empty.
    Select(step, VellUuid(2, 1, 5, 0));
    ASSERT_NE(step.GetCurrentMultiSample(), nullptr);
    EXPECT_EQ(step.GetCurrentMultiSample()->GetMultiSampleName(), "Strings");
    // True while the patch is still inactive: the answer depends on the bank not being preloaded,
    // not on activation.
    EXPECT_TRUE(step.ShouldManagePcm());
    EXPECT_TRUE(step.GetStartOffset().IsEnabled());
    EXPECT_TRUE(step.GetChannelSelect().IsEnabled()); // a stereo zone that leaves the choice open
    EXPECT_EQ(step.GetHasReverseSample().GetRawValue(), 0);
    EXPECT_TRUE(step.GetStartOffsetDescriptor().IsValidValue(ParameterValue(8)));

    // Every zone always-reverse: no start offset, a reverse sample, no stereo choice.
    Set(step.GetStartOffset(), 8);
    // Start offset 8 is set beforehand, while it is still valid, so that the 0 read at the end can
    // only come from this change of selection.
    Select(step, VellUuid(2, 1, 5, 1));
    ASSERT_NE(step.GetCurrentMultiSample(), nullptr);
    EXPECT_FALSE(step.GetStartOffset().IsEnabled());
    EXPECT_EQ(step.GetHasReverseSample().GetRawValue(), 1);
    // The reversed sample is recorded with one channel, so there is no left or right to choose.
    EXPECT_FALSE(step.GetChannelSelect().IsEnabled());
    EXPECT_EQ(step.GetStartOffset().GetRawValue(), 0); // 8 is no offset of this multisample
}

// An unresolvable UUID must also clear what the previous multisample left in the step, not just
// the multisample pointer.
TEST_F(SampleStepTest, UnknownMultisamplesAndUnregisteredBanksGiveAnEmptySelection)
{
    RegisterBank(LaneBank());
    const struct
    {
        const char* name;
        Poco::UUID uuid;
    } cases[] = {{"past the last multisample", VellUuid(2, 1, 5, 7)},
                 {"a bank never registered", VellUuid(2, 1, 6, 0)},
                 {"the null UUID", Poco::UUID()}};
    NV3Step& step = Step();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from the always-reverse multisample, because its reverse flag of 1
        // makes a missed reset visible; from "Strings" the flag would already be 0.
        Select(step, VellUuid(2, 1, 5, 1));
        ASSERT_EQ(step.GetHasReverseSample().GetRawValue(), 1);
        Select(step, c.uuid);
        EXPECT_EQ(step.GetCurrentMultiSample(), nullptr);
        EXPECT_EQ(step.GetHasReverseSample().GetRawValue(), 0);
        // With nothing selected the descriptor no longer accepts 8, the offset that "Strings"
        // allows.
        EXPECT_FALSE(step.GetStartOffsetDescriptor().IsValidValue(ParameterValue(8)));
    }
}

// CacheUses() prints the counts of sample 0's two start caches. Start 0 lies in the first and
// start 8 in the second, so one held use reads "1 0" or "0 1" depending on the offset.
TEST_F(SampleStepTest, StartDataUsesBalanceOnTheRealBank)
{
    SampleBankFlat* bank = RegisterBank(LaneBank());
    ASSERT_NE(bank, nullptr);
    const std::string before = CacheUses(*bank);
    ASSERT_EQ(before, "0 0");
    NV3Step& step = Step();

    // Inactive patch: selected, nothing taken.
    Select(step, VellUuid(2, 1, 5, 0));
    EXPECT_EQ(step.GetPcmUseCount(), 0);
    EXPECT_EQ(CacheUses(*bank), "0 0");

    // Active patch: completing the selection takes start 0 (first cache) once.
    Activate();
    // The selection was made while the patch was inactive and Activate() only sets the patch's
    // state, so the step has to complete its selection again to take the data.
    // HoldFirstMultiSample() activates first and needs no such call.
    step.CompleteUpdateMultiSampleSelection();
    EXPECT_EQ(step.GetPcmUseCount(), 1);
    EXPECT_EQ(CacheUses(*bank), "1 0");

    // Pitch and level settings neither take nor release.
    for (IntParameter* parameter : {&step.GetTune(), &step.GetOctave(), &step.GetTranspose(), &step.GetTrim()})
    {
        Set(*parameter, 1);
        EXPECT_EQ(step.GetPcmUseCount(), 1) << parameter->GetName();
        EXPECT_EQ(CacheUses(*bank), "1 0") << parameter->GetName();
    }

    // Another start offset: the old one's data back, the new one's taken, count unchanged.
    Set(step.GetStartOffset(), 8);
    // The step's own count cannot show the move, since it is 1 before and after; only the cache
    // counts tell that the use went from the first cache to the second.
    EXPECT_EQ(step.GetPcmUseCount(), 1);
    EXPECT_EQ(CacheUses(*bank), "0 1");

    // Recalling what the step already holds changes nothing; another offset moves the use.
    VellProtocolMessage::NV3Step message;
    step.Store(message);
    // Taking a second time without giving back would show here as "0 2".
    step.Recall(message);
    EXPECT_EQ(step.GetPcmUseCount(), 1);
    EXPECT_EQ(CacheUses(*bank), "0 1");
    // Clearing through the mutable accessor leaves the field present but with its default content,
    // which recalls as offset 0.
    message.mutable_start_offset()->Clear();
    step.Recall(message);
    EXPECT_EQ(step.GetStartOffset().GetRawValue(), 0);
    EXPECT_EQ(step.GetPcmUseCount(), 1);
    EXPECT_EQ(CacheUses(*bank), "1 0");

    // Destroying the step gives its use back: the caches are where they started.
    mLane.GetStepList().SetNumChildObjects(0);
    // The manager still owns the bank, so its caches can be read after the steps are gone; the
    // step reference must not be used from here on.
    EXPECT_EQ(CacheUses(*bank), before);
}

TEST_F(SampleStepTest, APreloadedBankIsNeverCounted)
{
    SampleBankFlat* bank = RegisterBank(LaneBank(), true);
    ASSERT_NE(bank, nullptr);
    ASSERT_TRUE(bank->IsSampleCachePreloaded());
    const std::string before = CacheUses(*bank);
    // Activation comes before the selection so that an inactive patch cannot be the reason why
    // nothing is taken.
    Activate();
    NV3Step& step = Step();
    Select(step, VellUuid(2, 1, 5, 0));
    ASSERT_NE(step.GetCurrentMultiSample(), nullptr);
    EXPECT_FALSE(step.ShouldManagePcm());
    // In a bank that is not preloaded this edit would move a use from one cache to the other.
    Set(step.GetStartOffset(), 8);
    EXPECT_EQ(step.GetPcmUseCount(), 0);
    EXPECT_EQ(CacheUses(*bank), before);
}

TEST_F(SampleStepTest, ADeletedBankIsDroppedWithItsUseBeforeItGoes)
{
    SampleBankFlat* bank = HoldFirstMultiSample();
    ASSERT_NE(bank, nullptr);
    NV3Step& step = Step();
    std::string usesWhenDeleted;
    // Counts the manager's deletion callbacks. It is registered only around DeleteBank(), so the
    // expected 1 belongs to that call.
    struct Watch : SampleBankManager::Listener
    {
        void SampleBankDeleted(SampleBankManager*, const VellUuid&) override { ++deleted; }
        int deleted = 0;
    } watch;
    mContext->GetSampleBankManager().AddListener(&watch);
    mContext->GetSampleBankManager().DeleteBank(kBankKey);
    // The listener is a local object and the manager outlives it, so it has to be removed before
    // the test returns.
    mContext->GetSampleBankManager().RemoveListener(&watch);
    EXPECT_EQ(watch.deleted, 1);
    // No selection is made after the deletion: the step has let go of the multisample and its use
    // through DeleteBank() alone. The old bank pointer is not read again until it is reassigned.
    EXPECT_EQ(step.GetCurrentMultiSample(), nullptr);
    EXPECT_EQ(step.GetPcmUseCount(), 0);
    EXPECT_EQ(step.GetHasReverseSample().GetRawValue(), 0);

    // Registered again, a new selection finds the new bank.
    bank = RegisterBank(LaneBank());
    // Going through the null UUID makes the next selection a real change of value, whatever the
    // parameter still holds from before the deletion.
    Select(step, Poco::UUID());
    Select(step, VellUuid(2, 1, 5, 0));
    ASSERT_NE(step.GetCurrentMultiSample(), nullptr);
    EXPECT_EQ(step.GetCurrentMultiSample()->GetBank(), bank);
    // The patch is still active from HoldFirstMultiSample(), so selecting takes start 0 of the new
    // bank at once.
    EXPECT_EQ(CacheUses(*bank), "1 0");
}

TEST_F(SampleStepTest, AStoredStepCarriesItsChannelSelectInsideItsMultisampleReference)
{
    RegisterBank(LaneBank());
    NV3Step& step = Step();
    Select(step, VellUuid(2, 1, 5, 0));
    Set(step.GetChannelSelect(), 2); // "Right"
    Set(step.GetStartOffset(), 7);
    Set(step.GetTune(), -12);
    Set(step.GetFixedPitchParameter(), ParameterDescriptorFixedPitchSelect::On);
    VellProtocolMessage::NV3Step message;
    step.Store(message);
    EXPECT_FALSE(message.has_channel_select());

    std::string text;
    // protoc decodes the bytes from the schema, so the field names and nesting are checked
    // independently of Recall(). A result of 0 means that it succeeded.
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.NV3Step",
                                                "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.proto",
                                                message.SerializeAsString(), text),
              0);
    EXPECT_NE(text.find("multisample {"), std::string::npos) << text;
    EXPECT_NE(text.find("channel_select: CHANNEL_SELECT_RIGHT"), std::string::npos) << text;
    // Text output indents nested fields, so a line break directly followed by the name matches
    // only a field at the top level of the step.
    EXPECT_EQ(text.find("\nchannel_select"), std::string::npos) << text; // no separate field
    EXPECT_NE(text.find("fixed_pitch_select: FIXED_PITCH_ON"), std::string::npos) << text;

    mLane.GetStepList().SetNumChildObjects(2);
    // The first step is still compared with the copy below, so growing the list must leave it in
    // place.
    NV3Step& copy = *mLane.GetStepList().GetStep(1);
    copy.Recall(message);
    EXPECT_EQ(copy.GetChannelSelect().GetRawValue(), 2);
    EXPECT_EQ(copy.GetStartOffset().GetRawValue(), 7);
    EXPECT_EQ(copy.GetTune().GetRawValue(), -12);
    EXPECT_EQ(copy.GetFixedPitch(), ParameterDescriptorFixedPitchSelect::On);
    ASSERT_NE(copy.GetCurrentMultiSample(), nullptr);
    EXPECT_EQ(copy.GetCurrentMultiSample(), step.GetCurrentMultiSample());

    // A lane keeps its steps and its option.
    Set(mLane.GetUsePitchLaneForSampleSelect(), 1);
    VellProtocolMessage::NV3Lane laneMessage;
    mLane.Store(laneMessage);
    ASSERT_EQ(laneMessage.steps_size(), 2);
    NV3Lane other{"Other", 0, false};
    mPatch->AddChildObject(&other);
    other.Recall(laneMessage);
    EXPECT_EQ(other.GetNumSteps(), 2);
    EXPECT_EQ(other.GetUsePitchLaneForSampleSelect().GetRawValue(), 1);
    // Step 1 is the recalled copy, so its 2 has now passed through two stores: step to step, then
    // lane to lane.
    EXPECT_EQ(other.GetStepList().GetStep(1)->GetChannelSelect().GetRawValue(), 2);
    // The second lane lives on the stack while the patch outlives it, so it is detached before it
    // goes out of scope and its steps are emptied afterwards, the order TearDown() uses for mLane.
    mPatch->RemoveChildObject(mPatch->GetIndexOfChildObject(&other), 1, false);
    other.GetStepList().SetNumChildObjects(0);
}
// Every field gets a value that the step's parameters cannot represent, and Recall() has to bring
// each one into range.
TEST_F(SampleStepTest, AHostileStoredStepRecallsWithinItsRanges)
{
    RegisterBank(LaneBank());
    VellProtocolMessage::NV3Step message;
    message.mutable_multisample()->set_uuid(std::string(5, 'x')); // not 16 bytes: no UUID
    message.mutable_multisample()->set_channel_select(static_cast<VellProtocolMessage::SampleReference::ChannelSelect>(99));
    message.mutable_start_offset()->set_value(1 << 30);
    message.mutable_octave()->set_value(1000);
    message.mutable_transpose_semitones()->set_value(-500);
    // NaN compares false with both bounds, so a clamp made of two comparisons can let it through,
    // and converting it to an integer is undefined.
    message.mutable_tune_cents()->set_value(std::numeric_limits<float>::quiet_NaN());
    message.mutable_trim_db()->set_value(std::numeric_limits<float>::infinity());
    message.set_fixed_pitch_select(static_cast<VellProtocolMessage::FixedPitchSelect>(77));
    NV3Step& step = Step();
    step.Recall(message);
    EXPECT_EQ(step.GetCurrentMultiSample(), nullptr);
    // The bounds are inclusive and apply to raw values. The start offset allows only 0 because the
    // unusable UUID leaves no multisample selected, so 1 << 30 has to end at 0.
    const struct
    {
        IntParameter* parameter;
        int min;
        int max;
    } ranges[] = {{&step.GetChannelSelect(), 0, 2}, {&step.GetStartOffset(), 0, 0},   {&step.GetOctave(), -2, 2},
                  {&step.GetTranspose(), -12, 12},  {&step.GetTune(), -99, 99},      {&step.GetTrim(), -850, 0},
                  {&step.GetFixedPitchParameter(), 0, 3}};
    for (const auto& r : ranges)
    {
        // Only the range is checked, so a bad value may become the nearest bound or a default.
        EXPECT_GE(r.parameter->GetRawValue(), r.min) << r.parameter->GetName();
        EXPECT_LE(r.parameter->GetRawValue(), r.max) << r.parameter->GetName();
    }
}

} // namespace
} // namespace Calliven::Testing
