// Calliven::MultiSampleSetVelocityZoneBase: what every velocity zone of a multisample set
// holds for its level: a level in percent and the velocity range with its fades, and the
// per-voice level factor of a velocity that the sample oscillator multiplies in.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/DiscreteRange.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Util/FloatVectorBase.h"

namespace Calliven
{
class MultiSampleSetVelocityZoneBase : public ServerObject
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
    FloatVectorBase CalcLevelCoeff(int velocity, FloatVectorBase levels) const;

    IntParameter mLevel{"Level"};
    SlopedDiscreteRange mVelocityRange{"Velocity Range"};
};
} // namespace Calliven
