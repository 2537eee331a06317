// Calliven::ParameterControlTaper: maps a control position between 0 and 1 to a parameter
// value and back when a descriptor's linear mapping is not wanted, and carries the list of
// quantization steps the descriptor rounds with. PiecewiseLinearParameterControlTaper is
// the concrete family. Tapers are shared statics: filled once, then only read, from any
// thread; Recall is not safe while other threads transform.
#pragma once

#include "Parameter/ParameterValue.h"

#include <boost/container/flat_set.hpp>

namespace VellProtocolMessage
{
class ControlTaper;
}

namespace Calliven
{

class ParameterControlTaper
{
public:
    // The segment that produced a value: the descriptor reads the slope between its ends and
    // whether a result equals one of its end values. A fresh detail holds Int32Type 0 at
    // position 0 at both ends.
    struct TransformDetail
    {
        ParameterValue lowerValue{0};
        float lowerPosition = 0.0f;
        ParameterValue upperValue{0};
        float upperPosition = 0.0f;

        void Reset() { *this = TransformDetail(); }
    };

    ParameterControlTaper() = default;
    virtual ~ParameterControlTaper() = default;

    virtual void Store(VellProtocolMessage::ControlTaper& message) const = 0;
    virtual void Recall(const VellProtocolMessage::ControlTaper& message) = 0;
    // position is already clamped into [0, 1]; scale widens or narrows detent zones (1.0 when
    // the caller has no scale of its own); detail receives the segment used.
    virtual ParameterValue TransformControlPositionToValue(float position, float scale,
                                                           TransformDetail* detail) const = 0;
    virtual float TransformValueToControlPosition(const ParameterValue& value) const = 0;
    // Prints nothing in this build.
    virtual void DebugDump(const char* label) const {}

    // The first listed step not below step; the largest listed step when all are below it;
    // 1 when the list is empty.
    int FindParamQuantization(int step) const;

    // Empties the quantization list, then inserts every positive entry of the message's
    // quantization field (duplicates once; zero and negative entries are dropped).
    void RecallCommon(const VellProtocolMessage::ControlTaper& message);

    // Inserts a positive step (others are ignored).
    void AddQuantizationStep(int step);
    const boost::container::flat_set<int>& GetQuantizationList() const { return mQuantizationList; }

protected:
    boost::container::flat_set<int> mQuantizationList;
};

} // namespace Calliven
