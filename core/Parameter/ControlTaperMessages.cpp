// Control tapers to and from the VellProtocolMessage::ControlTaper message: the
// piecewise-linear break points and the quantization steps.
#include "Parameter/ControlTaper.pb.h"
#include "Parameter/ParameterControlTaper.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"

namespace Calliven
{

// Copies a control taper into a protobuf message and rebuilds it from one. Recall replaces the
// break points and then has RecallCommon replace the quantization steps, so nothing of the earlier
// taper survives. Store only appends to the repeated fields, so it needs a message without earlier
// entries, or old and new ones would be mixed.
void ParameterControlTaper::RecallCommon(const VellProtocolMessage::ControlTaper& message)
{
    mQuantizationList.clear();
    for (int step : message.quantization())
        AddQuantizationStep(step);
}

void PiecewiseLinearParameterControlTaper::Store(VellProtocolMessage::ControlTaper& message) const
{
    // Asking for the mutable part marks it as present, so has_piecewise_linear() holds later even
    // for a taper without break points.
    VellProtocolMessage::PiecewiseLinearControlTaper* taper = message.mutable_piecewise_linear();
    for (const PiecewiseLinearTaperBreakPoint& point : mBreakPoints)
    {
        VellProtocolMessage::PiecewiseLinearControlTaper::BreakPoint* stored = taper->add_break_point();
        stored->set_control_position(point.controlPosition);
        point.value.ToMessageValue(stored->mutable_value());
        stored->set_detent(point.detent);
    }
    for (int step : mQuantizationList)
        message.add_quantization(step);
}

void PiecewiseLinearParameterControlTaper::Recall(const VellProtocolMessage::ControlTaper& message)
{
    // Cleared ahead of the test: a message without the piecewise part leaves no break points.
    mBreakPoints.clear();
    if (message.has_piecewise_linear())
    {
        for (const auto& stored : message.piecewise_linear().break_point())
        {
            PiecewiseLinearTaperBreakPoint point;
            point.controlPosition = stored.control_position();
            point.value.FromMessageValue(stored.value()); // missing: the default message, null
            point.detent = stored.detent();
            AddBreakPoint(point);
        }
    }
    RecallCommon(message);
}

} // namespace Calliven
