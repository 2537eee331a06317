// The sounding data of tracks, driven by hand where the voice side would: the end of the last
// voice of a dying sound, the voice count over a performance's tracks, the performance index,
// the links a program's patches see while their track sounds, and the program's unison and
// chord summary over patches of different capabilities and activation states.
#include "Bank/SoundingTrackData.h"
#include "Engine/Context.h"
#include "Engine/SystemPreferences.h"
#include "SubRate/Modulation/ChannelModulationSources.h"
#include "SubRate/Modulation/GlobalModulationSources.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "Voice/SoundingVoiceVector.h"
#include "VoiceModelTestKit.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
/** A test patch that may refuse unison or chords. */
class CapabilityPatch : public TestPatch
{
public:
    CapabilityPatch(const VoiceModelBase* model, PatchProgram* program, bool unison, bool chord)
        : TestPatch(model, program), mUnison(unison), mChord(chord)
    {
    }
    // The answers are fixed when the patch is made. The program asks for them when it sums up its
    // unison and chord, which is what UnisonAndChordTest relies on.
    bool CanDoUnison() const override { return mUnison; }
    bool CanDoChord() const override { return mChord; }

private:
    bool mUnison;
    bool mChord;
};

// Hands its two flags on to the patches it makes, so a program can get a patch without unison or
// chord simply by recalling this model's uuid.
class CapabilityModel : public TestModel
{
public:
    CapabilityModel(int number, const char* name, bool unison, bool chord)
        : TestModel(number, name, VoiceObjectSizes{{50, 20, 40}}, PatchObjectSizes{{16, 32}}, false), mUnison(unison),
          mChord(chord)
    {
    }
    // The model keeps no pointer to the new patch, so the caller has to take ownership of it.
    ProgramPatchBase* CreateProgramPatch(PatchProgram* program) const override
    {
        return new CapabilityPatch(this, program, mUnison, mChord);
    }

private:
    bool mUnison;
    bool mChord;
};

/** Model numbers of patches that play everything, no unison, and no chord. */
enum PatchKind
{
    // Models 42 and 43 are registered by the function below. None is made here for 41, so that
    // number has to agree with the shared test kit.
    Full = 41,
    NoUnison = 42,
    NoChord = 43,
};

void RegisterCapabilityModels()
{
    // The static is initialised once per process, so SetUp can call this function before each test
    // while the models enter the shared manager a single time. The kit's own models are registered
    // first.
    static const bool registered = [] {
        RegisterTestModels();
        VoiceModelManager::GetInstance()->RegisterNewVoiceModel(
            std::make_unique<CapabilityModel>(NoUnison, "Test No Unison", false, true));
        VoiceModelManager::GetInstance()->RegisterNewVoiceModel(
            std::make_unique<CapabilityModel>(NoChord, "Test No Chord", true, false));
        return true;
    }();
    (void)registered;
}

/** Counts what the record asks of the voices. */
class CountingVoiceSide : public SoundingVoiceSide
{
public:
    void StealVoices(VoiceStealingContext&) override { ++mSteals; }
    void QuickReleaseAllVoicesForPatch(ProgramPatchBase* patch) override { mReleasedPatch = patch; }

    // Steals are counted, but for releases just the last patch is remembered, which is enough for
    // a test that makes one such call.
    int mSteals = 0;
    ProgramPatchBase* mReleasedPatch = nullptr;
};

class SoundingTrackDataTest : public ::testing::Test
{
protected:
    void SetUp() override { RegisterCapabilityModels(); }

    // Adds one holder at the end and sets its type, which is what makes the holder create the
    // track object. The cast to InstrumentTrack depends on that type, so the object is fetched
    // after it is set. The reference holds until the type of the holder changes again.
    InstrumentTrack& AddInstrumentTrack()
    {
        const int index = mPerformance.GetNumTracks();
        mPerformance.mTracks.SetNumChildObjects(index + 1);
        mPerformance.GetTrackHolder(index)->GetTypeParameter().SetValue(ParameterValue(int(TrackType::Instrument)),
                                                                        ServerObject::InternalImmediate);
        return *static_cast<InstrumentTrack*>(mPerformance.GetTrackHolder(index)->GetObject());
    }

    // The performance uses the context and is declared after it, so it is destroyed first. Records
    // that a test keeps as locals go before both.
    Context mContext;
    Performance mPerformance{"Performance", &mContext};
};

// Runs the same call through six states. From kDying the record must move to kDyingHold and load
// the hold time; from the other five, both the state and the zero tick count must stay as they
// were.
TEST_F(SoundingTrackDataTest, OnlyADyingSoundStartsItsHoldWhenItsLastVoiceEnds)
{
    mContext.GetSystemPreferences().GetVdqHoldTimeParameter().SetValue(ParameterValue(4),
                                                                        ServerObject::InternalImmediate);
    // A preference value of 4 comes to 1500 ticks. The assertion fixes a number other than zero,
    // because with zero ticks the dying case could not be told from the others by its count.
    const std::uint32_t holdTicks = std::uint32_t(mContext.GetSystemPreferences().GetVdqHoldTicks());
    ASSERT_EQ(holdTicks, 1500u);
    InstrumentTrack& track = AddInstrumentTrack();
    for (auto state : {VdqStateMachine::kIgnored, VdqStateMachine::kNoTransition, VdqStateMachine::kDying,
                       VdqStateMachine::kDyingHold, VdqStateMachine::kStolen, VdqStateMachine::kIgnoredFinal})
    {
        SCOPED_TRACE(state);
        // Each state gets a new record, so the ticks loaded in the dying case cannot carry over
        // into the next one.
        SoundingInstrumentTrackData data(&mContext, track);
        data.SetState(state);
        data.NotifyLastVoiceFreed();
        if (state == VdqStateMachine::kDying)
        {
            EXPECT_EQ(data.GetState(), VdqStateMachine::kDyingHold);
            EXPECT_EQ(data.GetHoldTicks(), holdTicks);
        }
        else
        {
            EXPECT_EQ(data.GetState(), state);
            EXPECT_EQ(data.GetHoldTicks(), 0u);
        }
    }
}

// The list of dying objects holds plain pointers, so a record that is deleted while listed must
// take itself out. Otherwise the next steal would reach freed memory.
TEST_F(SoundingTrackDataTest, ADeletedRecordLeavesTheDyingList)
{
    InstrumentTrack& track = AddInstrumentTrack();
    auto dying = std::make_unique<SoundingInstrumentTrackData>(&mContext, track);
    SoundingInstrumentTrackData other(&mContext, track);
    dying->SetState(VdqStateMachine::kDying);
    other.SetState(VdqStateMachine::kDyingHold);
    {
        // The mutex is held while the list is changed by hand. The inner scope lets it go before
        // the record is deleted, so the destructor has to work without a lock held by the test.
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        mContext.GetVdqManager().AddDyingObject(dying.get());
        mContext.GetVdqManager().AddDyingObject(&other);
    }
    dying.reset();
    EXPECT_EQ(mContext.GetVdqManager().GetDyingObjects(), (std::vector<VdqStateMachine*>{&other}));
    std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
    EXPECT_TRUE(mContext.GetVdqManager().StealAllDyingObjects()); // only the living one
    EXPECT_EQ(other.GetState(), VdqStateMachine::kStolen);
}

TEST_F(SoundingTrackDataTest, ARecordAndItsTrackForgetEachOtherWhicheverIsDeletedFirst)
{
    // The record goes first: neither its track, nor the program's patches, nor the voice count
    // reach it afterwards.
    InstrumentTrack& track = AddInstrumentTrack();
    auto record = std::make_unique<SoundingInstrumentTrackData>(&mContext, track);
    track.SetSoundingTrackData(record.get());
    // The performance finds these three voices through the link from the track to its record. The
    // count must therefore drop from 3 to 0 when the record goes, without a call on the track.
    record->SetNumSoundingVoices(3);
    ASSERT_EQ(mPerformance.GetNumSoundingVoicesForActiveTracks(false), 3);
    record.reset();
    EXPECT_EQ(track.GetSoundingTrackData(), nullptr);
    EXPECT_EQ(track.mProgram.GetSoundingTrackData(), nullptr);
    EXPECT_EQ(mPerformance.GetNumSoundingVoicesForActiveTracks(false), 0);

    // The track goes first (its sound replaced while its notes ring): the dying record answers
    // as a record of no track, and stealing it reads nothing of the deleted track.
    InstrumentTrack& replaced = AddInstrumentTrack();
    VellProtocolMessage::Program program;
    // The current settings are stored into the message first, so the recall below changes nothing
    // but the added layer. Later tests prepare their programs the same way.
    replaced.mProgram.Store(program);
    const VellUuid model = VellUuid::VoiceModel(Full);
    program.add_patch()->set_type_uuid(std::string(model.GetBytes().begin(), model.GetBytes().end()));
    replaced.mProgram.Recall(program);
    // An index other than 0 is needed here, so that the 0 reported after the track is gone can be
    // told from the real one.
    mPerformance.SetPerformanceIndex(5);
    SoundingInstrumentTrackData dying(&mContext, replaced);
    replaced.SetSoundingTrackData(&dying);
    ASSERT_EQ(dying.GetVdqPerformanceIndex(), 5);
    dying.SetState(VdqStateMachine::kDying);
    // The lock stays held to the end of the test, so the track is deleted under it as well. The
    // mutex is recursive, so code on this thread may take it again.
    std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
    mContext.GetVdqManager().AddDyingObject(&dying);
    // Holder 1 belongs to the second track, as the first call of AddInstrumentTrack took holder 0.
    // Changing its type deletes the track object, so the reference to it must not be used from
    // here on.
    mPerformance.GetTrackHolder(1)->GetTypeParameter().SetValue(ParameterValue(int(TrackType::Off)),
                                                                ServerObject::InternalImmediate);
    EXPECT_EQ(dying.GetTrack(), nullptr);
    EXPECT_EQ(dying.GetInstrumentTrack(), nullptr);
    EXPECT_EQ(dying.GetVdqPerformanceIndex(), 0);
    // The deleted program had one layer, which the record can no longer look up, so it must report
    // no held slots.
    EXPECT_EQ(dying.GetHeldPatchSlots(), 0);
    mContext.GetVdqManager().StealDyingObjectsForFixedCost(1, 0);
    EXPECT_EQ(dying.GetState(), VdqStateMachine::kStolen);
    EXPECT_TRUE(mContext.GetVdqManager().GetDyingObjects().empty());
}

// A record told to forget its track while still bound to it lets go of the binding too: the
// track and its program's patches no longer reach it, so deleting it later leaves nothing
// pointing at freed memory (the tick would read it through the program).
TEST_F(SoundingTrackDataTest, ARecordThatForgetsItsTrackIsNoLongerBoundToIt)
{
    InstrumentTrack& track = AddInstrumentTrack();
    auto record = std::make_unique<SoundingInstrumentTrackData>(&mContext, track);
    track.SetSoundingTrackData(record.get());
    // The record got its track at construction and the track got the record through
    // SetSoundingTrackData, so there are two links. This one call has to clear both, and with them
    // what the program's patches see.
    record->ForgetTrack(track);
    EXPECT_EQ(record->GetTrack(), nullptr);
    EXPECT_EQ(track.GetSoundingTrackData(), nullptr);
    EXPECT_EQ(track.mProgram.GetSoundingTrackData(), nullptr);
    // The record has no track left when it is deleted, so its destructor has no link to undo, and
    // the two pointers must still read null.
    record.reset();
    EXPECT_EQ(track.GetSoundingTrackData(), nullptr);
    EXPECT_EQ(track.mProgram.GetSoundingTrackData(), nullptr);
}

TEST_F(SoundingTrackDataTest, TheVoiceCountSumsWhatTheSoundingTracksReport)
{
    EXPECT_EQ(mPerformance.GetNumSoundingVoicesForActiveTracks(false), 0); // no tracks

    // Holders 0 and 2 stay off, with the audio track at 1 and the instrument track at 3. The sum
    // therefore has to step over holders without a sounding track instead of stopping at the first
    // one.
    mPerformance.mTracks.SetNumChildObjects(4);
    mPerformance.GetTrackHolder(1)->GetTypeParameter().SetValue(ParameterValue(int(TrackType::Audio)),
                                                                ServerObject::InternalImmediate);
    mPerformance.GetTrackHolder(3)->GetTypeParameter().SetValue(ParameterValue(int(TrackType::Instrument)),
                                                                ServerObject::InternalImmediate);
    Track* audio = mPerformance.GetTrackHolder(1)->GetObject();
    auto* instrument = static_cast<InstrumentTrack*>(mPerformance.GetTrackHolder(3)->GetObject());
    EXPECT_EQ(mPerformance.GetNumSoundingVoicesForActiveTracks(false), 0); // off and silent tracks

    SoundingTrackData audioData(&mContext, *audio);
    SoundingInstrumentTrackData instrumentData(&mContext, *instrument);
    audio->SetSoundingTrackData(&audioData);
    instrument->SetSoundingTrackData(&instrumentData);
    EXPECT_EQ(mPerformance.GetNumSoundingVoicesForActiveTracks(false), 0); // sounding, no voices yet

    // 3 + 5 and 5 + 3 both give 8 and so show that neither kind of track is left out or counted
    // twice. The third case repeats the first with the flag set and expects the same sum. The last
    // has an audio track that sounds with no voices.
    const struct
    {
        int audioVoices;
        int instrumentVoices;
        bool flag;
    } cases[] = {{3, 5, false}, {5, 3, false}, {3, 5, true}, {0, 7, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.audioVoices << " + " << c.instrumentVoices);
        audioData.SetNumSoundingVoices(c.audioVoices);
        instrumentData.SetNumSoundingVoices(c.instrumentVoices);
        EXPECT_EQ(mPerformance.GetNumSoundingVoicesForActiveTracks(c.flag), c.audioVoices + c.instrumentVoices);
    }
    instrument->SetSoundingTrackData(nullptr); // its data dropped: it adds nothing
    // The last case left 0 voices on the audio track and 7 on the instrument track. With the
    // instrument's data unbound, the remaining sum is 0, although that record still holds its 7.
    EXPECT_EQ(mPerformance.GetNumSoundingVoicesForActiveTracks(false), 0);
    audio->SetSoundingTrackData(nullptr);
}

TEST_F(SoundingTrackDataTest, PatchesSeeTheSoundingDataOfTheirTrackAndItsPerformance)
{
    InstrumentTrack& track = AddInstrumentTrack();
    VellProtocolMessage::Program program;
    track.mProgram.Store(program);
    VellProtocolMessage::VoiceModelPatch* patch = program.add_patch();
    const VellUuid model = VellUuid::VoiceModel(Full);
    patch->set_type_uuid(std::string(model.GetBytes().begin(), model.GetBytes().end()));
    track.mProgram.Recall(program);
    ProgramPatchBase* layer = track.mProgram.GetPatch(0);
    // The two links are separate: a layer reaches its performance through the program and track at
    // once, but finds sounding data only after a record is bound to the track.
    EXPECT_EQ(layer->GetSoundingInstrumentTrackData(), nullptr);
    EXPECT_EQ(layer->GetPerformance(), &mPerformance);

    SoundingInstrumentTrackData data(&mContext, track);
    track.SetSoundingTrackData(&data);
    EXPECT_EQ(track.GetSoundingTrackData(), &data);
    EXPECT_EQ(layer->GetSoundingInstrumentTrackData(), &data);
    EXPECT_EQ(data.GetInstrumentTrack(), &track);
    EXPECT_EQ(&data.GetInstrumentTrack()->GetKeyZone(), &track.mCommon.mKeyZone);

    // The record reads the index from the performance when asked and keeps no copy: both -3 and
    // 127 arrive without binding it again.
    mPerformance.SetPerformanceIndex(-3);
    EXPECT_EQ(data.GetVdqPerformanceIndex(), -3);
    mPerformance.SetPerformanceIndex(127);
    EXPECT_EQ(data.GetVdqPerformanceIndex(), 127);
    // A track outside a performance has no index to give, so its record answers 0.
    InstrumentTrack loose("Loose");
    EXPECT_EQ(SoundingInstrumentTrackData(&mContext, loose).GetVdqPerformanceIndex(), 0);

    // The voice releases go to the voice side once there is one.
    VoiceStealingContext request;
    // Both requests are made first with no voice side, where they must simply return, and then
    // again with one. A count of 1 and not 2 shows that the earlier request was not saved up for
    // later.
    data.StealVoices(request);
    data.QuickReleaseAllVoicesForPatch(layer);
    CountingVoiceSide voices;
    data.SetVoiceSide(&voices);
    data.StealVoices(request);
    data.QuickReleaseAllVoicesForPatch(layer);
    EXPECT_EQ(voices.mSteals, 1);
    EXPECT_EQ(voices.mReleasedPatch, layer);

    track.SetSoundingTrackData(nullptr);
    EXPECT_EQ(layer->GetSoundingInstrumentTrackData(), nullptr);
}

// The voices of a sounding track read their performance through the track's sounding data: the
// performance sources must see the voices, notes and tempo of the real performance, not the
// "no performance" answer a view without one gives.
TEST_F(SoundingTrackDataTest, AVoiceVectorReadsTheVoiceCountNoteCountAndTempoOfItsTracksPerformance)
{
    InstrumentTrack& track = AddInstrumentTrack();
    // The list grows from one holder to two. The first track stays in place, so the reference
    // taken above is still used after this.
    mPerformance.mTracks.SetNumChildObjects(2);
    mPerformance.GetTrackHolder(1)->GetTypeParameter().SetValue(ParameterValue(int(TrackType::Audio)),
                                                                ServerObject::InternalImmediate);
    Track* audio = mPerformance.GetTrackHolder(1)->GetObject();
    VellProtocolMessage::Program program;
    track.mProgram.Store(program);
    const VellUuid model = VellUuid::VoiceModel(Full);
    program.add_patch()->set_type_uuid(std::string(model.GetBytes().begin(), model.GetBytes().end()));
    track.mProgram.Recall(program);

    SoundingVoiceVector vector(&mContext);
    vector.SetProgramPatch(track.mProgram.GetPatch(0));
    // Reads a single lane, as the values checked in this test belong to the performance and not to
    // one voice.
    const auto value = [&vector](ModulationSource* source) { return source->GetValueVector(&vector, 0).GetLane(2); };
    EXPECT_EQ(vector.GetPerformance(), nullptr) << "the track does not sound yet";

    SoundingInstrumentTrackData instrumentData(&mContext, track);
    SoundingTrackData audioData(&mContext, *audio);
    track.SetSoundingTrackData(&instrumentData);
    audio->SetSoundingTrackData(&audioData);
    ASSERT_EQ(vector.GetPerformance(), &mPerformance);

    instrumentData.SetNumSoundingVoices(6);
    audioData.SetNumSoundingVoices(5);
    EXPECT_FLOAT_EQ(value(ModulationSourceVoiceCount::GetInstance()), 0.10f) << "(6 + 5 - 1) / 100";

    // Four notes on and one off leave 3. The later call with true must not add to them: if it did,
    // 4 held notes would give 0.03 instead of 0.02.
    for (int i = 0; i < 4; ++i)
        mPerformance.CountNoteOn(false);
    mPerformance.CountNoteOff(false);
    mPerformance.CountNoteOn(true);
    EXPECT_FLOAT_EQ(value(ModulationSourceNoteCount::GetInstance()), 0.02f) << "3 notes held: (3 - 1) / 100";

    mPerformance.SetPerformanceIndex(1);
    // Entry 0 gets a different tempo on purpose. A source that ignored the performance index of 1
    // would then return 90 and not 132.
    mContext.GetTempoState().SetTempo(false, 0, 90.0f);
    mContext.GetTempoState().SetTempo(false, 1, 132.0f);
    EXPECT_FLOAT_EQ(value(ModulationSourceTempo::GetInstance()), 132.0f) << "the performance's own tempo entry";

    track.SetSoundingTrackData(nullptr);
    audio->SetSoundingTrackData(nullptr);
    // With the records unbound, the vector no longer finds a performance, and the voice count
    // source falls back to 0.
    EXPECT_EQ(vector.GetPerformance(), nullptr);
    EXPECT_FLOAT_EQ(value(ModulationSourceVoiceCount::GetInstance()), 0.0f);
}

// The channel sources of a sounding track's voices read the track's own channel state, and
// channel-wide evaluation (a program's parameters) sees the track's performance and voices; a
// view without them reads every controller as never received and no performance.
TEST_F(SoundingTrackDataTest, AVoiceVectorReadsTheChannelStateAndTuneOfItsSoundingTrack)
{
    InstrumentTrack& track = AddInstrumentTrack();
    VellProtocolMessage::Program program;
    track.mProgram.Store(program);
    const VellUuid model = VellUuid::VoiceModel(Full);
    program.add_patch()->set_type_uuid(std::string(model.GetBytes().begin(), model.GetBytes().end()));
    track.mProgram.Recall(program);
    SoundingVoiceVector vector(&mContext);
    vector.SetProgramPatch(track.mProgram.GetPatch(0));
    EXPECT_EQ(vector.GetChannelValues(), nullptr) << "the track does not sound yet";

    SoundingInstrumentTrackData data(&mContext, track);
    track.SetSoundingTrackData(&data);
    // The addresses are compared, so the vector must read the record's own channel values. A copy
    // would miss controllers that arrive later.
    ASSERT_EQ(vector.GetChannelValues(), &data.GetMutableChannelValues());
    const ChannelModulationSources& channel = *ChannelModulationSources::GetInstance();
    const ModulationSource* volume = channel.GetModulationSource(5 + 7); // CC 7, unipolar
    const ModulationSource* programVoices = channel.GetModulationSource(254);
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(programVoices, nullptr);
    ASSERT_EQ(programVoices->GetModulatorName(254), "Program Voice Count");
    // The value of a controller that was never received is taken as the reference. Setting it to 0
    // has to change the result, so "not received" and "received as 0" must be distinct.
    const float untouched = volume->GetValueVector(&vector, 0).GetLane(0);
    data.GetMutableChannelValues().SetControllerValue(7, 0);
    EXPECT_NE(volume->GetValueVector(&vector, 0).GetLane(0), untouched) << "the track's controller";
    data.SetNumSoundingVoices(3);
    // The scale is that of the performance's voice count: (3 - 1) / 100 = 0.02.
    EXPECT_FLOAT_EQ(programVoices->GetValueVector(&vector, 0).GetLane(0), 0.02f);

    // Channel-wide data answers for the track's performance and voices.
    const ModulationSourceData* channelData = vector.GetChannelValues();
    EXPECT_EQ(channelData->GetPerformance(), &mPerformance);
    EXPECT_EQ(channelData->GetNumSoundingVoices(), 3);
    mPerformance.SetPerformanceIndex(1);
    mContext.GetTempoState().SetTempo(false, 1, 96.0f);
    EXPECT_FLOAT_EQ(ModulationSourceTempo::GetInstance()->GetValueVector(channelData, 0).GetLane(0), 96.0f);

    // The raw tune is divided by a hundred: -50 gives -0.5. Without a sounding track the answer is
    // 0, as the last check of this test shows.
    track.mTune.SetValue(ParameterValue(-50), ServerObject::InternalImmediate);
    EXPECT_FLOAT_EQ(vector.GetSoundingTrackTune(), -0.5f);
    track.SetSoundingTrackData(nullptr);
    EXPECT_EQ(vector.GetChannelValues(), nullptr);
    EXPECT_FLOAT_EQ(vector.GetSoundingTrackTune(), 0.0f);
}

TEST_F(SoundingTrackDataTest, AnInstrumentTracksVoiceAllocatorAsksItsRecordForPriorityChordAndLevel)
{
    InstrumentTrack& track = AddInstrumentTrack();
    VellProtocolMessage::Program message;
    track.mProgram.Store(message);
    message.mutable_voice_assignment_settings()->mutable_num_unison_voices()->set_value(3);
    track.mProgram.Recall(message);
    auto data = std::make_unique<SoundingInstrumentTrackData>(&mContext, track);
    track.SetSoundingTrackData(data.get());
    // The allocator belongs to the record, so this reference is good while the record lives. It
    // looks up the priority when asked: the recall further down changes its answer without a new
    // binding.
    const TimbreVoiceAllocator& allocator = data->GetVoiceAllocator();

    EXPECT_FALSE(allocator.GetStealingPriority());
    EXPECT_EQ(data->GetUnisonAndChordInfo(), track.mProgram.GetUnisonAndChordInfo());
    // The program has no patches that could refuse unison, so the stored 3 comes through
    // unchanged.
    EXPECT_EQ(data->GetUnisonAndChordInfo().mNumUnisonVoices, 3);
    EXPECT_FLOAT_EQ(data->GetLevelFactor(), 1.0f);

    message.mutable_voice_assignment_settings()->mutable_stealing_priority()->set_value(true);
    track.mProgram.Recall(message);
    EXPECT_TRUE(allocator.GetStealingPriority());

    // Once the track is gone the record answers as a program of no priority and no unison.
    track.SetSoundingTrackData(nullptr);
    // Unbinding the track clears just the track's link. The record still knows the track it was
    // built with, so it has to be told separately before it can answer as one without a track.
    data->ForgetTrack(track);
    EXPECT_FALSE(allocator.GetStealingPriority());
    EXPECT_EQ(data->GetUnisonAndChordInfo(), ProgramUnisonAndChordInfo{});
}

// One row of the table below: the patches with their states, the chord switch, and the expected
// summary given as unison voices, chord notes and chord on.
struct UnisonChordCase
{
    const char* name;
    std::vector<std::pair<PatchKind, int>> patches; // model, activation state
    bool chordSwitch;
    ProgramUnisonAndChordInfo expected;
};

class UnisonAndChordTest : public SoundingTrackDataTest, public ::testing::WithParamInterface<UnisonChordCase>
{
};

// The program asks for 4 unison voices throughout. One active patch without unison brings that
// down to 1, and one active patch without chord turns the chord off with 0 notes. A patch in state
// 0 has no say in either.
TEST_P(UnisonAndChordTest, ActivePatchesLimitTheUnisonAndTheChord)
{
    const UnisonChordCase& c = GetParam();
    InstrumentTrack& track = AddInstrumentTrack();
    VellProtocolMessage::Program message;
    track.mProgram.Store(message);
    message.mutable_voice_assignment_settings()->mutable_num_unison_voices()->set_value(4);
    VellProtocolMessage::ProgramChordProcessor* chord =
        message.mutable_voice_assignment_settings()->mutable_chord_processor();
    chord->mutable_enable()->set_value(c.chordSwitch);
    // Three entries are stored, but -1 does not count as a note, so a chord that is on has 2
    // notes.
    for (int note : {0, -1, 7})
        chord->add_note_and_velocity()->mutable_note()->set_value(note);
    for (const auto& patch : c.patches)
    {
        const VellUuid model = VellUuid::VoiceModel(patch.first);
        message.add_patch()->set_type_uuid(std::string(model.GetBytes().begin(), model.GetBytes().end()));
    }
    track.mProgram.Recall(message);
    ASSERT_EQ(track.mProgram.GetNumPatches(), int(c.patches.size()));
    // The patches exist only after the recall, so their activation states are set here, one for
    // each entry of the case and in the same order.
    for (std::size_t i = 0; i < c.patches.size(); ++i)
        track.mProgram.GetPatch(int(i))->SetActivationState(c.patches[i].second);

    // Without sounding data the program evaluates without modulation data; with it, against
    // the data's (none handed over here): the same answer, no crash either way.
    const ProgramUnisonAndChordInfo silent = track.mProgram.GetUnisonAndChordInfo();
    SoundingInstrumentTrackData data(&mContext, track);
    track.SetSoundingTrackData(&data);
    const ProgramUnisonAndChordInfo sounding = track.mProgram.GetUnisonAndChordInfo();
    track.SetSoundingTrackData(nullptr);
    for (const ProgramUnisonAndChordInfo& info : {silent, sounding})
    {
        EXPECT_EQ(info.mNumUnisonVoices, c.expected.mNumUnisonVoices);
        EXPECT_EQ(info.mNumChordNotes, c.expected.mNumChordNotes);
        EXPECT_EQ(info.mChordOn, c.expected.mChordOn);
    }
}

// States 1, 2 and 3 all count as active. In "FourPatchesEveryLimit" the second patch cuts unison
// from 4 to 1, the third removes the chord, and the fourth is deactivated, which gives {1, 0,
// false}. The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Programs, UnisonAndChordTest,
    ::testing::Values(
        UnisonChordCase{"NoPatchesChordOn", {}, true, {4, 2, true}},
        UnisonChordCase{"NoPatchesChordOff", {}, false, {4, 0, false}},
        UnisonChordCase{"ActiveNoUnison", {{Full, 2}, {NoUnison, 1}}, true, {1, 2, true}},
        UnisonChordCase{"DeactivatedNoUnison", {{NoUnison, 0}}, true, {4, 2, true}},
        UnisonChordCase{"ActiveNoChord", {{NoChord, 3}}, true, {4, 0, false}},
        UnisonChordCase{"DeactivatedNoChord", {{Full, 2}, {NoChord, 0}}, true, {4, 2, true}},
        UnisonChordCase{"FourPatchesEveryLimit", {{Full, 2}, {NoUnison, 2}, {NoChord, 2}, {Full, 0}}, true, {1, 0, false}},
        UnisonChordCase{"AllAbleChordOff", {{Full, 2}, {Full, 3}}, false, {4, 0, false}}),
    [](const ::testing::TestParamInfo<UnisonChordCase>& info) { return std::string(info.param.name); });
} // namespace
