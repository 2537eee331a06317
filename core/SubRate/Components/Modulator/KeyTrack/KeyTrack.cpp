// Key tracking: the slope descriptor, the four-segment curve (one key and four at once), the
// key-order and enablement rules, and the stored form.

#include "SubRate/Components/Modulator/KeyTrack/KeyTrack.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Modulation/ModulationSourceData.h"

#include <algorithm>

namespace Calliven
{
namespace
{
/** A slope of 1.00 moves the value by 1/60 per semitone: 60 semitones reach full scale. */
constexpr float kValuePerSlopeSemitone = 0.016666668f;
/** Beyond this (slope / 100) a slope is infinite. */
constexpr float kFiniteSlopeLimit = 12.0f;

bool IsInfiniteSlope(float slope)
{
    return slope < -kFiniteSlopeLimit || slope > kFiniteSlopeLimit;
}

/** -1 for "-Inf", 1 for "+Inf". */
float InfiniteSlopeValue(float slope)
{
    return slope < -kFiniteSlopeLimit ? -1.0f : 1.0f;
}

float ScaleAndClamp(float d)
{
    return std::min(std::max(d * kValuePerSlopeSemitone, -1.0f), 1.0f);
}

FloatVectorBase ScaleAndClamp(FloatVectorBase d)
{
    return FloatVectorBase::Min(FloatVectorBase::Max(d * FloatVectorBase(kValuePerSlopeSemitone), FloatVectorBase(-1.0f)),
                                FloatVectorBase(1.0f));
}

/** One side of the mid key: the inner segment (distance from the mid key) when inside, else
    the outer one (distance beyond the side's key); an infinite slope makes its part a step,
    and the inner slope is tested first. */
float CalculateSideOfCurve(float innerDistance, float outerDistance, bool inside, float innerSlope, float outerSlope,
                           float innerSpan)
{
    if (IsInfiniteSlope(innerSlope))
        return InfiniteSlopeValue(innerSlope);
    if (inside)
        return ScaleAndClamp(innerDistance * innerSlope);
    if (IsInfiniteSlope(outerSlope))
        return InfiniteSlopeValue(outerSlope);
    return ScaleAndClamp(outerDistance * outerSlope + innerSlope * innerSpan);
}

/** The same for four keys at once (inside per lane). */
FloatVectorBase CalculateSideOfCurve(FloatVectorBase innerDistance, FloatVectorBase outerDistance,
                                     BoolVectorBase inside, float innerSlope, float outerSlope, float innerSpan)
{
    if (IsInfiniteSlope(innerSlope))
        return FloatVectorBase(InfiniteSlopeValue(innerSlope));
    const FloatVectorBase inner = ScaleAndClamp(innerDistance * FloatVectorBase(innerSlope));
    const FloatVectorBase outer =
        IsInfiniteSlope(outerSlope)
            ? FloatVectorBase(InfiniteSlopeValue(outerSlope))
            : ScaleAndClamp(outerDistance * FloatVectorBase(outerSlope) + FloatVectorBase(innerSlope * innerSpan));
    return FloatVectorBase::Select(inside, inner, outer);
}

/** A proposed value as the integer the key-order test compares: 0 when it is no integer. */
int ProposedInteger(const ParameterValue& value)
{
    return value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0;
}
} // namespace

KeyTrackSlopeParameterDescriptor::KeyTrackSlopeParameterDescriptor()
    : ScaledValueParameterDescriptor<100>("KeyTrack Slope", -12.01f, 12.01f, true, false, true)
{
}

std::string KeyTrackSlopeParameterDescriptor::ConvertValueToText(const ParameterValue& value) const
{
    const int slope = value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0;
    if (slope <= GetMinValue())
        return "-Inf";
    if (slope >= GetMaxValue())
        return "+Inf";
    return ScaledValueParameterDescriptor<100>::ConvertValueToText(value);
}

KeyTrack::KeyTrack()
    : StorableServerObject<MessageType, ModulatorBase, false>("Key Track", 1), mLowSlope("Low Slope"),
      mLowKey("Low Key"), mLowMidSlope("Low-Mid Slope"), mMidKey("Mid Key"), mMidHighSlope("Mid-High Slope"),
      mHighKey("High Key"), mHighSlope("High Slope")
{
    const ParameterDescriptor* slope = &GetSlopeParameterDescriptor();
    const ParameterDescriptor* key = &MidiKeyParameterDescriptor::NonModulatableStandardRangeInstance;
    RegisterParameter(mLowSlope, "Low Slope", slope, ParameterValue(-100), Enabled);
    RegisterParameter(mLowKey, "Low Key", key, ParameterValue(36), Enabled);
    RegisterParameter(mLowMidSlope, "Low-Mid Slope", slope, ParameterValue(-100), Enabled);
    RegisterParameter(mMidKey, "Mid Key", key, ParameterValue(60), Enabled);
    RegisterParameter(mMidHighSlope, "Mid-High Slope", slope, ParameterValue(100), Enabled);
    RegisterParameter(mHighKey, "High Key", key, ParameterValue(84), Enabled);
    RegisterParameter(mHighSlope, "High Slope", slope, ParameterValue(100), Enabled);
}

KeyTrack::~KeyTrack()
{
    RemoveChildObject(GetIndexOfChildObject(&mLowSlope), 7, false);
}

const KeyTrackSlopeParameterDescriptor& KeyTrack::GetSlopeParameterDescriptor()
{
    // Built by the first caller, also during another file's static initialisation.
    static const KeyTrackSlopeParameterDescriptor ParamDescSlope;
    return ParamDescSlope;
}

KeyTrack::Curve KeyTrack::ReadCurve() const
{
    Curve c;
    c.mLowKey = static_cast<float>(mLowKey.GetRawValue());
    c.mMidKey = static_cast<float>(mMidKey.GetRawValue());
    c.mHighKey = static_cast<float>(mHighKey.GetRawValue());
    c.mLowSlope = static_cast<float>(mLowSlope.GetRawValue()) / 100.0f;
    c.mLowMidSlope = static_cast<float>(mLowMidSlope.GetRawValue()) / 100.0f;
    c.mMidHighSlope = static_cast<float>(mMidHighSlope.GetRawValue()) / 100.0f;
    c.mHighSlope = static_cast<float>(mHighSlope.GetRawValue()) / 100.0f;
    return c;
}

float KeyTrack::CalculateKeyTrackValue(float k) const
{
    // Below the mid key the slopes count downwards.
    const Curve c = ReadCurve();
    if (k < c.mMidKey)
        return CalculateSideOfCurve(c.mMidKey - k, c.mLowKey - k, k >= c.mLowKey, c.mLowMidSlope, c.mLowSlope,
                                    c.mMidKey - c.mLowKey);
    if (k > c.mMidKey)
        return CalculateSideOfCurve(k - c.mMidKey, k - c.mHighKey, k <= c.mHighKey, c.mMidHighSlope, c.mHighSlope,
                                    c.mHighKey - c.mMidKey);
    return 0.0f; // at the mid key (or no key at all)
}

FloatVectorBase KeyTrack::CalculateKeyTrackValues(FloatVectorBase k) const
{
    // The slopes are the same for the four lanes: the infinite tests pick a side's formula
    // once, the keys pick the segment per lane.
    const Curve c = ReadCurve();
    const FloatVectorBase low(c.mLowKey), mid(c.mMidKey), high(c.mHighKey);
    const FloatVectorBase below = CalculateSideOfCurve(mid - k, low - k, k >= low, c.mLowMidSlope, c.mLowSlope,
                                                       c.mMidKey - c.mLowKey);
    const FloatVectorBase above = CalculateSideOfCurve(k - mid, k - high, k <= high, c.mMidHighSlope, c.mHighSlope,
                                                       c.mHighKey - c.mMidKey);
    return FloatVectorBase::Select(k < mid, below, FloatVectorBase::Select(k > mid, above, FloatVectorBase()));
}

ModulatorBaseSubRateParams* KeyTrack::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<Params>(memory);
}

void KeyTrack::DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& params, int lane)
{
    params.mActiveLanes.SetLane(lane, true);
    ModulationValue& output = params.mOutputs[0];
    output.mValue.SetLane(lane, CalculateKeyTrackValue(data->GetKeyTrackingNotes().GetLane(lane)));
    output.mSecondValue.SetLane(lane, 0.0f);
}

void KeyTrack::ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                              BoolVectorBase activeLanes)
{
    ModulationValue& output = params.mOutputs[0];
    output.mValue =
        FloatVectorBase::Select(activeLanes, CalculateKeyTrackValues(data->GetKeyTrackingNotes()), FloatVectorBase());
    output.mSecondValue = FloatVectorBase();
}

void KeyTrack::HandleChildValueAboutToChange(Object* child, ParameterValue& newValue)
{
    const int proposed = ProposedInteger(newValue);
    const int low = mLowKey.GetRawValue(), mid = mMidKey.GetRawValue(), high = mHighKey.GetRawValue();
    if (child == &mLowKey)
    {
        if (proposed > mid)
            newValue = ParameterValue(mid);
    }
    else if (child == &mMidKey)
    {
        if (proposed < low)
            newValue = ParameterValue(low);
        else if (proposed > high)
            newValue = ParameterValue(high);
    }
    else if (child == &mHighKey)
    {
        if (proposed < mid)
            newValue = ParameterValue(mid);
    }
}

void KeyTrack::HandleChildValueChanged(Object* child, ChangeType)
{
    const auto isFinite = [](const IntParameter& slope) {
        const int value = slope.GetRawValue();
        return value >= -kMaxFiniteSlope && value <= kMaxFiniteSlope;
    };
    if (child == &mLowMidSlope)
    {
        const bool finite = isFinite(mLowMidSlope);
        mLowKey.SetEnabled(finite);
        mLowSlope.SetEnabled(finite);
    }
    else if (child == &mMidHighSlope)
    {
        const bool finite = isFinite(mMidHighSlope);
        mHighKey.SetEnabled(finite);
        mHighSlope.SetEnabled(finite);
    }
}

void KeyTrack::Store(VellProtocolMessage::KeyTrack& message) const
{
    mLowSlope.StoreParameter(message.mutable_low_slope());
    mLowKey.StoreParameter(message.mutable_low_key());
    mLowMidSlope.StoreParameter(message.mutable_low_mid_slope());
    mMidKey.StoreParameter(message.mutable_mid_key());
    mMidHighSlope.StoreParameter(message.mutable_mid_high_slope());
    mHighKey.StoreParameter(message.mutable_high_key());
    mHighSlope.StoreParameter(message.mutable_high_slope());
}

void KeyTrack::Recall(const VellProtocolMessage::KeyTrack& message)
{
    // Move the key that would otherwise hold the stored mid key back out of its way first.
    const int storedMid = message.mid_key().value();
    if (storedMid <= mLowKey.GetRawValue())
        mLowKey.RecallParameter(message.low_key());
    if (storedMid >= mHighKey.GetRawValue())
        mHighKey.RecallParameter(message.high_key());
    mMidKey.RecallParameter(message.mid_key());
    mLowKey.RecallParameter(message.low_key());
    mHighKey.RecallParameter(message.high_key());
    mLowSlope.RecallParameter(message.low_slope());
    mLowMidSlope.RecallParameter(message.low_mid_slope());
    mMidHighSlope.RecallParameter(message.mid_high_slope());
    mHighSlope.RecallParameter(message.high_slope());
}
} // namespace Calliven
