// The offset, scale, sum and quantize processes: parameters, arithmetic and stored forms.

#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ArithmeticModulationProcesses.h"

#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Modulation/ModulationSource.pb.h"
#include "Util/ControlRateMath.h"

#include <algorithm>

namespace Calliven
{
// Turns a modulation value into a new one, four voice lanes at a time, by arithmetic whose
// operands are the processes' own parameters. Constructors register those parameters against the
// descriptors here, Calculate reads their current raw values, and Store and Recall move them to
// and from a protobuf message. Scale and Sum also bring in a second value through a source
// selector held in a shared base, which registers it with the owner's modulation matrix. Calculate
// writes nothing back, so its result does not depend on earlier calls.
PercentHundredthsParameterDescriptor sParamDescOffsetLevel("Modulation Process Offset Level", -200.0f, 200.0f, true,
                                                           false, true);
PercentHundredthsParameterDescriptor sParamDescOffset("Modulation Process Offset Offset", -200.0f, 200.0f, true, false,
                                                      true);
// The limits are in percent and the raw value in hundredths of one, so 100 here is raw 10000 and a
// factor of 1.0; the two Offset descriptors above reach a factor of 2.0.
PercentHundredthsParameterDescriptor sParamDescScaleAmount("Modulation Process Scale Amount", -100.0f, 100.0f, true,
                                                           false, true);
PercentHundredthsParameterDescriptor sParamDescSumAmount("Modulation Process Sum Amount", -100.0f, 100.0f, true, false,
                                                         true);
// The lower limit of 1 matters because Quantize divides by the step count.
const IntegerParameterDescriptor sParamDescNumSteps("Modulation Process Quantize Steps", 1, 32,
                                                    &IntegerNumberParameterTextConverter<false>::Instance);

namespace
{
/** A percentage parameter's stored float (value / 100). */
float StoredPercent(const IntParameter& parameter)
{
    return parameter.GetValueForStorage().GetFloat();
}

/** From storage, at once, clipped into the descriptor's range. */
void RecallPercent(IntParameter& parameter, float stored)
{
    parameter.SetValueFromStorage(ParameterValue(stored));
}

} // namespace

// With n = 2 and x = 0.5 the product is 1.5, q is 1 and the result 0.5; x = 0.3 gives 0.9, hence
// 0; x = 1 gives 3, limited to 2, hence 1.0. Scaling by n + 1 rather than n lets the top step
// cover a band (here from 2/3 up) instead of being reached at full scale alone. n must be at least
// 1: zero has no reciprocal, and a negative n would hand clamp reversed limits.
float QuantizeToSteps(float x, int n)
{
    const float product = static_cast<float>(n + 1) * x;
    // The conversion has to saturate before the clamp, since a plain cast of a float outside the
    // int32 range is undefined in C++.
    const std::int32_t q = std::clamp(SaturateFloatToInt32BySign(product), -n, n);
    return static_cast<float>(q) * (1.0f / static_cast<float>(n));
}

// --- Offset ----------------------------------------------------------------------------------

ModulationProcessOffset::ModulationProcessOffset(const char* name)
    : StorableServerObject(name, ModulationProcessType::Offset)
{
    // The defaults make a new process neutral: x * 1.0 + 0.
    RegisterParameter(mLevel, "Level", &sParamDescOffsetLevel, ParameterValue(10000), Enabled);
    RegisterParameter(mOffset, "Offset", &sParamDescOffset, ParameterValue(0), Enabled);
}

ModulationProcessOffset::~ModulationProcessOffset()
{
    // The children are members of this object, and members are destroyed after this body but
    // before the base class, so the base's list is emptied while they still exist.
    RemoveChildObject(0, GetNumChildObjects(), false);
}

FloatVectorBase ModulationProcessOffset::Calculate(FloatVectorBase input, const ModulationSourceData*,
                                                   ModulationProcessBaseSubRateParams*, BoolVectorBase) const
{
    // The result may leave the input's range: Level 200% and Offset 50% turn 1.0 into 2.5.
    return input * FloatVectorBase(PercentHundredthsAsFactor(mLevel)) + FloatVectorBase(PercentHundredthsAsFactor(mOffset));
}

void ModulationProcessOffset::Store(VellProtocolMessage::ModulationProcessOffset& message) const
{
    message.set_level_signed_percent(StoredPercent(mLevel));
    message.set_offset_signed_percent(StoredPercent(mOffset));
}

void ModulationProcessOffset::Recall(const VellProtocolMessage::ModulationProcessOffset& message)
{
    // A field absent from the message reads as its protobuf default, so both parameters are
    // overwritten whatever the message holds.
    RecallPercent(mLevel, message.level_signed_percent());
    RecallPercent(mOffset, message.offset_signed_percent());
}

// --- Scale and Sum ---------------------------------------------------------------------------

template <typename Message>
SourceAmountModulationProcess<Message>::SourceAmountModulationProcess(ServerObject* owner, const char* name,
                                                                      ModulationProcessType type,
                                                                      const char* sourceName, const char* amountName,
                                                                      const ParameterDescriptor* amountDescriptor)
    : StorableServerObject<Message, ModulationProcessBase, false>(name, type),
      mSource(sourceName, owner != nullptr ? owner->GetModulationContext() : nullptr, -1), mSourceAmount(amountName)
{
    // The explicit this-> is required: the base depends on Message, so unqualified lookup would
    // not find its members.
    this->RegisterParameter(mMainInputAmount, "Main Input Amount", amountDescriptor, ParameterValue(10000),
                            ServerObject::Enabled);
    this->AddChildObject(&mSource);
    this->RegisterParameter(mSourceAmount, amountName, amountDescriptor, ParameterValue(10000),
                            ServerObject::Enabled);
    // Without an owner, or with an owner that has no context, the selector still exists as a child
    // but is not registered with a matrix.
    if (ModulationContext* context = owner != nullptr ? owner->GetModulationContext() : nullptr)
        context->GetModulationMatrix().RegisterSourceSelector(&mSource, context);
}

template <typename Message>
SourceAmountModulationProcess<Message>::~SourceAmountModulationProcess()
{
    // Runs after the Scale or Sum part is gone and before mSource and the two amounts are
    // destroyed, so the child list lets go of them in time.
    this->RemoveChildObject(0, this->GetNumChildObjects(), false);
}

// The constructor and destructor templates are defined in this .cpp, so other translation units
// can link only to the instantiations made here. A process built on another message type needs its
// own line.
template class SourceAmountModulationProcess<VellProtocolMessage::ModulationProcessScale>;
template class SourceAmountModulationProcess<VellProtocolMessage::ModulationProcessSum>;

ModulationProcessScale::ModulationProcessScale(ServerObject* owner, const char* name)
    : SourceAmountModulationProcess(owner, name, ModulationProcessType::Scale, "Scale Source", "Scale Source Amount",
                                    &sParamDescScaleAmount)
{
}

FloatVectorBase ModulationProcessScale::Calculate(FloatVectorBase input, const ModulationSourceData* data,
                                                  ModulationProcessBaseSubRateParams*, BoolVectorBase) const
{
    // The source moves the gain, not the value: with both amounts at 50% and v = 0.8 the gain is
    // 0.5 + 0.4 = 0.9. At the default 100% each, v = 1 doubles the input and v = -1 silences it.
    return input * (FloatVectorBase(GetMainFactor()) + FloatVectorBase(GetSourceFactor()) * ReadSource(data));
}

void ModulationProcessScale::Store(VellProtocolMessage::ModulationProcessScale& message) const
{
    // Calling mutable_scale_source creates the submessage if it is not there yet, so the stored
    // form has a source entry even for an untouched selector.
    mSource.StoreModulationSource(*message.mutable_scale_source());
    message.set_main_input_amount_signed_percent(StoredPercent(mMainInputAmount));
    message.set_scale_source_amount_signed_percent(StoredPercent(mSourceAmount));
}

void ModulationProcessScale::Recall(const VellProtocolMessage::ModulationProcessScale& message)
{
    // scale_source() yields the default instance when the entry is absent, so the selector is
    // recalled in that case too.
    mSource.RecallModulationSource(message.scale_source(), 0);
    RecallPercent(mMainInputAmount, message.main_input_amount_signed_percent());
    RecallPercent(mSourceAmount, message.scale_source_amount_signed_percent());
}

ModulationProcessSum::ModulationProcessSum(ServerObject* owner, const char* name)
    : SourceAmountModulationProcess(owner, name, ModulationProcessType::Sum, "Sum Source", "Sum Source Amount",
                                    &sParamDescSumAmount)
{
}

FloatVectorBase ModulationProcessSum::Calculate(FloatVectorBase input, const ModulationSourceData* data,
                                                ModulationProcessBaseSubRateParams*, BoolVectorBase) const
{
    // Unlike in Scale, the source still comes through when the input is 0. At the default amounts
    // an input of 0.75 and a source of 0.75 give 1.5.
    return FloatVectorBase(GetMainFactor()) * input + FloatVectorBase(GetSourceFactor()) * ReadSource(data);
}

void ModulationProcessSum::Store(VellProtocolMessage::ModulationProcessSum& message) const
{
    mSource.StoreModulationSource(*message.mutable_sum_source());
    message.set_main_input_amount_signed_percent(StoredPercent(mMainInputAmount));
    message.set_sum_source_amount_signed_percent(StoredPercent(mSourceAmount));
}

void ModulationProcessSum::Recall(const VellProtocolMessage::ModulationProcessSum& message)
{
    // Field names differ from Scale's, which is why the shared base leaves Store and Recall to the
    // two derived classes.
    mSource.RecallModulationSource(message.sum_source(), 0);
    RecallPercent(mMainInputAmount, message.main_input_amount_signed_percent());
    RecallPercent(mSourceAmount, message.sum_source_amount_signed_percent());
}

// --- Quantize --------------------------------------------------------------------------------

ModulationProcessQuantize::ModulationProcessQuantize(const char* name)
    : StorableServerObject(name, ModulationProcessType::Quantize)
{
    // Two steps give the outputs -1, -0.5, 0, 0.5 and 1.
    RegisterParameter(mSteps, "Steps", &sParamDescNumSteps, ParameterValue(2), Enabled);
}

ModulationProcessQuantize::~ModulationProcessQuantize()
{
    RemoveChildObject(0, GetNumChildObjects(), false);
}

FloatVectorBase ModulationProcessQuantize::Calculate(FloatVectorBase input, const ModulationSourceData*,
                                                     ModulationProcessBaseSubRateParams*, BoolVectorBase) const
{
    // Clamped again here, independently of the descriptor, because QuantizeToSteps relies on n
    // being at least 1.
    const int n = std::clamp(mSteps.GetRawValue(), 1, 32);
    // The aligned store and load need a 16-byte aligned buffer; the lanes pass through it because
    // the quantizing function works on one float.
    alignas(16) float lanes[4];
    input.StoreAligned(lanes);
    for (float& lane : lanes)
        lane = QuantizeToSteps(lane, n);
    return FloatVectorBase::LoadAligned(lanes);
}

void ModulationProcessQuantize::Store(VellProtocolMessage::ModulationProcessQuantize& message) const
{
    message.set_steps(mSteps.GetValueForStorage().GetInt());
}

void ModulationProcessQuantize::Recall(const VellProtocolMessage::ModulationProcessQuantize& message)
{
    // Steps travel as an integer, so the cast picks the integer form of ParameterValue rather than
    // the float form used for percentages.
    mSteps.SetValueFromStorage(ParameterValue(static_cast<int>(message.steps())));
}
} // namespace Calliven
