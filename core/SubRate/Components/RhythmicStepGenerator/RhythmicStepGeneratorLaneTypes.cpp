// Lane types: strings and prefixes, offered types, and the lane-level transition descriptor.
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneTypes.h"

#include "Parameter/ParameterValue.h"

namespace Calliven
{
// Indexed by the numeric value of RhythmicStepGeneratorLaneType, so the entries must stay in enum
// order: index 12, LaneTypeFixedModZel4100Sequencer, gives "Fixed Mod Zel 4100 Sequencer Lane". A
// surplus entry fails to compile, but a missing one compiles and leaves a null pointer at the end.
const char* const LaneTypeString[kNumRhythmicStepGeneratorLaneTypes] = {"Off Lane",
                                                                        "YR6 Lane",
                                                                        "QL7 Lane",
                                                                        "Sample Lane",
                                                                        "Pitch Lane",
                                                                        "Step Seq Lane",
                                                                        "Vector EG Lane",
                                                                        "Volume Lane",
                                                                        "Gate Lane",
                                                                        "Shape Lane",
                                                                        "Fixed Mod Pitch Lane",
                                                                        "Fixed Mod Step Sequencer Lane",
                                                                        "Fixed Mod Zel 4100 Sequencer Lane",
                                                                        "Fixed Mod Pitch Zel 4100 Lane"};

// Same index as LaneTypeString, but the wording differs: type 5 is "Step Seq Lane" there and "Step
// Sequence Lane " here. The trailing space separates the prefix from the slot number, as in "Step
// Sequence Lane 1" for slot index 0. Prefixes are not unique (types 0, 1, 2 and 7 share one, as do
// 10 and 13), so a type cannot be derived from a name.
const char* const LaneTypeNamePrefix[kNumRhythmicStepGeneratorLaneTypes] = {"Volume Lane ",
                                                                            "Volume Lane ",
                                                                            "Volume Lane ",
                                                                            "Sample Lane ",
                                                                            "Pitch Lane ",
                                                                            "Step Sequence Lane ",
                                                                            "Vector EG Lane ",
                                                                            "Volume Lane ",
                                                                            "Gate Lane ",
                                                                            "Shape Lane ",
                                                                            "Fixed Mod Pitch Lane ",
                                                                            "Fixed Mod Step Sequence Lane ",
                                                                            "Zel 4100 Sequence Lane ",
                                                                            "Fixed Mod Pitch Lane "};

// Writes false flags as well as true ones, so a call replaces the earlier offer for types 1 to 13
// instead of adding to it; the caller must pass the complete mask.
void SetOfferedLaneTypes(ValueLaneTypeParameterDescriptor& descriptor,
                         const std::array<bool, kNumRhythmicStepGeneratorLaneTypes>& offered)
{
    // Starts at 1 because Off is not switchable: offered[0] is never read, and false there changes
    // nothing.
    for (int type = 1; type < kNumRhythmicStepGeneratorLaneTypes; ++type)
        descriptor.SetLaneTypeOffered(type, offered[static_cast<std::size_t>(type)]);
}

// The position is the parameter's value, so "Use Step's Setting" must stay at index 4 to agree
// with kUseStepsSetting.
const char* const
    LaneLevelStepTransitionTypeParameterDescriptor::LaneLevelStepTransitionTypeNames[kNumTypes] = {
        "Step", "Linear", "Exp", "Log", "Use Step's Setting"};

// The identity mapping keeps stored numbers equal to the name positions: "Exp" is stored as 2. If
// the names are reordered, this table has to change with them, or existing data would recall as
// another transition.
const LaneLevelStepTransitionTypeParameterDescriptor::StorageConverter
    LaneLevelStepTransitionTypeParameterDescriptor::sStorageConverter{0, 1, 2, 3, 4};

// Instances share the static name list and converter by pointer, and own neither.
LaneLevelStepTransitionTypeParameterDescriptor::LaneLevelStepTransitionTypeParameterDescriptor()
    : FixedStringListParameterDescriptor("Types", LaneLevelStepTransitionTypeNames, kNumTypes,
                                         &sStorageConverter, false, 0)
{
}
} // namespace Calliven
