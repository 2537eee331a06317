// The voice: its lane values, retrigger, quick release, steal, free and hash byte; and the
// two operations of its vector that need to know voices (the poly-aftertouch start and the
// audio-rate time stamp).
#include "Voice/Voice.h"

#include "Bank/VoiceAssignmentSettings.h"
#include "Engine/Context.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorSubRateParams.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"
#include "SubRate/VoiceModels/VoiceModelBase.h"
#include "Util/CycleCounter.h"
#include "Util/PearsonHashGenerator.h"
#include "Util/RandomGeneratorVector.h"
#include "Voice/VoiceCluster.h"

#include <algorithm>
#include <cstdint>

namespace Calliven
{
namespace
{
constexpr float kUnsignedScale = 1.0f / 4294967296.0f; // 2^-32
constexpr float kSignedScale = 1.0f / 2147483648.0f;   // 2^-31

// Maps the full 32-bit range onto 0..1 with both ends reachable: a float keeps 24 significant
// bits, so 0xFFFFFFFF rounds up to 2^32 and yields exactly 1.0. 0x40000000 yields 0.25.
float ToUnipolar(std::uint32_t state)
{
    return static_cast<float>(state) * kUnsignedScale;
}

// Reads the same 32 bits as a signed number, so the top bit becomes the sign: 0xC0000000 yields
// -0.5 and 0x80000000 yields -1.0.
float ToBipolar(std::uint32_t state)
{
    return static_cast<float>(static_cast<std::int32_t>(state)) * kSignedScale;
}

/** The wave-sequencer seeds after the first: NOT(5 x the one before). */
std::uint32_t NextWaveSequencerSeed(std::uint32_t seed)
{
    // Unsigned arithmetic wraps modulo 2^32. As 5 is odd, different seeds stay different after the
    // step.
    return ~(5u * seed);
}
} // namespace

void VoiceAudioRateParams::TouchTimeStamp()
{
    // Without a vector or a context the previous stamp stays in place.
    if (const Context* context = mVector != nullptr ? mVector->GetContext() : nullptr)
        mTimeStamp = context->GetTimeStamp();
}

void SoundingVoiceVector::InitializePolyAftertouchSmoother(int lane)
{
    const Voice* voice = mVoices[lane & 3];
    const VoiceCluster* cluster = voice != nullptr ? voice->GetCluster() : nullptr;
    // The note is that of the cluster's note-on, not the lane's own note number, which has the
    // chord offset added. The cluster must therefore be set before the lane is started; a lane
    // with no voice or no cluster passes -1.
    InitializePolyAftertouchSmoother(lane, cluster != nullptr ? cluster->GetNoteOn().GetNoteNumber() : -1);
}

Voice::Voice(SoundingVoiceVector* vector, int voiceIndex) : mVector(vector), mVoiceIndex(voiceIndex)
{
    // The vector must not be null. Voice index 6, for example, registers as lane 2.
    mVector->SetVoice(GetLane(), this);
}

ProgramPatchBase* Voice::GetProgramPatch() const
{
    return mInitialState != nullptr ? mInitialState->mProgramPatch : nullptr;
}

int Voice::GetNoteNumber() const
{
    // Read from the lane, not from the record, so this is the note after chord offset and folding,
    // as last written by UpdateSubRateParamsFromInitialState.
    return mVector->GetSubRateParams().mNoteNumbers[GetLane()] & 0xFF;
}

std::uint8_t Voice::GetVoiceHash(int patchVoiceNumber, std::uint8_t patchHash)
{
    const std::array<std::uint8_t, 256>& table = PearsonHashGenerator::DefaultTable;
    // Both XOR operands fit in a byte, so the index stays within the 256 entries; a number of -1
    // is masked to 255.
    return table[static_cast<std::size_t>((patchVoiceNumber & 0xFF) ^ table[patchHash])];
}

void Voice::SetPatchVoiceNumber(int number)
{
    mPatchVoiceNumber = number;
    const ProgramPatchBase* patch = GetProgramPatch();
    // The patch is reached through the initial-state record, so the record has to be in place
    // before the number is set. The hash is stored here and does not follow a later change of
    // record.
    mVoiceHash = GetVoiceHash(number, patch != nullptr ? patch->GetPatchHash() : 0);
}

void Voice::ResetPatchVoiceNumber()
{
    mPatchVoiceNumber = -1;
    mVoiceHash = 0;
}

void Voice::ClearAudioRateLaneState()
{
    VoiceAudioRateParams& audio = mVector->GetAudioRateParams();
    // ResetVectorWhenIdle tests this flag: while it is non-zero for some lane, the shared block is
    // not reset.
    audio.mLaneFlags[GetLane()] = 0;
    audio.TouchTimeStamp();
}

const VoiceAssignmentSettings* Voice::GetVoiceAssignmentSettings() const
{
    const ProgramPatchBase* patch = GetProgramPatch();
    const PatchProgram* program = patch != nullptr ? patch->GetProgram() : nullptr;
    return program != nullptr ? program->GetVoiceAssignmentSettings() : nullptr;
}

int Voice::GetLaneVelocity(int playedVelocity, int chordNoteIndex, int chordNoteVelocity, bool fixedVelocity)
{
    int velocity = playedVelocity;
    // With chord velocity 100 and played velocity 64, the scaled result is 6400 / 127 = 50.4,
    // truncated to 50; with fixed velocity it is 100.
    if (chordNoteIndex != -1)
        velocity = fixedVelocity ? chordNoteVelocity
                                 : static_cast<int>(static_cast<float>(chordNoteVelocity * playedVelocity) / 127.0f);
    return std::clamp(velocity, 0, 127);
}

void Voice::UpdateSubRateParamsFromInitialState()
{
    if (mInitialState == nullptr)
        return;
    const VoiceInitialState& state = *mInitialState;
    VoiceSubRateParams& block = mVector->GetSubRateParams();
    const int lane = GetLane();
    const int offset = state.mChordNoteOffset;
    // The chord offset is added before folding, so it is the shifted note that is brought into the
    // MIDI range.
    block.mNoteNumbers[lane] = MidiMessage::FoldKeyIntoMidiRange(state.mNoteOn.GetNoteNumber() + offset);
    block.mSecondNoteNumbers[lane] = MidiMessage::FoldKeyIntoMidiRange(state.mSecondNoteOn.GetNoteNumber() + offset);
    bool fixedVelocity = false;
    if (state.mChordNoteIndex != -1)
        if (const VoiceAssignmentSettings* settings = GetVoiceAssignmentSettings())
            fixedVelocity = settings->mChordProcessor.mFixedVelocity.GetRawValue() != 0;
    // GetVelocity is the played velocity: 64 for a note-on of velocity 0, 0 for non-notes.
    block.mVelocities[lane] =
        GetLaneVelocity(state.mNoteOn.GetVelocity(), state.mChordNoteIndex, state.mChordNoteVelocity, fixedVelocity);
    block.mReleaseValues[lane] = 0;
    block.mVoiceRandomValues[lane] = state.mRandomValue;
    // This looks the note up through the voice's cluster, not through the values just written.
    mVector->InitializePolyAftertouchSmoother(lane);
}

void Voice::DrawRandomValues(const ProgramUnisonAndChordInfo& info)
{
    // Requires a record; Retrigger has checked for one before calling.
    VoiceInitialState& state = *mInitialState;
    // With a seed link the record's existing seed is kept.
    if (state.mSeedLink == nullptr)
    {
        // A fresh seed per start: the time-stamp counter, told apart between voices by address.
        const auto counter = static_cast<std::uint32_t>(ReadCycleCounter());
        // Voices that read the same counter value still get different seeds, since their addresses
        // differ.
        const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this) / 16);
        state.mRandomSeed = RandomGeneratorVector<1>::Step(counter + address);
    }
    if (WaveSequencerSubRateParams* sequencer = state.mWaveSequencerState)
    {
        const RhythmicStepGeneratorSubRateParams* followed = sequencer->mReferenceState;
        // Following another sequencer copies its current lane 0 state, and the other three lanes
        // are derived from that. A first seed of 1 gives the lanes 1, 0xFFFFFFFA, 29 and
        // 0xFFFFFF6E.
        std::uint32_t seed = followed != nullptr ? followed->mRandomGenerator.GetState(0) : state.mRandomSeed;
        sequencer->mRandomGenerator.SetState(0, seed);
        for (unsigned lane = 1; lane < 4; ++lane)
        {
            seed = NextWaveSequencerSeed(seed);
            sequencer->mRandomGenerator.SetState(lane, seed);
        }
    }
    // A linked source supplies its value without a draw, so the vector's generator then advances
    // four times here, not five.
    state.mRandomValue = state.mRandomValueSource != nullptr ? state.mRandomValueSource->mRandomValue
                                                             : ToBipolar(mVector->NextRandom());
    if (const ProgramPatchBase* patch = state.mProgramPatch)
        state.mZoneMultiplier =
            patch->GetZoneMultiplier(state.mNoteOn.Transposed(-patch->GetTranspose()), info.mNumUnisonVoices);

    VoiceVectorModulationValues& values = mVector->GetSubRateParams().mModulationValues;
    const int lane = GetLane();
    // Each draw advances the generator shared by the vector, so reordering these lines changes
    // which value each source receives. The first two are unipolar, the last two bipolar.
    values.mRandom[0].SetLane(lane, ToUnipolar(mVector->NextRandom()));
    values.mRandom[1].SetLane(lane, ToUnipolar(mVector->NextRandom()));
    values.mRandom[2].SetLane(lane, ToBipolar(mVector->NextRandom()));
    values.mRandom[3].SetLane(lane, ToBipolar(mVector->NextRandom()));
}

void Voice::Retrigger(const MidiMessage& noteOn, const MidiMessage& secondNoteOn, const ProgramUnisonAndChordInfo& info,
                      bool legato, bool secondRetrigger)
{
    // A free voice has nothing to restart.
    if (mInitialState == nullptr)
        return;
    VoiceInitialState& state = *mInitialState;
    // Callers may pass the record's own messages to restart on the same note; the address test
    // skips copying a message onto itself.
    if (&noteOn != &state.mNoteOn)
        state.mNoteOn = noteOn;
    if (&secondNoteOn != &state.mSecondNoteOn)
        state.mSecondNoteOn = secondNoteOn;
    state.mSecondRetrigger = secondRetrigger ? 1 : 0;

    // These defaults remain when the chord index finds no used note: no shift, and a velocity of
    // 127, which scales the played velocity by exactly 1.
    state.mChordNoteOffset = 0;
    state.mChordNoteVelocity = 127;
    if (state.mChordNoteIndex != -1)
        if (const VoiceAssignmentSettings* settings = GetVoiceAssignmentSettings())
        {
            const ProgramChordProcessor& chord = settings->mChordProcessor;
            if (const NoteAndVelocity* note = chord.GetNthUsedChordNote(state.mChordNoteIndex))
            {
                // The offset is counted from the chord's lowest note: a chord note 64 above a
                // lowest note 60 gives +4.
                state.mChordNoteOffset = static_cast<std::int8_t>(note->GetNote() - chord.GetLowestNoteInChord());
                state.mChordNoteVelocity = static_cast<std::int8_t>(note->GetVelocity());
            }
        }

    if (!legato)
        DrawRandomValues(info);
    // Must follow the chord lookup and the random draw, because it copies their results from the
    // record into the lane. On a legato restart it writes the earlier random value again.
    UpdateSubRateParamsFromInitialState();
    // The lane is already written at this point, while the state is still the one from before the
    // restart.
    if (const VoiceModelBase* model = GetVoiceModel())
        model->RetriggerVoice(this, legato);
    mState = kSounding;
    if (const ProgramPatchBase* patch = state.mProgramPatch)
        mVector->GetSubRateParams().mInitialPitches[GetLane()] = patch->CalculateInitialKeyTrackPitchPlusPortamento(this);
}

const VoiceModelBase* Voice::GetVoiceModel() const
{
    const ProgramPatchBase* patch = GetProgramPatch();
    return patch != nullptr ? patch->GetVoiceModel() : nullptr;
}

void Voice::QuickRelease()
{
    // The model runs before the state changes, so it can still see which state the voice is
    // leaving.
    if (const VoiceModelBase* model = GetVoiceModel())
        model->QuickReleaseVoice(this);
    mVector->GetAudioRateParams().TouchTimeStamp();
    mState = kQuickRelease;
}

bool Voice::ReleaseKey()
{
    if (mInitialState == nullptr)
        return false;
    // Marked before the state test, so a voice that is allocated but not yet started also
    // remembers that its key was released.
    mInitialState->mKeyState = 2;
    if (mState != kSounding)
        return false;
    mState = kKeyReleased;
    return true;
}

void Voice::Steal()
{
    if (const VoiceModelBase* model = GetVoiceModel())
        model->StealVoice(this);
    mVector->GetAudioRateParams().TouchTimeStamp();
    mState = kStolen;
    // The record stays with the voice after a steal; Free is what hands it back.
    mVector->SetLaneActive(GetLane(), 0);
}

void Voice::Free()
{
    if (VoiceInitialState* state = mInitialState)
    {
        // Voices in states 1 and 2 have not been through Retrigger, so the model is not asked to
        // free them.
        if (mState >= kSounding)
            if (const VoiceModelBase* model = GetVoiceModel())
                model->FreeVoice(this);
        if (VoiceAttachment* attachment = state->mAttachment)
        {
            // The record drops its pointer before the attachment is told, so it no longer refers
            // to the attachment during that call.
            state->mAttachment = nullptr;
            attachment->ReleaseForVoice(this);
        }
        // The wave-sequencer block goes back to its pool once neither holder keeps it.
        if (state->mWaveSequencerState != nullptr)
            state->mWaveSequencerState->FreeVoiceInitialState(state);
        state->mWaveSequencerState = nullptr;
        // The record goes back last, since the model, the attachment and the sequencer block are
        // all released while it is still valid.
        if (Context* context = GetContext())
            context->GetVoiceInitialStatePool().Free(state);
        mInitialState = nullptr;
    }
    // Set before the idle check, which looks at this voice too: one freed from state 1 or 2 would
    // otherwise block the reset itself.
    mState = kFree;
    mVector->SetLaneActive(GetLane(), 0);
    ResetVectorWhenIdle();
}

void Voice::ResetVectorWhenIdle()
{
    const VoiceAudioRateParams& audio = mVector->GetAudioRateParams();
    for (int lane = 0; lane < SoundingVoiceVector::kNumLanes; ++lane)
    {
        if (audio.mLaneFlags[lane] != 0)
            return;
        // A waiting voice is recognised by its state, as its lane flag may still be 0.
        const Voice* voice = mVector->GetVoice(lane);
        if (voice != nullptr && (voice->mState == kAllocated || voice->mState == kAllocatedPending))
            return;
    }
    // The block is shared by all four lanes, so one lane in use is enough to keep it.
    mVector->GetSubRateParams().Reset();
    mVector->GetExtra(0) = VoiceVectorValueAndPointer();
    mVector->GetExtra(1) = VoiceVectorValueAndPointer();
}

bool Voice::IsVoiceReleaseComplete() const
{
    const ProgramPatchBase* patch = GetProgramPatch();
    return patch == nullptr
           || patch->IsVoiceReleaseComplete(this, static_cast<ProgramPatchBase::ReleaseCompletionIntent>(1));
}

int Voice::GetSeedLink() const
{
    return mInitialState != nullptr && mInitialState->mSeedLink != nullptr ? 1 : 0;
}

const std::uint8_t* Voice::GetHashTable() const
{
    return PearsonHashGenerator::DefaultTable.data();
}

bool Voice::ShouldHold() const
{
    // Chord voices of one key can differ here: with a hold range of 60 to 71, key 70 is inside,
    // but its chord voice at +4 has note 74 and is left to the patch.
    const int note = GetNoteNumber();
    if (const VoiceAssignmentSettings* settings = GetVoiceAssignmentSettings())
        if (settings->mHold.GetRawValue() != 0 && note >= settings->mHoldRange.GetMin() &&
            note <= settings->mHoldRange.GetMax())
            return true;
    const ProgramPatchBase* patch = GetProgramPatch();
    return patch != nullptr && patch->ShouldHold(static_cast<unsigned char>(note));
}
} // namespace Calliven
