// Calliven::ModulationProcessShape: process type 4 of a modulation processor's chain. It bends
// each lane's input x with a curve whose amount s = "Shape" / 10000 lies in -1..1:
// - Symmetric:  x + s x (1 - |x|), odd, slope 1 + s at 0;
// - Asymmetric: x + (s / 2) (1 - x^2), which moves 0 to s / 2.
// Both keep -1 and 1 in place; inputs outside -1..1 are not limited. No per-voice state.
//
// The stored form keeps, beside "Shape", the amount in the convention in which the symmetric
// curve has the opposite sign (original_shape_signed_percent), so a message carrying only
// that field still recalls the curve it was written for.
#pragma once

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessShape.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessBase.h"

namespace Calliven
{
/** "Modulation Process Shape Mode": "Symmetric" (0) or "Asymmetric" (1), stored as the equal
    enum number (others read as 0). */
class ShapeModeParameterDescriptor : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<int, int, 2, 0>;
    ShapeModeParameterDescriptor();

    static const StorageConverter sStorageConverter;
};
extern const ShapeModeParameterDescriptor sParamDescShapeMode;

class ModulationProcessShape
    : public StorableServerObject<VellProtocolMessage::ModulationProcessShape, ModulationProcessBase, false>
{
public:
    enum ShapeMode
    {
        Symmetric = 0,
        Asymmetric = 1,
    };

    explicit ModulationProcessShape(const char* name);
    ~ModulationProcessShape() override;

    /** The curve of "Mode" (Asymmetric for 1, else Symmetric) per lane. Sub-rate thread. */
    FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData* data,
                              ModulationProcessBaseSubRateParams* state, BoolVectorBase mask) const override;

    /** mode, shape_signed_percent (its value only), and original_shape_signed_percent: the
        same percentage, its sign inverted for Symmetric. */
    void Store(VellProtocolMessage::ModulationProcessShape& message) const override;
    /** "Mode", then "Shape" from shape_signed_percent when present, else from
        original_shape_signed_percent (its sign inverted for Symmetric); from storage as
        internal changes. */
    void Recall(const VellProtocolMessage::ModulationProcessShape& message) override;

    IntParameter mShape{"Shape"};
    IntParameter mMode{"Mode"};
};
} // namespace Calliven
