// Calliven::PiecewiseLinearParameterControlTaper: a control taper through break points in
// ascending control position, linear between them, each with an optional flat detent zone
// centred on it. Break-point values are Int32Type in practice and should rise with the
// position. Filled by its owner's constructor or by Recall, then only read (any thread);
// the integer path allocates nothing.
#pragma once

#include "Parameter/ParameterControlTaper.h"

#include <vector>

namespace Calliven
{

class PiecewiseLinearParameterControlTaper : public ParameterControlTaper
{
public:
    struct PiecewiseLinearTaperBreakPoint
    {
        float controlPosition = 0.0f; // 0 .. 1
        ParameterValue value;         // read with GetInt
        float detent = 0.0f;          // width of the flat zone, in control-position units
    };

    PiecewiseLinearParameterControlTaper() = default;

    // Inserts before every point whose position is equal or greater, so the list stays
    // ordered and the newest of equal positions comes first.
    void AddBreakPoint(float position, const ParameterValue& value, float detent);
    void AddBreakPoint(const PiecewiseLinearTaperBreakPoint& point);

    // Adds (0.5 - width / 2, -value) and (0.5 + width / 2, value), both with the detent.
    void AddSymmetricCenteredBreakPoints(float width, const ParameterValue& value, float detent);

    void RemoveAllBreakPoints() { mBreakPoints.clear(); }
    const std::vector<PiecewiseLinearTaperBreakPoint>& GetBreakPoints() const { return mBreakPoints; }

    // Selects piecewise_linear, appends the break points and the quantization steps.
    void Store(VellProtocolMessage::ControlTaper& message) const override;
    // Replaces the break points with the message's (none when it holds no piecewise_linear
    // member), then the quantization list (RecallCommon).
    void Recall(const VellProtocolMessage::ControlTaper& message) override;

    // Fewer than 2 points: Int32Type 0. Otherwise the segment around the position, flat in
    // the detent zones and rounded halves away from zero between them.
    ParameterValue TransformControlPositionToValue(float position, float scale,
                                                   TransformDetail* detail) const override;
    // The inverse mapping with unscaled detents; 0.0 without break points.
    float TransformValueToControlPosition(const ParameterValue& value) const override;

    // trunc(t + 0.49999997 with the sign of t) in single precision: halves away from zero.
    static int RoundHalfAwayFromZero(float t);

private:
    std::vector<PiecewiseLinearTaperBreakPoint> mBreakPoints;
};

} // namespace Calliven
