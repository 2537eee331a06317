// The LFO: parameters and enablement, triggers, the per-tick phase advance and output, and
// the stored form.

#include "SubRate/Components/Modulator/LFO/LFO.h"

#include "Engine/Context.h"
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/Modulation/ModulationSourceData.h"
#include "Util/ControlRateMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Calliven
{
// Indexed by the raw waveform value. The same number picks the generator in GenerateWaveform, so
// an entry can only move together with its generator.
const char* const LfoWaveformTypeNames[kNumLfoWaveforms] = {
    "Triangle",          "Saw Down",        "Saw Up",          "Square",          "Sine",
    "Guitar",            "Exponential Triangle", "Exponential Saw Down", "Exponential Saw Up",
    "Step Triangle-4",   "Step Triangle-6", "Step Saw Down-4", "Step Saw Down-6", "Random1 (S/H)",
    "Random2 (S/H)",     "Random3 (S/H)",   "Random4 (Continuous)", "Random5 (Continuous)",
    "Random6 (Continuous)",
};
// The index is the raw mode; ShapeOutput takes 0 as the symmetric curve and anything else as the
// asymmetric one.
const char* const LfoShapeModeNames[2] = {"Symmetric", "Asymmetric"};
// Index 1, Free Run, is the value VoiceModulatorUsingPatchMode tests for.
const char* const LfoSyncNotesModeNames[2] = {"Sync Notes", "Free Run"};

// MIDI clocks per cycle for each note length, at 24 clocks to the quarter note: index 12 is a
// quarter (24), index 18 a whole note (96). Entry 0 has no length, and AdvancePhase keeps its
// index at 1 or above because it divides by this value.
const float MidiTempo::sBaseNoteClockTable[25] = {0,  2,  2.25f, 3,   4,   4.5f, 6,   8,   9,   12,  16,  18, 24,
                                                  32, 36, 48,    64,  72,  96,   128, 144, 192, 256, 288, 384};
const std::uint16_t MidiTempo::sTempoResolutionClockTable[8] = {2, 3, 4, 6, 8, 12, 16, 24};

// Raw index and stored number are the same here, so changing the order of the waveforms would
// change what an already stored LFO plays.
const ParameterDescriptorLfoWaveform::StorageConverter ParameterDescriptorLfoWaveform::sStorageConverter{
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
// Listed in raw order, symmetric first. The stored numbering differs (asymmetric is stored as 0
// but is raw 1), so the two must not be mixed without this converter.
const ParameterDescriptorLfoShapeMode::StorageConverter ParameterDescriptorLfoShapeMode::sStorageConverter{
    VellProtocolMessage::LFO::SHAPE_MODE_SYMMETRIC, VellProtocolMessage::LFO::SHAPE_MODE_ASYMMETRIC};
const ParameterDescriptorLfoSyncNotesMode::StorageConverter ParameterDescriptorLfoSyncNotesMode::sStorageConverter{
    VellProtocolMessage::LFO::SYNC_NOTES_MODE_ORIGINAL, VellProtocolMessage::LFO::SYNC_NOTES_MODE_FREE_RUN};

ParameterDescriptorLfoWaveform::ParameterDescriptorLfoWaveform()
    : FixedStringListParameterDescriptor("LFO Waveform", LfoWaveformTypeNames, kNumLfoWaveforms, &sStorageConverter,
                                         true, 0)
{
}

ParameterDescriptorLfoShapeMode::ParameterDescriptorLfoShapeMode()
    : FixedStringListParameterDescriptor("LFO Shape Mode", LfoShapeModeNames, 2, &sStorageConverter, false, 0)
{
}

ParameterDescriptorLfoSyncNotesMode::ParameterDescriptorLfoSyncNotesMode()
    : FixedStringListParameterDescriptor("LFO Sync Notes Mode", LfoSyncNotesModeNames, 2, &sStorageConverter, false, 0)
{
}

// These come after the converters on purpose: statics of one source file are initialised in the
// order of their definitions, so the constructors are handed converters that already exist.
const ParameterDescriptorLfoWaveform LFO::sParamDescWaveform;
const ParameterDescriptorLfoShapeMode LFO::sParamDescShapeMode;
const ParameterDescriptorLfoSyncNotesMode LFO::sParamDescSyncNotesMode;
const LfoParamDesc LFO::sParamDescShape("LFO Shape");
const LfoParamDesc LFO::sParamDescOffset("LFO Offset");

namespace
{
/** The start phase: degrees with a plus sign and the unit "deg", modulatable, not smoothed. */
class LfoPhaseParameterDescriptor : public PhaseDegreesParameterDescriptorTemplate<1>
{
public:
    LfoPhaseParameterDescriptor() : PhaseDegreesParameterDescriptorTemplate<1>("Phase", -180.0f, 180.0f, true, true, false)
    {
    }
    std::string GetUnitText() const override { return "deg"; }
};
} // namespace

// A static inside the function is built on the first call, so an LFO constructed during static
// initialisation still finds a finished descriptor, whatever the order of the source files.
const PhaseDegreesParameterDescriptorTemplate<1>& LFO::GetPhaseParamDesc()
{
    static const LfoPhaseParameterDescriptor sPhaseParamDesc;
    return sPhaseParamDesc;
}

namespace
{
/** Sub-rate ticks per second: 48000 / (64 x modulo). */
float LfoTickRate(int subRateModulo)
{
    // Modulo 1 gives 750 ticks per second, modulo 2 gives 375. A modulo below 1 counts as 1, which
    // keeps the divisor above zero.
    return 750.0f / static_cast<float>(std::max(subRateModulo, 1));
}

const LfoVoiceVectorData* GetLfoVoiceVectorData(const ModulationSourceData* data)
{
    // Gives null for null data and for data of another kind, so callers must test the result
    // before they use voice settings.
    return dynamic_cast<const LfoVoiceVectorData*>(data);
}

/** The voice-variation amount M x L (0 without settings). */
float GetVariationProduct(const LfoVoiceVectorData* voices)
{
    float master = 0.0f;
    float lfo = 0.0f;
    if (voices == nullptr || !voices->GetVoiceVariationAmounts(master, lfo))
        return 0.0f;
    const float product = master * lfo;
    // An infinite or NaN product counts as no variation, since it would otherwise reach the delay,
    // the fade and the phase increments.
    return std::isfinite(product) ? product : 0.0f;
}

/** MIDI clocks per processing step of the performance's tempo, as the engine's 32.32
    fixed-point number read as a double. */
double GetMidiClocksPerStep(const ModulationSourceData* data, int tempoIndex, int subRateModulo)
{
    const Context* context = data != nullptr ? data->GetContext() : nullptr;
    if (context == nullptr)
        return 0.0;
    const double bpm = context->GetTempoState().GetTempo(data->UsesAlternatePerformanceState(), tempoIndex);
    // Written as a negated comparison so that a NaN tempo is refused too. With 0 clocks per step a
    // synced lane gains no new clocks and stands still.
    if (!(bpm > 0.0) || !std::isfinite(bpm))
        return 0.0;
    // At 120 BPM and modulo 1 this is 120 / 60 x 24 = 48 clocks per second, over 750 ticks: 0.064
    // clocks per step.
    const double clocks = bpm / 60.0 * 24.0 / static_cast<double>(LfoTickRate(subRateModulo));
    // To the nearest 2^-32 (clocks is positive and far below 2^31).
    const double fixed = static_cast<double>(static_cast<std::int64_t>(clocks * 4294967296.0 + 0.5));
    return fixed * (1.0 / 4294967296.0);
}

/** The normalised value with its routings; without routings the stored normalised value
    (already inside the bounds), with no per-lane work. */
FloatVectorBase GetNormalizedWithModulations(const ModulatableIntParameterBase& parameter,
                                             const ModulationSourceData* data)
{
    if (parameter.GetNumChildObjects() == 0)
        return FloatVectorBase(parameter.GetNormalizedValue());
    return parameter.GetValueWithModulationsNormalized(data, FloatVectorBase(1.0f));
}

/** Truncation of a non-negative float to a 32-bit integer, saturating at 2^31 - 1. */
__m128i TruncateLfoIncrement(FloatVectorBase value)
{
    // 2147483520 is the largest float below 2^31. A larger value would not fit the signed
    // conversion, which then yields 0x80000000, a negative number.
    const FloatVectorBase clamped =
        FloatVectorBase::Min(FloatVectorBase::Max(value, FloatVectorBase(0.0f)), FloatVectorBase(2147483520.0f));
    return _mm_cvttps_epi32(clamped.GetNative());
}

// One full cycle in phase units. A phase uses the low 31 bits, which leaves bit 31 free to show
// that a cycle has ended.
constexpr float kLfoTwoTo31 = 2147483648.0f;
} // namespace

// The delay and fade descriptors are members and not shared statics because they are built with
// the tick rate of this LFO's own modulo; their values are read as tick counts in StartLane.
LFO::LFO(ServerObject* owner, int subRateModulo, bool withSyncNotes)
    : StorableServerObject<MessageType, ModulatorWithTriggerBase<Params>>("LFO", owner, subRateModulo, false, true),
      mDelayDescriptor("LFO Delay Time", 0.0f, 22.0f, 0.001f, 22.0f, 0.001f, LfoTickRate(subRateModulo), true),
      mFadeDescriptor("LFO Fade Time", 0.0f, 9.9f, 0.001f, 9.9f, 0.001f, LfoTickRate(subRateModulo), true),
      mWaveform("Waveform"), mFrequency("Frequency"), mShapeMode("Shape Mode"), mShape("Shape"), mOffset("Offset"),
      mDelay("Delay"), mFade("Fade"), mStartPhaseRandom("Start Phase Random"), mStartPhase("Start Phase"),
      mSyncNotes("Sync Notes"), mSyncNotesMode("Sync Notes Mode"), mMidiSync("MIDI Sync")
{
    // The waveform has to be registered before the other members: the destructor removes the
    // children from this one to the end of the list.
    RegisterParameter(mWaveform, "Waveform", &sParamDescWaveform, ParameterValue(0), Enabled);
    // The default of 2000 is in thousandths of a hertz, so a new LFO runs at 2 Hz.
    RegisterParameter(mFrequency, "Frequency", &FrequencyParamDescriptor::Instance, ParameterValue(2000), Enabled);
    RegisterParameter(mShapeMode, "Shape Mode", &sParamDescShapeMode, ParameterValue(0), Enabled);
    RegisterParameter(mShape, "Shape", &sParamDescShape, ParameterValue(0), Enabled);
    RegisterParameter(mOffset, "Offset", &sParamDescOffset, ParameterValue(0), Enabled);
    RegisterParameter(mFade, "Fade", &mFadeDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mDelay, "Delay", &mDelayDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mStartPhaseRandom, "Start Phase Random", &BoolParameterDescriptor::ModulatableInstance,
                      ParameterValue(0), Enabled);
    RegisterParameter(mStartPhase, "Start Phase", &GetPhaseParamDesc(), ParameterValue(0), Enabled);
    // Without this flag the two parameters are left unregistered, and Store and Recall skip them
    // by asking IsSyncNotesRegistered.
    if (withSyncNotes)
    {
        RegisterParameter(mSyncNotes, "Sync Notes", &BoolParameterDescriptor::NonModulatableInstance,
                          ParameterValue(0), Enabled);
        RegisterParameter(mSyncNotesMode, "Sync Notes Mode", &sParamDescSyncNotesMode, ParameterValue(0), Enabled);
    }
    // Added after the waveform, so it falls within the range of children that the destructor
    // detaches.
    AddChildObject(&mMidiSync);
    UpdateEnablement();
}

LFO::~LFO()
{
    // These children are members of this object and die with it, before the base class is
    // destroyed. They are taken off the child list first so that the base is not left with
    // pointers to dead members; children listed ahead of the waveform stay.
    const int first = GetIndexOfChildObject(&mWaveform);
    if (first >= 0)
        RemoveChildObject(first, GetNumChildObjects() - first, false);
}

ModulatorBaseSubRateParams* LFO::CreateModulatorSubRateParams(void* memory) const
{
    return ConstructModulatorSubRateParams<Params>(memory);
}

// --- enablement --------------------------------------------------------------------------------

void LFO::UpdateEnablement()
{
    // StartLane puts the random waveforms at phase 0 whatever the start settings say, so both
    // controls are disabled for them. A random start phase in turn makes the fixed one
    // meaningless. Raw values are read, so modulation does not change the enablement.
    const bool fixedStart = !IsRandomWaveform(mWaveform.GetRawValue());
    mStartPhaseRandom.SetEnabled(fixedStart);
    mStartPhase.SetEnabled(fixedStart && mStartPhaseRandom.GetRawValue() == 0);
}

void LFO::HandleChildValueChanged(Object* child, ChangeType)
{
    // UpdateEnablement reads these two values and no others, so other changes can be ignored.
    if (child == &mWaveform || child == &mStartPhaseRandom)
        UpdateEnablement();
}

bool LFO::VoiceModulatorUsingPatchMode() const
{
    return IsSyncNotesOn() && mSyncNotesMode.GetRawValue() == 1;
}

// --- triggers ----------------------------------------------------------------------------------

int LFO::GetWaveformValue(const ModulationSourceData* data) const
{
    // One generator serves all four lanes, so lane 0's modulated value decides for the whole
    // block. The clamp keeps the result a valid index into GenerateWaveform.
    return std::clamp(mWaveform.GetValueWithModulationsInteger(data)[0], 0, kNumLfoWaveforms - 1);
}

const LFO::Params* LFO::FindReferenceBlock(const ModulationSourceData* data, int lane, int& referenceLane) const
{
    // Looks for this LFO's block in the lane's reference voice, using this LFO's position in the
    // modulator list. A null result at any step means there is nothing to follow, and StartLane
    // then starts the lane afresh.
    const LfoVoiceVectorData* voices = GetLfoVoiceVectorData(data);
    if (voices == nullptr)
        return nullptr;
    const int position = mListPosition.load(std::memory_order_relaxed);
    ModulatorBlockEntry entry;
    int found = 0;
    if (!voices->GetReferenceVoiceEntry(lane, position, entry, found))
        return nullptr;
    // A freed voice's entry is -1 and null; an entry of another position or kind is not ours.
    if (entry.mBlock == nullptr || entry.mIndex != position)
        return nullptr;
    const auto* block = dynamic_cast<const Params*>(entry.mBlock);
    if (block == nullptr)
        return nullptr;
    // The low two bits give the lane within a block of four: 6 becomes lane 2.
    referenceLane = found & 3;
    return block;
}

void LFO::TriggerInternal(const ModulationSourceData* data, Params& params, int lane, const Params* reference,
                          int referenceLane)
{
    // Passing true lets StartLane look up a reference voice itself when none is given or when the
    // given block is of another kind.
    StartLane(data, params, lane, reference, referenceLane, true);
}

void LFO::StartLane(const ModulationSourceData* data, Params& params, int lane,
                    const ModulatorBaseSubRateParams* referenceBase, int referenceLane, bool lookUpReference)
{
    lane &= 3;
    // ProcessSubRate advances only lanes that have this flag, so it is set before either way of
    // starting, copied or fresh.
    params.mTrigger.mFired.SetLane(lane, true);
    const PerformanceModulationData* performance = data != nullptr ? data->GetPerformance() : nullptr;
    // Kept for AdvancePhase, which needs the index to read the right tempo on later ticks. There
    // is one value for the whole LFO, so the latest start decides it; without a performance it is
    // 0.
    mPerformanceIndex.store(performance != nullptr ? performance->GetTempoIndex() : 0, std::memory_order_relaxed);
    const int w = GetWaveformValue(data);

    // A null pointer and a block of another kind both come out as null here.
    const Params* reference = dynamic_cast<const Params*>(referenceBase);
    if (reference == nullptr && lookUpReference)
        reference = FindReferenceBlock(data, lane, referenceLane);
    if (reference != nullptr)
    {
        // The lane continues exactly where the reference voice's LFO is.
        params.CopyLane(lane, referenceLane & 3, *reference);
        // Going on would overwrite the copied state with a new delay, fade, phase and random
        // draws.
        return;
    }

    // Scales the lane's own variation entries: with a product of 1, an entry of 100 makes the
    // delay or fade 1 + 100 x 0.002 = 1.2 times as long.
    const float variation = GetVariationProduct(GetLfoVoiceVectorData(data)) * 0.002f;
    // A synced lane counts its clocks from this trigger; a rest from an earlier run would shift
    // its first cycle.
    params.mSyncRemainder[lane] = 0.0;
    const float delay = mDelayDescriptor.GetParameterValueWithModulations(mDelay, data, lane);
    // A strongly negative variation can turn the factor below zero; the count is held at 0, which
    // means no delay.
    params.mDelayTicks[lane] = std::max(RoundToInt32((1.0f + params.mDelayVariation[lane] * variation) * delay), 0);
    const float fade = mFadeDescriptor.GetParameterValueWithModulations(mFade, data, lane);
    const std::int32_t fadeTicks = RoundToInt32((1.0f + params.mFadeVariation[lane] * variation) * fade);
    // A fade of 375 ticks starts at 0 and rises by 1/375 per tick. A time that rounds to 0 ticks
    // starts at full level instead, which also avoids dividing by zero.
    if (fadeTicks >= 1)
    {
        params.mFadeLevel[lane] = 0.0f;
        params.mFadeIncrement[lane] = 1.0f / static_cast<float>(fadeTicks);
    }
    else
    {
        params.mFadeLevel[lane] = 1.0f;
        params.mFadeIncrement[lane] = 0.0f;
    }

    // The random waveforms begin at phase 0, and three of them also draw their first target here.
    // The remaining waveforms take the start phase settings in the default case.
    switch (w)
    {
    case LfoWaveformRandomLevel:
    case LfoWaveformRandomLevelTime:
    case LfoWaveformRandomTime:
        params.mPhase[lane] = 0;
        break;
    case LfoWaveformRandomLevelVector:
        params.mPhase[lane] = 0;
        params.mRandomState = AdvanceRandomState(params.mRandomState);
        params.mRandomTarget[lane] = ConvertRandomStateToBipolar(params.mRandomState);
        break;
    case LfoWaveformRandomLevelTimeVector:
        params.mPhase[lane] = 0;
        params.mRandomState = AdvanceRandomState(params.mRandomState);
        // The first target is drawn at half the size used for LfoWaveformRandomLevelVector.
        params.mRandomTarget[lane] = ConvertRandomStateToBipolar(params.mRandomState) * 0.5f;
        break;
    case LfoWaveformRandomTimeVector:
        params.mPhase[lane] = 0;
        params.mRandomState = AdvanceRandomState(params.mRandomState);
        // Only the sign of the draw counts: a positive one gives -1, zero or a negative one gives
        // +1.
        params.mRandomTarget[lane] = ConvertRandomStateToBipolar(params.mRandomState) > 0.0f ? -1.0f : 1.0f;
        break;
    default:
        params.mRandomTarget[lane] = 0.0f;
        // Read per lane after modulation, so neighbouring voices can differ in whether they start
        // at random.
        if (mStartPhaseRandom.GetValueWithModulationsInteger(data)[lane] != 0)
        {
            params.mRandomState = AdvanceRandomState(params.mRandomState);
            // Dropping the top bit leaves a 31-bit phase, so the draw can land anywhere in the
            // cycle.
            params.mPhase[lane] = params.mRandomState & 0x7FFFFFFFu;
        }
        else
        {
            // Degrees / 180 of half a cycle; negative angles count back from the cycle end.
            const float normalized = GetNormalizedWithModulations(mStartPhase, data).GetLane(lane);
            // 90 degrees is 0.5, or 536870912, a quarter of the 2^31 cycle. -90 degrees is
            // -536870912, and the mask below turns it into 1610612736, three quarters. -180 and
            // 180 both end at the half cycle, 1073741824.
            const std::int32_t phase = SaturateFloatToInt32BySign(normalized * 1073741824.0f);
            params.mPhase[lane] = static_cast<std::uint32_t>(phase) & 0x7FFFFFFFu;
        }
        break;
    }

    params.mRandomStart[lane] = 0.0f;
    params.mRandomState = AdvanceRandomState(params.mRandomState);
    // The top seven bits pick one of 128 speeds. Entries are in units of 1/8192, so 8192 means
    // normal speed; AdvancePhase divides them back. The draw is made for every waveform, so the
    // random state moves on here even where the speed is not used.
    params.mRandomSpeed[lane] = RandomSpeedPow2TableQ13[params.mRandomState >> 25];
    // The same all-ones mask that AdvancePhase stores when a phase passes the end of its cycle, so
    // the generator called below sees a lane at the start of a cycle.
    params.mCycleWrapped[lane] = 0xFFFFFFFFu;

    // The generator works on four lanes at once. This mask names the one being started, and only
    // that lane of the result is written to the outputs.
    BoolVectorBase only;
    only.SetLane(lane, true);
    const WaveformOutput shaped = ShapeOutput(data, params, GenerateWaveform[w](params, only));
    params.mOutputs[0].mValue.SetLane(lane, shaped.first.GetLane(lane));
    params.mOutputs[0].mSecondValue.SetLane(lane, shaped.second.GetLane(lane));
}

void LFO::Trigger(const ModulationSourceData* data, Params& params, int lane)
{
    // Remembering the Sync Notes state at the start, as done after this call, lets
    // RetriggerWithReferenceVoice go by the setting the lane began with, even if the parameter has
    // been changed since.
    TriggerInternal(data, params, lane, nullptr, 0);
    params.mStartedWithSyncNotes[lane & 3] = IsSyncNotesOn() ? 1 : 0;
}

void LFO::TriggerWithReferenceVoice(const ModulationSourceData* data, Params& params, int lane,
                                    const Params& reference, int referenceLane)
{
    TriggerInternal(data, params, lane, &reference, referenceLane);
    params.mStartedWithSyncNotes[lane & 3] = IsSyncNotesOn() ? 1 : 0;
}

void LFO::DoStartProcessing(const ModulationSourceData* data, ModulatorBaseSubRateParams& base, int lane)
{
    Params& params = static_cast<Params&>(base);
    // With level and increment both 0, ShapeOutput multiplies the lane by 0 until a trigger sets
    // up a real fade. The base class is called last so that a start made from there is not undone
    // by these resets.
    params.mFadeLevel[lane & 3] = 0.0f;
    params.mFadeIncrement[lane & 3] = 0.0f;
    params.mStartedWithSyncNotes[lane & 3] = 0;
    ModulatorWithTriggerBase<Params>::DoStartProcessing(data, base, lane);
}

void LFO::StartProcessingWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base,
                                            const ModulatorBaseSubRateParams& reference, int referenceLane,
                                            int variation)
{
    // The caller may hand over the block of a different modulator kind, which has no LFO state to
    // copy.
    if (dynamic_cast<const Params*>(&reference) != nullptr)
    {
        ModulatorWithTriggerBase<Params>::StartProcessingWithReferenceVoice(voice, base, reference, referenceLane,
                                                                            variation);
        return;
    }
    // Another kind's block is no reference: the lane starts afresh.
    Params& params = static_cast<Params&>(base);
    const int lane = voice.GetLane();
    const ModulationSourceData* data = voice.GetSoundingVoiceVectorData();
    // Must come before StartLane, which reads the delay and fade variation of the lane.
    InitializeVoiceVariation(voice, params, variation);
    params.mActiveLanes.SetLane(lane, true);
    GetTrigger()->Initialize(data, params.mTrigger, lane);
    if (GetTrigger()->ProcessNoteOnShouldTrigger(data, lane))
    {
        // No reference is passed and the lookup is switched off, so this start is certain to be a
        // fresh one.
        StartLane(data, params, lane, nullptr, 0, false);
        params.mStartedWithSyncNotes[lane] = IsSyncNotesOn() ? 1 : 0;
    }
}

bool LFO::StartProcessingWantsReferenceVoice(const ModulatorVoice& voice) const
{
    // With Sync Notes on, any voice may follow another one's LFO; otherwise only a voice with a
    // non-zero seed link does.
    if (IsSyncNotesOn())
        return true;
    const auto* lfoVoice = dynamic_cast<const LfoVoice*>(&voice);
    return lfoVoice != nullptr && lfoVoice->GetSeedLink() != 0;
}

void LFO::Retrigger(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base, bool flag)
{
    if (flag)
        return;
    const auto* lfoVoice = dynamic_cast<const LfoVoice*>(&voice);
    // While Sync Notes is on, a voice that has not finished its release keeps its LFO running
    // through the new note. A voice of another kind cannot be asked and is not held back.
    if (IsSyncNotesOn() && lfoVoice != nullptr && !lfoVoice->IsVoiceReleaseComplete())
        return;
    const int lane = voice.GetLane();
    const ModulationSourceData* data = voice.GetSoundingVoiceVectorData();
    if (GetTrigger()->ProcessNoteOnShouldTrigger(data, lane))
        Trigger(data, static_cast<Params&>(base), lane, true);
}

void LFO::RetriggerWithReferenceVoice(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base,
                                      const ModulatorBaseSubRateParams& reference, int referenceLane, bool flag)
{
    if (flag)
        return;
    Params& params = static_cast<Params&>(base);
    const int lane = voice.GetLane();
    const auto* lfoVoice = dynamic_cast<const LfoVoice*>(&voice);
    const bool seedLinked = lfoVoice != nullptr && lfoVoice->GetSeedLink() != 0;
    // Unlike Retrigger, this goes by the setting stored when the lane started. A seed-linked voice
    // skips the test and may restart while it is still sounding, so that it can take over the
    // reference's state.
    if (!seedLinked && params.mStartedWithSyncNotes[lane] != 0 && lfoVoice != nullptr &&
        !lfoVoice->IsVoiceReleaseComplete())
        return;
    const ModulationSourceData* data = voice.GetSoundingVoiceVectorData();
    if (!GetTrigger()->ProcessNoteOnShouldTrigger(data, lane))
        return;
    // The lookup is off: if the given block is of another kind, the lane starts afresh and does
    // not search for a different reference.
    StartLane(data, params, lane, &reference, referenceLane, false);
    params.mStartedWithSyncNotes[lane] = IsSyncNotesOn() ? 1 : 0;
}

void LFO::NotifyPatchProcessNoteOn(const ChannelValues& channel, ModulatorBaseSubRateParams& base)
{
    Params& params = static_cast<Params&>(base);
    // At patch level there are no separate voices: the channel values serve as the data and lane 0
    // stands for the whole patch.
    if (GetTrigger()->ProcessSubRateShouldTrigger(channel, params.mTrigger))
        TriggerInternal(&channel, params, 0, nullptr, 0);
}

void LFO::InitializeVoiceVariation(const ModulatorVoice& voice, ModulatorBaseSubRateParams& base, int variation) const
{
    const auto* lfoVoice = dynamic_cast<const LfoVoice*>(&voice);
    const std::uint8_t* table = lfoVoice != nullptr ? lfoVoice->GetHashTable() : nullptr;
    // Without a hash table the lane's variation entries stay as they are.
    if (table == nullptr)
        return;
    Params& params = static_cast<Params&>(base);
    const int lane = voice.GetLane();
    // The hash is chained through a byte table, so a given voice hash and variation number always
    // give the same result for the same table. Masking with 255 keeps the index in range for any
    // variation, even a negative one. The table must have 256 entries, since a byte read from it
    // is used as the next index.
    const int h = table[table[(static_cast<unsigned>(variation) ^ table[lfoVoice->GetVoiceHash()]) & 255u]];
    // Flipping one bit of h gives three different entries: h = 4 reads 4, 5 and 6. Frequency,
    // delay and fade therefore do not simply share one amount.
    params.mFrequencyVariation[lane] = LfoVariationTable[table[h]];
    params.mDelayVariation[lane] = LfoVariationTable[table[h ^ 1]];
    params.mFadeVariation[lane] = LfoVariationTable[table[h ^ 2]];
}

void LFO::IncrementUsedAsBuiltInModulation()
{
    // AdvancePhase applies the voices' built-in speed offset only while this count is above zero,
    // so each increment needs its matching decrement.
    ChangeBuiltInUseCount(*this, mBuiltInUseCount, true);
}

void LFO::DecrementUsedAsBuiltInModulation()
{
    ChangeBuiltInUseCount(*this, mBuiltInUseCount, false);
}

// --- per tick ----------------------------------------------------------------------------------

void LFO::AdvancePhase(const ModulationSourceData* data, Params& params, int w, BoolVectorBase ready) const
{
    // Both the free and the tempo-synced increment are worked out for all four lanes, and the
    // choice is made per lane at the end, because modulation can give the lanes different
    // settings. The clock rest is updated in all lanes, whichever increment is chosen.
    const LfoVoiceVectorData* voices = GetLfoVoiceVectorData(data);
    float offset = 0.0f;
    if (mBuiltInUseCount.load(std::memory_order_relaxed) > 0 && voices != nullptr)
    {
        offset = voices->GetBuiltInSpeedOffset();
        // NaN is tested separately because clamp would let it through.
        offset = std::isnan(offset) ? 0.0f : std::clamp(offset, -1.0f, 1.0f);
    }
    // An eighth of the scale used for delay and fade: with a product of 1, an entry of 100 changes
    // the speed by 2.5 percent.
    const float variation = GetVariationProduct(voices) * 0.00025f;

    // Free running: the phase step of one tick at f / 1000 Hz.
    const FloatVectorBase frequency = FrequencyParamDescriptor::Instance.GetValueWithModulations(mFrequency, data, offset);
    // The phase units per tick for 1 Hz. At modulo 1 it is about 2863311.5, so 2 Hz steps by
    // 5726623 and completes a cycle in 375 ticks, half a second.
    const float perHertz = kLfoTwoTo31 / LfoTickRate(GetSubRateModulo());
    const FloatVectorBase varied =
        FloatVectorBase(1.0f) + FloatVectorBase(variation) * FloatVectorBase::LoadAligned(params.mFrequencyVariation);
    const __m128i freeIncrement =
        TruncateLfoIncrement(FloatVectorBase(perHertz) * varied * (frequency / FloatVectorBase(1000.0f)));

    // Tempo sync: whole cycles of P clocks, the rest kept in double precision.
    const IntLanes noteLengths = mMidiSync.GetNoteLength().GetValueWithModulationsInteger(data);
    const IntLanes multipliers = mMidiSync.GetNoteLengthMultiplier().GetValueWithModulationsInteger(data);
    const IntLanes tempoSync = mMidiSync.GetTempoSync().GetValueWithModulationsInteger(data);
    double clocks =
        GetMidiClocksPerStep(data, mPerformanceIndex.load(std::memory_order_relaxed), GetSubRateModulo());
    // Clocks or a kept rest that are no finite number (a rest copied from a bad block) would
    // stay in the rest for good: they count as none.
    if (!std::isfinite(clocks))
        clocks = 0.0;
    // Cleaned before use, because the sum below feeds the new rest and would carry the bad value
    // on from tick to tick.
    for (double& rest : params.mSyncRemainder)
        if (!std::isfinite(rest))
            rest = 0.0;
    alignas(16) double cycles[4];
    for (int lane = 0; lane < 4; ++lane)
    {
        // The speed offset moves the note length through its list: a positive one shortens, a
        // negative one lengthens. From 12 (24 clocks), an offset of 0.5 gives 12 - 6 = 6 (6
        // clocks), and -0.5 gives 12 + 6 = 18 (96 clocks).
        int n = noteLengths[lane];
        if (offset > 0.0f)
            n -= RoundToInt32(offset * static_cast<float>(n));
        else if (offset < 0.0f)
            n += RoundToInt32(-offset * static_cast<float>(24 - n));
        // An offset of 1 brings n down to 0, whose table entry is 0 clocks. The lower limit of 1
        // prevents a division by zero further down.
        n = std::clamp(n, 1, 24);
        // The length of one LFO cycle in clocks: note length 12 with a multiplier of 4 gives 24 x
        // 4 = 96, a cycle of four quarter notes.
        cycles[lane] = static_cast<double>(MidiTempo::sBaseNoteClockTable[n]) * std::clamp(multipliers[lane], 1, 32);
    }
    // Two lanes at a time in double precision: q = a / P to single precision, the increment
    // q x 2^31 truncated (saturating), the rest of a kept.
    alignas(16) std::int32_t syncIncrements[4];
    for (int pair = 0; pair < 4; pair += 2)
    {
        // With 0.064 clocks per step and a cycle of 24, the quotient is about 0.00267 and the
        // increment about 5726623, so a cycle takes 375 ticks.
        const __m128d accumulated = _mm_add_pd(_mm_load_pd(&params.mSyncRemainder[pair]), _mm_set1_pd(clocks));
        const __m128d cycle = _mm_load_pd(&cycles[pair]);
        const __m128 scaled = _mm_mul_ps(_mm_cvtpd_ps(_mm_div_pd(accumulated, cycle)), _mm_set1_ps(kLfoTwoTo31));
        const __m128i truncated = _mm_cvttps_epi32(scaled);
        // At or past 2^31 the conversion gives 0x80000000: the largest increment instead.
        const __m128i over = _mm_castps_si128(_mm_cmpge_ps(scaled, _mm_set1_ps(kLfoTwoTo31)));
        // A rest a hair below zero (q rounded up in an earlier tick) with no clocks to add
        // stays in the rest: the phase never steps back.
        const __m128i under = _mm_castps_si128(_mm_cmplt_ps(scaled, _mm_setzero_ps()));
        // When the clocks ask for a whole cycle or more in one tick, the phase moves by just under
        // one cycle and the remaining clocks wait in the rest.
        const __m128i increment = _mm_andnot_si128(
            under, _mm_or_si128(_mm_andnot_si128(over, truncated), _mm_and_si128(over, _mm_set1_epi32(0x7FFFFFFF))));
        // The constant is 2^-31. It turns the integer increment back into the clocks the phase
        // really moved, and only those are taken off. What truncation and single precision lose
        // stays in the rest, so the LFO does not drift against the tempo.
        const __m128d turned = _mm_mul_pd(_mm_mul_pd(cycle, _mm_set1_pd(4.656612873077392578125e-10)),
                                          _mm_cvtepi32_pd(increment));
        _mm_store_pd(&params.mSyncRemainder[pair], _mm_sub_pd(accumulated, turned));
        // Only the lower two integers belong to this pair; the upper half of the register is not
        // stored.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&syncIncrements[pair]), increment);
    }

    // ready lanes: the synced or the free increment; others stand still.
    const __m128i synced = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tempoSync.data())),
                                           _mm_setzero_si128());
    // The mask named synced is all ones where Tempo Sync is 0, so those lanes take the free
    // increment and the others the tempo one.
    const __m128i chosen =
        _mm_or_si128(_mm_and_si128(synced, freeIncrement),
                     _mm_andnot_si128(synced, _mm_load_si128(reinterpret_cast<const __m128i*>(syncIncrements))));
    // A lane that is idle or still in its delay gets an increment of 0 and keeps its phase.
    __m128i increment = _mm_and_si128(chosen, _mm_castps_si128(ready.GetNative()));
    const __m128i phase = _mm_load_si128(reinterpret_cast<const __m128i*>(params.mPhase));
    if (IsRandomSpeedWaveform(w))
    {
        const FloatVectorBase speed(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(params.mRandomSpeed))));
        // A speed of 16384 doubles the increment and 4096 halves it. The conversion saturates
        // again, because the product may pass 2^31.
        increment = TruncateLfoIncrement(speed * FloatVectorBase(1.0f / 8192.0f) * FloatVectorBase(_mm_cvtepi32_ps(increment)));
        const __m128i sum = _mm_add_epi32(phase, increment);
        // Phase and increment are both below 2^31, so their sum fits 32 bits and bit 31 is set
        // exactly when the cycle has ended. The arithmetic shift spreads that bit into a mask for
        // the whole lane.
        const __m128i wrapped = _mm_srai_epi32(sum, 31);
        // Each cycle of these waveforms starts exactly at phase 0.
        _mm_store_si128(reinterpret_cast<__m128i*>(params.mCycleWrapped), wrapped);
        _mm_store_si128(reinterpret_cast<__m128i*>(params.mPhase), _mm_andnot_si128(wrapped, sum));
        return;
    }
    const __m128i sum = _mm_add_epi32(phase, increment);
    _mm_store_si128(reinterpret_cast<__m128i*>(params.mCycleWrapped), _mm_srai_epi32(sum, 31));
    // Here the overshoot is kept, which holds the average frequency over many cycles: 0x7FFFFFFF
    // plus 2 is 0x80000001, which marks a wrap and leaves phase 1.
    _mm_store_si128(reinterpret_cast<__m128i*>(params.mPhase), _mm_and_si128(sum, _mm_set1_epi32(0x7FFFFFFF)));
}

LFO::WaveformOutput LFO::ShapeOutput(const ModulationSourceData* data, const Params& params,
                                     const WaveformOutput& wave) const
{
    const FloatVectorBase s = GetNormalizedWithModulations(mShape, data);
    const FloatVectorBase o = GetNormalizedWithModulations(mOffset, data);
    const FloatVectorBase fade = FloatVectorBase::LoadAligned(params.mFadeLevel);
    const FloatVectorBase v = wave.first;
    const FloatVectorBase step = wave.second;
    const FloatVectorBase halfS = s * FloatVectorBase(0.5f);
    FloatVectorBase shaped;
    // Both curves keep -1 and 1 in place. With s = 1, the symmetric one turns 0.5 into 0.75 and
    // -0.5 into -0.75, while the asymmetric one turns 0.5 into 0.875 and -0.5 into -0.125.
    if (mShapeMode.GetRawValue() == 0)
        shaped = (FloatVectorBase(1.0f) + s) * v - s * v * v.GetAbs();
    else
        shaped = v + halfS * (FloatVectorBase(1.0f) - v * v);
    // The offset is added before the fade, so it fades in with the wave. The sum is not limited:
    // an offset of 1 on a peak of 1 gives 2.
    const FloatVectorBase value = (o + shaped) * fade;
    // For the asymmetric curve f this equals f(v) - f(v - step), the size of a step after shaping.
    // A step of 2 that ends at v = 1 stays 2 for any s, since both ends of the curve are fixed.
    const FloatVectorBase second = (step + halfS * (step - FloatVectorBase(2.0f) * v) * step) * fade;
    return {value, second};
}

void LFO::ProcessSubRate(const ModulationSourceData* data, ModulatorBaseSubRateParams& base, BoolVectorBase activeLanes)
{
    Params& params = static_cast<Params&>(base);
    const int w = GetWaveformValue(data);
    // Saved before triggers and the phase advance, as both change mPhase.
    std::memcpy(params.mPreviousPhase, params.mPhase, sizeof params.mPhase);

    BoolVectorBase working = activeLanes;
    const int fired = GetTrigger()->ProcessSubRateShouldTrigger(data, params.mTrigger, activeLanes).GetBits();
    for (int lane = 0; lane < 4; ++lane)
        if ((fired >> lane) & 1)
        {
            TriggerInternal(data, params, lane, nullptr, 0);
            // A lane that fires in this tick is not advanced as well, so its delay count, fade and
            // phase begin to move on the next tick.
            working.SetLane(lane, false);
        }
    // An active lane stays idle until its trigger has fired at least once.
    const BoolVectorBase run = params.mTrigger.mFired & working;
    if (run.AreAllFalse())
        return;

    // Delay: ready are the running lanes whose count was 0 or 1.
    const __m128i runMask = _mm_castps_si128(run.GetNative());
    const __m128i delay = _mm_load_si128(reinterpret_cast<const __m128i*>(params.mDelayTicks));
    const __m128i readyMask = _mm_and_si128(runMask, _mm_cmplt_epi32(delay, _mm_set1_epi32(2)));
    // The comparison mask is -1 in lanes with a positive count, so adding it counts down and stops
    // at 0. A delay of 3 goes 3, 2, 1 and the lane is ready on the third tick; 0 and 1 are both
    // ready on the first.
    const __m128i counting = _mm_and_si128(runMask, _mm_cmpgt_epi32(delay, _mm_setzero_si128()));
    _mm_store_si128(reinterpret_cast<__m128i*>(params.mDelayTicks), _mm_add_epi32(delay, counting)); // -1 per lane
    const BoolVectorBase ready(_mm_castsi128_ps(readyMask));

    // The fade moves only in ready lanes, so it begins when the delay is over and not during it.
    const FloatVectorBase fadeStep = FloatVectorBase::Select(ready, FloatVectorBase::LoadAligned(params.mFadeIncrement),
                                                             FloatVectorBase(0.0f));
    FloatVectorBase::Min(FloatVectorBase::LoadAligned(params.mFadeLevel) + fadeStep, FloatVectorBase(1.0f))
        .StoreAligned(params.mFadeLevel);

    // Has to run before the generator, which works from the new phase and the wrap mask stored
    // here.
    AdvancePhase(data, params, w, ready);
    const WaveformOutput shaped = ShapeOutput(data, params, GenerateWaveform[w](params, ready));
    // During the delay a lane gives plain 0, without even the offset.
    params.mOutputs[0].mValue = FloatVectorBase::Select(ready, shaped.first, FloatVectorBase(0.0f));
    params.mOutputs[0].mSecondValue = FloatVectorBase::Select(ready, shaped.second, FloatVectorBase(0.0f));
}

// --- stored form -------------------------------------------------------------------------------

void LFO::Store(VellProtocolMessage::LFO& message) const
{
    mWaveform.StoreParameter(message.mutable_waveform());
    mFrequency.StoreParameter(message.mutable_frequency_hz());
    // Taking the mutable field makes it present in the message even when the mode has its default
    // value. Recall depends on this to tell such a message from one that lacks the field.
    mShapeMode.StoreParameter(message.mutable_shape_mode());
    mShape.StoreParameter(message.mutable_shape());
    mOffset.StoreParameter(message.mutable_offset());
    mDelay.StoreParameter(message.mutable_delay_secs());
    mFade.StoreParameter(message.mutable_fade_secs());
    mStartPhaseRandom.StoreParameter(message.mutable_start_phase_random());
    mStartPhase.StoreParameter(message.mutable_start_phase_degrees());
    if (IsSyncNotesRegistered())
    {
        mSyncNotes.StoreParameter(message.mutable_sync_notes());
        mSyncNotesMode.StoreParameter(message.mutable_sync_notes_mode());
    }
    // The trigger is stored only if there is one, and Recall makes the same test.
    if (const ModulatorTrigger* trigger = GetTrigger())
        trigger->Store(*message.mutable_trigger());
    mMidiSync.Store(*message.mutable_midi_sync());
}

void LFO::Recall(const VellProtocolMessage::LFO& message)
{
    mWaveform.RecallParameter(message.waveform());
    mFrequency.RecallParameter(message.frequency_hz());
    // A message without shape_mode predates it: those LFOs were asymmetric. The empty field
    // reads as SHAPE_MODE_ASYMMETRIC (0) and drops the routings.
    mShapeMode.RecallParameter(message.has_shape_mode() ? message.shape_mode()
                                                        : VellProtocolMessage::IntParameter::default_instance());
    mShape.RecallParameter(message.shape());
    mOffset.RecallParameter(message.offset());
    mDelay.RecallParameter(message.delay_secs());
    mFade.RecallParameter(message.fade_secs());
    mStartPhaseRandom.RecallParameter(message.start_phase_random());
    mStartPhase.RecallParameter(message.start_phase_degrees());
    // An LFO without these parameters ignores any sync notes fields in the message.
    if (IsSyncNotesRegistered())
    {
        mSyncNotes.RecallParameter(message.sync_notes());
        mSyncNotesMode.RecallParameter(message.has_sync_notes_mode()
                                           ? message.sync_notes_mode()
                                           : VellProtocolMessage::IntParameter::default_instance());
    }
    if (ModulatorTrigger* trigger = GetTrigger())
        trigger->Recall(message.trigger());
    mMidiSync.Recall(message.midi_sync());
    // Done last, when both the waveform and the random start setting have their recalled values.
    UpdateEnablement();
}
} // namespace Calliven
