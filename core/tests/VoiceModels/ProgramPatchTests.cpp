// The program patch base over a real Context and its patch slot manager: patch voice
// numbers, the soft pedal, zone multiplier, enablement rule, transpose, patch hash,
// activation with slots and fixed cost, and the storage of the common part.
#include "VoiceModelTestKit.h"

#include "Bank/VoiceVariationSettings.h"
#include "Engine/SynthLimits.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/GlobalModulationSources.h"
#include "SubRate/VoiceModels/PatchSlotManager.h"
#include "SubRate/VoiceModels/VoiceModelPatchCommon.pb.h"
#include "Util/PearsonHashGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace Calliven::Testing
{
namespace
{
/** Sets the engine's voice limit for its lifetime. */
class VoiceLimitScope
{
public:
    // The member initialiser copies the current limit before the body overwrites it, so the old
    // value survives until the scope ends.
    explicit VoiceLimitScope(int limit) : mSaved(SynthLimits::sConfiguration[2]) { SynthLimits::sConfiguration[2] = limit; }
    // Restoring in the destructor also covers a failed ASSERT, which returns from the test body
    // early. Without it the changed limit would leak into later tests, because the configuration
    // array is static.
    ~VoiceLimitScope() { SynthLimits::sConfiguration[2] = mSaved; }

private:
    int mSaved;
};

// The tests read the effect of a change on the following line, so the value goes in with the
// immediate mode.
void Set(Object& object, int value)
{
    object.SetValue(ParameterValue(value), Object::InternalImmediate);
}

// GoogleTest builds a new fixture for each test, so slot counts, costs and patch hash seed start
// afresh with a new Context. Patches are locals of the test bodies and are therefore destroyed
// before the program and context they point to.
class ProgramPatchTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { RegisterTestModels(); }

    // The patch keeps a raw pointer to the fixture's program, so it must not outlive the fixture.
    // It starts with patch index 0, which the hash test later replaces, and holds no slot until
    // its activation is polled.
    std::unique_ptr<TestPatch> MakePatch(int model)
    {
        auto patch = std::make_unique<TestPatch>(ModelAt(model), &mProgram);
        patch->SetPatchIndex(0);
        return patch;
    }
    PatchSlotManager& Slots() { return mContext.GetPatchSlotManager(); }

    // Declared before the program, which is constructed from it. Members are destroyed in reverse
    // order, so the context also outlives the program.
    Context mContext;
    FakeProgram mProgram{mContext};
    const TestModels& mModels = RegisterTestModels();
};

// A limit from 1 to 128 is taken as it is, and anything outside that range, here 0, 129 and -4,
// gives 128. Each case then fills the patch completely, so the numbers handed out are 0 to
// capacity - 1.
TEST_F(ProgramPatchTest, VoiceNumberCapacityFollowsTheEngineLimitUpTo128)
{
    const std::pair<int, int> cases[] = {{96, 96}, {1, 1}, {128, 128}, {0, 128}, {129, 128}, {-4, 128}};
    for (const auto& [limit, capacity] : cases)
    {
        SCOPED_TRACE(limit);
        // The scope has to come before the patch, so that the limit is in force while the patch is
        // constructed. It is also destroyed after the patch.
        VoiceLimitScope scope(limit);
        auto patch = MakePatch(mModels.mWithoutAudioRate);
        EXPECT_EQ(patch->GetPatchVoiceNumberCapacity(), capacity);
        // One voice more than the capacity, so with a limit of 96 there are 97 voices: the first
        // 96 get 0 to 95 and the last stays at -1.
        std::vector<FakeVoice> voices(static_cast<std::size_t>(capacity) + 1);
        for (FakeVoice& voice : voices)
            patch->AllocatePatchVoiceNumber(&voice);
        for (int i = 0; i < capacity; ++i)
            ASSERT_EQ(voices[static_cast<std::size_t>(i)].mNumber, i) << "lowest free number first";
        EXPECT_EQ(voices.back().mNumber, -1) << "one past the capacity gets none";

        // A freed number is the next one given; a number that is not the patch's frees nothing.
        patch->FreePatchVoiceNumber(&voices[static_cast<std::size_t>(capacity / 2)]);
        // The number equals the capacity, one past the highest valid number. Freeing it must still
        // reset the voice to -1, but must not mark anything in the patch as free.
        FakeVoice stranger;
        stranger.mNumber = capacity; // outside the patch's numbers
        patch->FreePatchVoiceNumber(&stranger);
        EXPECT_EQ(stranger.mNumber, -1);
        // With capacity 96 the freed number is 48, and it is the only free one, so this voice must
        // get exactly that. With capacity 1 it is number 0.
        FakeVoice again;
        patch->AllocatePatchVoiceNumber(&again);
        EXPECT_EQ(again.mNumber, capacity / 2);
        // Only one number was really freed and the previous voice took it. If freeing the stranger
        // had released anything, this voice would get a number instead of -1.
        FakeVoice full;
        patch->AllocatePatchVoiceNumber(&full);
        EXPECT_EQ(full.mNumber, -1);
    }
}

// Answers yes for every channel, which stands for a model that renders the soft pedal itself. The
// velocity must then pass through unchanged at all pedal positions.
class UnaCordaPatch : public TestPatch
{
public:
    using TestPatch::TestPatch;
    bool CanDoUnaCorda(const ChannelValues*) const override { return true; }
};

TEST_F(ProgramPatchTest, SoftPedalLowersVelocityFromHalfwayDown)
{
    auto patch = MakePatch(mModels.mWithoutAudioRate);
    UnaCordaPatch unaCorda(ModelAt(mModels.mWithoutAudioRate), &mProgram);
    struct Case
    {
        int pedal; // -1: never received
        int velocity;
        int expected;
    };
    // The pedal position sets how much is taken off: 8 at 64, 11 at 96 and 15 at 127. At 64 the
    // amount is 8 for velocity 100 and for 127 alike. The result stops at 1, so 10 with the pedal
    // at 127 gives 1 and not -5; in MIDI a note-on with velocity 0 would mean a note-off. Below 64
    // nothing is taken off.
    const Case cases[] = {
        {64, 100, 92}, {127, 100, 85}, {127, 9, 1}, {127, 10, 1}, {127, 17, 2},
        {63, 100, 100}, {0, 100, 100}, {-1, 100, 100}, {96, 100, 89}, {64, 127, 119},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "pedal " << c.pedal << " velocity " << c.velocity);
        // A new channel for each case, so that the -1 case really sees a channel on which
        // controller 67, the MIDI soft pedal, was never set.
        ChannelValues channel;
        if (c.pedal >= 0)
            channel.SetControllerValue(67, static_cast<std::uint8_t>(c.pedal));
        EXPECT_EQ(patch->ApplySoftPedalToVelocity(&channel, static_cast<unsigned char>(c.velocity)), c.expected);
        EXPECT_EQ(unaCorda.ApplySoftPedalToVelocity(&channel, static_cast<unsigned char>(c.velocity)), c.velocity)
            << "una corda leaves the velocity alone";
    }
}

// The multiplier combines the patch's zones, the track's zones and the unison level. A note
// outside one of the zones gives 0, and a note inside them all gives the unison level alone, since
// no slopes are set.
TEST_F(ProgramPatchTest, ZoneMultiplierCountsAVelocityZeroNoteOnAs64InBothZones)
{
    auto patch = MakePatch(mModels.mWithoutAudioRate);
    // Patch velocity zone 64..127 and track velocity zone 60..127, no slopes.
    Set(patch->GetVelocityZone().mMin, 64);
    SlopedDiscreteRange trackKeys("Track Keys");
    SlopedDiscreteRange trackVelocities("Track Velocities");
    for (SlopedDiscreteRange* zone : {&trackKeys, &trackVelocities})
    {
        const ParameterDescriptor* keys = &MidiKeyParameterDescriptor::NonModulatableStandardRangeInstance;
        zone->Initialize("Bottom", "Top", keys, "Bottom Fade", "Top Fade", "Bottom Start", "Top Start",
                         "Bottom Curve", "Top Curve", keys, false, keys);
    }
    Set(trackVelocities.mMin, 60);
    Set(trackKeys.mMin, 48); // in the track's terms: with octave 1, notes 60 and up
    // The track and both zones are locals, and the program keeps only a raw pointer to the track.
    // That pointer is set back to null before the end of the test, because the program lives
    // longer than they do.
    FakeInstrumentTrack track;
    track.mKeyZone = &trackKeys;
    track.mVelocityZone = &trackVelocities;
    track.mOctave = 1;
    mProgram.mSounding.mInstrumentTrack = &track;

    struct Case
    {
        const char* what;
        MidiMessage message;
        int unison;
        float expected;
    };
    // Velocity 0 on a note-on counts as 64, which passes both minimums, 64 and 60. Velocity 63
    // passes the track's 60 but fails the patch's 64. Key 59 fails because the track's minimum of
    // 48 moves up one octave to 60. The unison count is clamped to 0..16 before the level is
    // looked up, so 1000 gives 1/sqrt(16) = 0.25 and -7 gives the entry for 0, which is 1.
    const Case cases[] = {
        {"note-on velocity 0 counts 64", MidiMessage(MidiMessage::NoteOn, 1, 70, 0), 1, 1.0f},
        {"note-on velocity 63 is below the patch zone", MidiMessage(MidiMessage::NoteOn, 1, 70, 63), 1, 0.0f},
        {"note-off velocity 0 stays 0", MidiMessage(MidiMessage::NoteOff, 1, 70, 0), 1, 0.0f},
        {"a controller has no velocity", MidiMessage(MidiMessage::ControlChange, 1, 70, 100), 1, 0.0f},
        {"key below the track's zone after its octave", MidiMessage(MidiMessage::NoteOn, 1, 59, 100), 1, 0.0f},
        {"four unison voices", MidiMessage(MidiMessage::NoteOn, 1, 60, 100), 4, 0.5f},
        {"no unison voices", MidiMessage(MidiMessage::NoteOn, 1, 60, 100), 0, 1.0f},
        {"more than 16 unison voices count 16", MidiMessage(MidiMessage::NoteOn, 1, 60, 100), 1000, 0.25f},
        {"negative unison voices count 0", MidiMessage(MidiMessage::NoteOn, 1, 60, 100), -7, 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_FLOAT_EQ(patch->GetZoneMultiplier(c.message, c.unison), c.expected);
    }
    // Key 20 lies far below the track's lower limit of 60, so a result of 1 shows that the track's
    // zones are no longer consulted.
    mProgram.mSounding.mInstrumentTrack = nullptr;
    EXPECT_FLOAT_EQ(patch->GetZoneMultiplier(MidiMessage(MidiMessage::NoteOn, 1, 20, 100), 1), 1.0f)
        << "without an instrument track only the patch's zones count";
}

// The squares of the levels add up to 1: four voices at 0.5 give 4 * 0.25. Entry 0 cannot follow
// the formula, which would divide by zero, so it holds 1 like the entry for a single voice. The
// table must have entries up to index 16.
TEST_F(ProgramPatchTest, UnisonLevelTableIsOneOverTheRootOfTheVoices)
{
    EXPECT_EQ(UnisonLevelTable[0], 1.0f);
    EXPECT_EQ(UnisonLevelTable[1], 1.0f);
    for (int n = 2; n <= 16; ++n)
        EXPECT_NEAR(UnisonLevelTable[static_cast<std::size_t>(n)], 1.0 / std::sqrt(n), 1e-6) << n;
}

// The rule is not symmetrical. Trigger on key off disables both the delay and the damper control,
// while damper control disables only the trigger and leaves the delay enabled. Turning either off
// again restores all three.
TEST_F(ProgramPatchTest, TriggerOnKeyOffAndDamperControlDisableEachOther)
{
    auto patch = MakePatch(mModels.mWithoutAudioRate);
    Object& delay = patch->GetDelay();
    Object& damper = patch->GetDamperControl();
    Object& trigger = patch->GetTriggerOnKeyOff();
    // Asks the objects anew on each call, in the order delay, damper control, trigger, which is
    // the order of the expected vectors below.
    auto enabled = [&] {
        return std::vector<bool>{delay.IsEnabled(), damper.IsEnabled(), trigger.IsEnabled()};
    };
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
    Set(trigger, 1);
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, true}));
    Set(trigger, 0);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
    Set(damper, 1);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, false}));
    Set(damper, 0);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true}));
}

// The names are compared as one whole list, so a child that is added, dropped or moved fails the
// test even if every other child is right.
TEST_F(ProgramPatchTest, CommonPartRegistersItsParametersAndChildrenInOrder)
{
    TestPatch patch(ModelAt(mModels.mWithAudioRate), &mProgram, true);
    std::vector<std::string> names;
    for (int i = 0; i < patch.GetNumChildObjects(); ++i)
        names.push_back(patch.GetMutableChildObject(i)->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"Transpose", "Damper Control", "Enable Half-Damper",
                                               "Trigger on Key Off", "Delay", "Key Zone", "Velocity Zone",
                                               "Voice Variation", "Modulators", "Modulation Matrix"}));
    EXPECT_TRUE(patch.HasPatchAudioRateProcess());
    EXPECT_EQ(patch.GetDelay().GetParameterDescriptor()->GetMaxValue(), 3750);
    EXPECT_EQ(patch.GetTransposeParameter().GetParameterDescriptor()->GetMinValue(), -60);
    EXPECT_EQ(patch.GetMaxModulationSourceId(), 713);
    EXPECT_EQ(patch.FindParentPatch(), &patch);
    EXPECT_EQ(patch.GetContext(), &mContext);
    EXPECT_EQ(GetTriggerTypeParameterDescriptor().GetMaxValue(), 2);
    // Compared by address: where the model offers no modulator of its own, the caller gets the
    // shared Off source and not null.
    EXPECT_EQ(patch.GetVoiceModelSpecificVoiceModulator(0), ModulationSourceOff::GetInstance());
}

// An octave counts 12 semitones, so octave -1, 5 semitones from the program and 2 from the patch
// make -5. The hash depends on the context's seed, the track's position in the performance and the
// patch index.
TEST_F(ProgramPatchTest, TransposeAndPatchHashReadTheProgramAndTrack)
{
    auto patch = MakePatch(mModels.mWithoutAudioRate);
    mProgram.mOctave = -1;
    mProgram.mTransposeSemitones = 5;
    Set(patch->GetTransposeParameter(), 2);
    EXPECT_EQ(patch->GetTranspose(), -12 + 5 + 2);

    const auto& T = PearsonHashGenerator::DefaultTable;
    // Three chained table lookups: the seed first, then the track position, then the low byte of
    // the patch index, each XORed with the previous result. For seed 200, track 2 and patch 3 this
    // is T[T[2 ^ T[200]] ^ 3]. The mask turns patch index -1 into 255 and keeps the lookup within
    // 256 entries.
    auto expected = [&](int seed, int track, int index) {
        return T[static_cast<std::size_t>(T[static_cast<std::size_t>(track ^ T[static_cast<std::size_t>(seed)])] ^
                                          (index & 0xFF))];
    };
    // Fills the places ahead of the program's own track, so that its position is 2 and cannot be
    // confused with the fallback position 0.
    FakeTrack other;
    mProgram.mTrack.mPerformance = &mProgram.mPerformance;
    mProgram.mPerformance.mTracks = {&other, &other, &mProgram.mTrack};
    struct Case
    {
        const char* what;
        bool hasTrack;
        bool inList;
        int seed;
        int patchIndex;
        int trackIndex;
    };
    // Without a track, or with a track that the performance does not list, the position counts as
    // 0. In the first case the program's track is still in the list at position 2, so using that
    // position would give a different hash.
    const Case cases[] = {
        {"no track", false, true, 0, 0, 0},
        {"third track", true, true, 0, 0, 2},
        {"seed and patch index", true, true, 200, 3, 2},
        {"track not in the list", true, false, 7, 1, 0},
        {"patch index -1 takes its low byte", true, true, 9, -1, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        mProgram.mHasTrack = c.hasTrack;
        // Replaces the last entry instead of removing it, so the list keeps its length of three
        // and only the search for the track fails.
        mProgram.mPerformance.mTracks.back() = c.inList ? &mProgram.mTrack : &other;
        mContext.SetPatchHashSeed(static_cast<std::uint8_t>(c.seed));
        patch->SetPatchIndex(c.patchIndex);
        EXPECT_EQ(patch->GetPatchHash(), expected(c.seed, c.trackIndex, c.patchIndex));
    }
}

// A slot is taken even when the model has no audio-rate process for the patch, but its record must
// keep its contents. The leading four bytes are expected to read as all ones after activation, and
// the slot's DSP is still waiting for its reset.
TEST_F(ProgramPatchTest, PatchWithoutAudioRateProcessTakesASlotButNeverTouchesRecords)
{
    const std::uint32_t allOnes = 0xFFFFFFFFu;
    auto head = [](const PatchAudioRateParams& record) {
        std::uint32_t value;
        std::memcpy(&value, &record, sizeof value);
        return value;
    };
    auto patch = MakePatch(mModels.mWithoutAudioRate);
    // More than a query: a successful poll is what gives the patch its slot. It must come before
    // CompleteActivation, which binds only a slot the patch already holds.
    ASSERT_TRUE(patch->IsActivationDelayComplete());
    patch->CompleteActivation();
    const int slot = patch->GetPatchSlotIndex();
    EXPECT_EQ(slot, 0);
    EXPECT_TRUE(Slots().IsSlotAllocated(slot));
    EXPECT_EQ(Slots().GetNumAllocatedSlots(), 1);
    EXPECT_EQ(head(*Slots().GetPatchAudioRateParams(slot)), allOnes);
    EXPECT_TRUE(Slots().GetPatchDsp(slot)->IsResetPending());

    patch->Deactivate();
    EXPECT_EQ(patch->GetPatchSlotIndex(), -1);
    EXPECT_EQ(Slots().GetNumAllocatedSlots(), 0);
    // The count covers the whole cycle of taking the slot and giving it back.
    EXPECT_EQ(Slots().GetNumChangeNotifications(), 2);
    EXPECT_EQ(patch->GetFixedCostTracker().GetState(), 0);
}

// Activation builds the model's parameters and DSP inside the slot, and deactivation destroys them
// again. The live object counter shows both ends of this: 2 while active and 0 afterwards.
TEST_F(ProgramPatchTest, PatchWithAudioRateProcessBindsItsSlotWhileActive)
{
    auto patch = MakePatch(mModels.mWithAudioRate);
    mProgram.mSounding.mVdqPerformanceIndex = 4;
    // Wider than a byte on purpose: the record keeps only the low eight bits, so 0x3C5 arrives as
    // 0xC5.
    mProgram.mSounding.mSlotRecordByte = 0x3C5;
    FakeVoice voice;
    voice.mPatch = patch.get();
    ASSERT_TRUE(patch->IsActivationDelayComplete());
    patch->CompleteActivation();
    patch->TriggerVoice(&voice);
    // Copied here because the patch's own index goes back to -1 on deactivation, while the slot is
    // still inspected after that. The record belongs to the slot manager, so the reference below
    // also stays usable.
    const int slot = patch->GetPatchSlotIndex();
    const PatchAudioRateParams& record = *Slots().GetPatchAudioRateParams(slot);
    EXPECT_EQ(record.mVdqPerformanceIndex, 4);
    EXPECT_EQ(record.mSlotRecordByte, 0xC5);
    EXPECT_EQ(record.mVoiceModelIndex, mModels.mWithAudioRate);
    EXPECT_NE(dynamic_cast<CountingPatchParams*>(record.mParams), nullptr);
    EXPECT_NE(dynamic_cast<CountingPatchDsp*>(Slots().GetPatchDsp(slot)->GetPatchDsp()), nullptr);
    EXPECT_EQ(gLiveTestPatchObjects.load(), 2);

    patch->SetActivationState(3);
    patch->Deactivate();
    EXPECT_EQ(record.mParams, nullptr);
    EXPECT_EQ(Slots().GetPatchDsp(slot)->GetPatchDsp(), nullptr);
    EXPECT_EQ(gLiveTestPatchObjects.load(), 0);
    EXPECT_EQ(patch->GetActivationState(), 0);
    FakeVoice next;
    patch->AllocatePatchVoiceNumber(&next);
    EXPECT_EQ(next.mNumber, 0) << "deactivation clears every patch voice number";
}

// A patch can be deactivated before it ever got a slot, either because it was never polled or
// because a hold kept it pending. Neither case may lower a count that belongs to another patch.
TEST_F(ProgramPatchTest, DeactivatingAPatchWithoutASlotLeavesTheCounts)
{
    auto active = MakePatch(mModels.mWithAudioRate);
    ASSERT_TRUE(active->IsActivationDelayComplete());
    // Two awaited releases and one reservation make these counts nonzero, so a wrong decrement
    // shows up in the comparison.
    mContext.GetPatchSlotsAwaitingRelease().store(2);
    Slots().AddReservation();
    const auto counts = [&] {
        return std::vector<int>{Slots().GetNumAllocatedSlots(), Slots().GetNumReservedSlots(),
                                Slots().GetNumSlotsAwaitingRelease(), Slots().GetNumChangeNotifications()};
    };
    const std::vector<int> before = counts();

    auto idle = MakePatch(mModels.mWithAudioRate);
    idle->Deactivate();
    EXPECT_EQ(counts(), before);
    auto held = MakePatch(mModels.mWithAudioRate);
    held->SetActivationHold(true);
    EXPECT_FALSE(held->IsActivationDelayComplete()) << "the hold keeps it pending";
    held->Deactivate();
    EXPECT_EQ(counts(), before);
    // This patch does hold a slot, so giving it back also settles one of the two awaited releases
    // and leaves 1.
    active->Deactivate();
    EXPECT_EQ(Slots().GetNumAllocatedSlots(), 0);
    EXPECT_EQ(Slots().GetNumSlotsAwaitingRelease(), 1);
}

// There are 320 slots. Even-numbered patches have an audio-rate process and odd ones have none, so
// both kinds share the same pool. The last patch, index 320, is of the first kind and would write
// to a record if it were bound by mistake.
TEST_F(ProgramPatchTest, The321stPatchWaitsForASlotAndEverythingReturnsAfterwards)
{
    std::vector<std::unique_ptr<TestPatch>> patches;
    for (int i = 0; i < 321; ++i)
        patches.push_back(MakePatch(i % 2 == 0 ? mModels.mWithAudioRate : mModels.mWithoutAudioRate));
    for (int i = 0; i < 320; ++i)
    {
        ASSERT_TRUE(patches[static_cast<std::size_t>(i)]->IsActivationDelayComplete()) << i;
        patches[static_cast<std::size_t>(i)]->CompleteActivation();
    }
    EXPECT_EQ(Slots().GetNumAllocatedSlots(), 320);
    TestPatch& last = *patches.back();
    EXPECT_FALSE(last.IsActivationDelayComplete());
    EXPECT_FALSE(last.IsActivationDelayComplete()) << "still pending at the next poll";

    // Completing it anyway must not bind a slot it does not hold.
    std::vector<std::int32_t> models;
    // A snapshot of the model index in every record, compared again after the call to show that no
    // other patch's slot was overwritten.
    for (int slot = 0; slot < 320; ++slot)
        models.push_back(Slots().GetPatchAudioRateParams(slot)->mVoiceModelIndex);
    last.CompleteActivation();
    EXPECT_EQ(last.GetPatchSlotIndex(), -1);
    for (int slot = 0; slot < 320; ++slot)
        ASSERT_EQ(Slots().GetPatchAudioRateParams(slot)->mVoiceModelIndex, models[static_cast<std::size_t>(slot)]);

    // Slots were given out from the lowest up, so patch 17 holds slot 17. Once it is free, the
    // next poll of the waiting patch takes it.
    patches[17]->Deactivate();
    EXPECT_TRUE(last.IsActivationDelayComplete());
    EXPECT_EQ(last.GetPatchSlotIndex(), 17) << "the freed slot is the lowest free one";

    // Patch 17 is deactivated for the second time here. That must change nothing, or the counts
    // below would not end at exactly zero.
    for (auto& patch : patches)
        patch->Deactivate();
    EXPECT_EQ(Slots().GetNumAllocatedSlots(), 0);
    EXPECT_EQ(Slots().GetNumReservedSlots(), 0);
    EXPECT_EQ(Slots().GetNumSlotsAwaitingRelease(), 0);
    EXPECT_EQ(mContext.GetSystemCost().GetFixedCostAllocated(), 0);
    EXPECT_EQ(gLiveTestPatchObjects.load(), 0);
    for (int slot = 0; slot < 320; ++slot)
        ASSERT_EQ(Slots().GetPatchAudioRateParams(slot)->mParams, nullptr);
}

// The destructor alone has to do the clean-up, since Deactivate is not called in any of the cases.
// All cases share one context, so each can get slot 0 again only if the one before gave it back.
TEST_F(ProgramPatchTest, DeletingAPatchThatStillHoldsItsResourcesGivesThemBack)
{
    // A patch deleted before it was deactivated (its program deleted, its voice model
    // changed) must not keep a slot, the fixed cost or the objects built in the slot.
    mContext.GetSystemCost().SetFixedCostCapacity(100);
    struct Case
    {
        const char* what;
        int model;
        bool complete;
    };
    const Case cases[] = {
        {"resources taken, activation not completed", mModels.mWithAudioRate, false},
        {"active with slot records bound", mModels.mWithAudioRate, true},
        {"active without a patch audio-rate process", mModels.mWithoutAudioRate, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto patch = MakePatch(c.model);
        {
            // The cost is booked with the resource allocation mutex held, and the inner block
            // releases it before the activation is polled.
            std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
            bool needsSteal = false;
            // DoReserve books 5 of the 100 units with the engine, and SetReserved then records the
            // same amount in the patch's tracker. Both are needed: the tracker must know the
            // amount for the destructor to return it.
            ASSERT_TRUE(patch->GetFixedCostTracker().DoReserve(&mContext, 5, false, &needsSteal));
            patch->GetFixedCostTracker().SetReserved(5);
        }
        ASSERT_TRUE(patch->IsActivationDelayComplete());
        if (c.complete)
            patch->CompleteActivation();
        ASSERT_EQ(mContext.GetSystemCost().GetFixedCostAllocated(), 5);
        // Read before the patch is deleted, as the checks afterwards need to know which slot it
        // had.
        const int slot = patch->GetPatchSlotIndex();
        ASSERT_EQ(slot, 0);

        patch.reset();
        EXPECT_EQ(Slots().GetNumAllocatedSlots(), 0);
        EXPECT_FALSE(Slots().IsSlotAllocated(slot));
        EXPECT_EQ(mContext.GetSystemCost().GetFixedCostAllocated(), 0);
        EXPECT_EQ(Slots().GetPatchAudioRateParams(slot)->mParams, nullptr);
        EXPECT_EQ(Slots().GetPatchDsp(slot)->GetPatchDsp(), nullptr);
        EXPECT_EQ(gLiveTestPatchObjects.load(), 0);
    }
}

TEST_F(ProgramPatchTest, CompletingAnActivePatchAgainRebuildsItsSlotObjectsWithoutLeakingThem)
{
    auto patch = MakePatch(mModels.mWithAudioRate);
    ASSERT_TRUE(patch->IsActivationDelayComplete());
    patch->CompleteActivation();
    // The second call comes without a new poll, so the patch keeps slot 0 and only the objects in
    // it are rebuilt. Two live objects remain; four would mean that the first pair was never
    // destroyed.
    patch->CompleteActivation();
    const int slot = patch->GetPatchSlotIndex();
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(Slots().GetNumAllocatedSlots(), 1);
    EXPECT_NE(dynamic_cast<CountingPatchParams*>(Slots().GetPatchAudioRateParams(slot)->mParams), nullptr);
    EXPECT_NE(dynamic_cast<CountingPatchDsp*>(Slots().GetPatchDsp(slot)->GetPatchDsp()), nullptr);
    EXPECT_EQ(gLiveTestPatchObjects.load(), 2) << "the first parameters and DSP were destroyed, not overwritten";
    patch->Deactivate();
    EXPECT_EQ(gLiveTestPatchObjects.load(), 0);
}

// Mute is set to 1 because it differs from the default of 0. The recall from an empty message must
// bring it back to 0 and not leave the value of the earlier recall standing.
TEST_F(ProgramPatchTest, OutputBlockStoresAndRecallsDefaultsWhenAbsent)
{
    auto patch = MakePatch(mModels.mWithoutAudioRate);
    Set(patch->GetOutput().GetMute(), 1);
    VellProtocolMessage::VoiceModelPatchCommon common;
    patch->StorePanOutput(common);
    ASSERT_TRUE(common.has_pan_output());

    auto other = MakePatch(mModels.mWithoutAudioRate);
    other->RecallPanOutput(common);
    EXPECT_EQ(other->GetOutput().GetMute().GetValue().GetInt(), 1);
    other->RecallPanOutput(VellProtocolMessage::VoiceModelPatchCommon());
    EXPECT_EQ(other->GetOutput().GetMute().GetValue().GetInt(), 0) << "no Output block: the defaults";

    patch->StoreModulators(common);
    EXPECT_EQ(common.modulator_size(), patch->GetModulatorList().GetNumChildObjects());
}
} // namespace
} // namespace Calliven::Testing

namespace Calliven::Testing
{
namespace
{
// The name is given to the second modulator and looked for at index 1 after the recall, so the
// test covers the order of the modulators as well as their number.
TEST_F(ProgramPatchTest, ModulatorsStoreAndRecallAndAddTheirFixedCost)
{
    auto patch = MakePatch(mModels.mWithoutAudioRate);
    CommonModulatorList& list = patch->GetModulatorList();
    ASSERT_EQ(list.CreateChildObjectsAt(0, 2, Object::InternalImmediate), 2);
    list.GetModulator(1)->GetNameParameter().SetValue(ParameterValue(std::string("Wobble")), Object::InternalImmediate);

    VellProtocolMessage::VoiceModelPatchCommon common;
    patch->StoreModulators(common);
    ASSERT_EQ(common.modulator_size(), 2);
    auto other = MakePatch(mModels.mWithoutAudioRate);
    other->RecallModulators(common);
    ASSERT_EQ(other->GetModulatorList().GetNumChildObjects(), 2);
    EXPECT_EQ(other->GetModulatorList().GetModulator(1)->GetNameParameter().GetRawValue(), "Wobble");

    // Reserved costs only: nothing is booked against the engine's budget.
    patch->GetFixedCostTracker().SetReserved(5);
    // The cast to a reference throws if the modulator is of another type, which fails the test at
    // this point instead of going on with a null pointer.
    dynamic_cast<DynamicCommonModulator&>(*list.GetModulator(0)).GetFixedCost().SetReserved(3);
    // The total adds the patch's own 5 and the modulator's 3 to make 8, and the remaining cost
    // fields stay at 0.
    const AllocatedCost cost = patch->GetTotalAllocatedAndReservedFixedCost();
    EXPECT_EQ(cost.mFixedSynthesisCost, 8);
    EXPECT_EQ(cost.mFirst + cost.mOtherCost + cost.mFourth, 0);
    // Both amounts were set by hand and never booked with the engine. They are cleared before the
    // patch is destroyed, because a patch gives back whatever its tracker still holds, and that
    // would return cost nobody had taken.
    patch->GetFixedCostTracker().SetReserved(0);
    dynamic_cast<DynamicCommonModulator&>(*list.GetModulator(0)).GetFixedCost().SetReserved(0);
}
} // namespace
} // namespace Calliven::Testing
