// Calliven::NumberGenerator: the modulator kind of type 8. One output: in value mode the
// parameter "Value" with its routings, continuously; in random mode ("Random" on) a number
// from -1 to 1 per voice lane, drawn at each start of the lane and each time the trigger
// fires there, and held in between. The four lanes of a block draw from one shared random
// state, in lane order. Stored as the message NumberGenerator.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"
#include "SubRate/Components/Modulator/NumberGenerator/NumberGenerator.pb.h"

namespace Calliven
{
/** The generator uses output 0 and the shared random state: nothing of its own. */
class NumberGeneratorSubRateParams : public ModulatorWithTriggerBaseSubRateParams
{
};

class NumberGenerator
    : public StorableServerObject<VellProtocolMessage::NumberGenerator, ModulatorWithTriggerBase<NumberGeneratorSubRateParams>>
{
public:
    using MessageType = VellProtocolMessage::NumberGenerator;
    using Params = NumberGeneratorSubRateParams;

    /** owner: the slot the generator will live in (its trigger takes the slot's modulation
        context). Named "Number Generator", sub-rate modulo 1, trigger without
        "Trigger At Note-On". */
    explicit NumberGenerator(ServerObject* owner);
    ~NumberGenerator() override;

    /** "NumberGenerator Value": -100.00..+100.00 percent in hundredths, modulatable,
        smoothed, stored as a float of value / 100. */
    static const ScaledValueParameterDescriptor<100>& GetValueParameterDescriptor();

    /** Advances the state and returns its next number (-1..1). */
    static float DrawRandomNumber(std::uint32_t& state);

    // --- ModulatorBase -----------------------------------------------------------------------
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    std::string GetModulatorTypeName() const override { return "Number Generator"; }
    std::string GetAbbreviatedModulatorTypeName() const override { return "Num Generator"; }
    void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                        BoolVectorBase activeLanes) override;
    int GetSubRateCost() const override { return 1000; }

    // --- ModulatorWithTriggerBase --------------------------------------------------------------
    using ModulatorWithTriggerBase<NumberGeneratorSubRateParams>::Trigger;
    /** Sets the fired mask; the lane's output becomes the next random number ("Random" on)
        or "Value" with its routings, normalised; its step 0. */
    void Trigger(const ModulationSourceData* data, Params& params, int lane) override;

    // --- stored form -------------------------------------------------------------------------
    void Store(VellProtocolMessage::NumberGenerator& message) const override;
    /** Absent fields take the defaults of their message types (value 0, random off, the
        default trigger). */
    void Recall(const VellProtocolMessage::NumberGenerator& message) override;

    IntParameter& GetValueParameter() { return mValue; }
    BoolParameter& GetRandom() { return mRandom; }
    bool IsRandom() const { return mRandom.GetRawValue() != 0; }

protected:
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    /** "Value" is enabled exactly when "Random" is off, the trigger exactly when it is on. */
    void UpdateEnablement();

    IntParameter mValue;
    BoolParameter mRandom;
};
} // namespace Calliven
