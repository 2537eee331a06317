// The sounding voice vector as the modulation sources see it: its lanes, and what it reaches
// of its track through its patch (channel values, voice modifiers, tune, voice count, poly
// aftertouch), with a real program patch of a test voice model in a real Context.
#include "SubRate/Modulation/ChannelValues.h"
#include "Voice/SoundingVoiceVector.h"
#include "VoiceModelTestKit.h"

#include <gtest/gtest.h>

namespace Calliven::Testing
{
namespace
{
// Two fakes stand between the vector and a real Context: the program hands out one fixed track,
// and the track answers constants that a vector without a patch would not give. The first test
// takes a vector with no patch, the second follows each query from vector to patch to program to
// track, and the third needs neither. In the second test the objects are locals passed by address,
// so context, program, patch and vector are declared in that order and destroyed in reverse.
class TrackWithVoices : public FakeSoundingTrackData
{
public:
    const ChannelValues* GetChannelValues() const override { return &mChannel; }
    const VoiceModifiers* GetVoiceModifiers() const override { return &mModifiers; }
    float GetTune() const override { return -0.5f; }
    // Note 64 alone reads non-zero, so a 99 in a lane shows that the note number came through to
    // the track.
    int GetPolyAftertouch(int note) const override { return note == 64 ? 99 : 0; }
    std::int32_t GetNumSoundingVoices() const override { return 7; }

    ChannelValues mChannel;
    VoiceModifiers mModifiers;
};

class ProgramWithTrack : public PatchProgram
{
public:
    explicit ProgramWithTrack(Context& context) : mContext(&context) {}
    Context* GetContext() const override { return mContext; }
    ModulationContext* GetModulationContext() const override { return nullptr; }
    const PatchPerformance* GetPerformance() const override { return nullptr; }
    const PatchTrack* GetTrack() const override { return nullptr; }
    // The accessor is const but has to return a mutable track. The cast is well defined because
    // the test's program object is not const itself.
    PatchSoundingTrackData* GetSoundingTrackData() const override { return const_cast<TrackWithVoices*>(&mTrack); }
    int GetOctave() const override { return 0; }
    int GetTransposeSemitones() const override { return 0; }

    Context* mContext;
    TrackWithVoices mTrack;
};

TEST(SoundingVoiceVector, AnIdleVectorAnswersEmptyLanesAndNoTrack)
{
    SoundingVoiceVector vector;
    const VoiceSubRateParams& block = vector.GetSubRateParams();
    for (int lane = 0; lane < 4; ++lane)
    {
        EXPECT_EQ(block.mInitialPitches[lane], 69.0f);
        EXPECT_EQ(vector.GetNoteNumbers()[lane], 0);
        EXPECT_EQ(vector.GetVoice(lane), nullptr);
    }
    EXPECT_EQ(block.mTable[31].mIndex, -1);
    EXPECT_EQ(vector.GetProgram(), nullptr);
    EXPECT_EQ(vector.GetChannelValues(), nullptr);
    EXPECT_EQ(vector.GetNumSoundingVoices(), 0);
    EXPECT_EQ(vector.GetSoundingTrackTune(), 0.0f);
    EXPECT_EQ(vector.GetAudioRateParams().mVector, &vector);
    EXPECT_EQ(&vector.GetVoiceVectorModulationValues()->mRandom[0], &block.mModulationValues.mRandom[0]);

    // With no patch there is no track to ask, so the value is 0, while the second value is 1 just
    // as it is for an active lane.
    vector.InitializePolyAftertouchSmoother(2, 64);
    EXPECT_EQ(block.mPolyAftertouch[2], 0.0f);
    EXPECT_EQ(block.mPolyAftertouchSecond[2], 1.0f);

    VoiceSubRateParams& written = vector.GetSubRateParams();
    written.mNoteNumbers[1] = 60;
    written.mInitialPitches[1] = 61.5f;
    written.mTable[3] = {5, &vector};
    // One value of each kind is changed first, because Reset must restore the idle values 0, 69
    // and -1 and not simply zero the block.
    written.Reset();
    EXPECT_EQ(written.mNoteNumbers[1], 0);
    EXPECT_EQ(written.mInitialPitches[1], 69.0f);
    EXPECT_EQ(written.mTable[3].mIndex, -1);
    EXPECT_EQ(written.mTable[3].mPointer, nullptr);
}

TEST(SoundingVoiceVector, ItReachesItsTrackThroughItsPatch)
{
    Context context;
    ProgramWithTrack program(context);
    TestPatch patch(ModelAt(RegisterTestModels().mWithoutAudioRate), &program);
    SoundingVoiceVector vector(&context);
    vector.SetProgramPatch(&patch);

    EXPECT_EQ(vector.GetProgramPatch(), &patch);
    EXPECT_EQ(vector.GetProgram(), &program);
    EXPECT_EQ(vector.GetChannelValues(), &program.mTrack.mChannel);
    EXPECT_EQ(vector.GetVoiceModifiers(), &program.mTrack.mModifiers);
    EXPECT_EQ(vector.GetSoundingTrackTune(), -0.5f);
    EXPECT_EQ(vector.GetNumSoundingVoices(), 7);
    EXPECT_EQ(vector.GetContext(), &context);

    // Only an active lane starts at the note's poly aftertouch; the other lanes keep theirs.
    vector.SetLaneActive(1, 1);
    vector.InitializePolyAftertouchSmoother(1, 64);
    vector.InitializePolyAftertouchSmoother(0, 64);
    const VoiceSubRateParams& block = vector.GetSubRateParams();
    EXPECT_EQ(block.mPolyAftertouch[1], 99.0f);
    EXPECT_EQ(block.mPolyAftertouchState[1], 99.0);
    EXPECT_EQ(block.mPolyAftertouchSecond[1], 1.0f);
    EXPECT_EQ(vector.GetPolyAftertouch()[0], 0.0f);
    vector.InitializePolyAftertouchSmoother(1, 200);
    EXPECT_EQ(block.mPolyAftertouch[1], 0.0f) << "a note outside 0..127 reads nothing";
}

TEST(SoundingVoiceVector, TheSharedGeneratorStepsTheEnginesSequence)
{
    SoundingVoiceVector vector;
    vector.SetRandomState(1);
    // From state 1 a step of state * 196314165 + 907633515 leaves just the sum of the two
    // constants, 1103947680, which fits in 32 bits without wrapping. The number returned is also
    // the new state.
    EXPECT_EQ(vector.NextRandom(), 196314165u + 907633515u);
    EXPECT_EQ(vector.GetRandomState(), 196314165u + 907633515u);
}
} // namespace
} // namespace Calliven::Testing
