// The shared descriptors of the performance controller's physics settings: positions of the
// gravity point and the launch cannon, the frame rate, the cannon's direction, the gravity
// contour and the lag time. File-level statics, registered before main, never owned by a
// parameter; stored in the fields of VellProtocolMessage::VormoPhysics whose names match.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "SubRate/Components/Modulator/VormoPhysics/VormoPhysics.pb.h"

namespace Calliven
{
/** "Time": 0.00 .. 1.00 held x 100, stored as the float; coarse steps of a tenth. */
class FrameRateParameterDescriptor : public ScaledValueParameterDescriptor<100>
{
public:
    FrameRateParameterDescriptor();
    int GetCoarseChangeMultiplier() const override { return 10; }
};

extern const char* const GravityContourTypeNames[4];

/** "Gravity Contour": "Gravity", "Linear", "Shallow", "Steep", stored as the message enum
    Contour of the same number ("Steep" is DEEP); other stored numbers give "Gravity". */
class ParameterDescriptorGravityContour : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::VormoPhysics_Contour, int, 4, 0>;
    ParameterDescriptorGravityContour();

    static const StorageConverter sStorageConverter;
};

namespace VormoPhysicsParamDescriptors
{
/** A position 0 .. 100 stored as 0.0 .. 1.0 (value / 100, read back as the nearest integer). */
extern const ScaledFloatParameterStorageConverter<100> sNormalizedPositionStorageConverter;

extern const BasicParameterDescriptor ParamDescPosition;        // "Position", modulatable
extern const BasicParameterDescriptor ParamDescPositionNonMod;  // "Non-mod Position"
extern const FrameRateParameterDescriptor ParamDescFrameRate;   // "Time"
extern const ScaledValueParameterDescriptor<1> ParamDescLaunchCannonDegrees;  // "Degrees", 0 .. 360
extern const ParameterDescriptorGravityContour sParamDescContour;             // "Gravity Contour"
extern const LagTimeParameterDescriptor ParamDescLagTime;  // "Vormo Physics Lag Time", 0 .. 10000 ms
} // namespace VormoPhysicsParamDescriptors
} // namespace Calliven
