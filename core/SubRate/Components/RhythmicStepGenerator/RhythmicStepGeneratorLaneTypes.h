// The vocabulary of a step generator's value lanes: the lane types, the strings an ObjectInfo
// carries for them and their lane-name prefixes (their display names and the descriptor of a
// slot's "Type", ValueLaneTypeParameterDescriptor, live with the tempo descriptors); and the
// lane-level step transition descriptor that several lanes register.
#pragma once

#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"

#include <array>
#include <cstdint>

namespace Calliven
{
enum RhythmicStepGeneratorLaneType : int
{
    LaneTypeOff = 0,
    LaneTypeYR6 = 1,
    LaneTypeQL7 = 2,
    LaneTypeSample = 3,
    LaneTypePitch = 4,
    LaneTypeStepSequencer = 5,
    LaneTypeVectorEG = 6,
    LaneTypeVolume = 7,
    LaneTypeGate = 8,
    LaneTypeShape = 9,
    LaneTypeFixedModPitch = 10,
    LaneTypeFixedModStepSequencer = 11,
    LaneTypeFixedModZel4100Sequencer = 12,
    LaneTypeFixedModPitchZel4100 = 13,
};
constexpr int kNumRhythmicStepGeneratorLaneTypes = ValueLaneTypeParameterDescriptor::kNumLaneTypes;

/** "Off Lane", "YR6 Lane", ... by type: what a slot's ObjectInfo lists as its additional type. */
extern const char* const LaneTypeString[kNumRhythmicStepGeneratorLaneTypes];
/** The lane-name prefix by type ("Volume Lane " for the types without a lane class). */
extern const char* const LaneTypeNamePrefix[kNumRhythmicStepGeneratorLaneTypes];

/** Which types 1..13 a slot's "Lane Types" offers (Off always): the flagged ones. */
void SetOfferedLaneTypes(ValueLaneTypeParameterDescriptor& descriptor,
                         const std::array<bool, kNumRhythmicStepGeneratorLaneTypes>& offered);

/** "Types": "Step", "Linear", "Exp", "Log", "Use Step's Setting", not modulatable, stored as
    its index; a stored number other than 0..3 reads as "Use Step's Setting". */
class LaneLevelStepTransitionTypeParameterDescriptor : public FixedStringListParameterDescriptor
{
  public:
    static constexpr int kNumTypes = 5;
    static constexpr int kUseStepsSetting = 4;
    using StorageConverter = TableMappingStorageConverter<int, int, kNumTypes, kUseStepsSetting>;
    static const StorageConverter sStorageConverter;
    static const char* const LaneLevelStepTransitionTypeNames[kNumTypes];

    LaneLevelStepTransitionTypeParameterDescriptor();
};
} // namespace Calliven
