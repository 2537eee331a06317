// Real voices and vectors as the modulators see them: an envelope that reads each lane's
// key-released and held marks, an LFO whose voice variation follows each voice's hash and
// which starts a seed-linked voice where its reference voice's LFO is, and the block table
// through which a vector offers its modulators' state blocks by list position.
#include "RoutingTestSupport.h"
#include "SubRate/Components/Modulator/EG/GeneralEG.h"
#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "Util/PearsonHashGenerator.h"
#include "VoiceTestKit.h"

#include <cstdint>
#include <memory>

namespace Calliven::Testing
{
namespace
{
/** Inline storage for one state block, as a slot has it. */
struct alignas(16) BlockStorage
{
    // Has to be at least as large as the biggest state block a modulator builds in it. The block
    // lives inside these bytes, so the storage must outlive every reference to it.
    unsigned char mBytes[1024];
};

class VoiceModulatorTest : public VoiceTest
{
  protected:
    VoiceModulatorTest()
    {
        mRoot.AddChildObject(mEnvelope.get());
        mRoot.AddChildObject(mLfo.get());
    }
    // The unique_ptrs own both modulators, so the root must let go of them without deleting them.
    // Members are destroyed in reverse order, modulators before mRoot, which would otherwise be
    // left with dangling children.
    ~VoiceModulatorTest() override { mRoot.RemoveChildObject(0, mRoot.GetNumChildObjects(), false); }

    static void SetParameter(ParameterBase& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    /** The allocation path's note-off: the start record's key-released mark, state 4. */
    static void ReleaseKey(Voice& voice)
    {
        // Needs a voice that still holds its start record, so call this only between Start and
        // Free.
        voice.GetInitialState()->mKeyState = 2;
        voice.SetState(Voice::kKeyReleased);
    }
    LfoSubRateParams& NewLfoBlock(BlockStorage& storage)
    {
        return *static_cast<LfoSubRateParams*>(mLfo->CreateModulatorSubRateParams(storage.mBytes));
    }

    // Declared before the modulators because their constructors take its address.
    TestContextRoot mRoot{mContext, "Patch"};
    std::unique_ptr<GeneralEG> mEnvelope = std::make_unique<GeneralEG>(&mRoot, 1, false, "EG", true, true);
    std::unique_ptr<LFO> mLfo = std::make_unique<LFO>(&mRoot, 1, true);
};

TEST_F(VoiceModulatorTest, AnEnvelopeReleasesAVoiceWhoseKeyWentUpUnlessTheVoiceIsHeld)
{
    // Every stage 0 ticks: the envelope decides on the trigger tick between sustain and release.
    SetParameter(mEnvelope->GetAttackTime(), 0);
    SetParameter(mEnvelope->GetDecayTime(), 0);
    SetParameter(mEnvelope->GetSlopeTime(), 0);
    struct Case
    {
        const char* what;
        bool started;
        bool keyReleased;
        bool held;
        EGSubRateParams::EGState state;
    };
    const Case cases[] = {
        {"key down: sustain", true, false, false, EGSubRateParams::EGStateSustain},
        {"key up: release at once", true, true, false, EGSubRateParams::EGStateRelease},
        {"key up, held by the patch: sustain", true, true, true, EGSubRateParams::EGStateSustain},
        {"no voice in the lane: sustain", false, false, false, EGSubRateParams::EGStateSustain},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Set before the voice starts and its key goes up, so ShouldHold gives this case's answer
        // whenever it is asked.
        mPatch.mAnswer = c.held;
        if (c.started)
        {
            // Voice 1 sits in lane 1 of vector 0, which is why the envelope is started for lane 1
            // and mState[1] is read.
            Voice& voice = Start(1, 60);
            if (c.keyReleased)
                ReleaseKey(voice);
        }
        BlockStorage storage;
        auto& block = *static_cast<EGSubRateParams*>(mEnvelope->CreateModulatorSubRateParams(storage.mBytes));
        const ModulationSourceData* data = mVectors[0].get();
        mEnvelope->DoStartProcessing(data, block, 1);
        EXPECT_EQ(block.mState[1], c.state);
        // Gives the record back so the next case can start voice 1 again, and leaves the lane
        // without a voice for the last case.
        if (c.started)
            mVoices[1]->Free();
    }
}

TEST_F(VoiceModulatorTest, LfoVoiceVariationFollowsEachVoicesHash)
{
    const auto& table = PearsonHashGenerator::DefaultTable;
    BlockStorage storage;
    LfoSubRateParams& block = NewLfoBlock(storage);
    for (int index : {0, 1, 2})
    {
        Voice& voice = Start(index, 60 + index);
        // The voices get numbers 3, 10 and 17 besides notes 60, 61 and 62, so their hash inputs
        // differ; the inequality checks at the end need differing results.
        voice.SetPatchVoiceNumber(7 * index + 3);
    }
    for (int variation : {0, 5})
    {
        SCOPED_TRACE(variation);
        for (int index : {0, 1, 2})
        {
            const Voice& voice = *mVoices[static_cast<std::size_t>(index)];
            mLfo->InitializeVoiceVariation(voice, block, variation);
            // The expected value is worked out separately from the LFO: the voice hash goes
            // through the table, is mixed with the variation, then goes through the table twice
            // more. Variation 0 leaves the mix unchanged. The mask keeps the index within 0 to
            // 255.
            const int h =
                table[table[(static_cast<unsigned>(variation) ^ table[voice.GetVoiceHash()]) & 255u]];
            // The three variations use neighbouring indexes, so one hash gives three separate
            // lookups: an h of 6 reads table entries 6, 7 and 4.
            EXPECT_EQ(block.mFrequencyVariation[index], LfoVariationTable[table[h]]);
            EXPECT_EQ(block.mDelayVariation[index], LfoVariationTable[table[h ^ 1]]);
            EXPECT_EQ(block.mFadeVariation[index], LfoVariationTable[table[h ^ 2]]);
        }
        EXPECT_NE(block.mFrequencyVariation[0], block.mFrequencyVariation[1])
            << "two voices, two phases' speeds";
        EXPECT_NE(block.mFrequencyVariation[1], block.mFrequencyVariation[2]);
    }
}

TEST_F(VoiceModulatorTest, ASeedLinkedVoicesLfoStartsWhereItsReferenceVoicesLfoIs)
{
    // Voice 4 (vector 1, lane 0) sounds with its LFO at a phase of its own; voice 1 (vector 0,
    // lane 1) is linked to it.
    constexpr int kPosition = 3;
    mLfo->SetModulatorListPosition(kPosition);
    BlockStorage referenceStorage;
    LfoSubRateParams& reference = NewLfoBlock(referenceStorage);
    // Marker values a fresh start isn't expected to produce, so finding them in the new block
    // shows they came from the reference. They go in lane 0, voice 4's lane.
    reference.mPhase[0] = 0x12345678u;
    reference.mDelayTicks[0] = 17;
    Voice& referenceVoice = Start(4, 50);
    VoiceSeedLink link{&referenceVoice};

    struct Case
    {
        const char* what;
        int tablePosition;  // where the reference vector enters its block (-1: nowhere)
        bool referenceFree; // the reference voice has ended
        bool joins;
    };
    // The order matters: the last case frees the reference voice and nothing starts it again.
    const Case cases[] = {
        {"the block at the LFO's position: joins it", kPosition, false, true},
        {"a block at another position is not its LFO", kPosition + 1, false, false},
        {"no block entered", -1, false, false},
        {"the reference voice has ended", kPosition, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Rewrites every entry, so no block from the previous case stays behind; with -1 the whole
        // table becomes null.
        for (int position = 0; position < VoiceSubRateParams::kNumTableEntries; ++position)
            mVectors[1]->SetModulatorBlock(position, position == c.tablePosition ? &reference : nullptr);
        if (c.referenceFree)
            referenceVoice.Free();
        // Allocate and Retrigger are called separately, instead of Start, so the link is already
        // in the record when the trigger runs.
        Voice& voice = Allocate(1);
        voice.GetInitialState()->mSeedLink = &link;
        voice.Retrigger(NoteOn(62, 100), NoteOn(62, 100), mInfo, false, false);

        BlockStorage storage;
        LfoSubRateParams& block = NewLfoBlock(storage);
        mLfo->DoStartProcessing(mVectors[0].get(), block, 1);
        // Comparing with c.joins checks both directions: the values must match when joining and
        // must differ otherwise. The copy crosses lanes, from lane 0 of the reference to lane 1
        // here.
        EXPECT_EQ(block.mPhase[1] == 0x12345678u, c.joins);
        EXPECT_EQ(block.mDelayTicks[1] == 17, c.joins);
        voice.Free();
    }
}

TEST_F(VoiceModulatorTest, AVectorsBlockTableAnswersOnlyThePositionsEnteredAndForgetsThemOnReset)
{
    BlockStorage storage;
    LfoSubRateParams& block = NewLfoBlock(storage);
    SoundingVoiceVector& vector = *mVectors[0];
    vector.SetModulatorBlock(2, &block);
    for (int position : {-1, VoiceSubRateParams::kNumTableEntries})
        vector.SetModulatorBlock(position, &block); // outside the table: ignored
    // Runs one step past both ends of the table, so the two ignored writes are checked too. An
    // empty or outside position answers index -1 with a null block.
    for (int position = -1; position <= VoiceSubRateParams::kNumTableEntries; ++position)
    {
        SCOPED_TRACE(position);
        const ModulatorBlockEntry entry = vector.GetModulatorBlock(position);
        EXPECT_EQ(entry.mIndex, position == 2 ? 2 : -1);
        EXPECT_EQ(entry.mBlock, position == 2 ? &block : nullptr);
    }
    vector.GetSubRateParams().Reset();
    EXPECT_EQ(vector.GetModulatorBlock(2).mBlock, nullptr);
}

TEST_F(VoiceModulatorTest, AVoiceAnswersTheLfosSeedLinkAndReleaseQuestions)
{
    Voice& voice = Start(0, 60);
    EXPECT_EQ(voice.GetSeedLink(), 0);
    EXPECT_TRUE(voice.IsVoiceReleaseComplete()) << "the Off model's answer";
    EXPECT_EQ(voice.GetHashTable(), PearsonHashGenerator::DefaultTable.data());
    // Voice 5 was never started: a link alone is enough for the LFO to ask for a reference voice,
    // whether or not that voice sounds.
    VoiceSeedLink link{mVoices[5].get()};
    voice.GetInitialState()->mSeedLink = &link;
    EXPECT_NE(voice.GetSeedLink(), 0);
    EXPECT_TRUE(mLfo->StartProcessingWantsReferenceVoice(voice))
        << "a seed-linked voice starts its LFO from a reference voice";
    // The link is reached through the start record, so it goes when Free gives the record up,
    // though the link object itself still exists.
    voice.Free();
    EXPECT_EQ(voice.GetSeedLink(), 0) << "a free voice holds no record";
}
} // namespace
} // namespace Calliven::Testing
