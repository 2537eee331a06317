// What the timing lane tests share: a step generator under a real engine context that is also
// the modulation context, a voice vector whose tempo table the test moves one tick at a time,
// and the voice's state block.
#pragma once

#include "ModulationTestSupport.h"
#include "RoutingTestSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.h"

#include <cmath>
#include <memory>
#include <string>

namespace Calliven::Testing
{
/** A voice vector with a two-entry tempo table; Advance moves entry 0 by its clocks per tick. */
class TempoVoices : public TestVoiceVector
{
  public:
    using TestVoiceVector::TestVoiceVector;

    const TempoTableEntry* GetTempoTable() const override { return mTable; }
    Voice* GetVoiceOfLane(int lane) const override { return mLaneVoices[lane & 3]; }

    /** Clocks per tick as the engine keeps them: 32.32, and its double. */
    void SetClocksPerTick(double clocks)
    {
        mTable[0].mClocksPerTick = std::llround(clocks * 4294967296.0);
        mTable[0].mClocksPerTickDouble = static_cast<double>(mTable[0].mClocksPerTick) / 4294967296.0;
    }
    void SetClockPosition(double clocks) { mTable[0].mClockPosition = std::llround(clocks * 4294967296.0); }
    void Advance() { mTable[0].mClockPosition += mTable[0].mClocksPerTick; }

    TempoTableEntry mTable[kNumTempoTableEntries];
    /** The voices the lanes see in the vector's lanes (null: none). */
    Voice* mLaneVoices[4] = {};
};

/** A generator without a trigger whose voices release when the test says so. */
class ReleasingGenerator : public RhythmicStepGenerator
{
  public:
    ReleasingGenerator(const char* name, bool noStartAndEnd)
        : RhythmicStepGenerator(name, nullptr, 1, false, false, noStartAndEnd)
    {
    }
    std::string GetModulatorTypeName() const override { return "Generator"; }
    int GetDatabaseType() const override { return 0; }
    int GetRSGType() const override { return 2; }
    bool IsReleasing(const RhythmicStepGeneratorSubRateParams*) const override { return mReleasing; }
    bool OutputEnabled(const ModulationSourceData*, int) const override { return mOutputEnabled; }
    bool mReleasing = false;
    bool mOutputEnabled = true;
};

struct TimingRig
{
    /** steps timing steps in the mode (0 Time, 1 Tempo), crossfades off, endless loop. */
    TimingRig(int steps, int mode)
    {
        root.AddChildObject(&generator);
        Set(Lane().GetMode(), mode);
        Set(Lane().GetXFadeType(), TimingStepLane::CrossfadeOff);
        Lane().GetStepList().SetNumChildObjects(steps);
        SequenceControl& control = Lane().GetSequenceControl();
        Set(control.GetEndStep(), steps - 1);
        Set(control.GetStartStep(), 0);
        Set(control.GetLoopEndStep(), steps - 1);
        Set(control.GetLoopStartStep(), 0);
        Set(control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
        voices.SetClocksPerTick(0.25);
    }
    ~TimingRig() { root.RemoveChildObject(0, root.GetNumChildObjects(), false); }

    static void Set(Object& parameter, int value) { parameter.SetValue(ParameterValue(value), Object::InternalImmediate); }

    TimingLane& Lane() { return generator.GetTimingLane(); }
    TimingStep& Step(int i) { return *Lane().GetStepList().GetStep(i); }
    RhythmicStepGeneratorSubRateParams::TimingLaneParams& Timing() { return state.mTiming; }

    void StartVoice()
    {
        generator.PreStartPrep(&voices, 0, &state);
        generator.Start(&voices, 0, &state, false);
    }
    /** The engine moves the clock, then the generator runs. */
    void Tick()
    {
        voices.Advance();
        generator.ProcessSubRate(&voices, 0, &state);
        ++ticks;
    }
    /** Runs ticks and notes "step@tick" at every step set-up, e.g. "1@48 2@96". */
    std::string Run(int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
        {
            const int before = state.mStepChangeCount;
            Tick();
            if (state.mStepChangeCount != before)
                text += (text.empty() ? "" : " ") + std::to_string(Timing().mCurrentTimingStep) + "@" +
                        std::to_string(ticks);
        }
        return text;
    }

    Context context;
    TestContextRoot root{context, "Root"};
    ReleasingGenerator generator{"Generator", false};
    TempoVoices voices{&context};
    RhythmicStepGeneratorSubRateParams state;
    int ticks = 0;
};
} // namespace Calliven::Testing
