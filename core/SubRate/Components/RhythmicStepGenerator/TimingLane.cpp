// The timing lane: descriptors, enables, stored form, and the per-voice step timing (start,
// tick, step set-up, look-ahead, swing, crossfades, gate, delayed start, length edits).
//
// Precision is part of the behaviour: products the lane forms in single precision stay
// float, running times are doubles, and the project builds with -ffp-contract=off so that
// every step rounds as written. Tempo values come from outside (the engine's tempo table);
// a stopped or broken tempo (clocks per tick 0, negative or not finite) is never a divisor,
// and no float reaches an integer conversion without a range check.
#include "SubRate/Components/RhythmicStepGenerator/TimingLane.h"

#include "Parameter/NameStringParameterDescriptor.h"
#include "SubRate/Components/Modulator/LFO/LFO.h"
#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"
#include "SubRate/Components/RhythmicStepGenerator/StepGeneratorNumerics.h"
#include "SubRate/Modulation/Modulation.h"
#include "SubRate/Modulation/ModulationSourceData.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Calliven
{
// A position in these name lists is the parameter's raw value, and the storage converters below
// list the message values in the same order, so an entry added or moved here has to move in the
// matching converter too.
const char* const ParameterDescriptorSequenceMode::SequenceModeNames[2] = {"Time", "Tempo"};
const char* const XFadeTypeNames[3] = {"Off", "Time", "Tempo"};
const char* const SpeedRatioNames[11] = {"1/4", "1/3", "1/2", "2/3", "3/4", "Normal", "4/3", "3/2", "2x", "3x", "4x"};
// Indexed by the same list index as SpeedRatioNames: index 5 is "Normal" and 1.0. GetSpeedFactor
// returns these values and step lengths are divided by them, so no entry may be 0.
const double SpeedRatioValues[11] = {0.25, 1.0 / 3.0, 0.5, 2.0 / 3.0, 0.75, 1.0, 4.0 / 3.0, 1.5, 2.0, 3.0, 4.0};

// The converters are defined above the descriptor objects that are given their addresses; objects
// of one translation unit are initialised in the order of their definitions.
const ParameterDescriptorSequenceMode::StorageConverter ParameterDescriptorSequenceMode::sStorageConverter{
    VellProtocolMessage::SEQUENCE_MODE_TIME, VellProtocolMessage::SEQUENCE_MODE_TEMPO};
const ParameterDescriptorXFadeType::StorageConverter ParameterDescriptorXFadeType::sStorageConverter{
    VellProtocolMessage::XFADE_TYPE_OFF, VellProtocolMessage::XFADE_TYPE_TIME, VellProtocolMessage::XFADE_TYPE_TEMPO};
const SpeedRatioParameterDescriptor::StorageConverter SpeedRatioParameterDescriptor::sStorageConverter{
    VellProtocolMessage::SPEED_RATIO_ONE_FOURTH,     VellProtocolMessage::SPEED_RATIO_ONE_THIRD,
    VellProtocolMessage::SPEED_RATIO_ONE_HALF,       VellProtocolMessage::SPEED_RATIO_TWO_THIRDS,
    VellProtocolMessage::SPEED_RATIO_THREE_FOURTHS,  VellProtocolMessage::SPEED_RATIO_ONE,
    VellProtocolMessage::SPEED_RATIO_FOUR_THIRDS,    VellProtocolMessage::SPEED_RATIO_THREE_HALVES,
    VellProtocolMessage::SPEED_RATIO_TWO,            VellProtocolMessage::SPEED_RATIO_THREE,
    VellProtocolMessage::SPEED_RATIO_FOUR};

ParameterDescriptorSequenceMode::ParameterDescriptorSequenceMode()
    : FixedStringListParameterDescriptor("Modes", SequenceModeNames, 2, &sStorageConverter, false, 0)
{
}
ParameterDescriptorXFadeType::ParameterDescriptorXFadeType()
    : FixedStringListParameterDescriptor("Modes", XFadeTypeNames, 3, &sStorageConverter, false, 0)
{
}
SpeedRatioParameterDescriptor::SpeedRatioParameterDescriptor()
    : FixedStringListParameterDescriptor("Speed Ratio", SpeedRatioNames, 11, &sStorageConverter, true, 0)
{
}

// These shared descriptors stay in this order because the speed intensity takes the address of the
// speed descriptor defined just before it.
ParameterDescriptorSequenceMode sParamDescStepGenMode;
ParameterDescriptorXFadeType sParamDescXFadeType;
SpeedRatioParameterDescriptor SpeedRatioParameterDescriptorInstance;
TempoResolutionParameterDescriptor sParamDescSwingResolution("Swing Resolution", true);
// 300 % stands for a shift by one whole swing resolution, because CalculateSwingOffsets divides
// the percentage by 300.
PercentParameterDescriptor SwingPercentParamterDescriptor("Swing Percent", -300.0f, 300.0f, true, true, false);
TimingLane::SpeedScaleParameterDescriptor SpeedScaleParameterDescriptorInstance;
TimingLane::SpeedScaleParameterIntensity SpeedScaleParameterIntensityInstance(&SpeedScaleParameterDescriptorInstance);

namespace
{
// The defaults are raw values, meaning list indices for the list parameters and hundredths for the
// speed.
constexpr int kDefaultMode = TimingStepLane::ModeTempo;
constexpr int kDefaultSwingResolution = 5; // "1/8"
constexpr int kDefaultXFadeType = TimingStepLane::CrossfadeTime;
constexpr int kDefaultSpeed = 100;     // x1.00
constexpr int kDefaultSpeedRatio = 5;  // "Normal"
// The lower bound stays above 0 because the speed is used as a divisor for step lengths and
// skipped time.
constexpr float kMinSpeed = 0.01f;
constexpr float kMaxSpeed = 100.0f;
/** Within this many clocks the master duration counts as spent (Tempo mode). */
constexpr double kMasterDurationEpsilonClocks = 0.017;
/** The clock position must have moved this far before the gate progress moves (Tempo). */
constexpr double kGateProgressMinClocks = 2.0833333e-05;
/** Delayed starts align to this clock grid (a quarter note is 24 clocks). */
constexpr std::int64_t kDelayedStartGridClocks = 12;

// Places the raw speeds 1, 100, 1000 and 10000 (x0.01, x1, x10, x100) at the four control
// positions. With {0, 0.5, 0.75, 1} the middle of the control is x1.00, and each upper quarter
// covers a factor of ten.
PiecewiseLinearParameterControlTaper MakeTaper(const float (&positions)[4])
{
    PiecewiseLinearParameterControlTaper taper;
    const int values[4] = {1, 100, 1000, 10000};
    for (int i = 0; i < 4; ++i)
        taper.AddBreakPoint(positions[i], ParameterValue(values[i]), 0.0f);
    return taper;
}

/** Tempo values of one tick; clocks per tick 0 when there is no usable tempo. */
struct TempoNow
{
    // The defaults double as the "no tempo" answer: position 0, no time passing, no usable
    // divisor.
    double mClockPosition = 0.0;
    double mIncrement = 0.0;     ///< clocks per tick from the 32.32 value, never below 0
    double mClocksPerTick = 0.0; ///< clocks per tick as the double
};

// Gathers what a tick needs from the tempo entry. The increment only counts time down and may be
// 0; the double is used as a divisor, so callers test it for above 0 first.
TempoNow ReadTempo(const TempoTableEntry* entry)
{
    TempoNow now;
    if (entry == nullptr)
        return now;
    now.mClockPosition = entry->GetClockPosition();
    // A clock that stands or runs backwards holds the step: no time passes.
    now.mIncrement = std::max(0.0, entry->GetClocksPerTick());
    const double x = entry->mClocksPerTickDouble;
    now.mClocksPerTick = std::isfinite(x) && x > 0.0 ? x : 0.0;
    return now;
}

/** Truncation to int32 for a value that may be anything; out of range and NaN saturate
    (NaN to 0). */
std::int32_t TruncateToInt32(double value)
{
    // Only NaN differs from itself. It is caught first because it would fail both range tests
    // below and reach the cast.
    if (!(value == value))
        return 0;
    // Converting a floating-point value outside the target's range is undefined in C++, so both
    // ends saturate before the cast: 3e9 gives 2147483647.
    if (value >= 2147483647.0)
        return 2147483647;
    if (value <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<std::int32_t>(value);
}

// Count must be at least 1, since std::clamp needs its lower bound not to exceed its upper one.
int ClampIndex(int value, int count)
{
    return std::clamp(value, 0, count - 1);
}

// Length in clocks of a note value times its multiplier. The multiplier is held to 1 .. 32 and the
// note to table index 0 .. 24, so a stray stored or modulated value cannot read outside the table.
float NoteClocks(int note, int multiplier)
{
    return static_cast<float>(std::clamp(multiplier, 1, 32)) * MidiTempo::sBaseNoteClockTable[ClampIndex(note, 25)];
}

int IntForVoice(const IntParameter& parameter, const ModulationSourceData* data, int lane)
{
    // The modulated values come for four voices at once; the mask keeps the lane within 0 .. 3.
    return parameter.GetValueWithModulationsInteger(data)[static_cast<std::size_t>(lane & 3)];
}
} // namespace

// --- descriptors ---------------------------------------------------------------------------

TimingLane::SpeedScaleParameterDescriptor::SpeedScaleParameterDescriptor()
    : ScaledValueParameterDescriptor<100>("Speed Scaling", 0.01f, 100.0f, false, true, false),
      mTaper(MakeTaper({0.0f, 0.5f, 0.75f, 1.0f}))
{
}

// The speed descriptor and its intensity descriptor refer to each other. That works because the
// intensity gets its target's address at construction, while this direction is resolved only when
// called.
const ModulationIntensityParameterDescriptor*
TimingLane::SpeedScaleParameterDescriptor::GetModulationIntensityDescriptor() const
{
    return &SpeedScaleParameterIntensityInstance;
}

TimingLane::SpeedScaleParameterIntensity::SpeedScaleParameterIntensity(const IntParameterDescriptor* target)
    : ModulationIntensityParameterDescriptor(target, nullptr, nullptr, 100, 0),
      mTaper(MakeTaper({0.0f, 0.33f, 0.67f, 1.0f}))
{
}

// The raw value is in hundredths: 250 reads "x2.50" and 100 reads "x1.00 (Off)", because a base of
// 1 raised to any source value leaves the speed unchanged.
std::string TimingLane::SpeedScaleParameterIntensity::ConvertValueToText(const ParameterValue& value) const
{
    const float factor = static_cast<float>(value.GetInt()) / 100.0f;
    char text[48];
    std::snprintf(text, sizeof text, "x%.2f%s", static_cast<double>(factor), factor == 1.0f ? " (Off)" : "");
    return text;
}

// Starts from the speed itself and multiplies it by c to the power v for each routing, with c the
// routing's intensity and v its source value. With c = 2 a source of 1 doubles the speed, -1
// halves it and 0 leaves it alone. The range is applied only after the last routing, so
// intermediate products may leave it.
float TimingLane::SpeedScaleParameter::GetMultiplicativeModulatedValue(const ParameterDescriptor*,
                                                                       const ModulationSourceData* data,
                                                                       int lane) const
{
    float speed = static_cast<float>(GetRawValue()) / 100.0f;
    const std::vector<Object*>* children = GetChildListForReading();
    if (children != nullptr && data != nullptr)
        for (const Object* child : *children)
        {
            // Every child of a parameter is a routing it constructed.
            const auto* routing = static_cast<const ModulationBase*>(child);
            // A factor of exactly 1 is skipped before the source is read, as it cannot change the
            // product.
            const float c = routing->GetModulatedIntensityNormalized(this, data)[lane & 3] * 100.0f;
            if (c == 1.0f)
                continue;
            const float v = routing->GetSourceValue(data)[lane & 3];
            // For an intensity of exactly 0 the source value itself stays the factor, which also
            // keeps pow from a zero base with a negative exponent, whose result is infinite.
            double factor = v;
            if (c != 0.0f)
            {
                // The real part of c^v: negative bases turn by pi * v.
                const double magnitude = std::pow(std::fabs(static_cast<double>(c)), static_cast<double>(v));
                // With c = -2 and v = 1 the cosine is -1 and the factor -2; with v = 0.5 the
                // cosine is practically 0. A speed that ends up negative is clamped to the
                // minimum.
                factor = c > 0.0f ? magnitude : magnitude * std::cos(M_PI * static_cast<double>(v));
            }
            // The power stays a double: the speed is multiplied by it and rounded once (a
            // product beyond the float range becomes infinite and is clamped below).
            const double product = static_cast<double>(speed) * factor;
            // The comparison is false for NaN as well as for an overflow, so NaN (infinity times
            // 0, for example) and large negative products both continue as the minimum speed.
            speed = std::fabs(product) <= static_cast<double>(std::numeric_limits<float>::max())
                        ? static_cast<float>(product)
                        : (product > 0.0 ? std::numeric_limits<float>::infinity() : kMinSpeed);
        }
    // std::clamp would hand a NaN straight through, because its comparisons are false for it.
    if (speed != speed)
        return kMinSpeed;
    return std::clamp(speed, kMinSpeed, kMaxSpeed);
}

// --- the lane --------------------------------------------------------------------------------

TimingLane::TimingLane(const char* name, RhythmicStepGenerator* generator, bool noStartAndEnd)
    : DatabaseObject(name, kPositionSlot, noStartAndEnd), mGenerator(generator)
{
    RegisterParameter(mName, "Name", &NameStringParameterDescriptor::Instance, ParameterValue(std::string("Timing Lane")),
                      Enabled);
    RegisterParameter(mMode, "Mode", &sParamDescStepGenMode, ParameterValue(kDefaultMode), Enabled);
    RegisterParameter(mSwing, "Swing", &SwingPercentParamterDescriptor, ParameterValue(0), Enabled);
    RegisterParameter(mSwingResolution, "Swing Resolution", &sParamDescSwingResolution,
                      ParameterValue(kDefaultSwingResolution), Enabled);
    RegisterParameter(mXFadeType, "XFade Type", &sParamDescXFadeType, ParameterValue(kDefaultXFadeType), Enabled);
    RegisterParameter(mSpeed, "Speed", &SpeedScaleParameterDescriptorInstance, ParameterValue(kDefaultSpeed), Enabled);
    RegisterParameter(mSpeedRatio, "Speed Ratio", &SpeedRatioParameterDescriptorInstance,
                      ParameterValue(kDefaultSpeedRatio), Enabled);
    // The steps get their lane before the enables are set, and the enables are set once here so
    // that they agree with the default mode without a change notification.
    mStepList.SetTimingLane(this);
    ApplyModeEnables(kDefaultMode);
}

TimingLane::~TimingLane()
{
    // The steps must not reach back to a lane being taken apart.
    mStepList.SetTimingLane(nullptr);
    // Every child leaves before the members are taken apart (the bases then find nothing
    // left to detach).
    RemoveChildObject(0, GetNumChildObjects(), false);
}

const VellProtocolMessage::SoundDatabase::DataType* TimingLane::GetAssociatedDatabaseTypes() const
{
    // The list is returned as a bare pointer without a count, so DATA_TYPE_UNKNOWN marks its end
    // and has to stay last.
    static const VellProtocolMessage::SoundDatabase::DataType types[] = {
        VellProtocolMessage::SoundDatabase::DATA_TYPE_RHYTHMIC_STEP_GENERATOR_TIMING_LANE,
        VellProtocolMessage::SoundDatabase::DATA_TYPE_UNKNOWN};
    return types;
}

const RhythmicStepGeneratorDurationParameterDescriptor* TimingLane::GetMaxTimingStepTimeParameterDescriptor() const
{
    // A lane without a generator uses the shared default descriptor, so callers get a descriptor
    // in both cases.
    return mGenerator != nullptr ? mGenerator->GetMaxTimingStepTimeParameterDescriptor()
                                 : &sDefaultMaxTimingStepTimeParameterDescriptor;
}

const TempoTableEntry* TimingLane::GetTempoEntry(const ModulationSourceData* data,
                                                 const RhythmicStepGeneratorSubRateParams* state)
{
    // Missing modulation data or a missing table gives null, which ReadTempo turns into a standing
    // clock. A source index other than 0 or 1 falls back to entry 0.
    const TempoTableEntry* table = data != nullptr ? data->GetTempoTable() : nullptr;
    if (table == nullptr)
        return nullptr;
    const int index = state->mTempoSourceIndex;
    return &table[index == 0 || index == 1 ? index : 0];
}

// The result is above 0 in both modes, 0.25 .. 4 from the table or 0.01 .. 100 from the clamp, and
// callers divide by it without a test.
double TimingLane::GetSpeedFactor(const ModulationSourceData* data, int lane) const
{
    if (GetStepGenMode() == ModeTempo)
        return SpeedRatioValues[ClampIndex(IntForVoice(mSpeedRatio, data, lane), 11)];
    return mSpeed.GetMultiplicativeModulatedValue(&SpeedScaleParameterDescriptorInstance, data, lane);
}

// The unit depends on the mode: clocks in Tempo mode, sub-rate ticks in Time mode. Neither the
// speed nor swing is in the result; InitiateSetupStepCrossfades applies both.
float TimingLane::GetStepLength(TimingStep& step, const ModulationSourceData* data, int lane) const
{
    if (GetStepGenMode() == ModeTempo)
        return NoteClocks(IntForVoice(step.GetDurationNote(), data, lane), IntForVoice(step.GetDurationNoteMultiplier(), data, lane));
    return step.GetStepTimeInSubrateIntervals(data, lane);
}

int TimingLane::GetPulseWidth(const ModulationSourceData* data, int lane,
                              RhythmicStepGeneratorSubRateParams* state) const
{
    // In percent of the step. Without a generator the gate spans the whole step, and at 100
    // ProcessSubRate starts no release.
    return mGenerator != nullptr ? mGenerator->GetStepPulseWidth(data, lane, state) : 100;
}

bool TimingLane::PassesProbability(TimingStep& step, const ModulationSourceData* data, int lane,
                                   RhythmicStepGeneratorSubRateParams* state) const
{
    // A step at 0 % or below fails without drawing, so it leaves the voice's random sequence where
    // it was.
    const int percent = step.GetProbabilityForVoice(data, lane);
    if (percent <= 0)
        return false;
    // The percentage is scaled to the range of the draw: 100 % gives 10000, which no draw exceeds,
    // so such a step passes every time.
    return percent * 100 >= LookAheadDraw(StepGeneratorNumerics::NextRandom(state->mRandomGenerator));
}

int TimingLane::LookAheadDraw(std::uint32_t x)
{
    // Maps a signed 32-bit number onto about 0 .. 9999.8 before rounding. For x = 0 the draw is
    // 5000, which passes at 50 % (5000) and fails at 49 % (4900).
    const float draw = static_cast<float>(static_cast<std::int32_t>(x)) * 2.3282598e-06f + 4999.9f;
    // The draw stays within 0 .. 10000, so the rounding cannot overflow.
    return static_cast<int>(std::lround(draw));
}

// --- per-voice operations --------------------------------------------------------------------

void TimingLane::PreStartPrep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    // The flag makes a repeated call do nothing while it is set, so the sequence control and the
    // step list are prepared once.
    if (state == nullptr || state->mTiming.mPrepared)
        return;
    mSequenceControl.PreStartPrep(data, lane, state);
    mStepList.Start(data, lane, state);
    state->mTiming.mPrepared = true;
}

void TimingLane::Start(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state,
                       bool restart)
{
    // Sets the master duration and the start reference first, then the step, then the gate; each
    // stage reads what the one before it wrote.
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    if (GetStepGenMode() == ModeTempo)
    {
        if (mGenerator != nullptr)
        {
            RhythmicStepGeneratorMasterControl& master = mGenerator->GetMasterControl();
            // Added rather than assigned, so an overshoot of the duration that just ended carries
            // over: -0.01 clocks left plus 96 gives 95.99, and repeated cycles do not drift.
            t.mMasterDurationRemaining += NoteClocks(IntForVoice(master.GetMasterDurationNote(), data, lane),
                                                     IntForVoice(master.GetMasterDurationNoteMultiplier(), data, lane));
        }
        const TempoTableEntry* entry = GetTempoEntry(data, state);
        const std::int64_t position = entry != nullptr ? entry->mClockPosition : 0;
        // The whole part of a 32.32 number always fits 32 bits.
        t.mStartClockWhole = static_cast<std::int32_t>(position >> 32);
        // Whole clocks and fraction are kept apart because one float could not hold a large clock
        // count and a fine fraction together. A position of 5.5 clocks gives 5 and 0.5.
        t.mStartClockFraction =
            static_cast<float>(static_cast<double>(position & 0xFFFFFFFFll) * TempoTableEntry::kFixedPointScale);
    }
    else if (mGenerator != nullptr)
        t.mMasterDurationRemaining += mGenerator->GetMasterControl().GetMasterDurationInSubrateIntervals(data, lane);
    // Taken after the addition, so the total includes the overshoot carried in.
    t.mMasterDurationTotal = t.mMasterDurationRemaining;

    // The sequence position and the step it plays are two different numbers: the sequence control
    // maps the first to an index in the step list and keeps the map row with the position.
    const int index = mSequenceControl.MappedStepListIndex(t.mPosition.mStepIndex, data, lane, state,
                                                           &t.mPosition.mMapRow);
    const RhythmicStepGeneratorSubRateParams* reference = state->mReferenceState;
    // A delayed start needs a reference voice that is already running, belongs to another
    // generator and carries another owner tag. This test also guards DelayedStart, which uses the
    // reference state without checking it.
    const bool delayed = !restart && reference != nullptr && reference->mGenerator != state->mGenerator &&
                         reference->mStarted && reference->mOwnerTag != state->mOwnerTag;
    // The gate length is a share of the step time, so the step has to be set up before
    // PostRSGAdvanceStep runs.
    SetupStepImpl(index, data, lane, state, false, delayed);
    PostRSGAdvanceStep(data, lane, state);
}

void TimingLane::OnStepChanged(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    // Sets up the step at the present position but leaves the gate alone; the gate values keep
    // counting for the old step until PostRSGAdvanceStep is called.
    LaneSequencePositionData& position = state->mTiming.mPosition;
    const int index = mSequenceControl.MappedStepListIndex(position.mStepIndex, data, lane, state, &position.mMapRow);
    SetupStepImpl(index, data, lane, state, false, false);
}

void TimingLane::PostRSGAdvanceStep(const ModulationSourceData* data, int lane,
                                    RhythmicStepGeneratorSubRateParams* state)
{
    // Opens the gate for the step just set up: at 50 % and 12 clocks of step time it lasts 6
    // clocks. Progress 0 makes ProcessSubRate count the gate again, and release factor 0 ends a
    // release still fading.
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    const float width = static_cast<float>(GetPulseWidth(data, lane, state) * 0.01);
    t.mGateLength = static_cast<float>(static_cast<double>(width) * t.mStepTimeRemaining);
    t.mGateRemaining = t.mGateLength;
    t.mGateProgress = 0.0f;
    t.mReleaseFactor = 0.0f;
}

// A gate step holds until the generator releases. During the release it still holds when the
// look-ahead stays on the same position, as there is no other step to move on to.
bool TimingLane::IsGated(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state) const
{
    TimingStep* step = GetStep(state->mTiming.mCurrentTimingStep);
    if (step == nullptr || step->GetStepType().GetRawValue() != TimingStep::StepGate)
        return false;
    if (mGenerator == nullptr || !mGenerator->IsReleasing(state))
        return true;
    LaneSequencePositionData& position = state->mTiming.mPosition;
    return mSequenceControl.GetLookAheadOneStepIndex(position.mStepIndex, data, lane, state, &position.mMapRow,
                                                     &position) == position.mStepIndex;
}

bool TimingLane::CurrentStepIsARest(const ModulationSourceData*, int,
                                    const RhythmicStepGeneratorSubRateParams* state) const
{
    // Reads the mapped step that is playing, not the sequence position. A missing step does not
    // count as a rest.
    TimingStep* step = GetStep(state->mTiming.mCurrentTimingStep);
    return step != nullptr && step->GetStepType().GetRawValue() == TimingStep::StepRest;
}

void TimingLane::SetupStepImpl(int index, const ModulationSourceData* data, int lane,
                               RhythmicStepGeneratorSubRateParams* state, bool, bool delayedStart)
{
    // The counter wraps (readers only compare it for change).
    state->mStepChangeCount =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(state->mStepChangeCount) + 1u);
    // The change counter has already moved at this point, even when there is no step to set up;
    // the timing values then stay as they were.
    if (mStepList.GetNumChildObjects() == 0 || GetStep(index) == nullptr)
        return;
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    t.mCurrentTimingStep = index;
    // Time of the following steps that fail their probability. The current step is lengthened by
    // it, so the sequence keeps its overall length.
    double skipped = 0.0;
    const int next = ProbabilityLookAhead(data, lane, state, skipped);
    if (GetStep(next) == nullptr)
        return;
    if (GetStepGenMode() == ModeTempo)
    {
        // The order matters: the swing calculation reads the step's start clock, along with the
        // crossfade length planned at the previous set-up, which InitiateSetupStepCrossfades then
        // replaces. That method in turn needs the finished swing offsets.
        const TempoNow now = ReadTempo(GetTempoEntry(data, state));
        t.mStepStartClock = now.mClockPosition;
        CalculateSwingOffsets(index, data, lane, state, skipped);
        InitiateSetupStepCrossfades(index, next, data, lane, state, skipped);
        // Comes last because it shortens or extends the step time computed just above.
        if (delayedStart)
            DelayedStart(state, now.mClockPosition);
    }
    else
        InitiateSetupStepCrossfades(index, next, data, lane, state, skipped);
    // Without this the next tick would take the new step's different length for an edit and
    // restart it in CheckForLengthEdits.
    RememberStepValues(state);
}

void TimingLane::RememberStepValues(RhythmicStepGeneratorSubRateParams* state)
{
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    // Looks up the step by the sequence position, as CheckForLengthEdits does, and after the
    // look-ahead may have moved that position. Both have to use the same lookup, or every tick
    // would look like an edit.
    TimingStep* step = mStepList.GetStep(t.mPosition.mStepIndex);
    if (t.mPosition.mStepIndex < 0 || step == nullptr)
        return;
    // Raw values are remembered, so modulation of the duration does not count as an edit.
    t.mRememberedDuration = GetStepGenMode() == ModeTempo ? step->GetDurationNote().GetRawValue()
                                                          : step->GetDurationTime().GetRawValue();
    t.mRememberedMultiplier = step->GetDurationNoteMultiplier().GetRawValue();
}

int TimingLane::ProbabilityLookAhead(const ModulationSourceData* data, int lane,
                                     RhythmicStepGeneratorSubRateParams* state, double& skipped)
{
    // Finds the step that will follow the current one and adds up the time of those that fail. If
    // a 6-clock step fails at speed 2, the sequence passes over it and the current step lasts 3
    // clocks longer.
    const double speed = GetSpeedFactor(data, lane);
    LaneSequencePositionData& position = state->mTiming.mPosition;
    auto lookAhead = [&] {
        return mSequenceControl.GetLookAheadOneStepIndex(position.mStepIndex, data, lane, state, &position.mMapRow,
                                                         &position);
    };
    int next = lookAhead();
    TimingStep* step = GetStep(next);
    if (step == nullptr)
        return next;
    // At most two failing steps in a row are absorbed; the one after them plays untested.
    for (int tested = 0; tested < 2 && step != nullptr; ++tested)
    {
        if (PassesProbability(*step, data, lane, state))
            break;
        skipped += GetStepLength(*step, data, lane);
        // Moves the stored position onto the failed step, so the next look-ahead starts behind it.
        // The end of the current step then continues from there and does not play the failed step.
        mSequenceControl.GetNextStepIndex(data, lane, state, &position, nullptr);
        next = lookAhead();
        step = GetStep(next);
    }
    // Turned into real time here, once, for all absorbed steps; later code must not apply the
    // speed to it again.
    skipped = skipped / speed;
    return next;
}

void TimingLane::CalculateSwingOffsets(int index, const ModulationSourceData* data, int lane,
                                       RhythmicStepGeneratorSubRateParams* state, double skipped)
{
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    // Swing works in pairs: the opposite shift prepared for this step by the previous one is used
    // now, so the end of the pair falls back on the grid.
    t.mSwingOffset = t.mNextSwingOffset;
    t.mNextSwingOffset = 0.0f;
    TimingStep* step = GetStep(index);
    if (step == nullptr)
        return;
    const TempoNow now = ReadTempo(GetTempoEntry(data, state));
    const float clocksPerTick = static_cast<float>(now.mClocksPerTick);
    const float halfCrossfade = static_cast<float>(t.mPendingCrossfadeLength) * 0.5f;
    // Start of the step in clocks since the voice started. Adding the taken-over swing offset
    // undoes the shift of the previous step, and half the crossfade undoes the early start, so an
    // undisturbed step lands on its grid position.
    const float start = t.mSwingOffset + static_cast<float>(t.mStepStartClock) + halfCrossfade * clocksPerTick -
                        (t.mStartClockFraction + static_cast<float>(t.mStartClockWhole));
    // Ticks rarely fall exactly on a clock; rounding removes that remainder before the grid test.
    const float q = std::round(start);
    const float length = GetStepLength(*step, data, lane) + static_cast<float>(skipped);
    const int m = MidiTempo::sTempoResolutionClockTable[ClampIndex(IntForVoice(mSwingResolution, data, lane), 8)];
    const double end = (static_cast<double>(m) + length + q) * 4.0;
    // Tested before the conversion to 64 bits, which is undefined for values out of range or not
    // finite. Such a step gets no new swing.
    if (!std::isfinite(end) || std::fabs(end) >= 9.0e15)
        return;
    const auto e = static_cast<std::int64_t>(end);
    // Counted in quarter clocks: swing applies only to a step that ends on an odd multiple of the
    // resolution. With m = 12 and length 12, a step at 0 gives (12 + 12 + 0) * 4 = 96, divisible
    // by 96, and swings; the next one at 12 gives 144 and does not.
    if (e % (8 * m) != 0)
        return;
    // At 100 % and m = 12 the shift is 4 clocks, so two steps of 12 become 16 and 8. A negative
    // percentage shortens the first and lengthens the second.
    const float swing = static_cast<float>(IntForVoice(mSwing, data, lane)) * static_cast<float>(m) * 0.0033333334f;
    t.mSwingOffset += swing;
    t.mNextSwingOffset = -swing;
}

void TimingLane::InitiateSetupStepCrossfades(int index, int nextIndex, const ModulationSourceData* data, int lane,
                                             RhythmicStepGeneratorSubRateParams* state, double skipped)
{
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    TimingStep* step = GetStep(index);
    TimingStep* next = GetStep(nextIndex);
    if (step == nullptr || next == nullptr)
        return;
    TimingStep& current = *step;
    // Crossfades are planned one step ahead: the length and shapes pending from the previous
    // set-up belong to the boundary just reached. New pending values for the end of this step are
    // written further down.
    t.mCrossfadeLength = t.mPendingCrossfadeLength;
    t.mOutgoingShape = t.mPendingOutgoingShape;
    t.mIncomingShape = t.mPendingIncomingShape;
    // The previous step fades out from full level only if it was sounding. After a rest the
    // incoming level is 0, so no fade-out is started for it.
    if (t.mIncomingLevel > 0.0f)
        t.mOutgoingLevel = 1.0f;
    t.mIncomingLevel = 0.0f;

    const double x = ReadTempo(GetTempoEntry(data, state)).mClocksPerTick;
    t.mCrossfadeClocksPerTick = x;
    // Factor from nominal to real time: speed 2 gives 0.5 and halves both steps and crossfades.
    const double k = 1.0 / GetSpeedFactor(data, lane);
    const bool tempo = GetStepGenMode() == ModeTempo;
    // Without a running tempo nothing can be counted in ticks: the step is set up in clocks
    // and holds (no clocks pass), without a crossfade.
    const bool ticksKnown = !tempo || x > 0.0;

    double c = 0.0;
    double r = 0.0;
    double o = 0.0;
    if (tempo)
    {
        c = GetStepLength(current, data, lane);
        const float n = GetStepLength(*next, data, lane);
        // Swing must leave the step at least one clock. With c = 6 and an offset of -8, d is -3:
        // the offset becomes -5, the step lasts 1 clock, and the next step gives up the 3 clocks,
        // so the pair's total stays the same.
        if (c + t.mSwingOffset < 1.0)
        {
            const float d = static_cast<float>(c) + t.mSwingOffset - 1.0f;
            t.mSwingOffset -= d;
            t.mNextSwingOffset += d;
        }
        // The same limit for the following step, with the shortage taken from the current one.
        if (n + t.mNextSwingOffset < 1.0f)
        {
            const float d = n + t.mNextSwingOffset - 1.0f;
            t.mNextSwingOffset -= d;
            t.mSwingOffset += d;
        }
        if (ticksKnown)
        {
            // Both lengths are turned into ticks, because crossfades are counted in ticks in
            // either mode. This is reached only with a tempo above 0, so the division is defined.
            r = k * (c + t.mSwingOffset) / x;
            o = k * (n + t.mNextSwingOffset) / x;
        }
    }
    else
    {
        r = k * GetStepLength(current, data, lane);
        o = k * GetStepLength(*next, data, lane);
    }

    // Wanted crossfade at the end of this step, in ticks; it stays 0 when crossfades are off or a
    // tempo-based one has no running tempo.
    double f = 0.0;
    switch (GetCrossfadeType())
    {
    case CrossfadeTempo:
        if (x > 0.0)
            f = NoteClocks(IntForVoice(current.GetXFadeDurationNote(), data, lane),
                           IntForVoice(current.GetXFadeDurationNoteMultiplier(), data, lane)) /
                x;
        break;
    case CrossfadeTime:
        f = sXFadeTimingStepTimeParameterDescriptor.GetParameterValueWithModulations(current.GetXFadeDurationTime(),
                                                                                     data, lane);
        break;
    default:
        break;
    }
    f *= k;

    double a = t.mCrossfadeLength;
    double p = 0.0;
    if (ticksKnown)
    {
        // The planned crossfade is shortened if the steps turn out too short for it. With r = 100
        // and o = 40 ticks the room is 68, so 80 planned ticks become 68; a shortest step of 6
        // ticks or less leaves no crossfade.
        const double room = std::max(0.0, 2.0 * std::min(r, o) - 12.0);
        if (a > room)
            a = std::trunc(room);
        // The next crossfade gets at most what both steps leave after the current one: r = 100, o
        // = 40 and a = 30 allow up to 110 ticks.
        p = std::max(0.0, std::min(r + o - a, f));
    }
    else
        a = 0.0;
    t.mCrossfadeLength = TruncateToInt32(a);
    t.mPendingCrossfadeLength = TruncateToInt32(p);
    if (t.mCrossfadeLength != 0)
    {
        t.mCrossfadeActive = true;
        t.mCrossfadeTicksRemaining = t.mCrossfadeLength;
    }
    else
    {
        // Without a crossfade the step is at full level at once and the previous one is cut.
        t.mCrossfadeActive = false;
        t.mOutgoingLevel = 0.0f;
        t.mIncomingLevel = 1.0f;
    }

    // Crossfades are centred on the step boundaries: the step starts half its own crossfade early
    // and hands over half the next one early. In Time mode r = 100, a = 20 and p = 10 give 105
    // ticks. The skipped time is already divided by the speed and so stays outside the factor k.
    double e = 0.0;
    if (tempo)
        e = k * ((c + t.mSwingOffset) + 0.5 * x * (t.mCrossfadeLength - t.mPendingCrossfadeLength)) + skipped;
    else
        e = r + 0.5 * (t.mCrossfadeLength - p) + skipped;
    // Only an overshoot of the step that ended (time at or below 0) carries into the new one.
    // Time still left belongs to a step cut short (a retrigger sets its step up again, a jump
    // or a restart after deleted steps sets another up): the new step gets its whole length.
    if (std::isfinite(e))
        t.mStepTimeRemaining = std::min(t.mStepTimeRemaining, 0.0) + std::max(0.0, e);
    // The length includes any overshoot carried in, so that ProcessSubRate's progress starts at 0
    // for the new step.
    t.mStepLength = t.mStepTimeRemaining;
    const double roomTicks = tempo ? (x > 0.0 ? t.mStepTimeRemaining / x : 0.0) : t.mStepTimeRemaining;
    // A crossfade may not outlast its step. Without a running tempo the room is 0 ticks, so
    // nothing is left to fade.
    if (t.mCrossfadeTicksRemaining > roomTicks)
        t.mCrossfadeTicksRemaining = std::max(0, TruncateToInt32(roomTicks));

    // The step's own fade shapes are stored as pending and take effect at the next set-up, so they
    // shape the boundary at the end of this step.
    t.mPendingOutgoingShape = static_cast<float>(current.GetFadeOutShape().GetRawValue()) * 0.01f;
    t.mPendingIncomingShape = static_cast<float>(current.GetFadeInShape().GetRawValue()) * 0.01f;
}

void TimingLane::DelayedStart(RhythmicStepGeneratorSubRateParams* state, double)
{
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    const RhythmicStepGeneratorSubRateParams& reference = *state->mReferenceState;
    // The reference voice's start point is put together again from its two stored parts; the grid
    // is counted from there, not from clock 0.
    const float referenceStart =
        static_cast<float>(reference.mTiming.mStartClockWhole) + reference.mTiming.mStartClockFraction;
    const double fixed = (t.mStepStartClock - static_cast<double>(referenceStart)) * 4294967296.0;
    // The voice takes over the reference's master duration, so both reach its end together. This
    // happens even if the grid cannot be worked out below.
    t.mMasterDurationRemaining = reference.mTiming.mMasterDurationRemaining;
    t.mMasterDurationTotal = reference.mTiming.mMasterDurationTotal;
    // A distance beyond the 32.32 range (or not a number) cannot be placed on the grid: the
    // voice joins at once.
    if (!(std::fabs(fixed) < 9.2e18))
        return;
    const std::int64_t rounded = std::llround(fixed);
    // Position within the 12-clock grid. The remainder of a negative number is negative in C++, so
    // it is moved up into 0 .. 11.
    std::int64_t whole = (rounded >> 32) % kDelayedStartGridClocks;
    if (whole < 0)
        whole += kDelayedStartGridClocks;
    const double past = static_cast<double>(whole) +
                        static_cast<double>(rounded & 0xFFFFFFFFll) * TempoTableEntry::kFixedPointScale;
    // At a distance of 29.5 clocks, 29 % 12 is 5, so the voice is 5.5 clocks past the grid and 6.5
    // away from the next line.
    const double toGrid = static_cast<double>(kDelayedStartGridClocks) - past;
    if (toGrid > 6.0 && t.mStepTimeRemaining > toGrid)
    {
        // Less than half a grid unit late: the voice starts at once, with the missed clocks taken
        // off its step. For 5.5 clocks past the line, a 12-clock step plays its last 6.5 clocks.
        const double cut = static_cast<double>(kDelayedStartGridClocks) - toGrid;
        t.mStepLength -= cut;
        t.mStepTimeRemaining -= cut;
        t.mDelayedStartRemaining = 0.0;
    }
    else
    {
        // Otherwise the voice waits in silence for the next grid line. At 8 clocks past, the step
        // becomes 4 clocks longer, because its time already runs while ProcessSubRate counts the
        // wait down.
        t.mStepLength += toGrid;
        t.mStepTimeRemaining += toGrid;
        t.mDelayedStartRemaining = toGrid;
        if (mGenerator != nullptr)
            mGenerator->SilenceForDelayedStart(state);
    }
}

void TimingLane::CheckForLengthEdits(const ModulationSourceData* data, int lane,
                                     RhythmicStepGeneratorSubRateParams* state)
{
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    // A negative position stands for no step, and it is tested before the list is asked.
    TimingStep* step = t.mPosition.mStepIndex >= 0 ? mStepList.GetStep(t.mPosition.mStepIndex) : nullptr;
    if (step == nullptr)
        return;
    const bool tempo = GetStepGenMode() == ModeTempo;
    const int duration = tempo ? step->GetDurationNote().GetRawValue() : step->GetDurationTime().GetRawValue();
    const int multiplier = step->GetDurationNoteMultiplier().GetRawValue();
    // Raw values are compared, so only a changed setting restarts the count, not moving
    // modulation. The values remembered below make one edit take effect once.
    if (duration == t.mRememberedDuration && multiplier == t.mRememberedMultiplier)
        return;
    const float length = GetStepLength(*step, data, lane);
    // The step counts its new length from this tick on, whatever had already passed, and the gate
    // is measured anew from the same length.
    t.mStepTimeRemaining = length;
    const int width = GetPulseWidth(data, lane, state);
    t.mGateLength = static_cast<float>(width) * length * 0.01f;
    t.mGateRemaining = t.mGateLength;
    t.mRememberedDuration = duration;
    t.mRememberedMultiplier = multiplier;
}

void TimingLane::ProcessSubRate(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    const int numSteps = mStepList.GetNumChildObjects();
    if (numSteps == 0 || state == nullptr || !state->mStarted)
        return;
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    const bool tempo = GetStepGenMode() == ModeTempo;
    const TempoNow now = ReadTempo(GetTempoEntry(data, state));
    // Time passed in this tick, in the unit of the step times: clocks in Tempo mode (0 while the
    // clock stands), one tick in Time mode.
    const double inc = tempo ? now.mIncrement : 1.0;

    if (tempo)
    {
        // While a delayed start waits, both levels are held at 0; on the tick where the wait runs
        // out the step is switched to full level.
        if (t.mDelayedStartRemaining > 0.0)
        {
            t.mDelayedStartRemaining -= inc;
            if (t.mDelayedStartRemaining <= 0.0)
                t.mIncomingLevel = 1.0f;
            else
            {
                t.mOutgoingLevel = 0.0f;
                t.mIncomingLevel = 0.0f;
            }
        }
        // If the clock was set back, the step's start moves with it, so the elapsed distance used
        // for the gate progress never becomes negative.
        if (t.mStepStartClock > now.mClockPosition)
            t.mStepStartClock = now.mClockPosition;
    }

    if (t.mPosition.mStepIndex >= numSteps)
    {
        // Steps were deleted under the position: start over at the start step.
        t.mPosition.mStarted = false;
        // The position was out of range, so a fresh start step is set up and no time is taken from
        // it in this tick.
        SetupStepImpl(mStepList.GetStartStepIndex(data, lane, state), data, lane, state, false, false);
        return;
    }

    // Checked before any time is taken off, so an edited step still counts this tick.
    CheckForLengthEdits(data, lane, state);

    bool expiring = false;
    // Counted down even when the generator does not use the master duration; only the expiry below
    // depends on that.
    t.mMasterDurationRemaining -= inc;
    if (mGenerator != nullptr && mGenerator->UsesMaster())
    {
        if (tempo)
        {
            // The small tolerance lets a duration that rounding left just above 0 count as spent
            // now instead of one tick late. The tick ends with the reset.
            if (t.mMasterDurationRemaining <= kMasterDurationEpsilonClocks)
            {
                mGenerator->DurationExpirationReset(data, lane, state);
                return;
            }
            // If the next tick would use up the master duration, the end of a step is held back,
            // so that no step starts just before the reset. With 0.03 clocks left and 0.05 per
            // tick, the step end waits and the next tick resets.
            expiring = inc > t.mMasterDurationRemaining;
        }
        else if (t.mMasterDurationRemaining <= 0.0)
            mGenerator->DurationExpirationReset(data, lane, state);
    }

    t.mStepTimeRemaining -= inc;
    if (t.mStepTimeRemaining <= 0.0 && !expiring)
    {
        // EndOfStep sets up the following step complete with levels and gate, so the rest of this
        // tick is skipped.
        EndOfStep(data, lane, state);
        return;
    }

    // Progress below 1 means that the gate is still open; reaching 1 closes it until the next step
    // is set up.
    if (t.mGateProgress < 1.0f)
    {
        t.mGateRemaining -= static_cast<float>(inc);
        if (t.mGateRemaining <= 0.0f)
        {
            // A held gate step stays open past its gate length. The early return also leaves
            // crossfade, progress and rest handling alone for this tick.
            if (IsGated(data, lane, state))
            {
                if (!tempo)
                    t.mGateRemaining = 0.0f;
                return;
            }
            // Set before the width is tested, so the end of the gate is handled once per step even
            // when no release follows.
            t.mGateProgress = 1.0f;
            // From 100 % on the step runs into the next one without a release.
            if (GetPulseWidth(data, lane, state) <= 99)
            {
                if (mGenerator != nullptr)
                    mGenerator->OnPulseWidthElapsed(data, lane, state);
                // The crossfade is stopped because it would otherwise write new levels over the
                // falling ones.
                t.mCrossfadeActive = false;
                t.mReleaseFactor = kReleaseStart;
                t.mOutgoingLevel *= kReleaseStart;
                t.mIncomingLevel *= kReleaseStart;
            }
        }
        else if (t.mGateLength > 0.0f &&
                 (!tempo || now.mClockPosition - t.mStepStartClock > kGateProgressMinClocks))
            t.mGateProgress = 1.0f - t.mGateRemaining / t.mGateLength;
    }
    else if (t.mReleaseFactor > 0.0f)
    {
        // The factor falls by a fixed amount per tick and the levels are multiplied by it each
        // time, so they drop faster and faster until both reach 0.
        t.mReleaseFactor = std::max(0.0f, t.mReleaseFactor - kReleaseFall);
        t.mOutgoingLevel *= t.mReleaseFactor;
        t.mIncomingLevel *= t.mReleaseFactor;
    }

    if (t.mCrossfadeActive)
    {
        std::int32_t c = t.mCrossfadeTicksRemaining;
        // The remaining ticks are rescaled so that the same number of clocks is left: 100 ticks at
        // 0.05 clocks per tick become 50 at 0.1.
        if (GetCrossfadeType() == CrossfadeTempo && now.mClocksPerTick > 0.0)
        {
            // The crossfade follows tempo changes.
            c = TruncateToInt32(static_cast<double>(c) * t.mCrossfadeClocksPerTick / now.mClocksPerTick);
            t.mCrossfadeClocksPerTick = now.mClocksPerTick;
        }
        t.mCrossfadeTicksRemaining = c - 1;
        // With two ticks or fewer left the fade jumps to its end values. The length test keeps the
        // division below from a divisor of 0.
        if (c < 3 || t.mCrossfadeLength <= 0)
        {
            t.mCrossfadeActive = false;
            t.mOutgoingLevel = 0.0f;
            t.mIncomingLevel = 1.0f;
        }
        else
        {
            // x falls from about 1 to 0 over the crossfade and y rises to match.
            const float x = static_cast<float>(c - 1) / static_cast<float>(t.mCrossfadeLength);
            const float y = 1.0f - x;
            // A previous step that is already silent stays silent; the curve would otherwise bring
            // it back up.
            if (t.mOutgoingLevel > 0.0f)
                t.mOutgoingLevel = x + t.mOutgoingShape * (x * x - x);
            // Shape 0 gives a straight line and shape 1 a square: halfway, y = 0.5 becomes 0.25.
            // With shape -1 it becomes 0.75. The ends 0 and 1 are not moved by the shape.
            t.mIncomingLevel = y + t.mIncomingShape * (y * y - y);
        }
    }

    // A step without length counts as complete, which avoids dividing by 0.
    t.mStepProgress = t.mStepLength > 0.0 ? static_cast<float>(1.0 - t.mStepTimeRemaining / t.mStepLength) : 1.0f;
    // Done last so that a rest is silent whatever the crossfade or delayed start set above. The 0
    // also tells the next set-up that there is nothing to fade out.
    if (CurrentStepIsARest(data, lane, state))
        t.mIncomingLevel = 0.0f;
}

void TimingLane::EndOfStep(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams* state)
{
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& t = state->mTiming;
    LaneSequencePositionData& position = t.mPosition;
    TimingStep* current = GetStep(t.mCurrentTimingStep);
    if (current != nullptr && current->GetStepType().GetRawValue() == TimingStep::StepGate)
    {
        // Only a look-ahead: the position stays, as the gate step may still have to hold.
        const int next = mSequenceControl.GetLookAheadOneStepIndex(position.mStepIndex, data, lane, state,
                                                                   &position.mMapRow, &position);
        // The step goes on until the generator releases, and even then if the sequence would stay
        // on this position.
        if (mGenerator == nullptr || !mGenerator->IsReleasing(state) || next == position.mStepIndex)
        {
            // In Tempo mode another full length is added, which keeps any overshoot and so the
            // beat. In Time mode the step waits at 0, so the release is checked again on every
            // tick.
            if (GetStepGenMode() == ModeTempo)
                t.mStepTimeRemaining += t.mStepLength;
            else
                t.mStepTimeRemaining = 0.0;
            return;
        }
    }
    if (position.mRunning)
    {
        // -1 means that no step is soloed. A soloed step replaces the sequence: its index becomes
        // both the position and the step to play, without mapping.
        const int solo = mSequenceControl.GetSoloStepIndex();
        int next = 0;
        if (solo == -1)
            next = mSequenceControl.GetNextStepIndex(data, lane, state, &position, &position.mMapRow);
        else
        {
            next = solo;
            position.mStepIndex = solo;
        }
        // The generator's master sequence control moves on before this lane's step is set up, and
        // the generator's own step advance follows it. The gate comes last because it needs the
        // new step time.
        if (mGenerator != nullptr)
        {
            bool flag = false;
            mGenerator->AdvanceStepMasterSeqControl(data, lane, state, flag);
        }
        SetupStepImpl(next, data, lane, state, false, false);
        if (mGenerator != nullptr)
            mGenerator->AdvanceStep(data, lane, state);
        PostRSGAdvanceStep(data, lane, state);
        return;
    }
    // Finished: the time stays at the end of the last step, so a step set up later (a
    // retrigger, a jump) does not inherit every tick that passed since as an overshoot.
    t.mStepTimeRemaining = 0.0;
    t.mOutgoingLevel = 0.0f;
    // With the time held at 0 this point is reached on every tick, so the last step fades out
    // evenly to 0 instead of being cut.
    t.mIncomingLevel = std::max(0.0f, t.mIncomingLevel - kReleaseFall);
}

// --- edit side ---------------------------------------------------------------------------------

void TimingLane::ApplyModeEnables(int mode)
{
    // The enables follow what the timing code reads: swing and the speed ratio apply in Tempo
    // mode, the free speed in Time mode.
    const bool tempo = mode == ModeTempo;
    mSwing.SetEnabled(tempo);
    mSwingResolution.SetEnabled(tempo);
    mSpeedRatio.SetEnabled(tempo);
    mSpeed.SetEnabled(!tempo);
}

void TimingLane::OnStepGenModeChanged(int mode)
{
    for (int i = 0; i < mStepList.GetNumChildObjects(); ++i)
        if (TimingStep* step = mStepList.GetStep(i))
            step->OnStepGenModeChanged(mode);
}

void TimingLane::HandleChildValueChanged(Object* child, ChangeType changeType)
{
    // With a generator the mode change is reported to it; without one the lane informs its own
    // steps directly.
    if (child == &mMode)
    {
        const int mode = mMode.GetRawValue();
        if (mGenerator != nullptr)
            mGenerator->OnStepGenModeChanged(mode);
        else
            OnStepGenModeChanged(mode);
        ApplyModeEnables(mode);
    }
    else if (child == &mXFadeType)
    {
        // Each step is told the new crossfade type, and the base class still gets the notification
        // afterwards, as it does for every other child.
        const int type = mXFadeType.GetRawValue();
        for (int i = 0; i < mStepList.GetNumChildObjects(); ++i)
            if (TimingStep* step = mStepList.GetStep(i))
                step->OnCrossfadeTypeChanged(type);
    }
    DatabaseObject::HandleChildValueChanged(child, changeType);
}

void TimingLane::Store(VellProtocolMessage::TimingLane& message) const
{
    message.set_name(mName.GetValueForStorage().GetString());
    StoreCopiedFromUuid(*message.mutable_copied_from_uuid());
    StoreSteps(*message.mutable_steps());
    mMode.StoreParameter(message.mutable_mode());
    mSwing.StoreParameter(message.mutable_swing_signed_percent());
    mSwingResolution.StoreParameter(message.mutable_swing_resolution());
    mXFadeType.StoreParameter(message.mutable_crossfade_type());
    mSpeed.StoreParameter(message.mutable_speed_multiplier());
    mSpeedRatio.StoreParameter(message.mutable_speed_ratio());
    mSequenceControl.Store(*message.mutable_sequence_control());
}

void TimingLane::Recall(const VellProtocolMessage::TimingLane& message)
{
    mName.SetValue(ParameterValue(message.name()), InternalImmediate);
    RecallCopiedFromUuid(message.copied_from_uuid());
    mMode.RecallParameter(message.mode());
    mSwing.RecallParameter(message.swing_signed_percent());
    mSwingResolution.RecallParameter(message.swing_resolution());
    mXFadeType.RecallParameter(message.crossfade_type());
    // An unset protobuf submessage is read as the shared default instance, so the address test
    // tells an absent lane message from a stored one.
    if (&message != &VellProtocolMessage::TimingLane::default_instance() && message.has_speed_ratio())
    {
        if (message.has_speed_multiplier())
            mSpeed.RecallParameter(message.speed_multiplier());
        mSpeedRatio.RecallParameter(message.speed_ratio());
    }
    else
    {
        // A missing speed multiplier leaves the present speed untouched, while a missing speed
        // ratio is set back to "Normal".
        if (&message != &VellProtocolMessage::TimingLane::default_instance() && message.has_speed_multiplier())
            mSpeed.RecallParameter(message.speed_multiplier());
        mSpeedRatio.SetValue(ParameterValue(kDefaultSpeedRatio), InternalImmediate);
    }
    // The enables depend on the mode, so they are renewed once it has been recalled.
    ApplyModeEnables(mMode.GetRawValue());
    // Recalled steps may be new objects, so they are given their lane again, and only then update
    // their enables, which depend on the lane's settings.
    RecallSteps(message.steps());
    mStepList.SetTimingLane(this);
    for (int i = 0; i < mStepList.GetNumChildObjects(); ++i)
        if (TimingStep* step = mStepList.GetStep(i))
            step->UpdateTimeTempoParamEnables();
    mSequenceControl.Recall(message.sequence_control());
}
} // namespace Calliven
