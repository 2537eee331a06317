// Calliven::SoundingVoiceVector: four voices computed together (voice i is lane i & 3 of
// vector i / 4).
//
// The vector holds everything its voices compute, one lane per voice: the control-rate block
// (VoiceSubRateParams) that voices write when they start and modulation sources read, the
// audio-rate block (VoiceAudioRateParams), the lane active flags, the random generator its
// four lanes share and its four voices. It is the modulation sources' and the pitch
// modulation's view of its voices (PitchModVoiceData, a ModulationSourceData).
//
// To the envelopes and LFOs it is also the voices' view beyond ModulationSourceData
// (EGVoiceVectorData, LfoVoiceVectorData): the key-released and held marks of each lane's
// voice, the program's voice-variation amounts and each lane's reference voice, whose vector
// holds the state blocks of its modulators by list position (SetModulatorBlock).
//
// It also carries what the cost budget and the synthesis threads need: the index of the
// synthesis thread it runs on, its cost and its link in that thread's cost-ordered list
// (changed only under the real-time allocation mutex, DelayedActivationBase).
//
// Threads: the lanes are written by the thread that allocates, triggers and frees voices and
// read by the sub-rate thread; the vector takes no lock of its own and never allocates.
#pragma once

#include "Engine/LinkedList.h"
#include "SubRate/Components/Modulator/ModulatorVoiceViews.h"
#include "SubRate/Components/PitchMod/PitchModVoiceData.h"

#include <cstdint>

namespace Calliven
{
class ChannelValues;
class PatchProgram;
class PatchSoundingTrackData;
class ProgramPatchBase;
class SoundingVoiceVector;
class Voice;

/** A 32-bit value with a pointer, written by the code that owns it and cleared when the
    vector is reset. */
struct VoiceVectorValueAndPointer
{
    std::int32_t mValue = 0;
    void* mPointer = nullptr;
};

/** One entry of the per-modulator table of a control-rate block: an index (-1: none) and the
    modulator's state block. */
struct VoiceVectorTableEntry
{
    std::int32_t mIndex = -1;
    void* mPointer = nullptr;
};

/** The control-rate block of a voice vector: four-lane values, one lane per voice, in this
    order. Everything before the initial pitch is zero in an idle vector. */
struct VoiceSubRateParams
{
    static constexpr int kNumLanes = 4;
    static constexpr int kNumTableEntries = 32;
    /** The initial pitch of an idle lane (on the MIDI note scale). */
    static constexpr float kIdleInitialPitch = 69.0f;

    std::int32_t mNoteNumbers[kNumLanes] = {};       // 0..127
    std::int32_t mSecondNoteNumbers[kNumLanes] = {}; // 0..127
    std::int32_t mVelocities[kNumLanes] = {};        // 0..127
    std::int32_t mReleaseValues[kNumLanes] = {};     // 0 at every (re)trigger
    /** The poly-legato flags, Random 1 and 2 (0..1) and Random 3 and 4 (-1..1). */
    VoiceVectorModulationValues mModulationValues;
    float mVoiceRandomValues[kNumLanes] = {}; // -1..1, from the voice's initial state
    /** The poly-aftertouch smoother: the smoothed value (0..127, what the sources read), its
        second value (1.0 after initialisation) and the double-precision state. */
    float mPolyAftertouch[kNumLanes] = {};
    float mPolyAftertouchSecond[kNumLanes] = {};
    double mPolyAftertouchState[kNumLanes] = {};
    /** Key-track pitch plus portamento when the voice started (MIDI note scale). */
    float mInitialPitches[kNumLanes] = {kIdleInitialPitch, kIdleInitialPitch, kIdleInitialPitch,
                                        kIdleInitialPitch};
    VoiceVectorValueAndPointer mTableHeader;
    VoiceVectorTableEntry mTable[kNumTableEntries];

    /** Back to an idle block: every lane value before the initial pitch 0, the initial
        pitches 69.0, the header cleared and every table entry index -1 with no pointer. */
    void Reset() { *this = VoiceSubRateParams(); }
};

/** The audio-rate block of a voice vector. */
struct VoiceAudioRateParams
{
    explicit VoiceAudioRateParams(SoundingVoiceVector* vector) : mVector(vector) {}

    SoundingVoiceVector* mVector;
    /** The engine tick of the last change. */
    std::uint32_t mTimeStamp = 0;
    /** Non-zero while the lane's voice is active on the audio side. */
    std::uint32_t mLaneFlags[VoiceSubRateParams::kNumLanes] = {};

    /** Marks the block changed: the time stamp becomes the engine's current tick count (the
        context's time stamp; unchanged without a context). Defined beside the voice. */
    void TouchTimeStamp();
};

class SoundingVoiceVector : public PitchModVoiceData, public EGVoiceVectorData, public LfoVoiceVectorData
{
public:
    static constexpr int kNumLanes = VoiceSubRateParams::kNumLanes;

    explicit SoundingVoiceVector(Context* context = nullptr)
        : PitchModVoiceData(context), mAudioRateParams(this), mUsageLink(this), mFreeLanesLink(this),
          mLink(this)
    {
    }
    SoundingVoiceVector(const SoundingVoiceVector&) = delete;
    SoundingVoiceVector& operator=(const SoundingVoiceVector&) = delete;

    using ModulationSourceData::SetContext;

    /** The synthesis thread it runs on; -1 (or any index the thread manager does not have)
        means none. */
    int GetSynthesisThreadIndex() const { return mSynthesisThreadIndex; }
    void SetSynthesisThreadIndex(int index) { mSynthesisThreadIndex = index; }

    int GetCost() const { return mCost; }
    void SetCost(int cost) { mCost = cost; }
    /** The key of the synthesis threads' ordered lists: the cost. */
    int GetSortKeyVectorCost() const { return mCost; }

    /** The lane's active flag: non-zero while the lane holds a voice. */
    std::uint32_t GetLaneActive(int lane) const { return mLaneActive[lane & 3]; }
    void SetLaneActive(int lane, std::uint32_t active) { mLaneActive[lane & 3] = active; }

    VoiceSubRateParams& GetSubRateParams() { return mSubRateParams; }
    const VoiceSubRateParams& GetSubRateParams() const { return mSubRateParams; }
    VoiceAudioRateParams& GetAudioRateParams() { return mAudioRateParams; }
    const VoiceAudioRateParams& GetAudioRateParams() const { return mAudioRateParams; }
    /** The voice model's DSP block of the vector, or null. */
    void* GetDynamicVoiceDsp() const { return mDynamicVoiceDsp; }
    void SetDynamicVoiceDsp(void* dsp) { mDynamicVoiceDsp = dsp; }

    /** The program patch whose voices the vector computes, or null. */
    void SetProgramPatch(ProgramPatchBase* patch) { mProgramPatch = patch; }

    /** The generator state the four lanes share (x = x * 196314165 + 907633515). */
    std::uint32_t GetRandomState() const { return mRandomState; }
    void SetRandomState(std::uint32_t state) { mRandomState = state; }
    /** One step of the shared generator; returns the new state. */
    std::uint32_t NextRandom()
    {
        mRandomState = mRandomState * 196314165u + 907633515u;
        return mRandomState;
    }

    /** The voice of a lane, or null. */
    Voice* GetVoice(int lane) const { return mVoices[lane & 3]; }
    void SetVoice(int lane, Voice* voice) { mVoices[lane & 3] = voice; }

    /** Enters the state block of the modulator at a list position 0..kNumTableEntries-1 in the
        table (null: the position holds none); other positions are ignored. Whoever builds the
        vector's modulator blocks enters them; a reset of the vector clears them. */
    void SetModulatorBlock(int position, ModulatorBaseSubRateParams* block);
    /** The entry of a list position: the position and the block, or -1 and null. */
    ModulatorBlockEntry GetModulatorBlock(int position) const;

    /** Two further value and pointer pairs, cleared with the block when the vector is reset. */
    VoiceVectorValueAndPointer& GetExtra(int index) { return mExtra[index & 1]; }

    /** The vector's link in the voice pool's usage list. */
    ListLink<SoundingVoiceVector>& GetUsageLink() { return mUsageLink; }
    /** The vector's link in its patch's list of vectors with free lanes. */
    ListLink<SoundingVoiceVector>& GetFreeLanesLink() { return mFreeLanesLink; }
    /** The vector's link in its synthesis thread's cost-ordered list. */
    ListLink<SoundingVoiceVector>& GetLink() { return mLink; }
    const ListLink<SoundingVoiceVector>& GetLink() const { return mLink; }

    /** The program of its patch, that program's sounding track data (null when either is
        missing), and the channel values and voice modifiers that track data holds. */
    PatchProgram* GetProgram() const;
    PatchSoundingTrackData* GetSoundingTrackData() const;

    /** Starts the lane's poly-aftertouch smoother at the current poly aftertouch of the note
        of the lane voice's cluster (0 when the lane is not active); the other lanes keep
        theirs. Defined beside the voice, which knows its cluster; it calls the form below. */
    void InitializePolyAftertouchSmoother(int lane);
    /** Starts the lane's smoother at the sounding track's poly aftertouch of the note (0 when
        the lane is not active, the note is outside 0..127 or there is no track): the value,
        1.0 as its second value and the value as the double state. */
    void InitializePolyAftertouchSmoother(int lane, int note);

    // ModulationSourceData
    const VoiceVectorModulationValues* GetVoiceVectorModulationValues() const override
    {
        return &mSubRateParams.mModulationValues;
    }
    const ChannelValues* GetChannelValues() const override;
    std::int32_t GetNumSoundingVoices() const override;
    const PerformanceModulationData* GetPerformance() const override;
    ProgramPatchBase* GetProgramPatch() const override { return mProgramPatch; }
    Voice* GetVoiceOfLane(int lane) const override { return mVoices[lane & 3]; }
    const std::int32_t* GetNoteNumbers() const override { return mSubRateParams.mNoteNumbers; }
    const std::int32_t* GetVelocities() const override { return mSubRateParams.mVelocities; }
    const std::int32_t* GetReleaseVelocities() const override { return mSubRateParams.mReleaseValues; }
    const float* GetPolyAftertouch() const override { return mSubRateParams.mPolyAftertouch; }
    bool UsesAlternatePerformanceState() const override { return false; }

    // PitchModVoiceData
    const VoiceVariationSettings* GetVoiceVariationSettings() const override;
    float GetSoundingTrackTune() const override;
    const VoiceModifiers* GetVoiceModifiers() const override;
    PitchVariationTable GetVoicePitchVariationTable(int) const override { return {}; }

    // EGVoiceVectorData
    /** False when the lane holds no voice or a free one; else the key-released mark of the
        voice's start record (key state 2) and Voice::ShouldHold. */
    bool GetLaneVoice(int lane, bool& keyReleased, bool& held) const override;

    // LfoVoiceVectorData
    /** The program patch's voice-variation "Master" (percent) and "LFO" (normalised) amounts,
        with their routings evaluated on the track's channel values (without channel values,
        the plain amounts); false when the patch has no voice-variation settings. */
    bool GetVoiceVariationAmounts(float& master, float& lfo) const override;
    /** The reference voice of a lane is the voice its start record's seed link names, while
        that voice is another one and in use; the entry is that voice's vector's block at the
        position, the lane that voice's lane. */
    bool GetReferenceVoiceEntry(int lane, int position, ModulatorBlockEntry& entry, int& referenceLane) const override;

private:
    int mCost = 0;
    int mSynthesisThreadIndex = -1;
    std::uint32_t mLaneActive[kNumLanes] = {};
    VoiceSubRateParams mSubRateParams;
    VoiceAudioRateParams mAudioRateParams;
    void* mDynamicVoiceDsp = nullptr;
    ProgramPatchBase* mProgramPatch = nullptr;
    std::uint32_t mRandomState = 0;
    Voice* mVoices[kNumLanes] = {};
    VoiceVectorValueAndPointer mExtra[2];
    ListLink<SoundingVoiceVector> mUsageLink;
    ListLink<SoundingVoiceVector> mFreeLanesLink;
    ListLink<SoundingVoiceVector> mLink;
};
} // namespace Calliven
