// Calliven::MultiSampleFlat: a multisample read in place from a MultiSample table of a checked
// bank buffer, with one key-zone view per stored zone.
#pragma once

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/MultiSampleKeyZoneFlat.h"
#include "Bank/PCM/SampleBank_generated.h"

#include <memory>

namespace Calliven
{
class MultiSampleFlat : public MultiSampleBase
{
  public:
    /** Binds the view and its zones (each zone's sample is the bank's GetSample of its
        sample_index) and copies the categories. */
    void InitializeBuffer(const VellFlatSampleBank::MultiSample* table, SampleBankBase* bank, int index);

    std::string GetMultiSampleName() const override { return mTable->name()->str(); }
    /** The stored author, or "Vell". */
    std::string GetMultiSampleAuthor() const override;
    int GetNumKeyZones() const override { return mNumZones; }
    MultiSampleKeyZoneBase* GetZone(int index) const override;
    bool IsMetadataCompletelyLoaded() const override { return true; }
    /** The first 16 bytes of the stored uuid, else the bank-derived UUID. */
    Poco::UUID GetUuid() const override;
    int GetValidStartOffsets() const override { return mTable->num_valid_start_offsets(); }

  private:
    const VellFlatSampleBank::MultiSample* mTable = nullptr;
    std::unique_ptr<MultiSampleKeyZoneFlat[]> mZones;
    int mNumZones = 0;
};
} // namespace Calliven
