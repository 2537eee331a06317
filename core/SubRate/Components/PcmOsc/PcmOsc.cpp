/*
 * Turns a note into the playback state of one of four lanes, and keeps that lane's phase increment
 * up to date while it sounds. InitializeCommon walks from multisample to key zone, sample and data
 * source, writes the pitch terms, forces a first conversion, checks the offsets, and takes a
 * streaming buffer and a hold on the data last. ProcessPhaseInc then reconverts lanes whose pitch
 * differs from mLastPitch. Free undoes the set-up and must precede the next one, as
 * WaveSequenceReInitialize shows. The methods share their state through the two parameter blocks.
 */
#include "SubRate/Components/PcmOsc/PcmOsc.h"

#include "Engine/Context.h"
#include "SubRate/Streaming/StreamingManager.h"
#include "Util/PitchUtil.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <limits>

namespace Calliven
{
namespace
{
/** ln(2) / 12 in Q30. */
constexpr std::int64_t kLn2Over12Q30 = 62021759;
constexpr int kImmediatePriority = 3;
} // namespace

ParamDescFreqOffset::ParamDescFreqOffset()
    : LinearFrequencyParameterDescriptor<10>("NV-3 Freq Offset", -10.0f, 10.0f, true, true, true)
{
}

ParamDescFreqOffset ParamDescFreqOffset::sInstance;

// Values out of range stop at the nearest limit instead of wrapping: 2147483648 becomes
// 2147483647. Callers form their sums in 64 bits and narrow them here.
std::int32_t PcmOsc::SaturateToInt32(std::int64_t value)
{
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

namespace
{
/** The modulated pitch's offset from 69 in Q16 semitones, truncated toward zero (pitches
    clamped to +-16000 semitones so that the conversion cannot overflow). */
inline __m128i ModulatedPitchQ16(__m128 pitch)
{
    const __m128 offset = _mm_sub_ps(pitch, _mm_set1_ps(69.0f));
    // 16000 * 65536 is 1048576000, which fits 32 bits. A pitch of 70.5 gives 1.5 * 65536 = 98304.
    // The operand order matters for NaN: _mm_max_ps answers its second operand then, so a NaN
    // pitch becomes -16000 semitones.
    const __m128 clamped = _mm_min_ps(_mm_max_ps(offset, _mm_set1_ps(-16000.0f)), _mm_set1_ps(16000.0f));
    return _mm_cvttps_epi32(_mm_mul_ps(clamped, _mm_set1_ps(65536.0f)));
}
} // namespace

bool PcmOsc::ConvertLane(int lane, int noteNumber, std::int32_t modulatedQ16, float pitch, float secondPitch,
                         PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio, bool force)
{
    // A fixed-pitch lane cancels the note's own contribution. With original key 60 and note 72
    // this adds -12 semitones, so a pitch of 72 sounds as 60 would, while modulation on top of the
    // note still counts.
    const std::int64_t fixed = sub.mFixedPitch[lane] != 0 ? (std::int64_t(sub.mOriginalKey[lane]) - noteNumber) * 65536 : 0;
    const std::int64_t total = fixed + modulatedQ16 + sub.mLanePitchOffset[lane] + sub.mVelocityZoneTune[lane] +
                               sub.mWaveSequenceOffset[lane];
    std::uint32_t scale = PitchUtil::ConvertPitchQ16ToFreqScaleQ24(SaturateToInt32(total));
    // The cap keeps the multiplication by 4, which takes Q24 to Q26, inside a signed 32-bit value:
    // 0x0FFFFFFF * 4 is 0x3FFFFFFC. The fastest playback is therefore just under 16 times the
    // normal rate, whose increment is 67108864.
    if (scale > 0x0FFFFFFFu)
        scale = 0x0FFFFFFFu;
    sub.mBaseIncrement[lane] = static_cast<std::int32_t>(scale * 4u);
    audio.mPhaseIncrement[lane] = sub.mBaseIncrement[lane];
    sub.mLastPitch[lane] = pitch;
    // A forced conversion reports no movement, whatever the second pitch is. The increment and
    // mLastPitch are already written by now, so the next unforced call compares against this
    // pitch.
    if (force)
        return false;
    // The second pitch is bounded to +-256 semitones (NaN: none) so that the product stays within
    // 64 bits; beyond that bound the answer (moving or not) is the same.
    const double secondBounded = std::isnan(secondPitch) ? 0.0 : std::min(std::max(double(secondPitch), -256.0), 256.0);
    const std::int64_t second = static_cast<std::int64_t>(secondBounded * 65536.0);
    // This is the slope of the exponential pitch curve: scale * ln(2) / 12 per semitone, times the
    // second pitch. One semitone at scale 2^24 gives 969089, so the lane moves. With the second
    // pitch at most 2^24 in Q16 and the scale below 2^28, the first product is at most 2^52, and
    // after the shift the second stays below 2^62.
    const std::int64_t rate = ((second * std::int64_t(scale)) >> 16) * kLn2Over12Q30 >> 30;
    return SaturateToInt32(rate) != 0;
}

void PcmOsc::AddFrequencyOffset(int lane, const PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio) const
{
    const int offset = GetFrequencyOffsetTenthsHz(lane);
    if (offset == 0)
        return;
    // The offset is in tenths of a hertz, so dividing by 4400 relates it to 440 Hz, and 67108864
    // is 1.0 in Q26. The power of two applies the lane's pitch offset, 786432 being twelve
    // semitones in Q16. With a lane offset of 0, 10 tenths add about 152520.
    const double add = double(offset) * std::exp2(double(sub.mLanePitchOffset[lane]) / 786432.0) / 4400.0 * 67108864.0;
    const double sum = double(audio.mPhaseIncrement[lane]) + add;
    // The sum is clamped while still a double, because casting one beyond the 32-bit range is
    // undefined.
    audio.mPhaseIncrement[lane] =
        sum >= 2147483647.0 ? std::numeric_limits<std::int32_t>::max()
                            : (sum <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min() : static_cast<std::int32_t>(sum));
}

bool PcmOsc::ProcessLanePhaseInc(int lane, int noteNumber, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                                 bool force) const
{
    lane &= 3;
    const float pitch = sub.mPitch.GetLane(lane);
    bool moving = false;
    // An unchanged pitch still rewrites the increment from the base. AddFrequencyOffset adds to
    // mPhaseIncrement in place, so without this the offset would pile up on each call.
    if (pitch == sub.mLastPitch[lane] && !force)
        audio.mPhaseIncrement[lane] = sub.mBaseIncrement[lane];
    else
    {
        alignas(16) std::int32_t q16[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(q16), ModulatedPitchQ16(sub.mPitch.GetNative()));
        moving = ConvertLane(lane, noteNumber, q16[lane], pitch, sub.mSecondPitch.GetLane(lane), sub, audio, force);
    }
    AddFrequencyOffset(lane, sub, audio);
    return moving;
}

// The answer is a small whole number held in a double: lanes 0 and 2 moving give 5.0. A forced
// call answers 0, since ConvertLane then reports no movement.
double PcmOsc::ProcessPhaseInc(const int noteNumbers[4], PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                               bool force) const
{
    alignas(16) float pitch[4];
    alignas(16) float second[4];
    alignas(16) std::int32_t q16[4];
    const __m128 pitches = sub.mPitch.GetNative();
    // The comparison is also true for NaN, so a lane whose pitch is NaN is converted on each call
    // instead of being taken as unchanged.
    const int changed = force ? 0xF : _mm_movemask_ps(_mm_cmpneq_ps(pitches, _mm_loadu_ps(sub.mLastPitch)));
    // Only a changed lane converts its pitch; the usual tick changes none.
    if (changed != 0)
    {
        _mm_store_ps(pitch, pitches);
        _mm_store_ps(second, sub.mSecondPitch.GetNative());
        _mm_store_si128(reinterpret_cast<__m128i*>(q16), ModulatedPitchQ16(pitches));
    }
    int mask = 0;
    for (int lane = 0; lane < 4; ++lane)
    {
        if ((changed >> lane) & 1)
        {
            if (ConvertLane(lane, noteNumbers[lane], q16[lane], pitch[lane], second[lane], sub, audio, force))
                mask |= 1 << lane;
        }
        else
            audio.mPhaseIncrement[lane] = sub.mBaseIncrement[lane];
        AddFrequencyOffset(lane, sub, audio);
    }
    return mask;
}

void PcmOsc::SetLevels(const PcmKeyZoneView& zone, const PcmSampleView& sample, const PcmSampleDataSourceView& source,
                       const PcmVelocityZoneView& velocityZone, int velocity, const float levels[2],
                       int stereoChoice, PcmOscAudioRateParams& audio, int lane) const
{
    // Each channel's factor (the zone's level at the velocity with that channel's relative
    // level) times that channel's given level.
    const FloatVectorBase coefficients = velocityZone.CalcLevelCoeff(velocity, zone.GetRelativeLevel()) *
                                         FloatVectorBase(levels[0], levels[1], 0.0f, 0.0f);
    float left = coefficients.GetLane(0);
    float right = 0.0f;
    int select = 0;
    const bool stereoSource = source.GetNumChannels() >= 2;
    if (stereoSource)
    {
        // The zone's own channel choice wins; the caller's choice counts only when the zone gives
        // 0. With 0 left after both, the two channels play with their own coefficients, otherwise
        // the first coefficient serves both sides. A mono source keeps select 0 and a right level
        // of 0.
        select = zone.GetChannelSelect();
        if (select == 0)
            select = stereoChoice;
        right = select == 0 ? coefficients.GetLane(1) : left;
    }
    audio.mChannelSelect[lane] = select;
    audio.mStereo[lane] = stereoSource && select == 0;

    // The boost, a factor of 4 or about 12 dB, takes precedence: a boosted sample gets no
    // normalization even when compressed. The branches below read mCompressed, so the caller must
    // have set it for the lane beforehand.
    if (sample.GetBoost12dB())
    {
        left *= 4.0f;
        right *= 4.0f;
    }
    else if (audio.mCompressed[lane] && stereoSource)
    {
        if (select == 0)
        {
            left *= source.GetNormalizationFactor(0);
            right *= source.GetNormalizationFactor(1);
        }
        else
        {
            // Select 2 takes the second channel's factor, index 1; other nonzero selects take
            // index 0.
            left *= source.GetNormalizationFactor(select == 2 ? 1 : 0);
            right = left;
        }
    }
    else if (audio.mCompressed[lane])
    {
        left *= source.GetNormalizationFactor(0);
    }
    audio.mLeftLevel[lane] = left;
    audio.mRightLevel[lane] = right;
}

int PcmOsc::VelocityOf(float velocity)
{
    if (std::isnan(velocity))
        return 0;
    // Clamping comes before rounding, so lround sees only 0 to 127. Halves round away from zero:
    // 63.5 gives 64.
    return static_cast<int>(std::lround(std::min(std::max(velocity, 0.0f), 127.0f)));
}

// The order of the tests decides which reason is reported when several apply. The end is the last
// frame played, so with 100 frames an end of 99 passes and 100 does not. Passing guarantees end -
// start >= 0 and, for a looped sample, a loop of at least one frame; InitializeCommon relies on
// both.
PcmSampleDataCheck PcmOsc::CheckSampleData(int numSampleFrames, int start, int end, int loopStart, bool oneShot)
{
    if (numSampleFrames <= 0)
        return PcmSampleDataCheck::kZeroLength;
    if (end < start)
        return PcmSampleDataCheck::kEndBeforeStart;
    if (!oneShot && loopStart > end)
        return PcmSampleDataCheck::kLoopStartAfterEnd;
    if (start < 0 || end >= numSampleFrames || (!oneShot && loopStart < 0))
        return PcmSampleDataCheck::kBeyondSampleData;
    return PcmSampleDataCheck::kConsistent;
}

const char* PcmOsc::GetSampleDataCheckText(PcmSampleDataCheck check)
{
    switch (check)
    {
    case PcmSampleDataCheck::kConsistent: return "The sample's offsets lie within its data.";
    case PcmSampleDataCheck::kZeroLength: return "The sample holds no frames.";
    case PcmSampleDataCheck::kEndBeforeStart: return "The sample ends before its start.";
    case PcmSampleDataCheck::kLoopStartAfterEnd: return "The sample's loop starts after its end.";
    case PcmSampleDataCheck::kBeyondSampleData: return "The sample's offsets lie beyond its data.";
    }
    return "The sample's offsets are not understood.";
}

bool PcmOsc::InitializeCommon(const LaneVoice& voice, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                              float keyPitch, float velocity, const PcmMultiSampleView* multiSample,
                              const PcmVelocityZoneView* velocityZone, const float levels[2],
                              const PcmOscInitOverrides* overrides)
{
    const int lane = voice.mLane & 3;
    sub.mPcmInUse[lane] = 0;
    sub.mSampleDataCheck[lane] = PcmSampleDataCheck::kConsistent;
    // A key pitch that is no number is no note.
    if (std::isnan(keyPitch))
        return false;
    const int note = GetZoneNote(keyPitch, overrides);

    if (multiSample == nullptr || note < 0 || velocityZone == nullptr)
        return false;
    const PcmKeyZoneView* zone = multiSample->GetZoneForNote(note);
    if (zone == nullptr || zone->GetSample() == nullptr)
        return false;
    const PcmSampleView& sample = *zone->GetSample();
    PcmSampleDataSourceView* source = sample.GetMutableSampleDataSource();
    if (source == nullptr)
        return false;
    sub.mDataSource[lane] = source;
    audio.mSampleSize[lane] = source->GetSampleSizeBytes();
    audio.mCompressed[lane] = source->GetCompressionType() == 1;

    // The constant 0x450000 is 69 semitones in Q16, matching the 69 that ModulatedPitchQ16
    // subtracts. With original key 60 and no tuning or base pitch the offset is 9 semitones, or
    // 589824, and a pitch of 60 contributes -9, so the sum is 0 at the original key.
    sub.mLanePitchOffset[lane] = SaturateToInt32(std::int64_t(source->GetBasePitch()) +
                                                 TenthsOfCentsToQ16(zone->GetTuneTenthsOfCents()) -
                                                 std::int64_t(zone->GetOriginalKey()) * 65536 + 0x450000);
    sub.mOriginalKey[lane] = static_cast<std::uint8_t>(zone->GetOriginalKey());
    bool fixedPitch = zone->GetFixedPitch();
    if (overrides != nullptr && overrides->mFixedPitchMode != 0)
        fixedPitch = overrides->mFixedPitchMode >= 2;
    sub.mFixedPitch[lane] = fixedPitch ? 1 : 0;
    // Cents become Q16 semitones, rounded to nearest: 50 cents give 32768.
    sub.mVelocityZoneTune[lane] =
        SaturateToInt32(static_cast<std::int64_t>(std::llround(double(velocityZone->GetTuneCents()) * 65536.0 / 100.0)));

    // ConvertLane reads the lane offset, original key, fixed flag and zone tune, so this must
    // follow the assignments above. It also needs mPitch and mWaveSequenceOffset, which the caller
    // has to fill before the set-up. Forcing it ignores an mLastPitch left by an earlier voice.
    ProcessLanePhaseInc(lane, voice.mNoteNumber, sub, audio, true);
    audio.mInitialPhaseIncrement[lane] = audio.mPhaseIncrement[lane];

    // The source is already recorded in the lane, but its owner hold is taken only near the end. A
    // failure in between must clear the pointer, or Free would give back a hold that was never
    // taken.
    auto fail = [&] {
        sub.mDataSource[lane] = nullptr;
        return false;
    };
    if (sample.GetAlwaysReverse())
        return fail();
    int startIndex = 0;
    if (overrides != nullptr)
    {
        if (overrides->mDoNotStart || velocityZone->RefusesToStart())
            return fail();
        // An override's index is used as it stands, whereas the oscillator's own setting is first
        // mapped through the velocity zone.
        startIndex = overrides->mStartOffsetIndex;
    }
    else
    {
        if (velocityZone->RefusesToStart())
            return fail();
        startIndex = velocityZone->MapStartOffset(GetStartOffsetValue(lane));
    }

    const int start = sample.GetStartOffsetSampleFrames(startIndex);
    const int end = sample.GetEndOffsetSampleFrames();
    const int loopStart = sample.GetLoopStartOffsetSampleFrames();
    const bool oneShot = sample.GetOneShot();
    sub.mStartFrame[lane] = start;
    sub.mReverse[lane] = 0;
    audio.mOneShot[lane] = oneShot;
    // Nothing is read, used or taken for offsets the data does not hold.
    sub.mSampleDataCheck[lane] = CheckSampleData(source->GetNumSampleFrames(), start, end, loopStart, oneShot);
    if (sub.mSampleDataCheck[lane] != PcmSampleDataCheck::kConsistent)
        return fail();
    if (!source->IsDataLoadedForStartOffset(start, false))
        return fail();
    // The end frame is inclusive, so this is the distance to the last frame, not a count, while
    // the loop length below adds 1. Start 100, end 1099 and loop start 600 give 999 frames to play
    // and a loop of 500.
    const std::int64_t framesToPlay = std::int64_t(end) - start;
    audio.mFramesToPlay[lane] = SaturateToInt32(framesToPlay);
    audio.mLoopLength[lane] = oneShot ? 0 : SaturateToInt32(std::int64_t(end) - loopStart + 1);

    PcmStartCacheView* cache = source->GetStartCacheContainingStartOffsetSample(start, false);
    int inMemory = 0;
    audio.mData[lane] = source->GetSampleDataForStartOffsetImpl(cache, start, &inMemory);
    audio.mFramesInMemory[lane] = inMemory;
    audio.mStreamingBuffer[lane] = nullptr;
    // The last frame lies framesToPlay after the start, so memory suffices only when it holds more
    // than that. With 1000 frames in memory, a distance of 999 needs no buffer; 1000 does, and
    // streaming begins at start + 1000.
    if (framesToPlay >= inMemory)
    {
        if (voice.mContext == nullptr)
            return fail();
        StreamingBuffer* buffer = voice.mContext->GetStreamingManager().PrepareBuffer(
            source, SaturateToInt32(std::int64_t(start) + inMemory), end, !oneShot, loopStart, false);
        // This is the last step that can fail. No later path has to return the buffer, and no
        // owner hold has been taken yet.
        if (buffer == nullptr)
            return fail();
        audio.mStreamingBuffer[lane] = buffer;
    }

    // The loop tuning becomes a plain ratio by dividing out Q24: 12000 tenths of cents are 786432
    // in Q16, an octave, which gives 2.0.
    audio.mLoopTuneScale[lane] =
        oneShot ? 1.0f
                : static_cast<float>(double(PitchUtil::ConvertPitchQ16ToFreqScaleQ24(SaturateToInt32(
                                         TenthsOfCentsToQ16(sample.GetLoopTuneTenthsOfCents())))) /
                                     16777216.0);

    const int stereoChoice = overrides != nullptr ? overrides->mStereoChoice : velocityZone->GetStereoChoice();
    SetLevels(*zone, sample, *source, *velocityZone, VelocityOf(velocity), levels, stereoChoice, audio, lane);
    if (audio.mCompressed[lane])
    {
        // The decoder starts from the state stored for the start it plays.
        const int channels = source->GetNumChannels() >= 2 ? 2 : 1;
        for (int channel = 0; channel < channels; ++channel)
        {
            // Slots 0 and 1 hold the channel's coefficients, 2 and 3 the decompressor state
            // belonging to startIndex. A mono source leaves the second channel's slots untouched.
            std::int16_t* state = audio.mMuLawState[lane][channel];
            source->GetMuLawCoefficients(channel, &state[0], &state[1]);
            sample.GetStartOffsetMuLawDecompressorState(startIndex, channel, &state[2], &state[3]);
        }
    }

    // The lane holds the data's owner until Free. The use task holds it once more until it
    // has run: a lane's use and release may be queued from different threads, so the release
    // may run first.
    source->TakeOwnerHold();
    if (velocityZone->MustUsePcm() && cache != nullptr && voice.mContext != nullptr)
    {
        Context* context = voice.mContext;
        source->TakeOwnerHold();
        const bool queued = context->GetEditTransactionFifo()->AddInlineWriteTransactionForObjectID(
            0, [cache, source, context] {
                cache->UsePcm(context, kImmediatePriority);
                source->GiveBackOwnerHoldInEditTask();
            });
        // A refused task never runs, so its extra hold is given back here. mPcmInUse then stays 0,
        // which stops Free from queueing a release for a use that was not made.
        if (!queued)
            source->GiveBackOwnerHold();
        sub.mPcmInUse[lane] = queued ? 1 : 0;
    }
    return true;
}

int PcmOsc::GetZoneNote(float keyPitch, const PcmOscInitOverrides* overrides)
{
    // The sum is formed in 64 bits and saturated.
    const double keyNote = std::floor(double(keyPitch));
    std::int64_t noteSum = keyNote >= 2147483647.0 ? std::numeric_limits<std::int32_t>::max()
                           : keyNote <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                                                      : static_cast<std::int64_t>(keyNote);
    if (overrides != nullptr)
        noteSum += std::int64_t(overrides->mCents / 100) + std::int64_t(overrides->mOctave) * 12 +
                   overrides->mSemitones + overrides->mFurtherSemitones;
    return SaturateToInt32(noteSum);
}

bool PcmOsc::WaveSequenceAdjustTrim(const LaneVoice& voice, PcmOscSubRateParams& /*sub*/,
                                    PcmOscAudioRateParams& audio, float keyPitch, const PcmOscInitOverrides& overrides)
{
    const PcmVelocityZoneView* velocityZone = GetWaveSequenceVelocityZone(overrides);
    const PcmMultiSampleView* multiSample = GetWaveSequenceMultiSample(overrides);
    if (velocityZone == nullptr || multiSample == nullptr || std::isnan(keyPitch))
        return false;
    const int note = GetZoneNote(keyPitch, &overrides);
    // A negative note becomes a null zone, so GetZoneForNote is asked only about notes from 0 up,
    // as in InitializeCommon.
    const PcmKeyZoneView* zone = note >= 0 ? multiSample->GetZoneForNote(note) : nullptr;
    if (zone == nullptr || zone->GetSample() == nullptr)
        return false;
    const PcmSampleView& sample = *zone->GetSample();
    const PcmSampleDataSourceView* source = sample.GetMutableSampleDataSource();
    if (source == nullptr)
        return false;
    // The lane goes on playing its start with its channels: only the levels change.
    const int lane = voice.mLane & 3;
    SetLevels(*zone, sample, *source, *velocityZone, VelocityOf(float(voice.mVelocity)), overrides.mLevels,
              audio.mChannelSelect[lane], audio, lane);
    return true;
}

void PcmOsc::Free(Context* context, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio, int lane)
{
    lane &= 3;
    // A null source means the lane holds nothing. Since the pointers are cleared below, freeing a
    // lane twice gives nothing back twice.
    PcmSampleDataSourceView* source = sub.mDataSource[lane];
    if (source != nullptr)
    {
        // The lane's hold on the data's owner goes with its release task, else here.
        bool handedOver = false;
        if (sub.mPcmInUse[lane] != 0 && context != nullptr)
        {
            // The start and direction are copied out because the lane may be set up for another
            // voice before the task runs.
            const int start = sub.mStartFrame[lane];
            const bool reverse = sub.mReverse[lane] != 0;
            // Four values do not fit a std::function without allocating: queued inline.
            handedOver = context->GetEditTransactionFifo()->AddInlineWriteTransactionForObjectID(
                0, [source, context, start, reverse] {
                    source->ReleasePcmForStartOffset(context, start, reverse, false);
                    source->GiveBackOwnerHoldInEditTask();
                });
        }
        // Exactly one side gives the hold back: the queued task, or this line when no task was
        // queued.
        if (!handedOver)
            source->GiveBackOwnerHold();
    }
    sub.mPcmInUse[lane] = 0;
    sub.mDataSource[lane] = nullptr;
    if (audio.mStreamingBuffer[lane] != nullptr)
    {
        if (context != nullptr)
            context->GetStreamingManager().FreeBuffer(audio.mStreamingBuffer[lane]);
        audio.mStreamingBuffer[lane] = nullptr;
    }
}

bool PcmOsc::WaveSequenceReInitialize(const LaneVoice& voice, PcmOscSubRateParams& sub, PcmOscAudioRateParams& audio,
                                      float keyPitch, const PcmOscInitOverrides& overrides)
{
    const int lane = voice.mLane & 3;
    // Free must run while the lane still names its old source and buffer; the set-up overwrites
    // both. The new offset must be in place before InitializeCommon, whose forced conversion reads
    // it. Octave 1, semitones 2 and cents 50 make 14.5 semitones, or 950272. Unlike GetZoneNote,
    // this keeps the fraction of the cents and leaves out mFurtherSemitones, which therefore
    // shifts only the choice of key zone.
    Free(voice.mContext, sub, audio, lane);
    // At most about 2^51 in magnitude for any int settings, so the conversion to 64 bits holds.
    sub.mWaveSequenceOffset[lane] = SaturateToInt32(static_cast<std::int64_t>(
        (double(overrides.mCents) / 100.0 + double(overrides.mOctave) * 12.0 + double(overrides.mSemitones)) *
        65536.0));
    const PcmVelocityZoneView* velocityZone = GetWaveSequenceVelocityZone(overrides);
    if (velocityZone != nullptr && InitializeCommon(voice, sub, audio, keyPitch, float(voice.mVelocity),
                                                    GetWaveSequenceMultiSample(overrides), velocityZone,
                                                    overrides.mLevels, &overrides))
        return true;
    // InitializeCommon may not have run at all, or may have failed after setting mData. Clearing
    // the pointers leaves the lane free, with no link to the previous step's sample.
    sub.mDataSource[lane] = nullptr;
    audio.mStreamingBuffer[lane] = nullptr;
    audio.mData[lane] = nullptr;
    return false;
}
} // namespace Calliven
