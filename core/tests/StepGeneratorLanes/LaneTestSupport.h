// What the lane tests share: a lane list under a real engine context whose root is also the
// modulation context (so routings resolve), with the step-sequencer limits when asked.
#pragma once

#include "ModulationTestSupport.h"
#include "RoutingTestSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/PulseWidthLane.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneList.h"

#include <string>
#include <vector>

namespace Calliven::Testing
{
/** Limit 1 for step sequence, gate and shape lanes: what the step-sequencer modulator sets. */
inline RhythmicStepGeneratorLaneList::Limits StepSequencerLimits()
{
    RhythmicStepGeneratorLaneList::Limits limits{};
    limits[LaneTypeStepSequencer] = 1;
    limits[LaneTypeGate] = 1;
    limits[LaneTypeShape] = 1;
    return limits;
}

/** Every type 1..13 at the limit given. */
inline RhythmicStepGeneratorLaneList::Limits AllTypes(unsigned limit)
{
    RhythmicStepGeneratorLaneList::Limits limits{};
    limits.fill(limit);
    limits[LaneTypeOff] = 0;
    return limits;
}

struct LaneListRig
{
    LaneListRig() { root.AddChildObject(&list); }
    ~LaneListRig() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    /** Appends a slot and sets its type; the slot. */
    DynamicRhythmicStepGeneratorLane& AddLane(int type)
    {
        list.CreateChildObjectsAt(-1, 1, Object::InternalImmediate);
        DynamicRhythmicStepGeneratorLane& slot = *list.GetSlot(list.GetNumChildObjects() - 1);
        SetType(slot, type);
        return slot;
    }
    static void SetType(DynamicRhythmicStepGeneratorLane& slot, int type)
    {
        slot.GetTypeParameter().SetValue(ParameterValue(type), Object::InternalImmediate);
    }

    /** The bytes of the lane member set in a slot's message; empty when none is. */
    static std::string StoredMember(const VellProtocolMessage::RhythmicStepGeneratorLane& message)
    {
        const google::protobuf::Reflection* reflection = message.GetReflection();
        const google::protobuf::FieldDescriptor* member =
            reflection->GetOneofFieldDescriptor(message, message.GetDescriptor()->FindOneofByName("lane"));
        return member == nullptr ? std::string() : reflection->GetMessage(message, member).SerializeAsString();
    }

    /** The published execution order as slot indices, e.g. "2 1 0". */
    std::string Order() const
    {
        const RhythmicStepGeneratorLaneList::ExecutionOrder order = list.GetExecutionOrder();
        std::string text;
        for (int i = 0; i < order.mCount; ++i)
            text += (i == 0 ? "" : " ") + std::to_string(order.mSlots[static_cast<std::size_t>(i)]);
        return text;
    }

    /** The types 0..13 the slot's "Type" accepts, e.g. "0 8 9". */
    static std::string Allowed(DynamicRhythmicStepGeneratorLane& slot)
    {
        std::string text;
        for (int t = 0; t < kNumRhythmicStepGeneratorLaneTypes; ++t)
            if (slot.GetLaneTypeDescriptor().IsValidValue(ParameterValue(t)))
                text += (text.empty() ? "" : " ") + std::to_string(t);
        return text;
    }

    Context context;
    TestContextRoot root{context, "Generator"};
    RhythmicStepGeneratorLaneList list{"Value Lanes", false};
};
} // namespace Calliven::Testing
