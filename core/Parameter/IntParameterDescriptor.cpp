// Calliven::IntParameterDescriptor: clipping and conversion through the converters.

#include "Parameter/IntParameterDescriptor.h"

#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ParameterStorageConverter.h"

#include <algorithm>

namespace Calliven
{
// Carries integer values between parameter, text and storage, with ClipValue applied on each of
// these paths. The constructor goes through the two setters, which replace null by a default, so
// the conversion methods call their converters without a check. Converters are held by plain
// pointer and must outlive the descriptor.
IntParameterDescriptor::IntParameterDescriptor(const char* name, const ParameterTextConverter* text,
                                               const ParameterStorageConverter* storage)
    : ServerParameterDescriptor(name), mTextConverter(nullptr), mStorageConverter(nullptr)
{
    SetTextConverter(text);
    SetStorageConverter(storage);
}

void IntParameterDescriptor::SetTextConverter(const ParameterTextConverter* text)
{
    mTextConverter = text != nullptr ? text : &IntegerNumberParameterTextConverter<false>::Instance;
}

// Protected like SetTextConverter, so a derived class can exchange the converter after
// construction; null brings back the pass-through one.
void IntParameterDescriptor::SetStorageConverter(const ParameterStorageConverter* storage)
{
    mStorageConverter = storage != nullptr ? storage : &GenericParameterStorageConverter::m_instance;
}

void IntParameterDescriptor::ClipValue(ParameterValue& value) const
{
    const int v = value.GetInt();
    // In a range of 0..127, 200 becomes 127 and -5 becomes 0. The upper limit is applied last and
    // wins if the limits are crossed.
    const int clipped = std::min(std::max(v, GetMinValue()), GetMaxValue());
    // A whole number already in range stays as it is (storing and recalling clip every value).
    if (value.GetType() != ParameterValue::Int32Type || clipped != v)
        value = ParameterValue(clipped);
}

// Tests the integer reading without looking at the type, so a value of another kind counts as 0.
bool IntParameterDescriptor::IsValidValue(const ParameterValue& value) const
{
    const int v = value.GetInt();
    return GetMinValue() <= v && v <= GetMaxValue();
}

ParameterValue IntParameterDescriptor::ConvertTextToValue(const std::string& text) const
{
    // The text converter does not know the range, so its result is clipped here.
    ParameterValue value(mTextConverter->ConvertTextToValue(text));
    ClipValue(value);
    return value;
}

std::string IntParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    // Works on a copy because the caller's value is const; an out-of-range value shows the text of
    // the nearest limit.
    ParameterValue copy(value);
    ClipValue(copy);
    return mTextConverter->ConvertValueToText(copy.GetInt());
}

ParameterValue IntParameterDescriptor::ConvertValueToStorage(const ParameterValue& value) const
{
    ParameterValue copy(value);
    ClipValue(copy);
    return mStorageConverter->ConvertValueToStorage(*this, copy);
}

ParameterValue IntParameterDescriptor::ConvertValueFromStorage(const ParameterValue& stored) const
{
    // Clipped after the conversion, since the limits apply to parameter values and not to their
    // stored form.
    ParameterValue value = mStorageConverter->ConvertValueFromStorage(*this, stored);
    ClipValue(value);
    return value;
}

int IntParameterDescriptor::GetMaxTextLength() const
{
    return mTextConverter->GetMaxTextLength();
}

std::string IntParameterDescriptor::GetUnitText() const
{
    return mTextConverter->GetUnitText();
}

float IntParameterDescriptor::GetValueWithModulationsAsControlPosition(const ModulatableIntParameterBase& parameter,
                                                                       const ModulationSourceData* sources,
                                                                       int lane) const
{
    // All lanes are computed and one is picked; a lane of 7 reads lane 3, and -1 reads lane 0.
    const IntLanes lanes = parameter.GetValueWithModulationsInteger(sources);
    return TransformValueToControlPosition(ParameterValue(lanes[static_cast<std::size_t>(std::clamp(lane, 0, 3))]));
}
} // namespace Calliven
