// Calliven::TimingStep: one step of a step generator's timing lane. It holds settings only:
// its type (note, rest or gate), its length as a note value times a multiplier (Tempo mode)
// or as a time (Time mode), the length and shapes of the crossfade into the following step,
// and the probability of its step base. The timing lane reads them when it sets a step up.
// Calliven::TimingStepList holds up to 64 of them and orders them under the lane's sequence
// control.
//
// Threads: edits, enables, store and recall on the edit side; GetStepTimeInSubrateIntervals
// on the sub-rate thread (reads atomics and routings only, allocates nothing).
#pragma once

#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.pb.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorDurationParameterDescriptor.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorStepBase.h"
#include "SubRate/Components/RhythmicStepGenerator/SequenceControlledStepList.h"

#include <atomic>
#include <cstdint>

namespace Calliven
{
/** What a timing step reads of its timing lane: "Mode", "XFade Type" and the descriptor of
    the steps' "Duration Time" (the generator's). The timing lane implements it. */
class TimingStepLane
{
public:
    enum StepGenMode
    {
        ModeTime = 0,
        ModeTempo = 1,
    };
    enum CrossfadeType
    {
        CrossfadeOff = 0,
        CrossfadeTime = 1,
        CrossfadeTempo = 2,
    };

    virtual ~TimingStepLane() = default;
    virtual int GetStepGenMode() const = 0;
    virtual int GetCrossfadeType() const = 0;
    virtual const RhythmicStepGeneratorDurationParameterDescriptor* GetMaxTimingStepTimeParameterDescriptor() const = 0;
};

/** "Step Types": "Note", "Rest", "Gate", stored as StepType 0, 1, 3. */
class ParameterDescriptorStepType : public FixedStringListParameterDescriptor
{
public:
    ParameterDescriptorStepType();

    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::StepType, int, 3, 0>;
    static const StorageConverter sStorageConverter;
};

extern const char* const StepTypeNames[3];
extern ParameterDescriptorStepType sParamDescStepType;
/** "Base Note Multiplier": 1 to 32, plain integer, modulatable, not smoothed. */
extern IntegerParameterDescriptor ParamDescDurationMultiplier;
/** "Duration seconds": crossfade times of 0 to 10 s in ticks. */
extern RhythmicStepGeneratorDurationParameterDescriptor sXFadeTimingStepTimeParameterDescriptor;

class TimingStep
    : public StorableServerObject<VellProtocolMessage::TimingStep, RhythmicStepGeneratorStepBase>
{
public:
    using MessageType = VellProtocolMessage::TimingStep;

    enum StepType
    {
        StepNote = 0,
        StepRest = 1,
        StepGate = 2,
    };

    /** Builds the parameters; with a lane, applies its time and tempo enables. "Duration
        Time" takes the lane's descriptor ("RSG Step Time", 0 to 10 s, without a lane). */
    TimingStep(const char* name, TimingStepLane* lane = nullptr);
    ~TimingStep() override;

    /** Takes the lane (null: none): its duration descriptor and, with a lane, its enables. */
    void SetTimingLane(TimingStepLane* lane);
    TimingStepLane* GetTimingLane() const { return mLane; }

    /** The enables from the lane's "Mode" and "XFade Type"; nothing without a lane. */
    void UpdateTimeTempoParamEnables();
    /** After a change of the lane's "Mode" (0 Time, 1 Tempo). */
    void OnStepGenModeChanged(int mode);
    /** After a change of the lane's "XFade Type" (0 Off, 1 Time, 2 Tempo). */
    void OnCrossfadeTypeChanged(int type);

    /** "Duration Time" with its modulations for the voice lane, in sub-rate ticks. Sub-rate
        thread. */
    float GetStepTimeInSubrateIntervals(const ModulationSourceData* data, int lane) const;

    /** The stored defaults when there are any, else the built-in ones with the modulations of
        the durations and the probability deleted. True. */
    bool RecallDefaultSettings() override;

    void Store(VellProtocolMessage::TimingStep& message) const override;
    void Recall(const VellProtocolMessage::TimingStep& message) override;

    /** Ticks of a stored millisecond time, truncate(ms x valuesPerSecond / 1000), formed in
        64-bit integers so that no stored value overflows (the parameter clips the result). */
    static int MillisecondsToTicks(std::int32_t milliseconds, float valuesPerSecond);

    IntParameter& GetStepType() { return mStepType; }
    IntParameter& GetDurationNote() { return mDurationNote; }
    IntParameter& GetDurationTime() { return mDurationTime; }
    IntParameter& GetDurationNoteMultiplier() { return mDurationNoteMultiplier; }
    IntParameter& GetXFadeDurationNote() { return mXFadeDurationNote; }
    IntParameter& GetXFadeDurationTime() { return mXFadeDurationTime; }
    IntParameter& GetXFadeDurationNoteMultiplier() { return mXFadeDurationNoteMultiplier; }
    IntParameter& GetFadeInShape() { return mFadeInShape; }
    IntParameter& GetFadeOutShape() { return mFadeOutShape; }

private:
    const RhythmicStepGeneratorDurationParameterDescriptor& GetStepTimeDescriptor() const;

    IntParameter mStepType{"Step Type"};
    IntParameter mDurationNote{"Duration Note"};
    IntParameter mDurationTime{"Duration Time"};
    IntParameter mDurationNoteMultiplier{"Duration Note Multiplier"};
    IntParameter mXFadeDurationNote{"XFade Duration Note"};
    IntParameter mXFadeDurationTime{"XFade Duration Time"};
    IntParameter mXFadeDurationNoteMultiplier{"XFade Duration Note Multiplier"};
    IntParameter mFadeInShape{"Fade-in Shape"};
    IntParameter mFadeOutShape{"Fade-out Shape"};
    TimingStepLane* mLane = nullptr;
    /** The descriptor "Duration Time" was given (the lane's, or the default one); set on the
        edit side, read by the sub-rate thread. */
    std::atomic<const RhythmicStepGeneratorDurationParameterDescriptor*> mStepTimeDescriptor{nullptr};
};

/** The timing lane's steps: up to 64, each created with the list's lane. */
class TimingStepList : public SequenceControlledStepListOf<TimingStep>
{
public:
    explicit TimingStepList(const char* name, TimingStepLane* lane = nullptr)
        : SequenceControlledStepListOf<TimingStep>(name), mLane(lane)
    {
    }

    /** Takes the lane for the steps to come and hands it to every step there is. */
    void SetTimingLane(TimingStepLane* lane);
    TimingStepLane* GetTimingLane() const { return mLane; }

    ServerObject* ConstructChildObject(int index) override;

private:
    TimingStepLane* mLane;
};
} // namespace Calliven
