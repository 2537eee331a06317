// Calliven::AnalogAdsr: the analog-style ADSR, modulator kind 4. Delay, attack, hold, decay
// to a sustain level and release; every segment is an exponential approach toward an aim
// point beyond its target, so that it arrives in finite time. The curve value says how far
// beyond the target the aim lies (far: nearly straight, near: strongly bent). The attack may
// overshoot full scale (the output is clipped at 1.0), the envelope may loop, presets give
// fixed sets of curves, and each voice's times vary by the program's voice-variation
// settings. It always runs at 750 ticks per second. Stored as the message ADSR, in the
// Modulator member analog_adsr.
//
// What it reads of the voice side, beside ModulationSourceData: EGVoiceVectorData (whether
// a lane's key was released and whether its voice is held), PitchModVoiceData (the program's
// voice-variation settings) and LfoVoice (the voice's hash byte). Voice data or voices that
// do not implement them give "key down, not held", no variation and no hash.
//
// Threads: start, trigger, retrigger, note-off and the tick run on the sub-rate thread,
// read the parameters without locks and allocate nothing. Edits, Store and Recall run on the
// edit side.
#pragma once

#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/ModulatableIntParameter.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/Modulator/EG/ADSR.pb.h"
#include "SubRate/Components/Modulator/EG/EGParameterDescriptors.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"

#include <cstdint>

namespace Calliven
{
/** The per-voice state of one four-voice vector; every field is per lane unless it says
    otherwise. Output 0 carries the level (clipped at 1.0); the trigger's fired mask is the
    lane's running flag. */
class alignas(16) AnalogAdsrSubRateParams : public ModulatorWithTriggerBaseSubRateParams
{
public:
    enum Stage : std::int32_t
    {
        StageIdle = 0,
        StageAttack = 2,
        StageHold = 3,
        /** Decay, then held at the sustain level. */
        StageDecay = 4,
        StageRelease = 5,
    };

    static constexpr float kTickRate = 750.0f;
    static constexpr float kTickDuration = 1.0f / kTickRate;

    /** The base copy, then every field of the lane (masks all ones or zero) when the source
        is an analog ADSR block. */
    void CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source) override;

    /** The key was already released, and not held, when the lane started: the envelope runs
        through without waiting at the sustain level. */
    BoolVectorBase mOneShot;
    /** The voice's variation factors (about -1..1). */
    alignas(16) float mDelayTimeVariation[4] = {};
    alignas(16) float mAttackTimeVariation[4] = {};
    alignas(16) float mHoldTimeVariation[4] = {};
    alignas(16) float mDecayTimeVariation[4] = {};
    alignas(16) float mReleaseTimeVariation[4] = {};
    /** Whether note-off released the envelope at the previous tick. */
    BoolVectorBase mPreviousNoteOffReleases;
    /** "Loop" at the previous tick. */
    BoolVectorBase mPreviousLoop;
    /** The key (or the trigger source's gate) is down. */
    BoolVectorBase mGate;
    alignas(16) std::int32_t mStage[4] = {};
    float mMinGateTickDuration = kTickDuration;
    /** Milliseconds left of the minimum gate. */
    alignas(16) float mMinGateTime[4] = {};
    /** Seconds; the shortest delay a trigger runs (0). */
    alignas(16) float mMinimumDelay[4] = {};
    float mDelayTickDuration = kTickDuration;
    /** 1 -> 0 while a delay runs. */
    alignas(16) float mDelayPhase[4] = {};
    float mHoldTickDuration = kTickDuration;
    /** 1 -> 0 while a hold runs. */
    alignas(16) float mHoldPhase[4] = {};
    float mLevelTickRate = kTickRate;
    /** The envelope's level, in double precision so that long segments with small steps keep
        their accuracy. */
    alignas(16) double mLevel[4] = {};
};

/** 256 factors in -0.9447..0.9150 by which a voice's segment times vary, read through the
    hash permutation. */
extern const float AnalogAdsrVariationTable[256];

/** "EG Preset": the nine curve presets; not modulatable. */
class ParameterDescriptorEGPreset : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter =
        TableMappingStorageConverter<VellProtocolMessage::ADSR::Preset, int, 9, 0>;
    ParameterDescriptorEGPreset();
    static const StorageConverter sStorageConverter;
};

/** "EG Start From": "Zero" or "Current Value"; not modulatable. */
class ParameterDescriptorEGStartFrom : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::ADSR::StartFrom, int, 2, 1>;
    ParameterDescriptorEGStartFrom();
    static const StorageConverter sStorageConverter;
};

/** "Analog ADSR Time": milliseconds from a minimum to 90 s, stored as seconds, modulated
    multiplicatively, shown in seconds. */
class AnalogAdsrTimeParameterDescriptor : public MultiplicativelyModulatedTimeParameterDescriptor
{
public:
    /** Position 0 the minimum, then 100 ms, 1000 ms, 5000 ms and 90000 ms. */
    class ControlTaper : public PiecewiseLinearParameterControlTaper
    {
    public:
        explicit ControlTaper(const AnalogAdsrTimeParameterDescriptor* descriptor);
    };

    explicit AnalogAdsrTimeParameterDescriptor(float minimumSeconds);

    const ParameterControlTaper* GetControlTaper() const override { return &mControlTaper; }

private:
    ControlTaper mControlTaper;
};

class AnalogAdsr
    : public StorableServerObject<VellProtocolMessage::ADSR, ModulatorWithTriggerBase<AnalogAdsrSubRateParams>>
{
public:
    using MessageType = VellProtocolMessage::ADSR;
    using Params = AnalogAdsrSubRateParams;
    static constexpr int kModulatorType = 4;

    /** List positions of "EG Preset". */
    enum EGPreset
    {
        EGPresetCustom = 0,
        EGPresetTalvo,
        EGPresetDravikEG1,
        EGPresetDravikEG2,
        EGPresetBremtorADSR,
        EGPresetBremtorAR,
        EGPresetFethra,
        EGPresetJossel,
        EGPresetLinear,
        kNumEGPresets
    };
    static const char* const EGPresetNames[kNumEGPresets];

    static const ParameterDescriptorEGPreset sPresetDescriptor;
    static const ParameterDescriptorEGStartFrom sStartFromDescriptor;
    /** 1..90000 ms: attack, decay and release. */
    static const AnalogAdsrTimeParameterDescriptor sSegmentTimeDescriptor;
    /** 0..90000 ms: delay and hold. */
    static const AnalogAdsrTimeParameterDescriptor sDelayTimeDescriptor;
    /** "Analog ADSR Attack Overshoot": 0..20 % above full scale. */
    static const ParameterDescriptorEGLevelBase sAttackOvershootDescriptor;

    /** Three curve values 0..10 per lane. */
    struct Curves
    {
        FloatVectorBase mAttack;
        FloatVectorBase mDecay;
        FloatVectorBase mRelease;
    };

    /** owner: the envelope's future parent (its trigger's modulation context). With unipolar
        the levels are 0..100 % and there is no "Release Level". */
    AnalogAdsr(ServerObject* owner, bool triggerNoteOnOption, const char* name, bool unipolar);
    ~AnalogAdsr() override;

    // --- ModulatorBase -------------------------------------------------------------------------
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    std::string GetModulatorTypeName() const override { return "Analog ADSR"; }
    ModulationSourceCategory GetModulationSourceCategory() const override { return ModulationSourceCategoryEG; }
    void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                        BoolVectorBase activeLanes) override;
    /** The voice's gate closes; the release follows at the next tick. */
    void ProcessNoteOff(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params) override;
    /** Unless flag: the lane stops running and triggers when the note-on triggers. Always:
        the gate opens with a fresh minimum gate. */
    void Retrigger(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params, bool flag) override;
    int GetSubRateCost() const override { return 1000; }
    /** The voice's five variation factors from its hash and the variation index. */
    void InitializeVoiceVariation(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                  int variation) const override;
    /** The lane's state cleared (the variation factors stay), the template's start, then the
        gate, one-shot mark and previous modes. */
    void DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& params, int lane) override;

    // --- ModulatorWithTriggerBase --------------------------------------------------------------
    using ModulatorWithTriggerBase<AnalogAdsrSubRateParams>::Trigger;
    /** The lane runs and starts its delay (or the attack at once); the level is kept. */
    void Trigger(const ModulationSourceData* data, Params& params, int lane, bool retrigger) override;
    void Trigger(const ModulationSourceData* data, Params& params, int lane) override
    {
        Trigger(data, params, lane, false);
    }

    // --- stored form ---------------------------------------------------------------------------
    void Store(MessageType& message) const override;
    /** No reset first: every parameter from its field (absent: 0), the trigger from its
        field; "Start From" becomes "Current Value" when the message does not hold it. */
    void Recall(const MessageType& message) override;
    virtual bool AllowTriggerInReleaseState() const { return true; }

    // --- engine helpers ------------------------------------------------------------------------
    Curves GetCurves(const ModulationSourceData* data) const;
    /** The variation amount A = Envelope (0..1) x Master (percent) x 0.002; 0 without
        voice-variation settings. */
    float GetVariationAmount(const ModulationSourceData* data) const;

    // --- parameters ----------------------------------------------------------------------------
    IntParameter& GetPreset() { return mPreset; }
    BoolParameter& GetLoop() { return mLoop; }
    IntParameter& GetStartFrom() { return mStartFrom; }
    IntParameter& GetDelayTime() { return mDelayTime; }
    IntParameter& GetAttackTime() { return mAttackTime; }
    IntParameter& GetHoldTime() { return mHoldTime; }
    IntParameter& GetDecayTime() { return mDecayTime; }
    IntParameter& GetSustainLevel() { return mSustainLevel; }
    IntParameter& GetReleaseTime() { return mReleaseTime; }
    IntParameter& GetReleaseLevel() { return mReleaseLevel; }
    IntParameter& GetAttackCurve() { return mAttackCurve; }
    IntParameter& GetDecayCurve() { return mDecayCurve; }
    IntParameter& GetReleaseCurve() { return mReleaseCurve; }
    IntParameter& GetAttackOvershoot() { return mAttackOvershoot; }
    bool HasReleaseLevel() const { return !mUnipolar; }

protected:
    /** The curves are enabled only with the preset "Custom". */
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    struct SegmentTimes;

    void UpdateCurveEnablement();
    /** Seconds of the lane's delay (variation applied). */
    float GetDelaySeconds(const ModulationSourceData* data, const Params& params, int lane, float amount) const;
    /** Starts the lane's delay, or the attack at once when the delay is under half a tick. */
    void StartDelay(const ModulationSourceData* data, Params& params, int lane, float amount) const;

    const bool mUnipolar;
    IntParameter mPreset;
    BoolParameter mLoop;
    IntParameter mStartFrom;
    IntParameter mDelayTime;
    IntParameter mAttackTime;
    IntParameter mHoldTime;
    IntParameter mDecayTime;
    IntParameter mSustainLevel;
    IntParameter mReleaseTime;
    IntParameter mReleaseLevel;
    IntParameter mAttackCurve;
    IntParameter mDecayCurve;
    IntParameter mReleaseCurve;
    IntParameter mAttackOvershoot;
};
} // namespace Calliven
