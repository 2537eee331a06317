// The physics settings' descriptors; see VormoPhysicsParamDescriptors.h. The program is made
// to link this file whether or not anything names these (core/CMakeLists.txt), so every
// program finds them in the descriptor registry.
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysicsParamDescriptors.h"

namespace Calliven
{
const char* const GravityContourTypeNames[4] = {"Gravity", "Linear", "Shallow", "Steep"};

const ParameterDescriptorGravityContour::StorageConverter ParameterDescriptorGravityContour::sStorageConverter{
    VellProtocolMessage::VormoPhysics::GRAVITY, VellProtocolMessage::VormoPhysics::LINEAR,
    VellProtocolMessage::VormoPhysics::SHALLOW, VellProtocolMessage::VormoPhysics::DEEP};

ParameterDescriptorGravityContour::ParameterDescriptorGravityContour()
    : FixedStringListParameterDescriptor("Gravity Contour", GravityContourTypeNames, 4, &sStorageConverter, false, 0)
{
}

FrameRateParameterDescriptor::FrameRateParameterDescriptor()
    : ScaledValueParameterDescriptor<100>("Time", 0.0f, 1.0f, false, true, true)
{
}

namespace VormoPhysicsParamDescriptors
{
const ScaledFloatParameterStorageConverter<100> sNormalizedPositionStorageConverter;

const BasicParameterDescriptor ParamDescPosition("Position", 0, 100, nullptr, ParameterDescriptor::TypeNumericInt,
                                                 &sNormalizedPositionStorageConverter, true, true);
const BasicParameterDescriptor ParamDescPositionNonMod("Non-mod Position", 0, 100, nullptr,
                                                       ParameterDescriptor::TypeNumericInt,
                                                       &sNormalizedPositionStorageConverter, false, false);
const FrameRateParameterDescriptor ParamDescFrameRate;
const ScaledValueParameterDescriptor<1> ParamDescLaunchCannonDegrees("Degrees", 0.0f, 360.0f, false, false, false);
const ParameterDescriptorGravityContour sParamDescContour;
const LagTimeParameterDescriptor ParamDescLagTime("Vormo Physics Lag Time", 0.0f, 10.0f, true);
} // namespace VormoPhysicsParamDescriptors
} // namespace Calliven

// Named by the linker for every program that links the library (core/CMakeLists.txt).
extern "C" const char CallivenVormoPhysicsParamDescriptorsLinked = 1;
