// The number generator: value and random modes, the trigger, and the stored form.

#include "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.h"

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Util/ControlRateMath.h"

namespace Calliven
{
NumberGenerator::NumberGenerator(ServerObject* owner)
    : StorableServerObject<MessageType, ModulatorWithTriggerBase<Params>>("Number Generator", owner, 1, false, true),
      mValue("Value"), mRandom("Random")
{
    RegisterParameter(mValue, "Value", &GetValueParameterDescriptor(), ParameterValue(0), Enabled);
    RegisterParameter(mRandom, "Random", &BoolParameterDescriptor::NonModulatableInstance, ParameterValue(0), Enabled);
    // "Random" starts at 0, so a new generator has "Value" enabled and its trigger disabled.
    UpdateEnablement();
}

NumberGenerator::~NumberGenerator()
{
    // The two parameters were registered one after the other, so the index of "Value" and a count
    // of 2 cover both. A further parameter of this class would have to be removed here too, before
    // the members are destroyed.
    RemoveChildObject(GetIndexOfChildObject(&mValue), 2, false);
}

const ScaledValueParameterDescriptor<100>& NumberGenerator::GetValueParameterDescriptor()
{
    // Built at the first call and kept until the program ends, so the pointer the constructor
    // hands to RegisterParameter stays valid for every generator.
    static const ScaledValueParameterDescriptor<100> descriptor("NumberGenerator Value", -100.0f, 100.0f, true, true,
                                                                true);
    return descriptor;
}

float NumberGenerator::DrawRandomNumber(std::uint32_t& state)
{
    // The caller's state is advanced in place, so successive draws from one block continue a
    // single sequence.
    state = AdvanceRandomState(state);
    return ConvertRandomStateToBipolar(state);
}

void NumberGenerator::UpdateEnablement()
{
    const bool random = IsRandom();
    mValue.SetEnabled(!random);
    if (ModulatorTrigger* trigger = GetTrigger())
        trigger->SetEnabled(random);
}

void NumberGenerator::HandleChildValueChanged(Object* child, ChangeType)
{
    if (child == &mRandom)
        UpdateEnablement();
}

ModulatorBaseSubRateParams* NumberGenerator::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<Params>(memory);
}

void NumberGenerator::Trigger(const ModulationSourceData* data, Params& params, int lane)
{
    params.mTrigger.mFired.SetLane(lane, true);
    ModulationValue& output = params.mOutputs[0];
    // A start in random mode takes the next number of the shared state, which shifts what the
    // other lanes will draw later. In value mode the whole vector is computed, but only this lane
    // is stored.
    if (IsRandom())
        output.mValue.SetLane(lane, DrawRandomNumber(params.mRandomState));
    else
        output.mValue.SetLane(lane, mValue.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f)).GetLane(lane));
    output.mSecondValue.SetLane(lane, 0.0f);
}

void NumberGenerator::ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& base,
                                     BoolVectorBase activeLanes)
{
    Params& params = static_cast<Params&>(base);
    ModulationValue& output = params.mOutputs[0];
    // Value mode refreshes all four lanes whatever activeLanes says. The trigger is not tested, so
    // its lane state stands still.
    if (!IsRandom())
    {
        output.mValue = mValue.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f));
        output.mSecondValue = FloatVectorBase();
        return;
    }
    const BoolVectorBase fired =
        GetTrigger()->ProcessSubRateShouldTrigger(data, params.mTrigger, activeLanes) & activeLanes;
    const int lanes = fired.GetBits();
    // Returning without touching the output is what holds the last number between two firings.
    if (lanes == 0)
        return;
    // Lanes draw from the one shared state in lane order.
    alignas(16) float values[4];
    alignas(16) float steps[4];
    // All lanes are copied out and written back below, so lanes that did not fire keep their
    // number and step.
    output.mValue.StoreAligned(values);
    output.mSecondValue.StoreAligned(steps);
    // With lanes equal to 5 (binary 0101), lane 0 takes the next number and lane 2 the one after;
    // lanes 1 and 3 use none.
    for (int lane = 0; lane < 4; ++lane)
        if ((lanes >> lane) & 1)
        {
            values[lane] = DrawRandomNumber(params.mRandomState);
            steps[lane] = 0.0f;
        }
    output.mValue = FloatVectorBase::LoadAligned(values);
    output.mSecondValue = FloatVectorBase::LoadAligned(steps);
    // The four-lane test does not record its result in the state, so it is added here. The OR
    // keeps marks from earlier ticks and starts.
    params.mTrigger.mFired |= fired;
}

void NumberGenerator::Store(VellProtocolMessage::NumberGenerator& message) const
{
    mValue.StoreParameter(message.mutable_value_percent());
    mRandom.StoreParameter(message.mutable_random());
    if (const ModulatorTrigger* trigger = GetTrigger())
        trigger->Store(*message.mutable_trigger());
}

void NumberGenerator::Recall(const VellProtocolMessage::NumberGenerator& message)
{
    mValue.RecallParameter(message.value_percent());
    mRandom.RecallParameter(message.random());
    if (ModulatorTrigger* trigger = GetTrigger())
        trigger->Recall(message.trigger());
}
} // namespace Calliven
