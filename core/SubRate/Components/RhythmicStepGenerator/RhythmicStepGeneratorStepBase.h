// Calliven::RhythmicStepGeneratorStepBase: the base of every step of every lane of a rhythmic
// step generator. It gives the step its modulatable "Probability" (whole percent, 0 to 100),
// which the step list draws against when the sequence reaches the step.
#pragma once

#include "Object/ServerObject.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Storage/KeptFields.h"

namespace Calliven
{
class RhythmicStepGeneratorStepBase : public ServerObject
{
public:
    /** Registers "Probability" with the default 100. */
    explicit RhythmicStepGeneratorStepBase(const char* name);
    ~RhythmicStepGeneratorStepBase() override;

    IntParameter& GetProbability() { return mProbability; }
    const IntParameter& GetProbability() const { return mProbability; }

    /** The probability of one voice lane (0..3) with its modulations. Sub-rate thread: reads
        atomics and the routing list only. */
    int GetProbabilityForVoice(const ModulationSourceData* data, int lane) const
    {
        return mProbability.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)];
    }

    /** A parameter's value with its modulations for one voice lane, in the parameter's own
        integer units but not rounded: the value itself without routings. Sub-rate thread. */
    static float GetValueForVoice(const ModulatableIntParameterBase& parameter, const ModulationSourceData* data,
                                  int lane);

protected:
    /** Sets a parameter to a default value (change type 2) and, when asked, removes its
        modulations. Edit side. */
    static void ResetToDefault(ModulatableIntParameterBase& parameter, int value, bool removeModulations);

    IntParameter mProbability{"Probability"};
    /** What the lane owner's store leaves out of the entry the step was recalled from
        (fields of other writers or later versions): each step class's Store adds it, so it
        follows the step wherever the list moves it. Edit side. */
    UnwrittenFields mOwnFields;
};
} // namespace Calliven
