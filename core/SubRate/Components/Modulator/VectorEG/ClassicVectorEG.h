// Calliven::ClassicVectorEG: the modulator kind of type 10. A step generator set up as a
// five-point envelope over the X/Y plane: five timing steps give the times between the
// points, one vector lane the five positions, and four outputs give X+, X-, Y+ and Y-. Its own
// parameters choose Time or Tempo, which points loop and how often; they are written onto the
// sequence controls of the timing lane and the vector lane. At note-off every voice jumps to
// point 4. Stored as the message ClassicVectorEG and in the sound database as data type 11.
#pragma once

#include "Database/DatabaseObject.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/KeptFields.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/VectorEG/ClassicVectorEG.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"

namespace Calliven
{
/** "Loop Type": "0->3", "1->3", "2->3", "0<->3", "1<->3", stored as 0 to 4. */
class ParameterDescriptorClassicVEGLoopType : public FixedStringListParameterDescriptor
{
  public:
    ParameterDescriptorClassicVEGLoopType();
    using StorageConverter = TableMappingStorageConverter<int, int, 5, 0>;
    static const StorageConverter sStorageConverter;
    static const char* const LoopTypeNames[5];
};

/** "Volume Mode": "Loud", "Smooth", stored as 0, 1. */
class ParameterDescriptorClassicVEGVolumeMode : public FixedStringListParameterDescriptor
{
  public:
    ParameterDescriptorClassicVEGVolumeMode();
    using StorageConverter = TableMappingStorageConverter<int, int, 2, 0>;
    static const StorageConverter sStorageConverter;
    static const char* const VolumeModeNames[2];
};

/** The "Time/Tempo Mode" descriptor: the timing lane's own "Modes". */
extern const ParameterDescriptorSequenceMode& sSequenceModeParameterDescriptor;
extern const ParameterDescriptorClassicVEGLoopType sParamDescClassicVEGLoopType;
/** "Loop Repeat": 0 ("Off") to 127 ("Inf"). */
extern const LoopCountParameterDescriptor sClassicVEGLoopRepeatParamDesc;
extern const ParameterDescriptorClassicVEGVolumeMode sParamDescClassicVEGVolumeMode;
extern const char* const VectorEGOutputNames[4];

class ClassicVectorEG
    : public StorableServerObject<VellProtocolMessage::ClassicVectorEG, DatabaseObject<RhythmicStepGenerator>>
{
  public:
    using MessageType = VellProtocolMessage::ClassicVectorEG;
    /** The point a note-off jumps to. */
    static constexpr int kReleasePoint = 4;
    static constexpr int kNumPoints = 5;
    static constexpr int kLoopEndPoint = 3;

    /** owner: the slot (the trigger's modulation context). "Vector EG" with a trigger; lanes
        allowed: one vector, one gate, one shape lane (in that order of execution); one
        vector lane and five timing steps, both looping 0 to 3 forward and ending at 4.
        Edit side. */
    ClassicVectorEG(ServerObject* owner, int subRateModulo, bool triggerDefault);
    ~ClassicVectorEG() override;

    std::string GetModulatorTypeName() const override { return "Classic Vector EG"; }
    ModulationSourceCategory GetModulationSourceCategory() const override { return ModulationSourceCategoryEG; }
    bool HasOutput(int outputIndex) const override { return outputIndex >= 0 && outputIndex < 4; }
    /** " X+", " X-", " Y+", " Y-"; empty for any other index. */
    std::string GetOutputName(int outputIndex) const override;
    int GetDatabaseType() const override { return VellProtocolMessage::SoundDatabase::DATA_TYPE_CLASSIC_VECTOR_EG; }
    int GetRSGType() const override { return 1; }
    const RhythmicStepGeneratorDurationParameterDescriptor* GetMaxTimingStepTimeParameterDescriptor() const override;
    const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const override
    {
        return DatabaseTypeList<VellProtocolMessage::SoundDatabase::DATA_TYPE_CLASSIC_VECTOR_EG>();
    }

    void Store(MessageType& message) const override;
    /** "Name", the generator, then the five settings (each change is written onto the
        lanes again), then the copied-from UUID; the trigger-at-note-on and threshold fields
        are kept as they are and stored again. */
    void Recall(const MessageType& message) override;

    StringParameter& GetNameParameter() { return mName; }
    IntParameter& GetMode() { return mMode; }
    IntParameter& GetLoopType() { return mLoopType; }
    IntParameter& GetLoopRepeatCount() { return mLoopRepeatCount; }
    BoolParameter& GetVolumeControl() { return mVolumeControl; }
    IntParameter& GetVolumeMode() { return mVolumeMode; }

  protected:
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;
    /** At note-off the voice jumps to point 4 (every lane) and its gate is set up again.
        Sub-rate thread. */
    void JumpAtNoteOff(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;

  private:
    /** The loop settings onto the timing lane's control and, when there is one, the vector
        lane's. */
    void ApplyLoopType(int loopType);
    void ApplyLoopRepeatCount(int count);
    template <typename Fn> void ForEachLoopControl(Fn&& fn);

    StringParameter mName{"Name"};
    IntParameter mMode{"Time/Tempo Mode"};
    IntParameter mLoopType{"Loop Type"};
    IntParameter mLoopRepeatCount{"Loop Repeat Count"};
    BoolParameter mVolumeControl{"Volume Control"};
    IntParameter mVolumeMode{"Volume Mode"};
    /** The envelope's own fields and its lanes' (no store over the kept message). */
    void StoreOwnFields(MessageType& message) const;

    /** What the envelope's store leaves out of the message last recalled ("Trigger At
        Note-On", the threshold, unknown fields, routings of parameters that cannot be
        modulated, at every depth of its lanes): each store puts it back. Edit side. */
    UnwrittenFields mKeptFields;
};
} // namespace Calliven
