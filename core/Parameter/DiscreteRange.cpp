// Ordered and sloped ranges.

#include "Parameter/DiscreteRange.h"

#include "Parameter/DiscreteRange.pb.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ParameterDescriptor.h"
#include "Parameter/SlopedDiscreteRange.pb.h"
#include "Parameter/TableMappingStorageConverter.h"

#include <algorithm>
#include <cmath>

namespace Calliven
{
namespace
{
// Holds two integer bounds in order and, for the sloped kind, fades the level at both ends. A
// linked change passes through two stages: the about-to-change handlers clamp the incoming value
// against its siblings, then the changed handler shrinks slopes that no longer fit and derives the
// slope starts. Resets and recalls turn linking off first, so their values are not clamped against
// each other and bounds may come back crossed. GetMultiplier reads the resulting raw values. When
// slope starts are in use, they are values of their own and the slopes are not fitted to the
// width.
const char* const kDiscreteRangeCurveTypeNames[] = {"Linear", "Exponential"};

// Listed in the order of the names above: index 0 is stored as CURVE_LINEAR, index 1 as
// CURVE_EXPONENTIAL.
const TableMappingStorageConverter<VellProtocolMessage::SlopedDiscreteRange::Curve, int, 2, 0>
    sDiscreteRangeCurveStorage({VellProtocolMessage::SlopedDiscreteRange::CURVE_LINEAR,
                                VellProtocolMessage::SlopedDiscreteRange::CURVE_EXPONENTIAL});

constexpr int kDiscreteRangeCurveExponential = 1;

// Index 1 bends m along a quarter sine wave, so 0 and 1 stay in place while 0.5 rises to about
// 0.707. Other indices return m unchanged.
float ApplyDiscreteRangeCurve(float m, int curveType)
{
    return curveType == kDiscreteRangeCurveExponential ? std::sin(m * 1.5707964f) : m;
}

void SetDiscreteRangeMember(IntParameter& member, int value)
{
    member.SetValue(ParameterValue(value), Object::InternalImmediate);
}
} // namespace

const FixedStringListParameterDescriptor sParamDescCurveType("SlopedDiscreteRange Curve Type",
                                                             kDiscreteRangeCurveTypeNames, 2,
                                                             &sDiscreteRangeCurveStorage, false, 0);

// --- DiscreteRange -------------------------------------------------------------------------

DiscreteRange::DiscreteRange(const char* name) : LinkedValueGroup(name) {}

DiscreteRange::~DiscreteRange()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void DiscreteRange::Initialize(const char* minName, const char* maxName, const ParameterDescriptor* descriptor)
{
    // Without a descriptor both bounds start at 0.
    const ParameterValue lowest = descriptor != nullptr ? descriptor->GetMinValueAsParameterValue() : ParameterValue(0);
    const ParameterValue highest = descriptor != nullptr ? descriptor->GetMaxValueAsParameterValue() : ParameterValue(0);
    RegisterParameter(mMin, minName, descriptor, lowest, Enabled);
    RegisterParameter(mMax, maxName, descriptor, highest, Enabled);
}

// Clamps only the incoming value; the other bound stays put. With 20..80, a lower bound of 100
// becomes 80 and an upper bound of 10 becomes 20. Equal bounds are allowed and leave a range of
// one value.
void DiscreteRange::HandleChildLinkedValueAboutToChange(Object* child, ParameterValue& newValue)
{
    if (child == &mMin && newValue.GetInt() > GetMax())
        newValue = ParameterValue(GetMax());
    else if (child == &mMax && newValue.GetInt() < GetMin())
        newValue = ParameterValue(GetMin());
}

void DiscreteRange::ResetBound(IntParameter& bound, bool toMinimum)
{
    const ParameterDescriptor* descriptor = bound.GetParameterDescriptor();
    SetDiscreteRangeMember(bound, toMinimum ? descriptor->GetMinValue() : descriptor->GetMaxValue());
    bound.DeleteChildObjects(0, bound.GetNumChildObjects(), InternalImmediate);
}

void DiscreteRange::Reset()
{
    UnlinkedScope unlinked(*this);
    ResetBound(mMin, true);
    ResetBound(mMax, false);
}

namespace
{
// Serves both message types, which need only min and max fields. The reset function comes in as a
// pointer because ResetBound is a protected member that this free function cannot name.
template <typename RangeMessage>
void RecallDiscreteRangeBounds(IntParameter& lower, IntParameter& upper, const RangeMessage& message,
                               void (*resetBound)(IntParameter&, bool))
{
    const bool empty = &message == &RangeMessage::default_instance();
    if (empty || !message.has_min())
        resetBound(lower, true);
    else
        lower.RecallParameter(message.min());
    if (empty || !message.has_max())
        resetBound(upper, false);
    else
        upper.RecallParameter(message.max());
}
} // namespace

void DiscreteRange::Recall(const VellProtocolMessage::DiscreteRange& message)
{
    // With linking on, recalling 50..60 over 0..10 would clamp the new lower bound to the old
    // upper one and leave 10..60.
    UnlinkedScope unlinked(*this);
    RecallDiscreteRangeBounds(mMin, mMax, message, &DiscreteRange::ResetBound);
}

void DiscreteRange::Recall(const VellProtocolMessage::FloatDiscreteRange& message)
{
    UnlinkedScope unlinked(*this);
    RecallDiscreteRangeBounds(mMin, mMax, message, &DiscreteRange::ResetBound);
}

void DiscreteRange::Store(VellProtocolMessage::DiscreteRange* message) const
{
    // The mutable accessors create the fields, so a later Recall finds both bounds present and
    // does not reset them.
    mMin.StoreParameter(message->mutable_min());
    mMax.StoreParameter(message->mutable_max());
}

// --- SlopedDiscreteRange -------------------------------------------------------------------

SlopedDiscreteRange::SlopedDiscreteRange(const char* name) : DiscreteRange(name) {}

// The slope members are destroyed before the base destructor runs, so its own removal would come
// too late for them.
SlopedDiscreteRange::~SlopedDiscreteRange()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

void SlopedDiscreteRange::Initialize(const char* minName, const char* maxName,
                                     const ParameterDescriptor* rangeDescriptor, const char* minSlopeName,
                                     const char* maxSlopeName, const char* minSlopeStartName,
                                     const char* maxSlopeStartName, const char* minCurveName,
                                     const char* maxCurveName, const ParameterDescriptor* slopeDescriptor,
                                     bool useSlopeStart, const ParameterDescriptor* slopeStartDescriptor)
{
    DiscreteRange::Initialize(minName, maxName, rangeDescriptor);
    mUseSlopeStart = useSlopeStart;
    RegisterParameter(mMinSlope, minSlopeName, slopeDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mMaxSlope, maxSlopeName, slopeDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mMinSlopeStart, minSlopeStartName, slopeStartDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mMaxSlopeStart, maxSlopeStartName, slopeStartDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mMinCurveType, minCurveName, &sParamDescCurveType, ParameterValue(0), Enabled);
    RegisterParameter(mMaxCurveType, maxCurveName, &sParamDescCurveType, ParameterValue(0), Enabled);
    if (!useSlopeStart)
    {
        // Derived from the bounds and slopes, from the start.
        mMinSlopeStart.SetEnabled(false);
        mMaxSlopeStart.SetEnabled(false);
        // Both slopes were just registered with 0, so the starts begin at the bounds.
        DeriveSlopeStarts();
    }
}

void SlopedDiscreteRange::HandleChildLinkedValueAboutToChange(Object* child, ParameterValue& newValue)
{
    if (child == &mMinSlope || child == &mMaxSlope)
    {
        // Bounds recalled crossed have no width, never a negative one.
        const int width = std::max(0, GetMax() - GetMin());
        // Looks at the width alone: in 20..80 a slope of 70 becomes 60. The other slope gives way
        // afterwards, in HandleChildLinkedValueChanged.
        if (!mUseSlopeStart && newValue.GetInt() > width)
            newValue = ParameterValue(width);
        return;
    }
    DiscreteRange::HandleChildLinkedValueAboutToChange(child, newValue);
}

// Cuts the lower slope to the width that the upper slope leaves. Width 10 with slopes 8 and 4
// gives a lower slope of 6; an upper slope wider than the range gives 0. Slopes that exactly fill
// the width are kept.
void SlopedDiscreteRange::ShrinkMinSlope()
{
    const int width = GetMax() - GetMin();
    const int upperSlope = mMaxSlope.GetRawValue();
    if (width >= mMinSlope.GetRawValue() + upperSlope)
        return;
    SetDiscreteRangeMember(mMinSlope, std::max(0, width - upperSlope));
}

// The mirror case, where the upper slope gives way: width 10 with a lower slope of 8 cuts an upper
// slope of 4 to 2.
void SlopedDiscreteRange::ShrinkMaxSlope()
{
    const int width = GetMax() - GetMin();
    const int lowerSlope = mMinSlope.GetRawValue();
    if (width >= lowerSlope + mMaxSlope.GetRawValue())
        return;
    SetDiscreteRangeMember(mMaxSlope, std::max(0, width - lowerSlope));
}

// The slope that was changed keeps its value and the opposite one shrinks. With slope starts in
// use nothing is adjusted.
void SlopedDiscreteRange::HandleChildLinkedValueChanged(Object* child, ChangeType)
{
    if (mUseSlopeStart)
        return;
    if (child == &mMinSlope)
        ShrinkMaxSlope();
    else if (child == &mMaxSlope)
        ShrinkMinSlope();
    else if (child == &mMin)
    {
        // The slope at the far end gives way first. In 0..10 with slopes 4 and 4, moving the lower
        // bound to 8 leaves width 2: the upper slope drops to 0, then the lower one to 2. The
        // reverse order would leave 0 and 2 instead.
        ShrinkMaxSlope();
        ShrinkMinSlope();
    }
    else if (child == &mMax)
    {
        // Here the lower slope gives way first: moving the upper bound of that range to 5 leaves
        // slopes 1 and 4.
        ShrinkMinSlope();
        ShrinkMaxSlope();
    }
    DeriveSlopeStarts();
}

void SlopedDiscreteRange::DeriveSlopeStarts()
{
    SetDiscreteRangeMember(mMinSlopeStart, GetMin() + mMinSlope.GetRawValue());
    SetDiscreteRangeMember(mMaxSlopeStart, GetMax() - mMaxSlope.GetRawValue());
}

// Zeroed starts do not affect the level: GetMultiplier skips a start whose slope is 0, and reads
// neither start when they are derived.
void SlopedDiscreteRange::ZeroSlopeMembers()
{
    // Needs its own scope, since the one inside the preceding base call has already turned linking
    // on again.
    UnlinkedScope unlinked(*this);
    for (IntParameter* member : {static_cast<IntParameter*>(&mMinSlope), static_cast<IntParameter*>(&mMaxSlope),
                                 static_cast<IntParameter*>(&mMinSlopeStart),
                                 static_cast<IntParameter*>(&mMaxSlopeStart), static_cast<IntParameter*>(&mMinCurveType),
                                 static_cast<IntParameter*>(&mMaxCurveType)})
        SetDiscreteRangeMember(*member, 0);
}

void SlopedDiscreteRange::Reset()
{
    DiscreteRange::Reset();
    ZeroSlopeMembers();
}

void SlopedDiscreteRange::Recall(const VellProtocolMessage::DiscreteRange& message)
{
    DiscreteRange::Recall(message);
    ZeroSlopeMembers();
}

void SlopedDiscreteRange::Recall(const VellProtocolMessage::SlopedDiscreteRange& message)
{
    DiscreteRange::Recall(message.range());
    // Must open after the base call. UnlinkedScope does not nest: the base's scope enables linking
    // as it ends, so an outer one would leave the recalls below linked. The starts are then taken
    // from the message, not derived.
    UnlinkedScope unlinked(*this);
    mMinSlope.RecallParameter(message.min_slope());
    mMaxSlope.RecallParameter(message.max_slope());
    mMinCurveType.RecallParameter(message.min_curve_type());
    mMaxCurveType.RecallParameter(message.max_curve_type());
    mMinSlopeStart.RecallParameter(message.min_slope_start());
    mMaxSlopeStart.RecallParameter(message.max_slope_start());
}

void SlopedDiscreteRange::Store(VellProtocolMessage::SlopedDiscreteRange* message) const
{
    DiscreteRange::Store(message->mutable_range());
    mMinSlope.StoreParameter(message->mutable_min_slope());
    mMaxSlope.StoreParameter(message->mutable_max_slope());
    mMinCurveType.StoreParameter(message->mutable_min_curve_type());
    mMaxCurveType.StoreParameter(message->mutable_max_curve_type());
    mMinSlopeStart.StoreParameter(message->mutable_min_slope_start());
    mMaxSlopeStart.StoreParameter(message->mutable_max_slope_start());
}

float SlopedDiscreteRange::GetMultiplier(int x) const
{
    const int lower = GetMin();
    const int upper = GetMax();
    // The bounds cut off the level in both modes, even in the middle of a slope. Crossed bounds
    // give 0 for every x.
    if (x < lower || x > upper)
        return 0.0f;
    const int lowerSlope = mMinSlope.GetRawValue();
    const int upperSlope = mMaxSlope.GetRawValue();
    if (mUseSlopeStart)
    {
        const int lowerStart = mMinSlopeStart.GetRawValue();
        const int upperStart = mMaxSlopeStart.GetRawValue();
        // Falls from upperStart outwards: start 100 and slope 9 give 1 at 100, 0.1 at 109 and 0
        // from 110, before the curve. The upper slope is tested first and so wins where the two
        // overlap. Slope 0 keeps the full level up to the bound.
        if (upperSlope != 0 && x >= upperStart)
        {
            if (x > upperStart + upperSlope)
                return 0.0f;
            return ApplyDiscreteRangeCurve(static_cast<float>(upperStart + upperSlope - x + 1) /
                                               static_cast<float>(upperSlope + 1),
                                           mMaxCurveType.GetRawValue());
        }
        // Rises towards lowerStart: start 30 and slope 9 give 0 at 20, 0.1 at 21 and 1 at 30.
        if (lowerSlope != 0 && x <= lowerStart)
        {
            if (x < lowerStart - lowerSlope)
                return 0.0f;
            return ApplyDiscreteRangeCurve(static_cast<float>(x - (lowerStart - lowerSlope) + 1) /
                                               static_cast<float>(lowerSlope + 1),
                                           mMinCurveType.GetRawValue());
        }
        return 1.0f;
    }
    // The added 1 keeps the bound itself above 0 and avoids a division by zero. Lower bound 20
    // with slope 4 gives 0.2 at 20 and 1 at 24; slope 0 gives 1 at the bound. The lower slope wins
    // if recalled slopes overlap.
    if (x <= lower + lowerSlope)
        return ApplyDiscreteRangeCurve(static_cast<float>(x - lower + 1) / static_cast<float>(lowerSlope + 1),
                                       mMinCurveType.GetRawValue());
    // Mirrored from the upper bound: 80 with slope 4 gives 1 at 76 and 0.2 at 80.
    if (x >= upper - upperSlope)
        return ApplyDiscreteRangeCurve(static_cast<float>(upper - x + 1) / static_cast<float>(upperSlope + 1),
                                       mMaxCurveType.GetRawValue());
    return 1.0f;
}
} // namespace Calliven
