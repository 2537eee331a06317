// The level and velocity range of a multisample-set velocity zone.
#include "Bank/PCM/MultiSampleSetVelocityZoneBase.h"

#include "Bank/PCM/MultiSampleSetDescriptors.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"

namespace Calliven
{
MultiSampleSetVelocityZoneBase::MultiSampleSetVelocityZoneBase(const char* name) : ServerObject(name)
{
    RegisterParameter(mLevel, "Level", &PercentParameterDescriptor::UnsignedNonModulatableInstance, ParameterValue(100),
                      Enabled);
    mVelocityRange.Initialize("Bottom Velocity", "Top Velocity", &VelocityParameterDescriptor::NonModulatableInstance,
                              "Bottom Fade Range", "Top Fade Range", "Bottom Fade Start", "Top Fade Start",
                              "Bottom Curve Type", "Top Curve Type", &ParamDescVelocityFadeRange, false,
                              &ParamDescVelocityFadeStartRange);
    // The range is a member of this object, not a separate allocation, which is why the destructor
    // has to detach it first.
    AddChildObject(&mVelocityRange);
}

MultiSampleSetVelocityZoneBase::~MultiSampleSetVelocityZoneBase()
{
    // Members leave before they are taken apart.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

// A velocity whose range multiplier is 0.5 at level 80 gives m = 0.4; a lane with relative level
// -0.2 then gets 0.4 - 0.08 = 0.32, and a lane with 0 gets m itself. When m is 0, finite relative
// levels cannot bring the zone back, because they only scale m.
FloatVectorBase MultiSampleSetVelocityZoneBase::CalcLevelCoeff(int velocity, FloatVectorBase levels) const
{
    const float m = mVelocityRange.GetMultiplier(velocity) * static_cast<float>(mLevel.GetRawValue()) / 100.0f;
    return m + m * levels;
}
} // namespace Calliven
