// What the fixed-mod lanes (pitch and sequence) share: the lane-level "Step Smoothing" resolved
// against a step's own transition, the glide curve over the gate fraction, and whether the
// generator's output sounds for the voice. Sub-rate thread; no allocation.
#pragma once

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneTypes.h"

namespace Calliven
{
namespace FixedModLaneGlide
{
enum Transition : int
{
    TransitionStep = 0,
    TransitionLinear = 1,
    TransitionExp = 2,
    TransitionLog = 3,
};

/** "Step Smoothing" 1..3 is the transition itself; 4 ("Use Step's Setting") takes the step's
    own "Step Transition Type" (0..3, anything else "Step"); anything else is "Step". */
inline int ResolveTransition(int laneLevel, int stepTransition)
{
    if (laneLevel >= TransitionLinear && laneLevel <= TransitionLog)
        return laneLevel;
    if (laneLevel == LaneLevelStepTransitionTypeParameterDescriptor::kUseStepsSetting &&
        stepTransition >= TransitionLinear && stepTransition <= TransitionLog)
        return stepTransition;
    return TransitionStep;
}

/** The share of the way to the target at gate fraction g: "Linear" g, "Exp" g x g, "Log"
    1 - (g - 1)^2; 0 for "Step". */
inline float Curve(int transition, float g)
{
    switch (transition)
    {
    case TransitionLinear: return g;
    case TransitionExp: return g * g;
    case TransitionLog: return 1.0f - (g - 1.0f) * (g - 1.0f);
    default: return 0.0f;
    }
}

/** Whether the timing lane's current step is a rest (false without a generator). */
inline bool IsRest(const ModulationSourceData* data, int lane, const RhythmicStepGeneratorSubRateParams* state)
{
    return state->mGenerator != nullptr && state->mGenerator->GetTimingLane().CurrentStepIsARest(data, lane, state);
}

/** The generator exists, its output is enabled for the voice and the timing step is no rest. */
inline bool Sounds(const ModulationSourceData* data, int lane, const RhythmicStepGeneratorSubRateParams* state)
{
    return state->mGenerator != nullptr && state->mGenerator->OutputEnabled(data, lane) && !IsRest(data, lane, state);
}
} // namespace FixedModLaneGlide
} // namespace Calliven
