// A program with real voice assignment settings, an "Off" patch that can say which notes it
// was asked to hold, two voice vectors with their eight voices in a real Context, and the
// allocation path's part of starting a voice (a record from the context's pool, state 1).
#pragma once

#include "Bank/VoiceAssignmentSettings.h"
#include "Engine/Context.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"
#include "SubRate/VoiceModels/VoiceModelOff.h"
#include "Voice/Voice.h"
#include "VoiceModelTestKit.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace Calliven::Testing
{
inline void Set(Object& object, int value)
{
    object.SetValue(ParameterValue(value), Object::InternalImmediate);
}

/** Notes with velocities 100, 101, ... in list order (-1: an unused entry). */
inline void SetChordNotes(ProgramChordProcessor& chord, const std::vector<int>& notes, int firstVelocity = 100)
{
    chord.mNotes.SetNumChildObjects(static_cast<int>(notes.size()));
    for (std::size_t i = 0; i < notes.size(); ++i)
    {
        auto* entry = static_cast<NoteAndVelocity*>(chord.mNotes.GetMutableChildObject(static_cast<int>(i)));
        Set(entry->mNote, notes[i]);
        Set(entry->mVelocity, firstVelocity + static_cast<int>(i));
    }
}

class VoiceProgram : public FakeProgram
{
public:
    using FakeProgram::FakeProgram;
    const VoiceAssignmentSettings* GetVoiceAssignmentSettings() const override { return &mSettings; }

    VoiceAssignmentSettings mSettings{"Voice Assignment Settings"};
};

/** The Off model's patch, remembering the last note it was asked to hold (-1: none). */
class HoldAskingPatch : public ProgramPatchOff
{
public:
    using ProgramPatchOff::ProgramPatchOff;
    bool ShouldHold(unsigned char note) const override
    {
        mAskedNote = note;
        return mAnswer;
    }

    mutable int mAskedNote = -1;
    bool mAnswer = false;
};

class VoiceTest : public ::testing::Test
{
protected:
    static constexpr int kNumVectors = 2;

    VoiceTest()
    {
        for (int v = 0; v < kNumVectors; ++v)
            mVectors[static_cast<std::size_t>(v)] = std::make_unique<SoundingVoiceVector>(&mContext);
        for (int i = 0; i < 4 * kNumVectors; ++i)
            mVoices.push_back(std::make_unique<Voice>(mVectors[static_cast<std::size_t>(i / 4)].get(), i));
        mPatch.SetPatchIndex(0);
    }

    static const VoiceModelBase* OffModel() { return VoiceModelManager::GetInstance()->GetVoiceModelAt(0); }

    /** What the allocation path does before the first trigger: a record with the patch and
        the chord note index, state 1, the lane active. */
    Voice& Allocate(int index, int chordNoteIndex = -1)
    {
        Voice& voice = *mVoices[static_cast<std::size_t>(index)];
        VoiceInitialState* state = mContext.GetVoiceInitialStatePool().Take();
        EXPECT_NE(state, nullptr);
        state->mProgramPatch = &mPatch;
        state->mChordNoteIndex = static_cast<std::int8_t>(chordNoteIndex);
        voice.SetInitialState(state);
        voice.SetState(Voice::kAllocated);
        voice.GetVector()->SetLaneActive(voice.GetLane(), 1);
        return voice;
    }

    static MidiMessage NoteOn(int note, int velocity) { return MidiMessage(MidiMessage::NoteOn, 1, note, velocity); }

    Voice& Start(int index, int note, int velocity = 100, int chordNoteIndex = -1)
    {
        Voice& voice = Allocate(index, chordNoteIndex);
        voice.Retrigger(NoteOn(note, velocity), NoteOn(note, velocity), mInfo, false, false);
        return voice;
    }

    VoiceAssignmentSettings& Settings() { return mProgram.mSettings; }
    const VoiceSubRateParams& Block(int vector = 0) const { return mVectors[static_cast<std::size_t>(vector)]->GetSubRateParams(); }

    Context mContext;
    VoiceProgram mProgram{mContext};
    HoldAskingPatch mPatch{OffModel(), &mProgram};
    std::array<std::unique_ptr<SoundingVoiceVector>, kNumVectors> mVectors;
    std::vector<std::unique_ptr<Voice>> mVoices;
    ProgramUnisonAndChordInfo mInfo;
};
} // namespace Calliven::Testing
