// Calliven::MultiSampleKeyZoneBase: one key zone of a multisample: its key range, pitch,
// relative level and parameter offsets, and the sample it plays (null when the zone names no
// sample of the bank; users skip such a zone).
#pragma once

#include "Util/FloatVectorBase.h"

namespace Calliven
{
class SampleBase;

/** Which channels of a sample the oscillator plays. */
enum class PcmOscChannelSelectType : int
{
    kSampleChannels = 0,
    kLeft = 1,
    kRight = 2,
};

class MultiSampleKeyZoneBase
{
  public:
    virtual ~MultiSampleKeyZoneBase() = default;

    /** Tuning in tenths of cents. */
    virtual int GetTuneTenthsOfCents() const = 0;
    virtual int GetOriginalKey() const = 0;
    virtual int GetBottomKey() const = 0;
    virtual int GetTopKey() const = 0;
    virtual bool GetFixedPitch() const = 0;
    /** Lanes 0 and 1: the two relative level factors; lanes 2 and 3: 0. */
    virtual FloatVectorBase GetRelativeLevel() const = 0;
    virtual int GetRelativePan() const = 0;
    virtual int GetRelativeFilterCutoff() const = 0;
    virtual int GetRelativeResonance() const = 0;
    virtual int GetRelativeAttack() const = 0;
    virtual int GetRelativeDecay() const = 0;
    virtual int GetRelativeDrive() const = 0;
    virtual int GetRelativeLowBoost() const = 0;
    virtual PcmOscChannelSelectType GetChannelSelect() const = 0;
    virtual bool HasRelativeSettings() const = 0;

    /** The zone's sample; null when its index is not a sample of the bank. */
    SampleBase* mSample = nullptr;
};
} // namespace Calliven
