// The shape process: its mode descriptor, the two curves and the stored form.

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessShape.h"

#include <limits>

namespace Calliven
{
namespace
{
const char* const ShapeModeNames[] = {"Symmetric", "Asymmetric"};
} // namespace

const ShapeModeParameterDescriptor::StorageConverter ShapeModeParameterDescriptor::sStorageConverter{0, 1};

ShapeModeParameterDescriptor::ShapeModeParameterDescriptor()
    : FixedStringListParameterDescriptor("Modulation Process Shape Mode", ShapeModeNames, 2, &sStorageConverter, false,
                                         0)
{
}

const ShapeModeParameterDescriptor sParamDescShapeMode;

ModulationProcessShape::ModulationProcessShape(const char* name) : StorableServerObject(name, ModulationProcessType::Shape)
{
    RegisterParameter(mShape, "Shape", &PercentHundredthsParameterDescriptor::SignedNonModulatableInstance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mMode, "Mode", &sParamDescShapeMode, ParameterValue(Symmetric), Enabled);
}

ModulationProcessShape::~ModulationProcessShape()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

FloatVectorBase ModulationProcessShape::Calculate(FloatVectorBase x, const ModulationSourceData*,
                                                  ModulationProcessBaseSubRateParams*, BoolVectorBase) const
{
    const int shape = mShape.GetRawValue();
    // The curves are made for -1..1: an input that is no finite number (NaN or an infinity)
    // counts as 0, and a finite one stays within 2^60, where x^2 cannot overflow.
    const FloatVectorBase reach(0x1p60f);
    x = FloatVectorBase::Select(FiniteLanes(x), FloatVectorBase::Clamp(x, -reach, reach), FloatVectorBase(0.0f));
    if (mMode.GetRawValue() == Asymmetric)
    {
        // 0.00005: the single-precision constant nearest to 5e-5, that is s / 2 per unit.
        const FloatVectorBase half(static_cast<float>(shape) * 0.00005f);
        return x + half * (FloatVectorBase(1.0f) - x * x);
    }
    const float s = static_cast<float>(shape) / 10000.0f;
    return FloatVectorBase(1.0f + s) * x - x.GetAbs() * (FloatVectorBase(s) * x);
}

void ModulationProcessShape::Store(VellProtocolMessage::ModulationProcessShape& message) const
{
    const bool symmetric = mMode.GetRawValue() != Asymmetric;
    message.set_mode(static_cast<VellProtocolMessage::ModulationProcessShape::Mode>(mMode.GetValueToStore().GetInt()));
    // Its value only: "Shape" carries no routings.
    const float percent = mShape.GetValueForStorage().GetFloat();
    message.mutable_shape_signed_percent()->set_value(percent);
    message.set_original_shape_signed_percent(symmetric ? -percent : percent);
}

void ModulationProcessShape::Recall(const VellProtocolMessage::ModulationProcessShape& message)
{
    mMode.SetValueFromStorage(ParameterValue(static_cast<int>(message.mode())));
    mMode.NoteRecalledStoredValue(message.mode());
    if (message.has_shape_signed_percent())
    {
        mShape.SetValueFromStorage(ParameterValue(message.shape_signed_percent().value()));
        return;
    }
    const float original = message.original_shape_signed_percent();
    mShape.SetValueFromStorage(ParameterValue(mMode.GetRawValue() == Asymmetric ? original : -original));
}
} // namespace Calliven
