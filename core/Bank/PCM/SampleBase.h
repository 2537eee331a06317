// Calliven::SampleBase: one sample of a bank: its offsets (in frames from its first frame),
// loop and playback flags, mu-law decoder states, and the data source of its PCM data, which
// it may share with another sample.
#pragma once

#include "Bank/Loading/PoolObject.h"

#include <cstdint>

namespace Calliven
{
class Context;
class SampleDataSourceBase;

class SampleBase
{
  public:
    /** Start indexes: 0 the normal start, 1-6 the additional starts, 7 and 8. */
    static constexpr int kNumStartOffsets = 9;

    virtual ~SampleBase() = default;

    virtual bool ReferencesOtherSampleData() const = 0;
    /** The data source whose PCM data the sample plays (the referenced sample's when it shares
        one). A sample without data has a data source with no frames. */
    virtual SampleDataSourceBase* GetMutableSampleDataSource() = 0;
    virtual bool IsMetadataCompletelyLoaded() const = 0;
    virtual int GetLoopTuneTenthsOfCents() const = 0;
    virtual bool GetOneShot() const = 0;
    virtual bool GetAlwaysReverse() const = 0;
    virtual bool GetBoost12dB() const = 0;
    virtual bool GetPlayFromRAM() const = 0;
    /** 0 for a start index outside 0-8. */
    virtual std::uint32_t GetStartOffsetSampleFrames(int startIndex) const = 0;
    /** The last frame (one before the stored end; 0xFFFFFFFF without one). */
    virtual std::uint32_t GetEndOffsetSampleFrames() const = 0;
    virtual std::uint32_t GetLoopStartOffsetSampleFrames() const = 0;
    virtual std::uint32_t GetReverseOneShotStartOffsetSampleFrames() const = 0;
    virtual std::uint32_t GetReverseOneShotEndOffsetSampleFrames() const = 0;
    /** The channel's two decoder state values at that start; 0 and 0 when none is stored. */
    virtual void GetStartOffsetMuLawDecompressorState(int startIndex, int channel, short* a,
                                                      short* b) const = 0;

    // Start caches of a start: startA and startB are start indexes (the same index counts
    // once). A reverse one-shot or always-reverse sample starts from its end, which has no
    // start cache: nothing is suggested, used or released and use answers false.
    void SuggestPcmForStart(int startA, int startB, bool reverseOneShot);
    /** Uses each start's cache urgently with the listener; true when every start lies in a
        start cache. */
    bool UsePcmForStart(Context* context, int startA, int startB, bool reverseOneShot,
                        PoolObject::LoadStatusListener* listener);
    void ReleasePcmForStart(Context* context, int startA, int startB, bool reverseOneShot, bool force);
};
} // namespace Calliven
