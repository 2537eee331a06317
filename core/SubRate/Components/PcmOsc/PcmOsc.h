// Calliven::PcmOsc: the sample-playback oscillator's per-voice set-up. When a voice starts (or
// a wave sequence steps) it picks the key zone for the note, the sample's start, end and loop
// frames, plays from memory or takes a streaming buffer, and sets the channels, levels,
// mu-law decoder states and pitch offsets of the voice's lane; on every control-rate tick it
// turns the lane's pitch into a phase increment; on release it gives the lane's resources back.
//
// Everything per voice lives in the two four-lane blocks below (lane = voice index & 3). All
// operations run on the sub-rate thread and never allocate; changes to the sample-bank model
// (using and releasing start-cache PCM) are posted to the edit thread.
#pragma once

#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "SubRate/Components/PcmOsc/PcmOscViews.h"
#include "Util/FloatVectorBase.h"

#include <cstdint>

namespace Calliven
{
class Context;
class MultiSampleBase;
class StreamingBuffer;

/** Why a lane refused its sample's offsets (kConsistent: it did not). Offsets come from bank
    files, so none is trusted: a lane plays only a start, end and loop that lie in order within
    the frames of the data. */
enum class PcmSampleDataCheck : std::uint8_t
{
    kConsistent = 0,
    kZeroLength = 1,         // the data holds no frames
    kEndBeforeStart = 2,     // the last frame lies before the start
    kLoopStartAfterEnd = 3,  // a looped sample's loop starts after its last frame
    kBeyondSampleData = 4,   // the start, the last frame or the loop start is not a frame of the data
};

struct PcmOscSubRateParams
{
    /** The voice's modulated pitch (semitones, 69 = the sample's reference) and the second
        pitch vector of the voice's pitch processing. */
    FloatVectorBase mPitch;
    FloatVectorBase mSecondPitch;
    float mLastPitch[4] = {};
    std::int32_t mLanePitchOffset[4] = {}; // Q16 semitones
    std::int32_t mBaseIncrement[4] = {};   // Q26
    PcmSampleDataSourceView* mDataSource[4] = {};
    std::int32_t mStartFrame[4] = {};
    std::uint8_t mOriginalKey[4] = {};
    std::uint8_t mReverse[4] = {};
    std::uint8_t mFixedPitch[4] = {};
    std::uint8_t mPcmInUse[4] = {};
    std::int32_t mVelocityZoneTune[4] = {};     // Q16 semitones
    std::int32_t mWaveSequenceOffset[4] = {};   // Q16 semitones
    /** The outcome of the last set-up's check of the sample's offsets. */
    PcmSampleDataCheck mSampleDataCheck[4] = {};
};

struct PcmOscAudioRateParams
{
    const char* mData[4] = {};
    std::int32_t mFramesInMemory[4] = {};
    StreamingBuffer* mStreamingBuffer[4] = {};
    std::int32_t mPhaseIncrement[4] = {};        // Q26
    std::int32_t mInitialPhaseIncrement[4] = {}; // Q26
    std::int32_t mFramesToPlay[4] = {};
    std::int32_t mLoopLength[4] = {};
    float mLoopTuneScale[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float mLeftLevel[4] = {};
    float mRightLevel[4] = {};
    std::int32_t mSampleSize[4] = {};
    std::int32_t mChannelSelect[4] = {};
    std::int16_t mMuLawState[4][2][4] = {};
    bool mCompressed[4] = {};
    bool mOneShot[4] = {};
    bool mStereo[4] = {};
};

/** What a wave sequence step gives instead of the oscillator's own settings. */
struct PcmOscInitOverrides
{
    const PcmMultiSampleView* mMultiSample = nullptr;
    int mStartOffsetIndex = 0;
    bool mDoNotStart = false;
    int mOctave = 0;
    int mSemitones = 0;
    int mCents = 0;
    int mFurtherSemitones = 0;
    float mLevels[2] = {1.0f, 1.0f};
    int mStereoChoice = 0;
    /** 0 the zone decides, 1 follow the note, 2 or 3 fixed. */
    int mFixedPitchMode = 0;
    /** A sample step's bank multisample (the concrete oscillator finds its velocity zone from
        it), its reverse flag and its offset for choosing samples, in semitones. */
    const MultiSampleBase* mStepMultiSample = nullptr;
    bool mReverse = false;
    float mSampleSelectOffset = 0.0f;
};

/** The frequency offset: -10.0..+10.0 Hz in tenths. */
class ParamDescFreqOffset : public LinearFrequencyParameterDescriptor<10>
{
public:
    ParamDescFreqOffset();
    static ParamDescFreqOffset sInstance;
};

class PcmOsc
{
public:
    /** What one lane's set-up is given of its voice. */
    struct LaneVoice
    {
        Context* mContext = nullptr;
        int mLane = 0;
        int mNoteNumber = 0;
        /** The velocity of the voice's note (0..127): a wave sequence step's levels follow it. */
        int mVelocity = 127;
    };

    PcmOsc() = default;
    virtual ~PcmOsc() = default;

    /** The oscillator's start-offset setting of a lane (mapped through the velocity zone). */
    virtual int GetStartOffsetValue(int /*lane*/) const { return mStartOffsetValue; }
    /** The frequency offset of a lane in tenths of a hertz, modulations included. */
    virtual int GetFrequencyOffsetTenthsHz(int /*lane*/) const { return mFrequencyOffsetTenthsHz; }
    /** The velocity zone of a wave sequence step, or null. */
    virtual const PcmVelocityZoneView* GetWaveSequenceVelocityZone(const PcmOscInitOverrides&) const { return nullptr; }
    /** The multisample a wave sequence step plays: the overrides' view; a concrete oscillator
        may find it from the step's bank multisample instead. */
    virtual const PcmMultiSampleView* GetWaveSequenceMultiSample(const PcmOscInitOverrides& overrides) const
    {
        return overrides.mMultiSample;
    }

    void SetStartOffsetValue(int value) { mStartOffsetValue = value; }
    void SetFrequencyOffsetTenthsHz(int value) { mFrequencyOffsetTenthsHz = value; }

    /** Sets the lane up to play the note's key zone, its levels the velocity zone's factors at
        the velocity (0..127, rounded) for the key zone's relative levels times the given
        levels; false (and nothing playing) when it
        cannot: no multisample, a negative note, no zone or sample, an always-reverse sample,
        a refused start, offsets the data does not hold (the lane's mSampleDataCheck says
        which), data not loaded, or no free streaming buffer. A lane set up holds its data's
        owner (a bank) until Free, and so does its queued use until it has run: set a lane up
        only once it is free. */
    bool InitializeCommon(const LaneVoice& voice, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                          float keyPitch, float velocity, const PcmMultiSampleView* multiSample,
                          const PcmVelocityZoneView* velocityZone, const float levels[2],
                          const PcmOscInitOverrides* overrides);
    /** A wave sequence step: frees the lane and sets it up again with the step's settings. */
    bool WaveSequenceReInitialize(const LaneVoice& voice, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                                  float keyPitch, const PcmOscInitOverrides& overrides);
    /** A sample step that does not restart the lane: recomputes the lane's level pair for the
        key zone of the note and the voice's velocity, leaving the start it plays, its decoder state and its channels alone. False (nothing changed) without
        a velocity zone, multisample, zone or sample. */
    bool WaveSequenceAdjustTrim(const LaneVoice& voice, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                                float keyPitch, const PcmOscInitOverrides& overrides);
    /** Gives back the lane's PCM use (posted) and streaming buffer, and its hold on the
        data's owner: with the posted release once it has run, else at once. */
    static void Free(Context* context, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio, int lane);
    /** Converts the lanes' pitches to phase increments (unchanged lanes keep their base
        increment unless forced) and adds the frequency offset. Answers the moving lanes as a
        mask (bit i: lane i). */
    double ProcessPhaseInc(const int noteNumbers[4], PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                           bool force) const;
    /** One lane of it. */
    bool ProcessLanePhaseInc(int lane, int noteNumber, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                             bool force) const;

    /** Checks a sample's offsets against its data before a lane takes anything for it: start
        and last frame (end) inclusive, the loop start only for a looped sample. */
    static PcmSampleDataCheck CheckSampleData(int numSampleFrames, int start, int end, int loopStart, bool oneShot);
    /** A sentence saying what the check found. */
    static const char* GetSampleDataCheckText(PcmSampleDataCheck check);
    /** Q16 semitones of tenths of cents, in 64 bits. */
    static std::int64_t TenthsOfCentsToQ16(int tenths) { return std::int64_t(tenths) * 65536 / 1000; }
    static std::int32_t SaturateToInt32(std::int64_t value);

private:
    /** The note whose key zone plays: the key pitch's floor plus the overrides' transposes. */
    static int GetZoneNote(float keyPitch, const PcmOscInitOverrides* overrides);
    /** Converts one lane's pitch (the modulated part already in Q16); answers whether it moves. */
    static bool ConvertLane(int lane, int noteNumber, std::int32_t modulatedQ16, float pitch, float secondPitch,
                            PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio, bool force);
    void AddFrequencyOffset(int lane, const PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio) const;
    void SetLevels(const PcmKeyZoneView& zone, const PcmSampleView& sample, const PcmSampleDataSourceView& source,
                   const PcmVelocityZoneView& velocityZone, int velocity, const float levels[2], int stereoChoice,
                   PcmOscAudioRateParams& audio, int lane) const;
    /** A velocity as the velocity zone takes it: rounded into 0..127 (no number: 0). */
    static int VelocityOf(float velocity);

    int mStartOffsetValue = 0;
    int mFrequencyOffsetTenthsHz = 0;
};
} // namespace Calliven
