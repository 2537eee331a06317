// Voices over real vectors, a real "Off" patch and a real Context: what a retrigger writes into
// the lane (folded chord notes, velocities, random values drawn from the vector's generator,
// wave-sequencer seeds), legato, the state changes of quick release, steal and free, the
// vector reset after the last active voice, hold, and the hash byte.
#include "ModulationTestSupport.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"
#include "SubRate/Components/WaveSequencer/WaveSequencerSubRateParamsPool.h"
#include "Util/PearsonHashGenerator.h"
#include "Util/RandomGeneratorVector.h"
#include "VoiceTestKit.h"

#include <cstdint>
#include <string>

namespace Calliven::Testing
{
namespace
{
// Expected random values are computed with the generator's own step function, so the tests below
// check how many draws are made, in which order and how they are scaled, not the recurrence
// itself.
std::uint32_t Step(std::uint32_t x)
{
    return RandomGeneratorVector<1>::Step(x);
}

TEST_F(VoiceTest, ChordNotesFoldIntoTheNoteRangeAndScaleTheVelocity)
{
    // One retrigger of lane 0: the chord settings and note-on that go in, then the values expected
    // in the record and the lane.
    struct Case
    {
        const char* name;
        std::vector<int> chord;
        bool fixedVelocity;
        // An index that names no chord note, such as 5 in a chord of two or -1, gives offset 0 and
        // chord velocity 127, even with the fixed velocity on.
        int chordNoteIndex;
        MidiMessage noteOn;
        // Played note plus offset, lowered by octaves while it exceeds 127: 125 + 5 = 130, which
        // becomes 118.
        int note;
        // Takes the same offset and is folded on its own: 127 + 5 = 132 becomes 120.
        int secondNote; // the second message is the note-on's note + 2
        // Chord velocity times played velocity over 127, cut to an integer: 100 * 64 / 127 gives
        // 50. With the neutral chord velocity 127 the played value comes through unchanged, so 64
        // stays 64.
        int velocity;
        int offset;
        int chordVelocity;
    };
    const Case cases[] = {
        // Chord 60, 65 with velocities 100 and 101: index 1 lies 5 above the lowest note.
        {"offset 5 on 125 folds into 116..127", {60, 65}, false, 1, NoteOn(125, 127), 118, 120, 101, 5, 101},
        {"chord velocity 100 on a played 64", {60, -1, 65}, false, 0, NoteOn(48, 64), 48, 50, 50, 0, 100},
        {"fixed velocity plays the chord's", {60, 65}, true, 0, NoteOn(48, 64), 48, 50, 100, 0, 100},
        {"no such chord note: offset 0, velocity 127", {60, 65}, false, 5, NoteOn(48, 64), 48, 50, 64, 0, 127},
        {"no chord note at all", {60, 65}, true, -1, NoteOn(48, 90), 48, 50, 90, 0, 127},
        {"note-on with velocity 0 plays 64", {}, false, -1, NoteOn(30, 0), 30, 32, 64, 0, 127},
        {"a note-off plays its own velocity", {}, false, -1, MidiMessage(MidiMessage::NoteOff, 1, 30, 17), 30, 32, 17, 0, 127},
        {"no note message: velocity 0", {}, false, -1, MidiMessage(MidiMessage::ControlChange, 1, 30, 17), 30, 32, 0, 0, 127},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetChordNotes(Settings().mChordProcessor, c.chord);
        Set(Settings().mChordProcessor.mFixedVelocity, c.fixedVelocity ? 1 : 0);
        Voice& voice = Allocate(0, c.chordNoteIndex);
        // The second message has velocity 1, so a lane velocity taken from the wrong message would
        // show up.
        voice.Retrigger(c.noteOn, NoteOn(c.noteOn.GetNoteNumber() + 2, 1), mInfo, false, false);
        const VoiceInitialState& state = *voice.GetInitialState();
        // The record keeps the plain offset of 5 even where the sum is folded; folding happens on
        // the way to the lane.
        EXPECT_EQ(state.mChordNoteOffset, c.offset);
        EXPECT_EQ(state.mChordNoteVelocity, c.chordVelocity);
        EXPECT_EQ(Block().mNoteNumbers[0], c.note);
        EXPECT_EQ(voice.GetNoteNumber(), c.note);
        EXPECT_EQ(Block().mSecondNoteNumbers[0], c.secondNote);
        EXPECT_EQ(Block().mVelocities[0], c.velocity);
        // Gives the record and the lane back, so that the next case can allocate voice 0 again.
        voice.Free();
    }
}

TEST_F(VoiceTest, NotesBelowZeroFoldUpByOctaves)
{
    // No chord note lies below the lowest, so a negative sum only comes from a record written
    // by hand: the lane still folds it the way transposed messages fold.
    const std::pair<int, int> cases[] = {{-3, 9}, {-12, 0}, {-13, 11}, {0, 0}, {127, 127}, {128, 116}, {140, 116}};
    // The voice is started once; each case then rewrites its record and pushes it to the lane
    // without another retrigger.
    Voice& voice = Start(0, 60);
    for (const auto& [sum, expected] : cases)
    {
        SCOPED_TRACE(sum);
        VoiceInitialState& state = *voice.GetInitialState();
        // The sum is split so that the note-on itself holds a valid note between 0 and 120 and the
        // offset carries the rest: -13 becomes note 0 with offset -13, and 140 becomes note 120
        // with offset 20.
        const int note = sum < 0 ? 0 : std::min(sum, 120);
        state.mNoteOn = NoteOn(note, 100);
        state.mChordNoteOffset = static_cast<std::int8_t>(sum - note);
        // Recomputes the lane from the edited record. -13 needs two octaves up to reach 11, and
        // 140 needs two down to reach 116, since 128 is still out of range.
        voice.UpdateSubRateParamsFromInitialState();
        EXPECT_EQ(Block().mNoteNumbers[0], expected);
        // The same sum is sent through the message's own transposition from note 0, which keeps
        // the two folding rules from drifting apart.
        EXPECT_EQ(NoteOn(0, 1).Transposed(sum).GetNoteNumber(), expected) << "the messages' own folding";
    }
}

TEST_F(VoiceTest, AMessageCopiedOntoItselfIsLeftAlone)
{
    Voice& voice = Start(1, 64, 90);
    VoiceInitialState& state = *voice.GetInitialState();
    state.mSecondNoteOn = NoteOn(66, 80);
    // Both arguments are the record's own messages, so source and destination of the copy are the
    // same objects; notes and velocities have to survive that.
    voice.Retrigger(state.mNoteOn, state.mSecondNoteOn, mInfo, true, true);
    EXPECT_EQ(state.mNoteOn.GetNoteNumber(), 64);
    EXPECT_EQ(state.mNoteOn.GetVelocity(), 90);
    EXPECT_EQ(state.mSecondNoteOn.GetNoteNumber(), 66);
    EXPECT_EQ(Block().mSecondNoteNumbers[1], 66);
    EXPECT_EQ(state.mSecondRetrigger, 1);
}

TEST_F(VoiceTest, RetriggerDrawsTheRandomValuesInOrderFromTheVectorsGenerator)
{
    Voice& voice = Allocate(2);
    // With a seed link in its record the voice keeps the seed it was given instead of taking a
    // fresh one.
    VoiceSeedLink link{mVoices[3].get()};
    VoiceInitialState& state = *voice.GetInitialState();
    state.mSeedLink = &link;
    state.mRandomSeed = 4711;
    // The draws can be predicted only from a known state, so it is set right before the retrigger.
    mVectors[0]->SetRandomState(0x12345678u);
    mInfo.mNumUnisonVoices = 4;
    // A leftover release value is planted in the voice's lane; the retrigger has to clear it to 0.
    voice.GetVector()->GetSubRateParams().mReleaseValues[2] = 55;

    voice.Retrigger(NoteOn(60, 100), NoteOn(60, 100), mInfo, false, false);

    // Replays the five draws in the order the retrigger makes them: the voice's random value
    // first, then random 1 to 4. Swapping two of these lines would change the expected values.
    std::uint32_t x = 0x12345678u;
    // The state read as a signed number over 2^31 gives a value from -1 to 1; random 3 and 4 are
    // scaled the same way.
    const float randomValue = static_cast<float>(static_cast<std::int32_t>(x = Step(x))) / 2147483648.0f;
    // The state read as an unsigned number over 2^32 gives a value from 0 to 1, as for random 2.
    const float random1 = static_cast<float>(x = Step(x)) / 4294967296.0f;
    const float random2 = static_cast<float>(x = Step(x)) / 4294967296.0f;
    const float random3 = static_cast<float>(static_cast<std::int32_t>(x = Step(x))) / 2147483648.0f;
    const float random4 = static_cast<float>(static_cast<std::int32_t>(x = Step(x))) / 2147483648.0f;
    EXPECT_EQ(state.mRandomSeed, 4711u) << "a linked voice keeps its seed";
    EXPECT_FLOAT_EQ(state.mRandomValue, randomValue);
    EXPECT_FLOAT_EQ(Block().mVoiceRandomValues[2], randomValue);
    const VoiceVectorModulationValues& values = Block().mModulationValues;
    EXPECT_FLOAT_EQ(values.mRandom[0][2], random1);
    EXPECT_FLOAT_EQ(values.mRandom[1][2], random2);
    EXPECT_FLOAT_EQ(values.mRandom[2][2], random3);
    EXPECT_FLOAT_EQ(values.mRandom[3][2], random4);
    // Equal states mean that exactly five steps were taken, with no hidden extra draw.
    EXPECT_EQ(mVectors[0]->GetRandomState(), x) << "the generator keeps the last state";
    EXPECT_EQ(Block().mReleaseValues[2], 0);
    EXPECT_EQ(values.mRandom[0][1], 0.0f) << "other lanes untouched";
    EXPECT_EQ(voice.GetState(), Voice::kSounding);
    EXPECT_FLOAT_EQ(Block().mInitialPitches[2], 60.0f) << "the Off patch: the note number";
}

TEST_F(VoiceTest, ZoneMultiplierIsTakenForTheNoteBeforeThePatchsTranspose)
{
    // A patch with zones (the Off patch has none): keys up to 59, program transpose +12. The
    // voice sees notes transposed already; the zones are the untransposed key's.
    RegisterTestModels();
    TestPatch patch(ModelAt(RegisterTestModels().mWithoutAudioRate), &mProgram);
    // With the transpose of 12 taken off, note 71 is key 59, the last one inside the zone, and
    // note 72 is key 60, just outside.
    Set(patch.GetKeyZone().mMax, 59);
    mProgram.mTransposeSemitones = 12;
    // With four unison voices a key inside the zone gets the multiplier 0.5; a key outside gets 0.
    mInfo.mNumUnisonVoices = 4;
    const std::pair<int, float> cases[] = {{71, 0.5f}, {72, 0.0f}};
    for (const auto& [note, expected] : cases)
    {
        SCOPED_TRACE(note);
        Voice& voice = Allocate(0);
        // The record has to name the zoned patch before the retrigger, which takes zones and model
        // from there.
        voice.GetInitialState()->mProgramPatch = &patch;
        voice.Retrigger(NoteOn(note, 100), NoteOn(note, 100), mInfo, false, false);
        EXPECT_FLOAT_EQ(voice.GetInitialState()->mZoneMultiplier, expected);
        // Lets go of the record that points at the local patch and frees voice 0 for the second
        // case.
        voice.Free();
    }
    // The count includes the key outside the zone: a multiplier of 0 silences the note but does
    // not skip the restart.
    EXPECT_EQ(patch.mTriggers, 2) << "the model restarted the voice each time";
    mProgram.mTransposeSemitones = 0;
}

TEST_F(VoiceTest, RandomValuesStayInTheirRangesAndUnlinkedSeedsChange)
{
    Voice& voice = Start(0, 60);
    // A fixed start state makes the range checks repeatable. The seeds are not repeatable, as they
    // do not come from this generator.
    mVectors[0]->SetRandomState(1);
    std::uint32_t previousSeed = voice.GetInitialState()->mRandomSeed;
    int changedSeeds = 0;
    for (int i = 0; i < 2000; ++i)
    {
        // Not legato, so each pass draws five new values; 2000 passes check 10000 generator steps.
        voice.Retrigger(NoteOn(60 + i % 12, 100), NoteOn(60, 100), mInfo, false, false);
        const VoiceVectorModulationValues& values = Block().mModulationValues;
        for (int r = 0; r < 4; ++r)
        {
            const float value = values.mRandom[r][0];
            // The upper bound is inclusive because the conversion to float rounds: a state of
            // 0xFFFFFFFF becomes 2^32, and the quotient is exactly 1.
            ASSERT_LE(value, 1.0f) << "random " << r + 1;
            // Random 1 and 2 run from 0 to 1, random 3 and 4 from -1 to 1.
            ASSERT_GE(value, r < 2 ? 0.0f : -1.0f) << "random " << r + 1;
        }
        ASSERT_GE(voice.GetInitialState()->mRandomValue, -1.0f);
        ASSERT_LE(voice.GetInitialState()->mRandomValue, 1.0f);
        changedSeeds += voice.GetInitialState()->mRandomSeed != previousSeed ? 1 : 0;
        previousSeed = voice.GetInitialState()->mRandomSeed;
    }
    // A fresh seed comes from the time-stamp counter at every start; equal neighbours would
    // mean the counter is not read.
    EXPECT_GT(changedSeeds, 1900);
}

TEST_F(VoiceTest, ASharedRandomValueIsCopiedWithoutSteppingTheGenerator)
{
    Voice& source = Start(4, 50);
    // Set by hand to a value that a float holds exactly, so the copy can be recognised.
    source.GetInitialState()->mRandomValue = -0.25f;
    Voice& voice = Allocate(5);
    // The record points at another voice's record, and the retrigger reads the random value from
    // there.
    voice.GetInitialState()->mRandomValueSource = source.GetInitialState();
    // Voices 4 and 5 share vector 1 and its generator, so the state is set after the source voice
    // has started.
    mVectors[1]->SetRandomState(99);
    voice.Retrigger(NoteOn(52, 100), NoteOn(52, 100), mInfo, false, false);
    EXPECT_FLOAT_EQ(voice.GetInitialState()->mRandomValue, -0.25f);
    EXPECT_FLOAT_EQ(Block(1).mVoiceRandomValues[1], -0.25f);
    EXPECT_FLOAT_EQ(Block(1).mModulationValues.mRandom[0][1], static_cast<float>(Step(99)) / 4294967296.0f)
        << "random 1 takes the first step";
    // Four steps instead of five: the shared value costs no draw, and random 1 to 4 move up by
    // one.
    EXPECT_EQ(mVectors[1]->GetRandomState(), Step(Step(Step(Step(99)))));
}

TEST_F(VoiceTest, LegatoRetriggerKeepsRandomValuesSeedsAndZoneMultiplier)
{
    // Chord index 1 lies 47 - 40 = 7 above the lowest note and has velocity 101; the expected lane
    // values below follow from these two numbers.
    SetChordNotes(Settings().mChordProcessor, {40, 47});
    WaveSequencerSubRateParams sequencer;
    Voice& voice = Allocate(3, 1);
    VoiceInitialState& state = *voice.GetInitialState();
    state.mWaveSequencerState = &sequencer;
    mInfo.mNumUnisonVoices = 2;
    // The first start is a full one and fills in the random values, seeds and zone multiplier that
    // the legato start has to leave alone.
    voice.Retrigger(NoteOn(60, 100), NoteOn(62, 100), mInfo, false, false);
    const std::uint32_t seed = state.mRandomSeed;
    const float randomValue = state.mRandomValue;
    const float zone = state.mZoneMultiplier;
    const std::uint32_t generator = mVectors[0]->GetRandomState();
    const std::uint32_t sequencerSeeds[4] = {sequencer.mRandomGenerator.GetState(0), sequencer.mRandomGenerator.GetState(1),
                                             sequencer.mRandomGenerator.GetState(2), sequencer.mRandomGenerator.GetState(3)};
    // A copy by value, because the block itself is written again by the next retrigger.
    const VoiceVectorModulationValues before = Block().mModulationValues;
    // Puts the voice into another state, so that the return to sounding at the end is the work of
    // the legato retrigger.
    voice.SetState(Voice::kKeyReleased);
    // A different unison count would show in the zone multiplier if legato recomputed it.
    mInfo.mNumUnisonVoices = 1;

    voice.Retrigger(NoteOn(70, 30), NoteOn(72, 30), mInfo, true, false);

    EXPECT_EQ(state.mRandomSeed, seed);
    // Compared exactly and not within a tolerance, since the value must not be touched at all.
    EXPECT_EQ(state.mRandomValue, randomValue);
    EXPECT_EQ(state.mZoneMultiplier, zone) << "not recomputed for the new unison count";
    EXPECT_EQ(mVectors[0]->GetRandomState(), generator);
    for (unsigned lane = 0; lane < 4; ++lane)
        EXPECT_EQ(sequencer.mRandomGenerator.GetState(lane), sequencerSeeds[lane]);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(Block().mModulationValues.mRandom[r][3], before.mRandom[r][3]);
    EXPECT_EQ(Block().mNoteNumbers[3], 77) << "70 + the chord note's 7";
    EXPECT_EQ(Block().mSecondNoteNumbers[3], 79);
    // 101 * 30 / 127 cuts to 23: notes and velocity do follow a legato note-on, unlike the random
    // values.
    EXPECT_EQ(Block().mVelocities[3], 101 * 30 / 127);
    EXPECT_EQ(voice.GetState(), Voice::kSounding);
}

TEST_F(VoiceTest, WaveSequencerSeedsFollowTheVoiceOrTheStateTheyFollow)
{
    // Lane 0 holds the seed itself, and each further lane is the complement of five times the one
    // before, modulo 2^32. From 0x80000001 lane 1 gets ~0x80000005 = 0x7FFFFFFA.
    const auto expectSeeds = [](const WaveSequencerSubRateParams& sequencer, std::uint32_t s0) {
        const std::uint32_t s1 = ~(5u * s0);
        const std::uint32_t s2 = ~(5u * s1);
        const std::uint32_t s3 = ~(5u * s2);
        EXPECT_EQ(sequencer.mRandomGenerator.GetState(0), s0);
        EXPECT_EQ(sequencer.mRandomGenerator.GetState(1), s1);
        EXPECT_EQ(sequencer.mRandomGenerator.GetState(2), s2);
        EXPECT_EQ(sequencer.mRandomGenerator.GetState(3), s3);
    };
    WaveSequencerSubRateParams own;
    WaveSequencerSubRateParams followed;
    WaveSequencerSubRateParams following;
    // Only lane 0 of the followed state is set, because a follower derives its four seeds from
    // that one.
    followed.mRandomGenerator.SetState(0, 0xCAFEF00Du);
    following.mReferenceState = &followed;

    VoiceSeedLink link{mVoices[7].get()};
    Voice& a = Allocate(0);
    // Without the link the retrigger would replace the planted seed by a fresh one, and the
    // expected lanes could not be known.
    a.GetInitialState()->mSeedLink = &link;
    a.GetInitialState()->mRandomSeed = 0x80000001u;
    a.GetInitialState()->mWaveSequencerState = &own;
    a.Retrigger(NoteOn(60, 100), NoteOn(60, 100), mInfo, false, false);
    {
        SCOPED_TRACE("the voice's own seed");
        expectSeeds(own, 0x80000001u);
    }

    Voice& b = Allocate(1);
    // This voice has no link and so a seed of its own, yet the state that its sequencer follows
    // takes precedence.
    b.GetInitialState()->mWaveSequencerState = &following;
    b.Retrigger(NoteOn(60, 100), NoteOn(60, 100), mInfo, false, false);
    {
        SCOPED_TRACE("the first seed of the state it follows");
        expectSeeds(following, 0xCAFEF00Du);
    }
    // Freeing lets go of the block: the record no longer points at it.
    VoiceInitialState* record = b.GetInitialState();
    // The record belongs to the pool, so the pointer fetched above can still be read after the
    // voice has dropped it.
    b.Free();
    EXPECT_EQ(record->mWaveSequencerState, nullptr);
}

TEST_F(VoiceTest, FreeingHandsTheWaveSequencerBlockBackOnceNoHolderKeepsIt)
{
    // The program's sounding track plays in performance 3 (the kit's track data).
    const int performance = mProgram.mSounding.mVdqPerformanceIndex;
    // Two blocks, with the per-performance counters sized so that the track's own index is the
    // last valid one.
    WaveSequencerSubRateParamsPool blocks(2, performance + 1);
    // Links block and voices both ways: the block lists the records that hold it, and each record
    // points at the block. Freeing needs both directions.
    const auto take = [&](std::initializer_list<Voice*> holders) {
        WaveSequencerSubRateParams* block = blocks.Take(performance);
        EXPECT_NE(block, nullptr);
        int slot = 0;
        for (Voice* voice : holders)
        {
            block->mHolders[slot++] = voice->GetInitialState();
            voice->GetInitialState()->mWaveSequencerState = block;
        }
        return block;
    };

    // One holder: its free returns the block.
    Voice& only = Allocate(0);
    WaveSequencerSubRateParams* own = take({&only});
    only.Retrigger(NoteOn(60, 100), NoteOn(60, 100), mInfo, false, false);
    EXPECT_EQ(blocks.GetNumFreeBlocks(), 1);
    // Fetched before the free, after which the voice no longer knows its record.
    VoiceInitialState* record = only.GetInitialState();
    only.Free();
    EXPECT_EQ(record->mWaveSequencerState, nullptr);
    // Status 0 marks a block that is back in the pool.
    EXPECT_EQ(own->mStatus, 0);
    EXPECT_EQ(own->mHolders[0], nullptr);
    EXPECT_EQ(blocks.GetNumFreeBlocks(), 2);
    EXPECT_EQ(blocks.GetNumBlocksInUse(performance), 0);

    // Two holders: the first free only marks the block (status 3), the second returns it.
    Voice& first = Allocate(4);
    Voice& second = Allocate(5);
    WaveSequencerSubRateParams* shared = take({&first, &second});
    first.Retrigger(NoteOn(60, 100), NoteOn(60, 100), mInfo, false, false);
    second.Retrigger(NoteOn(64, 100), NoteOn(64, 100), mInfo, false, false);
    VoiceInitialState* secondRecord = second.GetInitialState();
    first.Free();
    EXPECT_EQ(shared->mStatus, 3);
    // The freed voice's slot is cleared in place; the other holder stays in slot 1 and does not
    // move up.
    EXPECT_EQ(shared->mHolders[0], nullptr);
    EXPECT_EQ(shared->mHolders[1], secondRecord);
    // A block with one holder left still counts as in use, so it cannot be taken by another voice.
    EXPECT_EQ(blocks.GetNumFreeBlocks(), 1);
    EXPECT_EQ(blocks.GetNumBlocksInUse(performance), 1);
    EXPECT_EQ(secondRecord->mWaveSequencerState, shared) << "the other holder keeps it";
    second.Free();
    EXPECT_EQ(shared->mStatus, 0);
    EXPECT_EQ(blocks.GetNumFreeBlocks(), 2);
    EXPECT_EQ(blocks.GetNumBlocksInUse(performance), 0);

    // Freeing a voice twice gives nothing back twice.
    second.Free();
    EXPECT_EQ(blocks.GetNumFreeBlocks(), 2);
    // Two takes have to give two different blocks. A block handed back twice could come out twice
    // here and end up shared by unrelated voices.
    EXPECT_NE(blocks.Take(performance), blocks.Take(performance));
}

TEST_F(VoiceTest, FreeingTheLastActiveVoiceResetsTheVector)
{
    Voice& first = Start(0, 60);
    Voice& second = Start(1, 64);
    VoiceSubRateParams& block = mVectors[0]->GetSubRateParams();
    // Marks the header, one table entry and one extra value, so that the reset shows up in places
    // which the started notes alone may not touch.
    block.mTableHeader = {7, &block};
    block.mTable[3] = {2, &block};
    mVectors[0]->GetExtra(1) = {9, &block};
    // The second voice still sounds on the audio side while the first is freed.
    mVectors[0]->GetAudioRateParams().mLaneFlags[1] = 1;
    first.Free();
    // Voice 1 still occupies its lane, so freeing voice 0 leaves the block as it is, planted
    // values included.
    EXPECT_EQ(block.mNoteNumbers[1], 64) << "another lane is still active";
    EXPECT_EQ(block.mTableHeader.mValue, 7);

    // Its model clears its audio flag when it is freed: now the vector is idle.
    second.Free();
    // The reset covers the four lanes, also 2 and 3, where no voice was started here.
    for (int lane = 0; lane < 4; ++lane)
    {
        // 69 is the resting value of the start pitch, while notes, velocities and random values
        // rest at 0.
        EXPECT_EQ(block.mInitialPitches[lane], 69.0f);
        EXPECT_EQ(block.mNoteNumbers[lane], 0);
        EXPECT_EQ(block.mVelocities[lane], 0);
        EXPECT_EQ(block.mModulationValues.mRandom[0][lane], 0.0f);
    }
    EXPECT_EQ(block.mTableHeader.mValue, 0);
    EXPECT_EQ(block.mTableHeader.mPointer, nullptr);
    for (const VoiceVectorTableEntry& entry : block.mTable)
    {
        // An empty table entry has index -1, not 0; the header and the extra values go back to 0.
        EXPECT_EQ(entry.mIndex, -1);
        EXPECT_EQ(entry.mPointer, nullptr);
    }
    EXPECT_EQ(mVectors[0]->GetExtra(1).mValue, 0);
    EXPECT_EQ(mVectors[0]->GetExtra(1).mPointer, nullptr);
}

TEST_F(VoiceTest, APendingVoiceKeepsTheVectorsValues)
{
    for (const std::int32_t pending : {Voice::kAllocated, Voice::kAllocatedPending})
    {
        SCOPED_TRACE(pending);
        Voice& sounding = Start(4, 60);
        Voice& waiting = Allocate(6);
        // Voice 6 has a record but was not started; its pending state alone has to keep vector 1
        // from being reset.
        waiting.SetState(pending);
        sounding.Free();
        // Lane 0 still shows the note of the voice just freed, since clearing is done for the
        // whole vector and not per lane.
        EXPECT_EQ(Block(1).mNoteNumbers[0], 60);
        EXPECT_NE(Block(1).mInitialPitches[0], 69.0f);
        waiting.Free();
        EXPECT_EQ(Block(1).mNoteNumbers[0], 0) << "the last pending voice gone: reset";
        EXPECT_EQ(Block(1).mInitialPitches[0], 69.0f);
    }
}

TEST_F(VoiceTest, HoldRangeIsInclusiveAndTheRestIsThePatchsAnswer)
{
    Set(Settings().mHold, 1);
    // Both ends belong to the range: 36 and 60 hold without a question to the patch, 35 and 61 do
    // not.
    Set(Settings().mHoldRange.mMin, 36);
    Set(Settings().mHoldRange.mMax, 60);
    struct Case
    {
        int note;
        bool hold;
        bool patchAnswer;
        bool expected;
        // Checks who decides as well as the answer. With hold on and the note in range the patch
        // is skipped; otherwise it is asked with the voice's note and its answer is returned.
        int asked; // -1: the patch is not asked
    };
    const Case cases[] = {
        {36, true, false, true, -1}, {60, true, false, true, -1}, {48, true, false, true, -1},
        {61, true, false, false, 61}, {61, true, true, true, 61},  {35, true, false, false, 35},
        {48, false, true, true, 48},  {48, false, false, false, 48},
    };
    Voice& voice = Start(2, 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.note);
        Set(Settings().mHold, c.hold ? 1 : 0);
        // A legato retrigger is enough to give the voice the case's note, without freeing and
        // starting it again.
        voice.Retrigger(NoteOn(c.note, 100), NoteOn(c.note, 100), mInfo, true, false);
        // Cleared after the retrigger, so that only a question from ShouldHold can set it.
        mPatch.mAskedNote = -1;
        mPatch.mAnswer = c.patchAnswer;
        EXPECT_EQ(voice.ShouldHold(), c.expected);
        EXPECT_EQ(mPatch.mAskedNote, c.asked);
    }
}

TEST_F(VoiceTest, HashByteUsesTheLowEightBitsOfTheNumber)
{
    const std::array<std::uint8_t, 256>& table = PearsonHashGenerator::DefaultTable;
    Voice& voice = Start(0, 60);
    const std::uint8_t patchHash = mPatch.GetPatchHash();
    // The byte is table[low ^ table[patch hash]]. Number -1 gives the low byte 255 and 256 gives
    // 0, so numbers 256 apart share a hash.
    const std::pair<int, int> cases[] = {{-1, 255}, {255, 255}, {0, 0}, {256, 0}, {5, 5}};
    for (const auto& [number, low] : cases)
    {
        SCOPED_TRACE(number);
        voice.SetPatchVoiceNumber(number);
        // The number itself is kept in full; only the hash is cut to eight bits.
        EXPECT_EQ(voice.GetPatchVoiceNumber(), number);
        EXPECT_EQ(voice.GetVoiceHash(), table[static_cast<std::size_t>(low ^ table[patchHash])]);
    }
    // Another patch hash gives other bytes (the table is a permutation).
    EXPECT_NE(Voice::GetVoiceHash(5, 0), Voice::GetVoiceHash(5, 1));
    // The literal ties this check to the contents of the default table as well as to the formula.
    EXPECT_EQ(Voice::GetVoiceHash(-1, 0), table[255 ^ 43]);

    // Triggered through the patch the voice takes the lowest free number; freeing gives it
    // back and leaves number -1 and hash 0.
    mPatch.AllocatePatchVoiceNumber(&voice);
    // The loop left number 5 on the voice, but set directly and not through the patch, so 0 is
    // still the lowest free one.
    EXPECT_EQ(voice.GetPatchVoiceNumber(), 0);
    EXPECT_EQ(voice.GetVoiceHash(), table[static_cast<std::size_t>(table[patchHash])]);
    voice.Free();
    EXPECT_EQ(voice.GetPatchVoiceNumber(), -1);
    // The 0 is a cleared value. Setting the number to -1 through SetPatchVoiceNumber, as in the
    // first case above, computes a hash instead.
    EXPECT_EQ(voice.GetVoiceHash(), 0);
}

TEST_F(VoiceTest, AVoiceWithoutRecordOrPatchIsRetriggeredSafely)
{
    // The allocation retriggers whatever voices a cluster holds and allows for one without a
    // patch; a free voice has no record at all.
    Voice& free = *mVoices[1];
    // With no record there is nowhere to store the messages, so both calls have to return without
    // touching the lane or the state.
    free.Retrigger(NoteOn(60, 100), NoteOn(60, 100), mInfo, false, false);
    free.UpdateSubRateParamsFromInitialState();
    EXPECT_EQ(free.GetState(), Voice::kFree) << "nothing to restart";
    EXPECT_EQ(Block().mNoteNumbers[1], 0);

    Voice& voice = Allocate(2);
    // The record stays but names no patch: note and velocity still reach the lane, while the steps
    // that need a patch or its model drop out.
    voice.GetInitialState()->mProgramPatch = nullptr;
    voice.Retrigger(NoteOn(64, 90), NoteOn(66, 90), mInfo, false, false);
    EXPECT_EQ(Block().mNoteNumbers[2], 64);
    EXPECT_EQ(Block().mVelocities[2], 90);
    EXPECT_EQ(voice.GetState(), Voice::kSounding);
    EXPECT_EQ(Block().mInitialPitches[2], 69.0f) << "no patch to give a start pitch";
    EXPECT_FALSE(voice.ShouldHold());
    // Each of the three state changes has to cope with the missing patch, and the last one still
    // has to return the record.
    voice.QuickRelease();
    voice.Steal();
    voice.Free();
    EXPECT_EQ(voice.GetState(), Voice::kFree);
    EXPECT_EQ(mContext.GetVoiceInitialStatePool().GetNumFreeRecords(), 96);
}

// Stands in for whatever hangs on a voice's record; it counts its releases and remembers the
// voice, so that a double release or a wrong voice shows.
class CountingAttachment : public VoiceAttachment
{
public:
    void ReleaseForVoice(Voice* voice) override
    {
        ++mReleases;
        mVoice = voice;
    }
    int mReleases = 0;
    Voice* mVoice = nullptr;
};

TEST_F(VoiceTest, StatesOfQuickReleaseStealAndFree)
{
    // Quick release and steal stamp the vector with the context's time; different times tell the
    // two stamps apart.
    mContext.SetTimeStamp(1000);
    Voice& voice = Start(1, 60);
    voice.QuickRelease();
    EXPECT_EQ(voice.GetState(), Voice::kQuickRelease);
    EXPECT_EQ(mVectors[0]->GetAudioRateParams().mTimeStamp, 1000u);
    EXPECT_EQ(mVectors[0]->GetLaneActive(1), 1u) << "a quick release keeps the lane";

    mContext.SetTimeStamp(1001);
    voice.Steal();
    EXPECT_EQ(voice.GetState(), Voice::kStolen);
    EXPECT_EQ(mVectors[0]->GetAudioRateParams().mTimeStamp, 1001u);
    // Stealing takes the lane out of use at once, unlike a quick release, though the record stays
    // until Free.
    EXPECT_EQ(mVectors[0]->GetLaneActive(1), 0u);
    EXPECT_NE(voice.GetInitialState(), nullptr) << "only freeing gives the record back";
    voice.Free();

    // Free from every state: state 0, record back in the pool, attachment released once.
    VoiceInitialStatePool& pool = mContext.GetVoiceInitialStatePool();
    for (std::int32_t from = Voice::kFree; from <= Voice::kStolen; ++from)
    {
        SCOPED_TRACE(from);
        // Read before Start takes a record, so equality after the free means that exactly this
        // record came back.
        const int freeBefore = pool.GetNumFreeRecords();
        Voice& v = Start(5, 70);
        CountingAttachment attachment;
        v.GetInitialState()->mAttachment = &attachment;
        v.SetPatchVoiceNumber(3);
        mVectors[1]->GetAudioRateParams().mLaneFlags[1] = 1;
        // The state is forced after a normal start, so record and attachment exist for each of the
        // states, kFree included.
        v.SetState(from);
        // A different time for each state keeps a stamp of an earlier round from passing as the
        // new one.
        mContext.SetTimeStamp(2000 + static_cast<std::uint32_t>(from));
        v.Free();
        EXPECT_EQ(v.GetState(), Voice::kFree);
        EXPECT_EQ(v.GetInitialState(), nullptr);
        EXPECT_EQ(v.GetProgramPatch(), nullptr);
        EXPECT_EQ(pool.GetNumFreeRecords(), freeBefore);
        EXPECT_EQ(mVectors[1]->GetLaneActive(1), 0u);
        EXPECT_EQ(attachment.mReleases, 1);
        EXPECT_EQ(attachment.mVoice, &v);
        // Only a started voice goes through its model, which gives back the number and clears
        // the lane's audio flag.
        const bool started = from >= Voice::kSounding;
        EXPECT_EQ(v.GetPatchVoiceNumber(), started ? -1 : 3);
        EXPECT_EQ(mVectors[1]->GetAudioRateParams().mLaneFlags[1], started ? 0u : 1u);
        EXPECT_EQ(mVectors[1]->GetAudioRateParams().mTimeStamp, started ? 2000u + static_cast<std::uint32_t>(from) : 0u);
        // For a state before kSounding the model is not involved, so the flag and the number
        // planted above remain. They and the time stamp are reset by hand for the next round.
        mVectors[1]->GetAudioRateParams().mLaneFlags[1] = 0;
        mVectors[1]->GetAudioRateParams().mTimeStamp = 0;
        v.ResetPatchVoiceNumber();
    }
    // Freeing a free voice again changes nothing.
    const int freeRecords = pool.GetNumFreeRecords();
    mVoices[5]->Free();
    EXPECT_EQ(pool.GetNumFreeRecords(), freeRecords);
}

TEST_F(VoiceTest, ReleasingTheKeyMarksTheRecordAndMovesOnlyASoundingVoice)
{
    // From each state: the record carries the key-released mark, the lane reads it, and only
    // a sounding voice goes to state 4; a free voice (no record) is left alone.
    EXPECT_FALSE(mVoices[3]->ReleaseKey());
    EXPECT_EQ(mVoices[3]->GetState(), Voice::kFree);
    for (std::int32_t from = Voice::kAllocated; from <= Voice::kStolen; ++from)
    {
        SCOPED_TRACE(from);
        Voice& v = Start(5, 70);
        v.SetState(from);
        // The return value says whether the voice moved to the key-released state, not whether the
        // record was marked.
        EXPECT_EQ(v.ReleaseKey(), from == Voice::kSounding);
        EXPECT_EQ(v.GetState(), from == Voice::kSounding ? Voice::kKeyReleased : from);
        // Written in each of these states, so a key released before the voice sounds is not lost.
        EXPECT_EQ(v.GetInitialState()->mKeyState, 2);
        // Both start with the opposite of a plain released voice, so the mark has to be written by
        // the call; held is not checked here.
        bool keyReleased = false;
        bool held = true;
        mVectors[1]->GetLaneVoice(1, keyReleased, held);
        EXPECT_TRUE(keyReleased);
        v.Free();
    }
}

TEST_F(VoiceTest, RetriggerAndFreeCyclesOfEveryVoiceAllocateNothing)
{
    const int numVoices = mContext.GetVoiceInitialStatePool().GetNumRecords();
    ASSERT_EQ(numVoices, 96);
    std::vector<std::unique_ptr<SoundingVoiceVector>> vectors;
    std::vector<std::unique_ptr<Voice>> voices;
    // Builds one vector for four voices, 24 in all; a vector has to exist before the voice that is
    // placed on it.
    for (int i = 0; i < numVoices; ++i)
    {
        if (i % 4 == 0)
            vectors.push_back(std::make_unique<SoundingVoiceVector>(&mContext));
        voices.push_back(std::make_unique<Voice>(vectors.back().get(), i));
    }
    SetChordNotes(Settings().mChordProcessor, {48, 52, 55});
    const int performance = mProgram.mSounding.mVdqPerformanceIndex;
    // A single block is enough because each cycle frees its voice before the next take. A block
    // that is not handed back makes the next take return null and ends the test.
    WaveSequencerSubRateParamsPool blocks(1, performance + 1);
    VoiceInitialStatePool& pool = mContext.GetVoiceInitialStatePool();
    // Read after the set-up, which does allocate; from here on the count must stand still.
    const std::uint64_t before = GetAllocationCount();
    for (int cycle = 0; cycle < 100000; ++cycle)
    {
        Voice& voice = *voices[static_cast<std::size_t>(cycle % numVoices)];
        VoiceInitialState* state = pool.Take();
        // The pool has 96 records, so a leak of one per cycle would stop the test here after 96
        // cycles.
        ASSERT_NE(state, nullptr);
        state->mProgramPatch = &mPatch;
        // Runs through -1, 0, 1 and 2: no chord note, then each of the three.
        state->mChordNoteIndex = static_cast<std::int8_t>(cycle % 4 - 1);
        // Every other voice holds a wave-sequencer block, which its free hands back.
        if (cycle % 2 == 0)
        {
            state->mWaveSequencerState = blocks.Take(performance);
            ASSERT_NE(state->mWaveSequencerState, nullptr);
            state->mWaveSequencerState->mHolders[0] = state;
        }
        voice.SetInitialState(state);
        voice.SetState(Voice::kAllocated);
        // Notes cover 0 to 127 and velocities 1 to 127, and every third start is legato. The
        // periods 2, 3 and 4 divide 96, so a given voice meets the same mix of block, legato and
        // chord index each time, with changing notes.
        voice.Retrigger(NoteOn(cycle % 128, cycle % 127 + 1), NoteOn(cycle % 100, 64), mInfo, cycle % 3 == 0, false);
        // The free below gives the number back through the model, so the patch's numbers do not
        // run out.
        mPatch.AllocatePatchVoiceNumber(&voice);
        voice.Free();
    }
    EXPECT_EQ(GetAllocationCount(), before);
    EXPECT_EQ(pool.GetNumFreeRecords(), numVoices);
    EXPECT_EQ(blocks.GetNumFreeBlocks(), 1);
}
} // namespace
} // namespace Calliven::Testing
