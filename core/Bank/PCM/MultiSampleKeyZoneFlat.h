// Calliven::MultiSampleKeyZoneFlat: a key zone read in place from a KeyZone table of a checked
// bank buffer, with the conversions of the bank file format.
#pragma once

#include "Bank/PCM/MultiSampleKeyZoneBase.h"
#include "Bank/PCM/SampleBank_generated.h"

namespace Calliven
{
class MultiSampleKeyZoneFlat : public MultiSampleKeyZoneBase
{
  public:
    /** Binds the view; sample is the bank's sample of the zone's sample_index, or null. */
    void InitializeBuffer(const VellFlatSampleBank::KeyZone* table, SampleBase* sample);

    int GetTuneTenthsOfCents() const override;
    int GetOriginalKey() const override { return mTable->original_key(); }
    int GetBottomKey() const override { return mTable->bottom_key(); }
    int GetTopKey() const override { return mTable->top_key(); }
    bool GetFixedPitch() const override { return mTable->fixed_pitch(); }
    FloatVectorBase GetRelativeLevel() const override;
    int GetRelativePan() const override;
    int GetRelativeFilterCutoff() const override;
    int GetRelativeResonance() const override;
    int GetRelativeAttack() const override;
    int GetRelativeDecay() const override;
    int GetRelativeDrive() const override;
    int GetRelativeLowBoost() const override;
    PcmOscChannelSelectType GetChannelSelect() const override;
    bool HasRelativeSettings() const override { return mTable->relative_parameters() != nullptr; }

  private:
    int GetRelative(float (VellFlatSampleBank::RelativeParameters::*field)() const) const;

    const VellFlatSampleBank::KeyZone* mTable = nullptr;
};
} // namespace Calliven
