// Calliven::MultiSampleSetVelocityZoneBase: what every velocity zone of a multisample set
// holds for its level: a level in percent and the velocity range with its fades, and the
// per-voice level factor of a velocity that the sample oscillator multiplies in. It is the
// oscillator's velocity zone (PcmVelocityZoneView); what a zone holds beyond its level (tune,
// start offsets, stereo choice) a concrete zone answers, the base plays its sample plainly.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/DiscreteRange.h"
#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/PcmOsc/PcmOscViews.h"
#include "Util/FloatVectorBase.h"

namespace Calliven
{
class MultiSampleSetVelocityZoneBase : public ServerObject, public PcmVelocityZoneView
{
public:
    /** "Level" 100 %; "Velocity Range" 1 to 127 without fades ("Bottom/Top Fade Range" use
        "MS Velocity Fade Range", "Bottom/Top Fade Start" "MS Velocity Fade State Range"). */
    explicit MultiSampleSetVelocityZoneBase(const char* name);
    ~MultiSampleSetVelocityZoneBase() override;

    /** m = the velocity range's multiplier at the velocity x level / 100 (single precision);
        lane i of the result is m + m x levels[i]. Given a key zone's relative levels (factors:
        -0.2 for -20 %), lane i is m x (1 + relative level i). Reads raw values only and
        allocates nothing: sub-rate thread. */
    FloatVectorBase CalcLevelCoeff(int velocity, FloatVectorBase levels) const override;

    /** The base's answers for what it does not hold: no tune, every start allowed, the
        start-offset value as the index, both channels of a stereo zone, and the lane holds a
        use of the start cache's PCM while it plays. Sub-rate thread. */
    int GetTuneCents() const override { return 0; }
    bool RefusesToStart() const override { return false; }
    int MapStartOffset(int parameterValue) const override { return parameterValue; }
    int GetStereoChoice() const override { return 0; }
    bool MustUsePcm() const override { return true; }

    IntParameter mLevel{"Level"};
    SlopedDiscreteRange mVelocityRange{"Velocity Range"};
};
} // namespace Calliven
