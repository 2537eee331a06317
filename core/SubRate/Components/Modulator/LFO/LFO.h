// Calliven::LFO: the low-frequency oscillator, modulator kind 1. One output per voice lane:
// one of nineteen waveforms (LfoWaveform), shaped, offset and faded in. The rate is free
// (0.001..32 Hz, modulated exponentially) or follows the MIDI tempo of the voice's
// performance ("MIDI Sync"). Each lane's cycle starts on a trigger at a fixed or random start
// phase, after an optional delay and fade-in; rate, delay and fade vary a little per voice.
// With "Sync Notes" (not offered in a common modulator slot) new voices join a sounding
// voice's phase, or the LFO runs once for the whole patch.
//
// Threads: ProcessSubRate, the trigger operations and the generators run on the sub-rate
// thread, read parameters without locks and allocate nothing; construction, edits, Store
// and Recall run on the edit side. The built-in use count (atomic) changes in tasks run on
// the sub-rate thread, or in their callers when the queue has given up on a stalled thread.
#pragma once

#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/FixedStringListParameterDescriptor.h"
#include "Parameter/TableMappingStorageConverter.h"
#include "Storage/StorableServerObject.h"
#include "SubRate/Components/MidiSync/MidiSync.h"
#include "SubRate/Components/Modulator/LFO/FrequencyParamDescriptor.h"
#include "SubRate/Components/Modulator/LFO/LFO.pb.h"
#include "SubRate/Components/Modulator/LFO/LfoSubRateParams.h"
#include "SubRate/Components/Modulator/ModulatorBase.h"

#include <atomic>
#include <cstdint>
#include <utility>

namespace Calliven
{
enum LfoWaveform
{
    LfoWaveformTriangle = 0,
    LfoWaveformSawDown,
    LfoWaveformSawUp,
    LfoWaveformSquare,
    LfoWaveformSine,
    LfoWaveformGuitar,
    LfoWaveformExpTriangle,
    LfoWaveformExpSawDown,
    LfoWaveformExpSawUp,
    LfoWaveformTriangleStep4,
    LfoWaveformTriangleStep6,
    LfoWaveformSawDownStep4,
    LfoWaveformSawDownStep6,
    LfoWaveformRandomLevel,
    LfoWaveformRandomLevelTime,
    LfoWaveformRandomTime,
    LfoWaveformRandomLevelVector,
    LfoWaveformRandomLevelTimeVector,
    LfoWaveformRandomTimeVector,
    kNumLfoWaveforms
};

extern const char* const LfoWaveformTypeNames[kNumLfoWaveforms];
extern const char* const LfoShapeModeNames[2];
extern const char* const LfoSyncNotesModeNames[2];

/** The MIDI clocks (24 per quarter note) of each note-length index 0..24. */
struct MidiTempo
{
    static const float sBaseNoteClockTable[25];
    /** The clocks of each tempo resolution 0..7 ("1/32 triplet" .. "1/4"). */
    static const std::uint16_t sTempoResolutionClockTable[8];
};

class ParameterDescriptorLfoWaveform : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::LFO::Waveform, int, kNumLfoWaveforms, 0>;
    ParameterDescriptorLfoWaveform();
    static const StorageConverter sStorageConverter;
};

class ParameterDescriptorLfoShapeMode : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::LFO::ShapeMode, int, 2, 1>;
    ParameterDescriptorLfoShapeMode();
    static const StorageConverter sStorageConverter;
};

class ParameterDescriptorLfoSyncNotesMode : public FixedStringListParameterDescriptor
{
public:
    using StorageConverter = TableMappingStorageConverter<VellProtocolMessage::LFO::SyncNotesMode, int, 2, 0>;
    ParameterDescriptorLfoSyncNotesMode();
    static const StorageConverter sStorageConverter;
};

/** -100..100 shown with a plus sign, modulatable, smoothed, coarse step 10. */
class LfoParamDesc : public ScaledValueParameterDescriptor<1>
{
public:
    explicit LfoParamDesc(const char* name) : ScaledValueParameterDescriptor<1>(name, -100.0f, 100.0f, true, true, true) {}
    int GetCoarseChangeMultiplier() const override { return 10; }
};

class LFO : public StorableServerObject<VellProtocolMessage::LFO, ModulatorWithTriggerBase<LfoSubRateParams>>
{
public:
    using MessageType = VellProtocolMessage::LFO;
    using Params = LfoSubRateParams;
    /** A waveform's value and step vector. */
    using WaveformOutput = std::pair<FloatVectorBase, FloatVectorBase>;
    using WaveformGenerator = WaveformOutput (*)(Params& params, BoolVectorBase mask);

    static constexpr int kModulatorType = 1;
    static constexpr int kNumOutputs = 1;
    static constexpr int kSubRateCost = 1300;

    /** owner: the LFO's future parent (its trigger's modulation context); withSyncNotes:
        "Sync Notes" and "Sync Notes Mode" are registered. */
    LFO(ServerObject* owner, int subRateModulo, bool withSyncNotes);
    ~LFO() override;

    // --- the waveforms -------------------------------------------------------------------------
    static WaveformOutput GenerateWaveformTriangle(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformSawDown(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformSawUp(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformSquare(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformSine(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformGuitar(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformExpTriangle(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformExpSawDown(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformExpSawUp(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformTriangleStep4(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformTriangleStep6(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformSawDownStep4(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformSawDownStep6(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformRandomLevel(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformRandomLevelTime(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformRandomTime(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformRandomLevelVector(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformRandomLevelTimeVector(Params& params, BoolVectorBase mask);
    static WaveformOutput GenerateWaveformRandomTimeVector(Params& params, BoolVectorBase mask);
    /** The generators in waveform order. */
    static const WaveformGenerator GenerateWaveform[kNumLfoWaveforms];

    static bool IsRandomWaveform(int w) { return w >= LfoWaveformRandomLevel; }
    static bool IsRandomSpeedWaveform(int w)
    {
        return w == LfoWaveformRandomLevelTime || w == LfoWaveformRandomTime || w == LfoWaveformRandomLevelTimeVector ||
               w == LfoWaveformRandomTimeVector;
    }

    // --- ModulatorBase -----------------------------------------------------------------------
    ModulatorBaseSubRateParams* CreateModulatorSubRateParams(void* memory) const override;
    std::string GetModulatorTypeName() const override { return "LFO"; }
    ModulationSourceCategory GetModulationSourceCategory() const override { return ModulationSourceCategoryLFO; }
    bool VoiceModulatorSupportsPatchMode() const override { return true; }
    bool VoiceModulatorUsingPatchMode() const override;
    void ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& params,
                        BoolVectorBase activeLanes) override;
    bool StartProcessingWantsReferenceVoice(const ModulatorVoice& voice) const override;
    void Retrigger(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params, bool flag) override;
    void RetriggerWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                     const ModulatorBaseSubRateParams& reference, int referenceLane,
                                     bool flag) override;
    /** A reference block that is not an LFO block counts as none: the lane starts afresh. */
    void StartProcessingWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                           const ModulatorBaseSubRateParams& reference, int referenceLane,
                                           int variation) override;
    void NotifyPatchProcessNoteOn(const ChannelValues& channel, ModulatorBaseSubRateParams& params) override;
    int GetSubRateCost() const override { return kSubRateCost; }
    /** Add or take (not below 0) one built-in use, in a task on the sub-rate thread. */
    void IncrementUsedAsBuiltInModulation() override;
    void DecrementUsedAsBuiltInModulation() override;
    void InitializeVoiceVariation(const ModulatorVoice& voice, ModulatorBaseSubRateParams& params,
                                  int variation) const override;
    /** The template start, which also clears fade level, fade increment and sync-notes byte. */
    void DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& params, int lane) override;

    // --- ModulatorWithTriggerBase --------------------------------------------------------------
    using ModulatorWithTriggerBase<LfoSubRateParams>::Trigger;
    void Trigger(const ModulationSourceData* data, Params& params, int lane) override;
    void TriggerWithReferenceVoice(const ModulationSourceData* data, Params& params, int lane, const Params& reference,
                                   int referenceLane) override;

    /** Advances the phase of the ready lanes by one tick for waveform w. */
    void AdvancePhase(const ModulationSourceData* data, Params& params, int w, BoolVectorBase ready) const;
    /** Starts one lane: from the reference block's lane when there is one (given, or the
        voice data's reference voice), else afresh. */
    void TriggerInternal(const ModulationSourceData* data, Params& params, int lane, const Params* reference,
                         int referenceLane);

    // --- stored form -------------------------------------------------------------------------
    void Store(VellProtocolMessage::LFO& message) const override;
    void Recall(const VellProtocolMessage::LFO& message) override;

    /** The position of this LFO in its modulator list (the index its voices' block tables
        use); 0 until its list sets it. */
    void SetModulatorListPosition(int position) { mListPosition.store(position, std::memory_order_relaxed); }
    int GetModulatorListPosition() const { return mListPosition.load(std::memory_order_relaxed); }
    int GetBuiltInUseCount() const { return mBuiltInUseCount.load(std::memory_order_relaxed); }
    int GetPerformanceIndex() const { return mPerformanceIndex.load(std::memory_order_relaxed); }

    IntParameter& GetWaveform() { return mWaveform; }
    IntParameter& GetFrequency() { return mFrequency; }
    IntParameter& GetShapeMode() { return mShapeMode; }
    IntParameter& GetShape() { return mShape; }
    IntParameter& GetOffset() { return mOffset; }
    IntParameter& GetDelay() { return mDelay; }
    IntParameter& GetFade() { return mFade; }
    BoolParameter& GetStartPhaseRandom() { return mStartPhaseRandom; }
    IntParameter& GetStartPhase() { return mStartPhase; }
    BoolParameter& GetSyncNotes() { return mSyncNotes; }
    IntParameter& GetSyncNotesMode() { return mSyncNotesMode; }
    MidiSync& GetMidiSync() { return mMidiSync; }
    const SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor& GetDelayDescriptor() const
    {
        return mDelayDescriptor;
    }
    const SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor& GetFadeDescriptor() const
    {
        return mFadeDescriptor;
    }

protected:
    void HandleChildValueChanged(Object* child, ChangeType changeType) override;

private:
    void UpdateEnablement();
    bool IsSyncNotesRegistered() const { return mSyncNotes.GetParentObject() == this; }
    bool IsSyncNotesOn() const { return IsSyncNotesRegistered() && mSyncNotes.GetRawValue() != 0; }
    /** The waveform of lane 0 with its routings, 0..18. */
    int GetWaveformValue(const ModulationSourceData* data) const;
    /** Shapes, offsets and fades the generator's output (all four lanes). */
    WaveformOutput ShapeOutput(const ModulationSourceData* data, const Params& params,
                               const WaveformOutput& wave) const;
    /** The reference block of the voice data for a lane, only when it is this LFO's. */
    const Params* FindReferenceBlock(const ModulationSourceData* data, int lane, int& referenceLane) const;

    static const ParameterDescriptorLfoWaveform sParamDescWaveform;
    static const ParameterDescriptorLfoShapeMode sParamDescShapeMode;
    static const ParameterDescriptorLfoSyncNotesMode sParamDescSyncNotesMode;
    static const LfoParamDesc sParamDescShape;
    static const LfoParamDesc sParamDescOffset;
    /** "Phase", -180..180 degrees, modulatable, not smoothed: built by the first LFO, so that
        programs without an LFO register only the library's shared "Phase". */
    static const PhaseDegreesParameterDescriptorTemplate<1>& GetPhaseParamDesc();

    /** Starts a lane; a reference of another kind (or none) starts it afresh, and only with
        lookUpReference does the voice data's reference voice count. */
    void StartLane(const ModulationSourceData* data, Params& params, int lane, const ModulatorBaseSubRateParams* reference,
                   int referenceLane, bool lookUpReference);

    SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor mDelayDescriptor;
    SubRateMultiplicativelyModulatedQuantizedTimeParameterDescriptor mFadeDescriptor;
    IntParameterExcludingVoiceModulation mWaveform;
    IntParameter mFrequency;
    IntParameter mShapeMode;
    IntParameter mShape;
    IntParameter mOffset;
    IntParameter mDelay;
    IntParameter mFade;
    BoolParameter mStartPhaseRandom;
    IntParameter mStartPhase;
    BoolParameter mSyncNotes;
    IntParameter mSyncNotesMode;
    MidiSync mMidiSync;
    std::atomic<int> mPerformanceIndex{0};
    /** Changed by tasks on the sub-rate thread, or in their callers once the queue has
        given up on a stalled thread (which may still be ticking): hence atomic. */
    std::atomic<int> mBuiltInUseCount{0};
    std::atomic<int> mListPosition{0};
};
} // namespace Calliven
