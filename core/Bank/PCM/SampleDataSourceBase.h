// Calliven::SampleDataSourceBase: where and how one sample's PCM data is stored: its PCM file,
// position, frame count, format, base pitch and mu-law coefficients, and the start caches of
// the data (filled when start caches are built; empty until then).
#pragma once

#include "Bank/PCM/SampleBankBase.h"

#include <cstdint>
#include <vector>

namespace Calliven
{
class SampleStartCache;

class SampleDataSourceBase
{
  public:
    virtual ~SampleDataSourceBase() = default;

    /** Added to every position of that PCM file: the bank's single-file offset (else 0). */
    virtual std::int64_t GetAdditionalPcmFileStartOffset(int pcmFileIndex) const
    {
        return mBank != nullptr ? mBank->GetSingleFileBankPcmOffsetBytes(pcmFileIndex) : 0;
    }
    virtual int GetFileHeaderSizeBytes() const = 0;
    virtual int GetPcmFileIndex() const { return 0; }
    virtual int GetFileOffsetBytes() const = 0;
    virtual int GetNumSampleFrames() const = 0;
    virtual std::uint8_t GetNumChannels() const = 0;
    virtual int GetSampleSizeBytes() const = 0;
    /** Semitones in 16.16 fixed point. */
    virtual int GetBasePitch() const = 0;
    virtual int GetSampleRateHz() const = 0;
    /** 1 for mu-law, else 0. */
    virtual int GetCompressionType() const = 0;
    /** The channel's two coefficients, or 0 and 0. */
    virtual void GetMuLawCoefficients(int channel, short* a, short* b) const = 0;
    /** The channel's factor; 1.0 for a channel without an entry. */
    virtual float GetNormalizationFactor(int channel) const = 0;

    SampleBankBase* GetBank() const { return mBank; }
    const std::vector<SampleStartCache*>& GetStartCaches() const { return mStartCaches; }

  protected:
    SampleBankBase* mBank = nullptr;
    std::vector<SampleStartCache*> mStartCaches;
};
} // namespace Calliven
