// The sample lane's step change (NV3Lane::OnStepChanged on a wave sequencer's block: crossfade
// levels, the step's overrides, reinitialise flags, the oscillator's restart) against a bare
// PcmOsc::WaveSequenceReInitialize with the same overrides on the same in-memory sample model,
// alternating the two voices of the pair in both. Counts heap allocations per pass (the step
// change must make none).

#include "MeasureAllocations.h"
#include "PcmOscFakes.h"
#include "VoiceModelTestKit.h"

#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/RhythmicStepGenerator/NV3Lane.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "SubRate/VoiceModels/WaveSequenceVoiceBlocks.h"
#include "Voice/SoundingVoiceVector.h"
#include "Voice/Voice.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

/** Step changes per pass. */
constexpr int kStepChanges = 64;

/** An oscillator whose steps play the rig's one-zone model. */
class StepOsc : public PcmOsc
{
public:
    explicit StepOsc(PcmRig& rig) : mRig(rig) {}
    const PcmVelocityZoneView* GetWaveSequenceVelocityZone(const PcmOscInitOverrides&) const override
    {
        return &mRig.velocityZone;
    }
    const PcmMultiSampleView* GetWaveSequenceMultiSample(const PcmOscInitOverrides&) const override
    {
        return &mRig.multiSample;
    }
    PcmRig& mRig;
};

class BenchPatch : public ProgramPatchOff
{
public:
    BenchPatch(PatchProgram* program, PcmRig& rig)
        : ProgramPatchOff(VoiceModelManager::GetInstance()->GetVoiceModelAt(0), program), mRig(rig), mOsc(rig)
    {
    }
    PcmOsc* AccessPcmOsc() override { return &mOsc; }
    VoicePitchModSubRateParams* AccessVoicePitchModSubRateParams(const Voice*) override { return &mPitch; }
    WaveSeqVoiceAmpSubRateParams* AccessWaveSeqVoiceAmpSubRateParams(const Voice*) override { return &mAmp; }
    PcmOscSubRateParams* AccessPcmOscSubRateParams(const Voice*) override { return &mRig.sub; }
    PcmOscAudioRateParams* AccessPcmOscAudioRateParams(const Voice*) override { return &mRig.audio; }
    WaveSeqReInitializeVoiceFlags* AccessWaveSeqReInitializeVoiceFlags(const Voice*) override { return &mFlags; }

    PcmRig& mRig;
    StepOsc mOsc;
    VoicePitchModSubRateParams mPitch;
    WaveSeqVoiceAmpSubRateParams mAmp;
    WaveSeqReInitializeVoiceFlags mFlags;
};

/** The lane with two steps under the patch, and the voice pair on one vector. */
struct LaneWorld
{
    LaneWorld()
    {
        rig.source.mFramesInMemory = 100000; // the whole sample in memory: no streaming buffer
        patch.SetPatchIndex(0);
        patch.mPitch.mPitch = FloatVectorBase(60.0f);
        for (int i = 0; i < 2; ++i)
        {
            voices[i] = std::make_unique<Voice>(&vector, i);
            states[i] = rig.context.GetVoiceInitialStatePool().Take();
            states[i]->mProgramPatch = &patch;
            voices[i]->SetInitialState(states[i]);
            block.mVoicePair[i] = voices[i].get();
        }
        block.mStepChangeCount = 1;
        patch.AddChildObject(&lane);
        lane.GetStepList().SetNumChildObjects(2);
        for (int i = 0; i < 2; ++i)
        {
            NV3Step& step = *lane.GetStepList().GetStep(i);
            step.GetOctave().SetValue(ParameterValue(i), Object::InternalImmediate);
            step.GetTune().SetValue(ParameterValue(10 * i), Object::InternalImmediate);
            step.GetTrim().SetValue(ParameterValue(-30), Object::InternalImmediate);
        }
    }
    ~LaneWorld()
    {
        patch.RemoveChildObject(patch.GetIndexOfChildObject(&lane), 1, false);
        for (int i = 0; i < 2; ++i)
        {
            voices[i]->SetInitialState(nullptr);
            rig.context.GetVoiceInitialStatePool().Free(states[i]);
        }
    }

    PcmRig rig;
    FakeProgram program{rig.context};
    BenchPatch patch{&program, rig};
    SoundingVoiceVector vector{&rig.context};
    std::array<std::unique_ptr<Voice>, 2> voices;
    std::array<VoiceInitialState*, 2> states{};
    NV3Lane lane{"Sample Lane", 0, false};
    WaveSequencerSubRateParams block;
};

void LaneStepChange(benchmark::State& state)
{
    LaneWorld world;
    std::array<std::int32_t, kStepChanges> out{};
    MeasureAllocations(state, out, [&](std::int32_t* result) {
        for (int i = 0; i < kStepChanges; ++i)
        {
            world.block.mCurrentPairIndex = i & 1;
            world.block.mLanePositions[0].mStepIndex = i & 1;
            world.lane.OnStepChanged(nullptr, 0, &world.block);
            result[i] = world.rig.sub.mWaveSequenceOffset[i & 1];
        }
    });
}
BENCHMARK(LaneStepChange);

void BareReInitialize(benchmark::State& state)
{
    LaneWorld world;
    // The overrides each step hands the oscillator.
    PcmOscInitOverrides overrides[2];
    for (int i = 0; i < 2; ++i)
        world.lane.GetStepList().GetStep(i)->FillOverrides(nullptr, i, false, 0.0f, overrides[i]);
    // The model plays: a restart succeeds (a failing one would measure only the lane's release).
    if (!world.patch.mOsc.WaveSequenceReInitialize({&world.rig.context, 0, world.voices[0]->GetNoteNumber()},
                                                   world.rig.sub, world.rig.audio, 60.0f, overrides[0]))
    {
        state.SkipWithError("the restart does not start the sample");
        return;
    }
    std::array<std::int32_t, kStepChanges> out{};
    MeasureAllocations(state, out, [&](std::int32_t* result) {
        for (int i = 0; i < kStepChanges; ++i)
        {
            const int lane = i & 1;
            world.patch.mOsc.WaveSequenceReInitialize({&world.rig.context, lane, world.voices[lane]->GetNoteNumber()}, world.rig.sub, world.rig.audio,
                                                      world.patch.mPitch.mPitch.GetLane(lane), overrides[lane]);
            result[i] = world.rig.sub.mWaveSequenceOffset[lane];
        }
    });
}
BENCHMARK(BareReInitialize);
} // namespace

BENCHMARK_MAIN();
