// What the pitch lane tests share: the value lane rig (a real generator and timing lane, 100-tick
// steps) driven on a wave sequencer's block that plays real voices of an "Off"-model patch; the
// patch hands out a pitch block the test owns, or none.
#pragma once

#include "ValueLaneSupport.h"
#include "VoiceModelTestKit.h"

#include "SubRate/Components/PitchMod/PitchModBase.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchLane.h"
#include "Voice/SoundingVoiceVector.h"
#include "Voice/Voice.h"

#include <array>
#include <initializer_list>
#include <memory>

namespace Calliven::Testing
{
/** The "Off" model's patch with a pitch block for its voices (or none, when told). */
class PitchBlockPatch : public ProgramPatchOff
{
  public:
    using ProgramPatchOff::ProgramPatchOff;
    VoicePitchModSubRateParams* AccessVoicePitchModSubRateParams(const Voice*) override
    {
        return mHasPitchBlock ? &mPitch : nullptr;
    }

    VoicePitchModSubRateParams mPitch;
    bool mHasPitchBlock = true;
};

struct PitchRig : ValueLaneRig
{
    static constexpr float kUntouched = 99.0f;

    explicit PitchRig(int timingSteps = 2) : ValueLaneRig(timingSteps)
    {
        // Global voice indexes 4 to 7: the block's voice index is not the lane itself.
        for (int i = 0; i < 4; ++i)
            voiceList[static_cast<std::size_t>(i)] = std::make_unique<Voice>(&vector, 4 + i);
        patch.mPitch.mStepGeneratorPitchOffset = FloatVectorBase(kUntouched);
    }
    ~PitchRig()
    {
        for (auto& voice : voiceList)
            if (VoiceInitialState* initial = voice->GetInitialState())
            {
                context.GetVoiceInitialStatePool().Free(initial);
                voice->SetInitialState(nullptr);
            }
    }

    /** A pitch lane whose steps have these transposes, walked endlessly. */
    PitchLane& AddPitchLane(std::initializer_list<int> transposes)
    {
        PitchLane& lane = AddLane<PitchLane>(LaneTypePitch);
        const int count = static_cast<int>(transposes.size());
        lane.GetStepList().SetNumChildObjects(count);
        if (count > 0)
            WalkAll(lane, count);
        int i = 0;
        for (int transpose : transposes)
            Set(lane.GetStepList().GetStep(i++)->GetTranspose(), transpose);
        return lane;
    }

    /** The voice of the index (its lane: index & 3) starts the note on the patch (as the allocation path and the
        trigger leave it), and the generator runs on the wave block processing it. */
    Voice& PlayVoice(int index, int note)
    {
        Voice& voice = *voiceList[static_cast<std::size_t>(index & 3)];
        VoiceInitialState* initial = context.GetVoiceInitialStatePool().Take();
        initial->mProgramPatch = &patch;
        initial->mNoteOn = MidiMessage(MidiMessage::NoteOn, 1, note, 100);
        voice.SetInitialState(initial);
        wave.mVoices[index & 3] = &voice;
        UseWaveBlock(index);
        return voice;
    }

    /** The step generator pitch offset of a voice lane. */
    float Offset(int lane) const { return patch.mPitch.mStepGeneratorPitchOffset.GetLane(lane); }

    FakeProgram program{context};
    PitchBlockPatch patch{VoiceModelManager::GetInstance()->GetVoiceModelAt(0), &program};
    SoundingVoiceVector vector{&context};
    std::array<std::unique_ptr<Voice>, 4> voiceList;
};
} // namespace Calliven::Testing
