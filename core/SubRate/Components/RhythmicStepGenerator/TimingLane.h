// Calliven::TimingLane: the "Timing Lane" of a rhythmic step generator. For one voice at a time
// it decides when each step begins and ends: it turns the steps of its TimingStepList into
// lengths in sub-rate ticks ("Time" mode) or tempo clocks ("Tempo" mode), divides them by the
// speed factor, adds swing, lets unlucky steps be absorbed by their predecessor (probability
// look-ahead), runs the gate and the crossfade between steps, aligns a new voice to a running
// reference voice (delayed start) and counts the master duration down. The lane keeps no
// playback state: everything lives in the voice's RhythmicStepGeneratorSubRateParams
// (TimingLaneParams), which the value lanes read.
//
// Threads: the per-voice operations run on the sub-rate thread, read parameters without a
// lock and allocate nothing; edits, enables, store and recall run on the edit side.
#pragma once

#include "Database/DatabaseObject.h"
#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/ModulationIntensityParameterDescriptor.h"
#include "Parameter/PiecewiseLinearParameterControlTaper.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorLaneBase.h"
#include "SubRate/Components/RhythmicStepGenerator/TimingStep.h"

#include <cstdint>

namespace Calliven
{
class RhythmicStepGenerator;
struct TempoTableEntry;

/** "Modes": "Time", "Tempo", stored as SequenceMode 0, 1. */
class ParameterDescriptorSequenceMode : public FixedStringListParameterDescriptor
{
  public:
    ParameterDescriptorSequenceMode();
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::SequenceMode, int, 2, 1>;
    static const StorageConverter sStorageConverter;
    static const char* const SequenceModeNames[2];
};

/** "Modes": "Off", "Time", "Tempo", stored as XFadeType 0, 1, 2; anything else reads "Time". */
class ParameterDescriptorXFadeType : public FixedStringListParameterDescriptor
{
  public:
    ParameterDescriptorXFadeType();
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::XFadeType, int, 3, 1>;
    static const StorageConverter sStorageConverter;
};

/** "Speed Ratio": "1/4" .. "4x" (factors in SpeedRatioValues); anything else reads "Normal". */
class SpeedRatioParameterDescriptor : public FixedStringListParameterDescriptor
{
  public:
    SpeedRatioParameterDescriptor();
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::SpeedRatio, int, 11, 5>;
    static const StorageConverter sStorageConverter;
};

extern const char* const XFadeTypeNames[3];
extern const char* const SpeedRatioNames[11];
/** The factor of each "Speed Ratio" index; above 1 the steps are shorter. */
extern const double SpeedRatioValues[11];

extern ParameterDescriptorSequenceMode sParamDescStepGenMode;
extern ParameterDescriptorXFadeType sParamDescXFadeType;
extern SpeedRatioParameterDescriptor SpeedRatioParameterDescriptorInstance;
extern TempoResolutionParameterDescriptor sParamDescSwingResolution;
/** "Swing Percent": -300 .. 300, "+" before positive values, modulatable. */
extern PercentParameterDescriptor SwingPercentParamterDescriptor;

class TimingLane
    : public DatabaseObject<RhythmicStepGeneratorLaneWithStepList<TimingStepList, VellProtocolMessage::TimingLane>>,
      public TimingStepLane
{
  public:
    using MessageType = VellProtocolMessage::TimingLane;
    using LaneBase = RhythmicStepGeneratorLaneWithStepList<TimingStepList, VellProtocolMessage::TimingLane>;

    /** "Speed Scaling": x0.01 .. x100.00 in hundredths, with its own intensity descriptor
        and control taper. */
    class SpeedScaleParameterDescriptor : public ScaledValueParameterDescriptor<100>
    {
      public:
        SpeedScaleParameterDescriptor();
        const ModulationIntensityParameterDescriptor* GetModulationIntensityDescriptor() const override;
        const ParameterControlTaper* GetControlTaper() const override { return &mTaper; }

      private:
        PiecewiseLinearParameterControlTaper mTaper;
    };

    /** The intensity of "Speed": up to 10000, text "x" + value / 100 with " (Off)" at x1.00. */
    class SpeedScaleParameterIntensity : public ModulationIntensityParameterDescriptor
    {
      public:
        explicit SpeedScaleParameterIntensity(const IntParameterDescriptor* target);
        std::string ConvertValueToText(const ParameterValue& value) const override;
        int GetMaxValue() const override { return 10000; }
        const ParameterControlTaper* GetControlTaper() const override { return &mTaper; }

      private:
        PiecewiseLinearParameterControlTaper mTaper;
    };

    /** "Speed": its routings multiply the value. */
    class SpeedScaleParameter : public IntParameter
    {
      public:
        using IntParameter::IntParameter;
        /** value / 100 times, per routing (intensity c, source value v), c^v; clamped to
            0.01 .. 100. Sub-rate thread. */
        float GetMultiplicativeModulatedValue(const ParameterDescriptor* descriptor, const ModulationSourceData* data,
                                              int lane) const;
    };

    /** Timing lanes are stored in the sound database as this data type. */
    static constexpr int kPositionSlot = RhythmicStepGeneratorSubRateParams::kTimingSlot;
    /** The release factor at a gate end, and its fall per tick. */
    static constexpr float kReleaseStart = 0.67f;
    static constexpr float kReleaseFall = 0.34f;

    /** The generator names it "Timing Lane"; no steps. Edit side. */
    TimingLane(const char* name, RhythmicStepGenerator* generator, bool noStartAndEnd);
    ~TimingLane() override;

    std::string GetLaneTypeName() const override { return "Timing Lane "; }
    const VellProtocolMessage::SoundDatabase::DataType* GetAssociatedDatabaseTypes() const override;

    // --- TimingStepLane --------------------------------------------------------------------
    int GetStepGenMode() const override { return mMode.GetRawValue(); }
    int GetCrossfadeType() const override { return mXFadeType.GetRawValue(); }
    const RhythmicStepGeneratorDurationParameterDescriptor* GetMaxTimingStepTimeParameterDescriptor() const override;

    // --- per-voice operations (sub-rate thread) --------------------------------------------
    void PreStartPrep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** restart: the master duration ran out (true) or a trigger (false). */
    void Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
               bool restart) override;
    void ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** Sets up the step at the sequence position (mapped), without a delayed start. */
    void OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) override;
    /** The gate of the step just set up. */
    void PostRSGAdvanceStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    bool IsGated(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) const;
    bool CurrentStepIsARest(const ModulationSourceData* data, int lane,
                            const RhythmicStepGeneratorSubRateParams* state) const;

    void SetupStepImpl(int index, const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                       bool unused, bool delayedStart);
    /** The step expected after the current one; absorbed steps' lengths (divided by the
        speed) are added to skipped. */
    int ProbabilityLookAhead(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                             double& skipped);
    void CalculateSwingOffsets(int step, const ModulationSourceData* data, int lane,
                               RhythmicStepGeneratorSubRateParams* state, double skipped);
    void InitiateSetupStepCrossfades(int step, int next, const ModulationSourceData* data, int lane,
                                     RhythmicStepGeneratorSubRateParams* state, double skipped);
    void CheckForLengthEdits(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);

    /** The speed factor for the voice: "Speed Ratio" (Tempo) or "Speed" (Time). */
    double GetSpeedFactor(const ModulationSourceData* data, int lane) const;
    /** A step's length in clocks (Tempo: multiplier x note clocks) or ticks (Time). */
    float GetStepLength(TimingStep& step, const ModulationSourceData* data, int lane) const;

    // --- edit side ---------------------------------------------------------------------------
    void OnStepGenModeChanged(int mode);
    void Store(VellProtocolMessage::TimingLane& message) const override;
    void Recall(const VellProtocolMessage::TimingLane& message) override;

    RhythmicStepGenerator* GetGenerator() const { return mGenerator; }
    StringParameter& GetNameParameter() { return mName; }
    IntParameter& GetMode() { return mMode; }
    IntParameter& GetSwing() { return mSwing; }
    IntParameter& GetSwingResolution() { return mSwingResolution; }
    IntParameter& GetXFadeType() { return mXFadeType; }
    SpeedScaleParameter& GetSpeed() { return mSpeed; }
    IntParameter& GetSpeedRatio() { return mSpeedRatio; }

    /** The look-ahead's draw 0 .. 10000 for generator value x, in single precision:
        float(int32(x)) * 2.3282598e-06 + 4999.9, rounded half away from zero. */
    static int LookAheadDraw(std::uint32_t x);

    /** The tempo table entry of the state's tempo source (entry 0 for any index but 0 and 1);
        null without a table. */
    static const TempoTableEntry* GetTempoEntry(const ModulationSourceData* data,
                                                const RhythmicStepGeneratorSubRateParams* state);

  protected:
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

  private:
    TimingStep* GetStep(int index) const { return index >= 0 ? mStepList.GetStep(index) : nullptr; }
    void ApplyModeEnables(int mode);
    void EndOfStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state);
    void DelayedStart(RhythmicStepGeneratorSubRateParams* state, double clockPosition);
    void RememberStepValues(RhythmicStepGeneratorSubRateParams* state);
    int GetPulseWidth(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) const;
    bool PassesProbability(TimingStep& step, const ModulationSourceData* data, int lane,
                           RhythmicStepGeneratorSubRateParams* state) const;

    RhythmicStepGenerator* mGenerator;
    StringParameter mName{"Name"};
    IntParameter mMode{"Mode"};
    IntParameter mSwing{"Swing"};
    IntParameter mSwingResolution{"Swing Resolution"};
    IntParameter mXFadeType{"XFade Type"};
    SpeedScaleParameter mSpeed{"Speed"};
    IntParameter mSpeedRatio{"Speed Ratio"};
};

extern TimingLane::SpeedScaleParameterDescriptor SpeedScaleParameterDescriptorInstance;
} // namespace Calliven
