// Calliven::SampleBase: one sample of a bank: its offsets (in frames from its first frame),
// loop and playback flags, mu-law decoder states, and the data source of its PCM data, which
// it may share with another sample.
#pragma once

#include <cstdint>

namespace Calliven
{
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
};
} // namespace Calliven
