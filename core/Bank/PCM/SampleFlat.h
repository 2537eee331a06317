// Calliven::SampleFlat: a sample read in place from a Sample table of a checked bank buffer,
// with its own data source or the one of the earlier sample it shares.
#pragma once

#include "Bank/PCM/SampleBank_generated.h"
#include "Bank/PCM/SampleBase.h"
#include "Bank/PCM/SampleDataSourceFlat.h"

namespace Calliven
{
class SampleFlat : public SampleBase
{
  public:
    /** Binds the view; referencedSample is null for a sample with its own data and for one
        that names no sample of the bank. */
    void InitializeBuffer(const VellFlatSampleBank::Sample* table, SampleBase* referencedSample,
                          SampleBankBase* bank);
    /** The sample's own data source (unbound when the sample references another's data). */
    SampleDataSourceFlat& GetOwnDataSource() { return mDataSource; }

    bool ReferencesOtherSampleData() const override;
    SampleDataSourceBase* GetMutableSampleDataSource() override;
    bool IsMetadataCompletelyLoaded() const override { return true; }
    int GetLoopTuneTenthsOfCents() const override;
    bool GetOneShot() const override { return mTable->one_shot(); }
    bool GetAlwaysReverse() const override { return mTable->always_reverse(); }
    bool GetBoost12dB() const override { return mTable->boost_12db(); }
    bool GetPlayFromRAM() const override { return mTable->play_from_ram(); }
    std::uint32_t GetStartOffsetSampleFrames(int startIndex) const override;
    std::uint32_t GetEndOffsetSampleFrames() const override { return mTable->end_offset() - 1u; }
    std::uint32_t GetLoopStartOffsetSampleFrames() const override { return mTable->loop_start_offset(); }
    std::uint32_t GetReverseOneShotStartOffsetSampleFrames() const override;
    std::uint32_t GetReverseOneShotEndOffsetSampleFrames() const override;
    void GetStartOffsetMuLawDecompressorState(int startIndex, int channel, short* a, short* b) const override;

    SampleBase* GetReferencedSample() const { return mReferencedSample; }

  private:
    const VellFlatSampleBank::Sample* mTable = nullptr;
    SampleDataSourceFlat mDataSource;
    SampleBase* mReferencedSample = nullptr;
    SampleDataSourceBase* mEffectiveDataSource = &mDataSource;
};
} // namespace Calliven
