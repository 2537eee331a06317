// The memoryless processes of a modulation processor's chain, per voice lane with input x:
// - Offset (type 2):   x * Level + Offset
// - Scale (type 3):    x * (Main Input Amount + Scale Source Amount * v), v the "Scale Source"
// - Sum (type 6):      Main Input Amount * x + Sum Source Amount * v, v the "Sum Source"
// - Quantize (type 7): q / n with q = (n + 1) x truncated (saturating) and limited to -n..n
// Percentages are held in hundredths (10000 acts as 1.0); only Quantize limits its result.
// None of them keeps per-voice state.
#pragma once

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessOffset.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessQuantize.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessScale.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcess/ModulationProcessSum.pb.h"
#include "SubRate/Components/Modulator/ModulationProcessor/ModulationProcessBase.h"
#include "SubRate/Modulation/ModulationSourceSelector.h"

namespace Calliven
{
extern PercentHundredthsParameterDescriptor sParamDescOffsetLevel;
extern PercentHundredthsParameterDescriptor sParamDescOffset;
extern PercentHundredthsParameterDescriptor sParamDescScaleAmount;
extern PercentHundredthsParameterDescriptor sParamDescSumAmount;
extern const IntegerParameterDescriptor sParamDescNumSteps;

/** One lane of Quantize: (n + 1) x truncated toward zero (saturating; NaN to the end its
    sign selects), limited to -n..n, times the single-precision 1 / n. */
float QuantizeToSteps(float x, int n);

class ModulationProcessOffset
    : public StorableServerObject<VellProtocolMessage::ModulationProcessOffset, ModulationProcessBase, false>
{
public:
    explicit ModulationProcessOffset(const char* name);
    ~ModulationProcessOffset() override;

    FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData* data,
                              ModulationProcessBaseSubRateParams* state, BoolVectorBase mask) const override;
    void Store(VellProtocolMessage::ModulationProcessOffset& message) const override;
    void Recall(const VellProtocolMessage::ModulationProcessOffset& message) override;

    IntParameter mLevel{"Level"};
    IntParameter mOffset{"Offset"};
};

/** The shared shape of Scale and Sum: an input amount, a source and the source's amount. */
template <typename Message>
class SourceAmountModulationProcess : public StorableServerObject<Message, ModulationProcessBase, false>
{
public:
    bool UsesVoiceModulationSource() const override { return IsVoiceLevelModulationSourceId(mSource.GetSourceId()); }

    IntParameter mMainInputAmount{"Main Input Amount"};
    ModulationSourceSelector mSource;
    IntParameter mSourceAmount;

protected:
    /** owner: the slot, whose modulation context the selector offers and registers with. */
    SourceAmountModulationProcess(ServerObject* owner, const char* name, ModulationProcessType type,
                                  const char* sourceName, const char* amountName,
                                  const ParameterDescriptor* amountDescriptor);
    ~SourceAmountModulationProcess() override;

    /** The two amounts as factors (10000 is 1.0) and the source's value. */
    float GetMainFactor() const { return static_cast<float>(mMainInputAmount.GetRawValue()) / 10000.0f; }
    float GetSourceFactor() const { return static_cast<float>(mSourceAmount.GetRawValue()) / 10000.0f; }
    FloatVectorBase ReadSource(const ModulationSourceData* data) const { return ReadSelectedSourceValue(mSource, data); }
};

class ModulationProcessScale : public SourceAmountModulationProcess<VellProtocolMessage::ModulationProcessScale>
{
public:
    ModulationProcessScale(ServerObject* owner, const char* name);

    FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData* data,
                              ModulationProcessBaseSubRateParams* state, BoolVectorBase mask) const override;
    void Store(VellProtocolMessage::ModulationProcessScale& message) const override;
    void Recall(const VellProtocolMessage::ModulationProcessScale& message) override;
};

class ModulationProcessSum : public SourceAmountModulationProcess<VellProtocolMessage::ModulationProcessSum>
{
public:
    ModulationProcessSum(ServerObject* owner, const char* name);

    FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData* data,
                              ModulationProcessBaseSubRateParams* state, BoolVectorBase mask) const override;
    void Store(VellProtocolMessage::ModulationProcessSum& message) const override;
    void Recall(const VellProtocolMessage::ModulationProcessSum& message) override;
};

class ModulationProcessQuantize
    : public StorableServerObject<VellProtocolMessage::ModulationProcessQuantize, ModulationProcessBase, false>
{
public:
    explicit ModulationProcessQuantize(const char* name);
    ~ModulationProcessQuantize() override;

    FloatVectorBase Calculate(FloatVectorBase input, const ModulationSourceData* data,
                              ModulationProcessBaseSubRateParams* state, BoolVectorBase mask) const override;
    void Store(VellProtocolMessage::ModulationProcessQuantize& message) const override;
    void Recall(const VellProtocolMessage::ModulationProcessQuantize& message) override;

    IntParameter mSteps{"Steps"};
};
} // namespace Calliven
