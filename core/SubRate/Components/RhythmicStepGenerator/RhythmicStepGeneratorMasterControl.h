// Calliven::RhythmicStepGeneratorMasterControl: the "Master Control" of a rhythmic step
// generator. It holds the master duration (a time, or a note length times a multiplier),
// a master mode that is only stored, and the master sequence control, which walks position
// slot 6 of each voice over a fixed range of 64 steps (it orders no step list). It is stored
// as RhythmicStepGeneratorMasterControl and can be stored in the sound database on its own
// (data type 13).
//
// Threads: edits, store and recall on the edit side; the generator reads the duration and
// walks the sequence control on the sub-rate thread without a lock.
#pragma once

#include "Database/DatabaseObject.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ParameterBase.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorDurationParameterDescriptor.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControl.h"

namespace Calliven
{
namespace RhythmicStepGeneratorConstants
{
enum MasterMode
{
    MasterSequenceControlOnly = 0,
    MasterDuration = 1,
    SlaveToMaster = 2,
};
} // namespace RhythmicStepGeneratorConstants

/** "Master Modes", stored as GeneratorMasterMode 1, 2, 3; any other stored number (the
    deprecated independent mode 0 among them) reads as the first. */
class ParameterDescriptorGeneratorMasterMode : public FixedStringListParameterDescriptor
{
public:
    ParameterDescriptorGeneratorMasterMode();

    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::GeneratorMasterMode, int, 3, 0>;
    static const StorageConverter sStorageConverter;
};

extern const char* const MasterModeNames[3];
extern ParameterDescriptorGeneratorMasterMode sParamDescMasterModeType;
/** "Master Duration ms": 1 to 90000 ticks (1/750 s to 120 s), stored as seconds. */
extern RhythmicStepGeneratorDurationParameterDescriptor MasterDurationMsDescriptor;
/** "Base Note Multiplier": 1 to 32, plain integer, modulatable, not smoothed. */
extern IntegerParameterDescriptor ParamDescMasterDurationMultiplier;

class RhythmicStepGeneratorMasterControl
    : public StorableServerObject<VellProtocolMessage::RhythmicStepGeneratorMasterControl,
                                  DatabaseObject<ServerObject>, true>
{
public:
    using MessageType = VellProtocolMessage::RhythmicStepGeneratorMasterControl;

    /** The master sequence's position slot in the voice state. */
    static constexpr int kPositionSlot = RhythmicStepGeneratorSubRateParams::kMasterSlot;
    /** Read for a stored duration of 0 seconds (or none). */
    static constexpr float kDurationSecondsForZero = 2.0f;

    /** noStartAndEnd: the sequence control has no start and end steps. "Master Mode" starts
        disabled. Edit side. */
    RhythmicStepGeneratorMasterControl(const char* name, bool noStartAndEnd);
    ~RhythmicStepGeneratorMasterControl() override;

    const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const override;

    void Store(VellProtocolMessage::RhythmicStepGeneratorMasterControl& message) const override;
    void Recall(const VellProtocolMessage::RhythmicStepGeneratorMasterControl& message) override;

    /** "Master Duration Time" with its multiplicative modulations for the voice lane, in
        sub-rate ticks. Sub-rate thread. */
    float GetMasterDurationInSubrateIntervals(const ModulationSourceData* data, int lane) const;

    SequenceControl& GetSequenceControl() { return mSequenceControl; }
    StringParameter& GetNameParameter() { return mName; }
    IntParameter& GetMasterMode() { return mMasterMode; }
    IntParameter& GetMasterDurationTime() { return mMasterDurationTime; }
    IntParameter& GetMasterDurationNote() { return mMasterDurationNote; }
    IntParameter& GetMasterDurationNoteMultiplier() { return mMasterDurationNoteMultiplier; }

private:
    StringParameter mName{"Name"};
    IntParameter mMasterMode{"Master Mode"};
    IntParameter mMasterDurationTime{"Master Duration Time"};
    IntParameter mMasterDurationNote{"Master Duration Note"};
    IntParameter mMasterDurationNoteMultiplier{"Master Duration Note Multiplier"};
    SequenceControl mSequenceControl;
};
} // namespace Calliven
