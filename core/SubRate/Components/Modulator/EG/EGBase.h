// Calliven::EGBase: the envelope engine of the multi-stage envelope (GeneralEG) and the ADSR
// (AdsrEG). Per voice lane the envelope runs through attack, decay and slope, holds a
// sustain, and releases; each stage goes from the output at its start to a target level in a
// number of sub-rate ticks, along one of eleven curves read from a table. Levels and times
// take their routings every tick: a moved target re-plans the rest of the running stage
// from the current output, a changed time rescales it in place.
//
// Threads: the per-voice operations (start, trigger, tick, note-off) run on the sub-rate
// thread, read parameters without locks and allocate nothing. Parameter edits, Store and
// Recall run on the edit side; the built-in use count changes in tasks run on the sub-rate
// thread that the caller waits for.
#pragma once

#include "Parameter/ModulatableIntParameter.h"
#include "SubRate/Components/Modulator/EG/EGParameterDescriptors.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"

#include <atomic>
#include <cstdint>

namespace Calliven
{
class alignas(16) EGSubRateParams : public ModulatorWithTriggerBaseSubRateParams
{
public:
    enum EGState : std::int32_t
    {
        EGStateIdle = 0,
        EGStateAttack = 1,
        EGStateDecay = 2,
        EGStateSlope = 3,
        EGStateSustain = 4,
        EGStateRelease = 5,
        EGStateFinished = 6,
    };

    /** The base copy, then every envelope field of the lane (when the source is an envelope
        block); masks become all ones or zero. */
    void CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source) override;

    alignas(16) float mTargetLevel[4] = {};
    alignas(16) std::int32_t mPlannedTicks[4] = {};
    alignas(16) float mReleaseTimeAdjust[4] = {};
    alignas(16) std::int32_t mStageTicks[4] = {};
    alignas(16) std::int32_t mElapsedTicks[4] = {};
    alignas(16) std::uint32_t mPhaseIncrement[4] = {};
    alignas(16) std::uint32_t mStagePhase[4] = {};
    alignas(16) float mStartLevel[4] = {};
    alignas(16) float mLevelDelta[4] = {};
    alignas(16) std::int32_t mCurve[4] = {};
    alignas(16) EGState mState[4] = {};
    alignas(16) std::uint32_t mInstantStage[4] = {};
    alignas(16) std::int32_t mEndTime[4] = {};

    /** Every envelope field of the lane to 0 (state idle). */
    void ClearEnvelopeLane(int lane);
};

class EGBase : public ModulatorWithTriggerBase<EGSubRateParams>
{
public:
    using Params = EGSubRateParams;
    using EGState = EGSubRateParams::EGState;

    static constexpr int kNumCurves = 11;
    static constexpr int kCurveTableSize = 1026;
    static constexpr int kOvershootTableSize = 102;
    static constexpr std::uint32_t kStageEnd = 0x80000000u;

    /** Curve c at stage progress i / 1024: (1 - 2^(-a x)) / (1 - 2^(-a)), a = c (a =
        log2(1.5) for curve 0); entries 1024 and 1025 are 1. */
    static const float (&CurveTable)[kNumCurves][kCurveTableSize];
    /** 1 / (2^(k / 10) - 1) for k = 1..99; 40 at 0, 0 at 100 and 101. */
    static const float (&OvershootAmountTable)[kOvershootTableSize];

    /** Time, curve and level of one stage. */
    struct EGStageParams
    {
        IntParameter& mTime;
        IntParameter& mCurve;
        IntParameter& mLevel;
        /** Time, curve and level to 0 and their routings removed. Edit side. */
        void Reset();
    };

    class EGTimeParameter : public IntParameter
    {
    public:
        using IntParameter::IntParameter;
    };

    /** owner: the envelope's future parent (its trigger's modulation context). */
    EGBase(const char* name, ServerObject* owner, int subRateModulo, bool bipolar, bool triggerNoteOnOption);
    ~EGBase() override;

    // --- engine operations ---------------------------------------------------------------------
    /** The trigger's reset, then the engine's defaults (levels are left to the subclasses). */
    virtual void ResetParamValues();
    int GetModulatedTimeTicks(EGState stage, const ModulationSourceData* data, const Params& params, int lane) const;
    virtual float GetModulatedLevel(EGState stage, const ModulationSourceData* data, int lane) const;
    virtual bool AllowTriggerInReleaseState() const { return true; }
    virtual void MoveToNextEGStage(const ModulationSourceData* data, Params& params, int lane);
    virtual void MoveToSustainOrRelease(const ModulationSourceData* data, Params& params, int lane);
    virtual int CalculateReleaseHalfDamperTimeTicks(const ModulationSourceData* data, const Params& params, int ticks,
                                                    int lane) const
    {
        return ticks;
    }
    virtual float CalculateStartLevel(const ModulationSourceData* data, int lane) const;
    virtual float CalculateAttackLevel(const ModulationSourceData* data, int lane) const;
    virtual bool ShouldAttackTimeModAdjustModulation() const { return false; }
    /** While the built-in use count is above 0. */
    virtual bool IsMacroControlled() const { return mBuiltInUseCount.load(std::memory_order_relaxed) > 0; }

    /** To release from any state up to sustain: plans the release from the current output. */
    void MoveToRelease(const ModulationSourceData* data, Params& params, int lane);

    // --- ModulatorBase -------------------------------------------------------------------------
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    std::string GetModulatorTypeName() const override { return "EG"; }
    ModulationSourceCategory GetModulationSourceCategory() const override { return ModulationSourceCategoryEG; }
    void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                        BoolVectorBase activeLanes) override;
    /** The voice's lane to release, unless "Trigger At Note-On" exists and is off. */
    void ProcessNoteOff(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params) override;
    int GetSubRateCost() const override { return 1000; }
    void IncrementUsedAsBuiltInModulation() override;
    /** Not below 0. */
    void DecrementUsedAsBuiltInModulation() override;
    /** Active with outputs and every envelope field cleared, then the template's start. */
    void DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& params, int lane) override;

    // --- ModulatorWithTriggerBase --------------------------------------------------------------
    using ModulatorWithTriggerBase<EGSubRateParams>::Trigger;
    /** Starts the lane at its first stage that takes time (zero-time stages are skipped). */
    void Trigger(const ModulationSourceData* data, Params& params, int lane) override;

    // --- parameters ----------------------------------------------------------------------------
    IntParameter& GetStartLevel() { return mStartLevel; }
    const IntParameter& GetStartLevel() const { return mStartLevel; }
    IntParameter& GetAttackTime() { return mAttackTime; }
    const IntParameter& GetAttackTime() const { return mAttackTime; }
    IntParameter& GetAttackCurve() { return mAttackCurve; }
    const IntParameter& GetAttackCurve() const { return mAttackCurve; }
    IntParameter& GetAttackLevel() { return mAttackLevel; }
    const IntParameter& GetAttackLevel() const { return mAttackLevel; }
    IntParameter& GetDecayTime() { return mDecayTime; }
    const IntParameter& GetDecayTime() const { return mDecayTime; }
    IntParameter& GetDecayCurve() { return mDecayCurve; }
    const IntParameter& GetDecayCurve() const { return mDecayCurve; }
    IntParameter& GetBreakLevel() { return mBreakLevel; }
    const IntParameter& GetBreakLevel() const { return mBreakLevel; }
    IntParameter& GetSlopeTime() { return mSlopeTime; }
    const IntParameter& GetSlopeTime() const { return mSlopeTime; }
    IntParameter& GetSlopeCurve() { return mSlopeCurve; }
    const IntParameter& GetSlopeCurve() const { return mSlopeCurve; }
    IntParameter& GetSustainLevel() { return mSustainLevel; }
    const IntParameter& GetSustainLevel() const { return mSustainLevel; }
    IntParameter& GetReleaseTime() { return mReleaseTime; }
    const IntParameter& GetReleaseTime() const { return mReleaseTime; }
    IntParameter& GetReleaseCurve() { return mReleaseCurve; }
    const IntParameter& GetReleaseCurve() const { return mReleaseCurve; }
    IntParameter& GetReleaseLevel() { return mReleaseLevel; }
    const IntParameter& GetReleaseLevel() const { return mReleaseLevel; }
    /** Stages 0..3: attack, decay, slope, release. */
    EGStageParams GetStageParams(int stage);
    const EGTimeParameterDescriptor& GetTimeDescriptor() const { return mTimeDescriptor; }
    const EGTimeParameterDescriptor& GetReleaseTimeDescriptor() const { return mReleaseTimeDescriptor; }
    int GetBuiltInUseCount() const { return mBuiltInUseCount.load(std::memory_order_relaxed); }
    bool IsBipolar() const { return mBipolar; }

protected:
    /** Sets a parameter at once and removes its routings. Edit side. */
    static void ResetParameter(IntParameter& parameter, int value);
    /** Registers the parameters given as children, in the order given. */
    void RegisterParameters(std::initializer_list<IntParameter*> parameters);
    /** Plans the stage of the lane's state from its current output. */
    void PlanStage(const ModulationSourceData* data, Params& params, int lane) const;
    /** The lane's macro modifier (0 when not macro controlled or without modifiers). */
    float GetMacroModifier(const ModulationSourceData* data, EGVoiceVectorData::MacroModifier which) const;
    /** Whether any level or time parameter has routings. */
    bool HasAnyRouting() const;
    /** GetModulatedTimeTicks; with sums, from the time parameter's modulation sums already read
        for these data (null: read here). */
    int ModulatedTimeTicks(EGState stage, const ModulationSourceData* data, const Params& params, int lane,
                           const FloatVectorBase* sums) const;
    /** Whether the data is a sounding voice vector. */
    static bool IsVoiceVector(const ModulationSourceData* data);

private:
    const IntParameter& TimeParameterOf(EGState stage) const;
    const IntParameter& LevelParameterOf(EGState stage) const;
    const IntParameter& CurveParameterOf(EGState stage) const;

    const bool mBipolar;
    EGTimeParameterDescriptor mTimeDescriptor;
    EGTimeParameterDescriptor mReleaseTimeDescriptor;
    IntParameter mStartLevel;
    EGTimeParameter mAttackTime;
    IntParameter mAttackCurve;
    IntParameter mAttackLevel;
    EGTimeParameter mDecayTime;
    IntParameter mDecayCurve;
    IntParameter mBreakLevel;
    EGTimeParameter mSlopeTime;
    IntParameter mSlopeCurve;
    IntParameter mSustainLevel;
    EGTimeParameter mReleaseTime;
    IntParameter mReleaseCurve;
    IntParameter mReleaseLevel;
    /** Changed by tasks on the sub-rate thread (or their callers when the queue has given up
        on a stalled thread), read while ticking: hence atomic. */
    std::atomic<int> mBuiltInUseCount{0};
};
} // namespace Calliven
