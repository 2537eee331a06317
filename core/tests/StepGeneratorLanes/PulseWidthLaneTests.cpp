// The gate lane: its steps, pulse widths, the silencing of 0 % steps and its stored form.
#include "LaneTestSupport.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "SubRate/Modulation/Modulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Calliven;
using namespace Calliven::Testing;

namespace
{
/** A gate lane in slot 0 of a lane list with the step-sequencer limits; the steps' widths as
    given, the sequence over all of them, looping forever. */
struct GateRig : LaneListRig
{
    // Sets the list's limits before adding the slot, because the type given to the slot has to be
    // one the list takes. The pointer kept in gate is fetched once here, so a test that gives slot
    // 0 another type must not go on using it.
    explicit GateRig(const std::vector<int>& widths)
    {
        list.SetAllowedLanes(StepSequencerLimits());
        gate = dynamic_cast<PulseWidthLane*>(AddLane(LaneTypeGate).GetLane());
        gate->GetStepList().CreateChildObjectsAt(0, static_cast<int>(widths.size()),
                                                 Object::InternalImmediate);
        for (std::size_t i = 0; i < widths.size(); ++i)
            Step(static_cast<int>(i))
                .GetStepValue()
                .SetValue(ParameterValue(widths[i]), Object::InternalImmediate);
        // The size is cast to int before 1 is taken off, so an empty list gives -1 and is clamped
        // to 0 instead of wrapping round as an unsigned number. Five widths give 4.
        const int last = std::max(static_cast<int>(widths.size()) - 1, 0);
        SequenceControl& control = gate->GetSequenceControl();
        // End step and loop end both sit on the last step, so the advance after it lands on step 0
        // again; the tests that advance past the end count on this.
        Set(control.GetEndStep(), last);
        Set(control.GetLoopEndStep(), last);
        Set(control.GetLoopRepeatCount(), SequenceControl::kEndlessLoopCount);
    }

    static void Set(Object& parameter, int value)
    {
        parameter.SetValue(ParameterValue(value), Object::InternalImmediate);
    }
    // Dereferences without a check, so the index must be below the current number of steps, which
    // a recall may have changed.
    PulseWidthStep& Step(int i) { return *gate->GetStepList().GetStep(i); }

    /** Start and count - 1 advances of the voice lane; after each, the level of the voice's
        lane as "1" or "0" (put back to 1 before the next step). */
    std::string Levels(const ModulationSourceData* data, int lane, RhythmicStepGeneratorSubRateParams& state,
                       WaveSeqVoiceAmpSubRateParams& amp, int count)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
        {
            // Putting the level back to 1 means a 0 read below was written by this very step and
            // is not left over from the one before. The first pass calls Start, so a count of 7 is
            // one start and six advances.
            amp.mStepLevel[lane] = 1.0f;
            if (i == 0)
                gate->Start(data, lane, &state, false);
            else
                gate->AdvanceStep(data, lane, &state);
            text += amp.mStepLevel[lane] == 0.0f ? "0" : "1";
        }
        return text;
    }

    PulseWidthLane* gate = nullptr;
};
} // namespace

// Begins with an empty lane and adds the step itself, so the values read are those of a new step
// and not widths written by the rig. The child order, probability first and width second, is
// checked by index.
TEST(PulseWidthLane, StepsHoldAPercentWidthAfterTheirProbability)
{
    GateRig rig({});
    ASSERT_NE(rig.gate, nullptr);
    EXPECT_EQ(rig.gate->GetLaneTypeName(), "Gate Lane ");
    EXPECT_EQ(rig.gate->GetStepList().GetChildStorageTypeName(), "PulseWidthStep");
    EXPECT_EQ(rig.gate->GetStepList().GetMaxNumObjects(), 64);
    rig.gate->GetStepList().CreateChildObjectsAt(0, 1, Object::InternalImmediate);
    PulseWidthStep& step = rig.Step(0);
    EXPECT_STREQ(step.GetName(), "0");
    ASSERT_EQ(step.GetNumChildObjects(), 2);
    EXPECT_STREQ(step.GetMutableChildObject(0)->GetName(), "Probability");
    EXPECT_STREQ(step.GetMutableChildObject(1)->GetName(), "Step Value");
    // Compares descriptor addresses: the width has to use the one shared unsigned percent
    // instance, and an equal copy would not pass.
    EXPECT_EQ(step.GetStepValue().GetParameterDescriptor(), &PercentParameterDescriptor::UnsignedInstance);
    EXPECT_EQ(step.GetStepValue().GetRawValue(), 100);
    EXPECT_EQ(step.GetProbability().GetRawValue(), 100);
}

// Walks one lane with three kinds of state block: a wave sequencer block with an amplitude state,
// a plain block, and a wave sequencer block without one. The first is the case in which a level
// may change.
TEST(PulseWidthLane, ZeroPercentStepsSilenceTheirVoiceOnAWaveSequencerBlockOnly)
{
    GateRig rig({50, 0, 1, 0, 100});
    TestVoiceVector voices;
    WaveSeqVoiceAmpSubRateParams amp;
    WaveSequencerSubRateParams wave;
    wave.mCurrentVoiceAmp = &amp;
    // Voices sit four to a block, so voice 6 is lane 6 % 4 = 2, the lane number passed to Levels
    // below.
    wave.mCurrentVoiceIndex = 6; // lane 2
    // Widths 50 0 1 0 100 give 1 0 1 0 1, and the two further steps wrap to 50 and 0, giving 1 0.
    // A width of 1 still sounds; the level drops at exactly 0.
    EXPECT_EQ(rig.Levels(&voices, 2, wave, amp, 7), "1010110");
    EXPECT_EQ(amp.mStepLevel[0], 1.0f);
    EXPECT_EQ(amp.mStepLevel[1], 1.0f);
    EXPECT_EQ(amp.mStepLevel[3], 1.0f);

    // Widths of the steps as the voice reaches them; 100 without a current step.
    RhythmicStepGeneratorSubRateParams plain;
    std::string widths;
    // Six reads over five steps, so the last one shows the wrap back to the width of step 0.
    for (int i = 0; i < 6; ++i)
    {
        if (i == 0)
            rig.gate->Start(&voices, 0, &plain, false);
        else
            rig.gate->AdvanceStep(&voices, 0, &plain);
        widths += std::to_string(rig.gate->GetStepPulseWidth(&voices, 0, &plain)) + " ";
    }
    EXPECT_EQ(widths, "50 0 1 0 100 50 ");
    EXPECT_EQ(rig.gate->GetStepPulseWidth(&voices, 0, nullptr), 100);

    // A plain block reaches no voice: on a block the size of a plain one (on the heap, so that
    // the sanitizer sees any access past it) the lane writes nothing.
    auto heapBlock = std::make_unique<RhythmicStepGeneratorSubRateParams>();
    // Nothing links this amplitude state to the plain block, so its levels stay at 1 here; the
    // block's own two fields are read afterwards to see that the walk left them alone.
    WaveSeqVoiceAmpSubRateParams untouched;
    EXPECT_EQ(rig.Levels(&voices, 0, *heapBlock, untouched, 7), "1111111");
    EXPECT_EQ(heapBlock->mShapeLevel, 1.0f);
    EXPECT_EQ(heapBlock->mRandomFactor, 0.0f);

    // A wave sequencer block whose voice has no amplitude state: nothing to write.
    WaveSequencerSubRateParams noAmp;
    // Three steps are enough to reach step 1, whose width of 0 is the one that would write a level
    // if an amplitude state were attached.
    EXPECT_EQ(rig.Levels(&voices, 0, noAmp, untouched, 3), "111");
}

// Without steps there is no current step to look up, so each of the three ways in (walking,
// reading the width, the initial offset) has to fall back to full width or leave the level alone.
TEST(PulseWidthLane, AnEmptyLaneReportsFullWidthAndSilencesNothing)
{
    GateRig rig({});
    WaveSeqVoiceAmpSubRateParams amp;
    WaveSequencerSubRateParams wave;
    wave.mCurrentVoiceAmp = &amp;
    EXPECT_EQ(rig.Levels(nullptr, 0, wave, amp, 3), "111");
    EXPECT_EQ(rig.gate->GetStepPulseWidth(nullptr, 0, &wave), 100);
    rig.gate->ApplyInitialGateLaneOffset({nullptr, 0, &wave, &amp});
    EXPECT_EQ(amp.mStepLevel[0], 1.0f);
}

TEST(PulseWidthLane, AWidthModulatedToZeroSilencesOnlyThatVoice)
{
    GateRig rig({100, 100});
    // "Step Value" of step 0 routed from a member whose value is -1 for voice lane 1 only.
    CountingSource& source = rig.root.AddMember(0, 1);
    // At intensity 100 a source value of -1 takes the whole range off the width, 100 - 100 = 0, in
    // lane 1, while the 0 in the other lanes leaves them at 100.
    source.mValue = FloatVectorBase(0.0f, -1.0f, 0.0f, 0.0f);
    IntParameter& width = rig.Step(0).GetStepValue();
    ASSERT_EQ(width.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    auto* routing = dynamic_cast<Modulation*>(width.GetMutableChildObject(0));
    ASSERT_NE(routing, nullptr);
    routing->GetSourceSelector().SetValue(ParameterValue(int(kFirstMemberId)), Object::InternalImmediate);
    routing->GetIntensity().SetValue(ParameterValue(100), Object::InternalImmediate);
    TestVoiceVector voices{&rig.context};

    WaveSeqVoiceAmpSubRateParams amp;
    for (int lane = 0; lane < 4; ++lane)
    {
        // Each voice gets its own sequencer state while all four share one amplitude block, so
        // after the loop every level in the block shows what the start of its own lane did.
        WaveSequencerSubRateParams wave;
        wave.mCurrentVoiceAmp = &amp;
        wave.mCurrentVoiceIndex = lane;
        rig.gate->Start(&voices, lane, &wave, false);
        EXPECT_EQ(rig.gate->GetStepPulseWidth(&voices, lane, &wave), lane == 1 ? 0 : 100) << lane;
    }
    EXPECT_EQ(amp.mStepLevel[0], 1.0f);
    EXPECT_EQ(amp.mStepLevel[1], 0.0f);
    EXPECT_EQ(amp.mStepLevel[2], 1.0f);
    EXPECT_EQ(amp.mStepLevel[3], 1.0f);
}

TEST(PulseWidthLane, AStartingVoiceOnASilentStartStepIsSilenced)
{
    GateRig rig({100, 0, 100});
    rig.gate->GetSequenceControl().GetStartStep().SetValue(ParameterValue(1), Object::InternalImmediate);
    WaveSeqVoiceAmpSubRateParams amp;
    WaveSequencerSubRateParams wave;
    // No Start has run: the offset goes by the start step set above, whose width is 0. The
    // amplitude state comes in through the arguments, as the sequencer state here has none
    // attached. Voice 5 is lane 5 % 4 = 1.
    rig.gate->ApplyInitialGateLaneOffset({nullptr, 5, &wave, &amp});
    EXPECT_EQ(amp.mStepLevel[1], 0.0f) << "voice 5 plays in lane 1";
    EXPECT_EQ(amp.mStepLevel[0], 1.0f);

    // A playable start step, or a voice without wave sequencer state: nothing.
    WaveSeqVoiceAmpSubRateParams other;
    rig.gate->GetSequenceControl().GetStartStep().SetValue(ParameterValue(2), Object::InternalImmediate);
    WaveSequencerSubRateParams fresh;
    rig.gate->ApplyInitialGateLaneOffset({nullptr, 0, &fresh, &other});
    // Goes back to the silent start step, so that the missing sequencer state alone can explain
    // why the level stays at 1.
    rig.gate->GetSequenceControl().GetStartStep().SetValue(ParameterValue(1), Object::InternalImmediate);
    rig.gate->ApplyInitialGateLaneOffset({nullptr, 0, nullptr, &other});
    EXPECT_EQ(other.mStepLevel[0], 1.0f);
}

TEST(PulseWidthLane, StoredFormAndHostileStepCounts)
{
    GateRig rig({30, 0, 100});
    rig.Step(1).GetProbability().SetValue(ParameterValue(55), Object::InternalImmediate);
    VellProtocolMessage::PulseWidthLane stored;
    rig.gate->Store(stored);
    ASSERT_EQ(stored.steps_size(), 3);
    EXPECT_EQ(stored.steps(0).value_unsigned_percent().value(), 30.0f);
    EXPECT_EQ(stored.steps(1).probability_unsigned_percent().value(), 55.0f);

    // Five steps of another width, so the recall must both shorten the list to three and overwrite
    // what remains.
    GateRig copy({7, 7, 7, 7, 7});
    copy.gate->Recall(stored);
    VellProtocolMessage::PulseWidthLane again;
    copy.gate->Store(again);
    EXPECT_EQ(again.SerializeAsString(), stored.SerializeAsString());

    // 70 entries give 64 steps, recalled from the first 64; an entry without a width is a
    // silent step; without a probability field the step keeps its own.
    VellProtocolMessage::PulseWidthLane many;
    for (int i = 0; i < 70; ++i)
    {
        auto* step = many.add_steps();
        // Entry 3 has no width and entry 4 no probability. For i below 70 the remainder i % 101 is
        // i itself, so step 63 is expected to have width 63.
        if (i != 3)
            step->mutable_value_unsigned_percent()->set_value(static_cast<float>(i % 101));
        if (i != 4)
            step->mutable_probability_unsigned_percent()->set_value(50.0f);
    }
    copy.gate->Recall(many);
    ASSERT_EQ(copy.gate->GetNumSteps(), 64);
    EXPECT_EQ(copy.Step(63).GetStepValue().GetRawValue(), 63);
    EXPECT_EQ(copy.Step(3).GetStepValue().GetRawValue(), 0);
    EXPECT_EQ(copy.Step(2).GetProbability().GetRawValue(), 50);
    // Step 4 did not exist before this recall, as the list held three steps, so the probability it
    // keeps is a new step's 100.
    EXPECT_EQ(copy.Step(4).GetProbability().GetRawValue(), 100);
    EXPECT_EQ(copy.gate->GetSequenceControl().GetNumSteps(), 64);

    // The default instance: widths 0, probabilities untouched; no steps: an empty list.
    copy.Step(0).GetProbability().SetValue(ParameterValue(20), Object::InternalImmediate);
    copy.Step(0).Recall(VellProtocolMessage::PulseWidthStep::default_instance());
    EXPECT_EQ(copy.Step(0).GetStepValue().GetRawValue(), 0);
    EXPECT_EQ(copy.Step(0).GetProbability().GetRawValue(), 20);
    copy.gate->Recall(VellProtocolMessage::PulseWidthLane());
    EXPECT_EQ(copy.gate->GetNumSteps(), 0);
    EXPECT_EQ(copy.gate->GetSequenceControl().GetNumSteps(), 0);
}

TEST(PulseWidthLane, StoredWidthsOutsideThePercentRangeStayWithinIt)
{
    struct Case
    {
        // The bounds let a case ask for one exact result or for a range: infinities and far-off
        // numbers must land on the nearer end, whereas NaN has no nearer end and may give anything
        // from 0 to 100.
        float stored;
        int low;
        int high;
    };
    // The value 1e30 does not fit an int, and converting such a float to int is undefined in C++,
    // so the limit has to be applied before the conversion.
    const Case cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0, 100},
                          {-50.0f, 0, 0},
                          {250.0f, 100, 100},
                          {1e30f, 100, 100},
                          {-std::numeric_limits<float>::infinity(), 0, 0},
                          {std::numeric_limits<float>::infinity(), 100, 100}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.stored);
        GateRig rig({100});
        VellProtocolMessage::PulseWidthLane stored;
        auto* step = stored.add_steps();
        step->mutable_value_unsigned_percent()->set_value(c.stored);
        step->mutable_probability_unsigned_percent()->set_value(c.stored);
        rig.gate->Recall(stored);
        ASSERT_EQ(rig.gate->GetNumSteps(), 1);
        const int value = rig.Step(0).GetStepValue().GetRawValue();
        EXPECT_GE(value, c.low);
        EXPECT_LE(value, c.high);
        const int probability = rig.Step(0).GetProbability().GetRawValue();
        EXPECT_GE(probability, 0);
        EXPECT_LE(probability, 100);

        // Plays the recalled step as well, so the width a voice gets is compared with the stored
        // parameter and not just the parameter with its range.
        WaveSequencerSubRateParams state;
        rig.gate->Start(nullptr, 0, &state, false);
        const int width = rig.gate->GetStepPulseWidth(nullptr, 0, &state);
        EXPECT_EQ(width, value);
    }
}
