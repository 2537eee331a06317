// What the sample lane tests share: an "Off" program patch that gives the voice blocks a wave
// sequencer hosts (amplitude, reinitialise flags, oscillator, pitch modulation, first filter),
// with an oscillator that records the overrides it is given; a voice pair on a real voice
// vector; and a sample lane under that patch.
#pragma once

#include "SubRate/Components/PcmOsc/PcmOsc.h"
#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/RhythmicStepGenerator/NV3Lane.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "SubRate/VoiceModels/WaveSequenceVoiceBlocks.h"
#include "Voice/SoundingVoiceVector.h"
#include "Voice/Voice.h"
#include "VoiceModelTestKit.h"

#include <array>
#include <memory>
#include <vector>

namespace Calliven::Testing
{
inline void Set(Object& object, int value)
{
    object.SetValue(ParameterValue(value), Object::InternalImmediate);
}

/** Counts the velocity-zone questions (one per restart or trim adjustment) and keeps the
    last overrides; it has no velocity zone, so nothing starts playing. */
class RecordingPcmOsc : public PcmOsc
{
public:
    const PcmVelocityZoneView* GetWaveSequenceVelocityZone(const PcmOscInitOverrides& overrides) const override
    {
        ++mQuestions;
        mLast = overrides;
        return nullptr;
    }
    mutable int mQuestions = 0;
    mutable PcmOscInitOverrides mLast;
};

class RecordingFilter : public DynamicFilterSlot, public DynamicFilterObject
{
public:
    bool IsFilterEnabled() const override { return mEnabled; }
    std::int32_t GetActiveState() const override { return mActive; }
    DynamicFilterObject* GetFilterObject() const override { return const_cast<RecordingFilter*>(this); }
    void RestartLanes(const ModulationSourceData*, const BoolVectorBase& mask, FilterBaseSubRateParams*,
                      FilterBaseAudioRateParams*) override
    {
        ++mRestarts;
        mLastMask = mask.GetBits();
    }
    bool mEnabled = true;
    std::int32_t mActive = 1;
    int mRestarts = 0;
    int mLastMask = 0;
};

/** An "Off" patch that gives every block the sample lane reaches (each can be withheld). */
class SampleLanePatch : public ProgramPatchOff
{
public:
    using ProgramPatchOff::ProgramPatchOff;

    PcmOsc* AccessPcmOsc() override { return mGiveOscillator ? &mOscillator : nullptr; }
    int GetNumDynamicFilters() const override { return 1; }
    DynamicFilterSlot* AccessDynamicFilter(int index) override { return index == 0 ? &mFilter : nullptr; }
    VoicePitchModSubRateParams* AccessVoicePitchModSubRateParams(const Voice*) override { return &mPitch; }
    WaveSeqVoiceAmpSubRateParams* AccessWaveSeqVoiceAmpSubRateParams(const Voice*) override
    {
        return mGiveAmp ? &mAmp : nullptr;
    }
    PcmOscSubRateParams* AccessPcmOscSubRateParams(const Voice*) override { return &mOscSub; }
    PcmOscAudioRateParams* AccessPcmOscAudioRateParams(const Voice*) override { return &mOscAudio; }
    WaveSeqReInitializeVoiceFlags* AccessWaveSeqReInitializeVoiceFlags(const Voice*) override { return &mFlags; }

    bool mGiveOscillator = true;
    bool mGiveAmp = true;
    RecordingPcmOsc mOscillator;
    RecordingFilter mFilter;
    VoicePitchModSubRateParams mPitch;
    WaveSeqVoiceAmpSubRateParams mAmp;
    PcmOscSubRateParams mOscSub;
    PcmOscAudioRateParams mOscAudio;
    WaveSeqReInitializeVoiceFlags mFlags;
};

inline const VoiceModelBase* OffModel()
{
    return VoiceModelManager::GetInstance()->GetVoiceModelAt(0);
}

/** Voices 0 and 1 of one vector play the patch and form the block's pair (0 current). The
    lane is a child of the patch and has two steps. */
struct SampleLaneRig
{
    explicit SampleLaneRig(Context& context) : context(context), program(context)
    {
        patch.SetPatchIndex(0);
        for (int i = 0; i < 4; ++i)
            voices.push_back(std::make_unique<Voice>(&vector, i));
        for (int i = 0; i < 2; ++i)
        {
            VoiceInitialState* state = context.GetVoiceInitialStatePool().Take();
            state->mProgramPatch = &patch;
            voices[static_cast<std::size_t>(i)]->SetInitialState(state);
            block.mVoicePair[i] = voices[static_cast<std::size_t>(i)].get();
        }
        patch.AddChildObject(&lane);
        lane.GetStepList().SetNumChildObjects(2);
        block.mStepChangeCount = 1;
    }
    ~SampleLaneRig()
    {
        patch.RemoveChildObject(patch.GetIndexOfChildObject(&lane), 1, false);
        for (int i = 0; i < 2; ++i)
        {
            context.GetVoiceInitialStatePool().Free(voices[static_cast<std::size_t>(i)]->GetInitialState());
            voices[static_cast<std::size_t>(i)]->SetInitialState(nullptr);
        }
    }

    NV3Step& Step(int index) { return *lane.GetStepList().GetStep(index); }
    /** The crossfade levels of voices 0 and 1 (lanes 0 and 1 of the shared amplitude block). */
    float Level(int voice) const { return patch.mAmp.mCrossfadeLevel[voice]; }

    Context& context;
    FakeProgram program;
    SampleLanePatch patch{OffModel(), &program};
    SoundingVoiceVector vector{&context};
    std::vector<std::unique_ptr<Voice>> voices;
    NV3Lane lane{"Sample Lane", 0, false};
    WaveSequencerSubRateParams block;
};
} // namespace Calliven::Testing
