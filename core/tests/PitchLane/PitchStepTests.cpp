// The scale tables and "Scale Type" descriptor, and the two pitch step kinds' stored forms.
#include "SubRate/Components/RhythmicStepGenerator/PitchLaneScales.h"
#include "SubRate/Components/RhythmicStepGenerator/PitchStep.h"

#include <gtest/gtest.h>

#include "Object/Object.h"

#include <set>

namespace Calliven::Testing
{
// Checks the scale tables and the step classes directly, without a generator or a rig. A scale is
// known by its list index, which selects its name and its row of offsets, and by a separate stored
// number; the converter and the descriptor translate between the two. An offset is the number of
// semitones by which a degree moves to reach the scale. The step tests recall messages, read the
// raw parameter values and in one case store them again.
TEST(PitchLaneScales, EveryScaleRoundTripsThroughItsStoredNumberWhichDiffersFromItsListIndex)
{
    const auto& converter = ParameterDescriptorScaleTypes::sStorageConverter;
    std::set<int> stored;
    for (int index = 0; index < PitchLaneScales::kNumChromaticScaleTypes; ++index)
    {
        SCOPED_TRACE(ParameterDescriptorScaleTypes::ScaleTypeNames[index]);
        const int number = converter.GetStoredValue(index);
        EXPECT_TRUE(VellProtocolMessage::ScaleType_IsValid(number));
        EXPECT_EQ(converter.GetIndexOfStoredValue(number), index);
        // The descriptor has to bring the index back through its own two conversions, apart from
        // the direct converter calls above.
        const ParameterValue back = sParamDescPitchLaneScaleTypes.ConvertValueFromStorage(
            sParamDescPitchLaneScaleTypes.ConvertValueToStorage(ParameterValue(index)));
        EXPECT_EQ(back.GetInt(), index);
        stored.insert(number);
    }
    // Two scales sharing a stored number would leave the set smaller than the number of scales.
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(PitchLaneScales::kNumChromaticScaleTypes));

    struct Case
    {
        const char* name;
        int index;
        VellProtocolMessage::ScaleType stored;
    } cases[] = {
        {"Major", 0, VellProtocolMessage::SCALE_TYPE_MAJOR},
        {"Hrmnic Maj", 2, VellProtocolMessage::SCALE_TYPE_HARMONICMAJOR},
        {"Half Dim", 13, VellProtocolMessage::SCALE_TYPE_HALFDIMINISHED},
        {"Whole Tone", 15, VellProtocolMessage::SCALE_TYPE_WHOLETONE},
        {"Persian", 22, VellProtocolMessage::SCALE_TYPE_PERSIAN},
        {"Enigmatic", 25, VellProtocolMessage::SCALE_TYPE_ENIGMATIC},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(ParameterDescriptorScaleTypes::ScaleTypeNames[c.index], c.name);
        EXPECT_EQ(converter.GetStoredValue(c.index), static_cast<int>(c.stored));
    }
    // The comparisons above use the enum's names and would follow a renumbering without failing.
    // Stored sounds hold the plain numbers, so these literals must stay as they are.
    EXPECT_EQ(VellProtocolMessage::SCALE_TYPE_HARMONICMAJOR, 20);
    EXPECT_EQ(VellProtocolMessage::SCALE_TYPE_WHOLETONE, 25);
    EXPECT_EQ(VellProtocolMessage::SCALE_TYPE_PERSIAN, 23);

    // A stored number no scale has reads as "Major".
    for (int unknown : {-1, 26, 1000})
        EXPECT_EQ(sParamDescPitchLaneScaleTypes.ConvertValueFromStorage(ParameterValue(unknown)).GetInt(), 0);
}

TEST(PitchLaneScales, EveryOffsetLandsOnADegreeOfItsOwnScale)
{
    for (int scale = 0; scale < PitchLaneScales::kNumChromaticScaleTypes; ++scale)
    {
        SCOPED_TRACE(ParameterDescriptorScaleTypes::ScaleTypeNames[scale]);
        EXPECT_EQ(PitchLaneScales::GetOffset(scale, 0), 0) << "the base key is in every scale";
        // "Enigmatic" moves degree 9 up to 10 and 10 up to 11: its row is kept as sounds made
        // with it have always played (checked as a whole below).
        if (scale == PitchLaneScales::ScaleEnigmatic)
            continue;
        for (int degree = 0; degree < PitchLaneScales::kNumDegrees; ++degree)
        {
            // The second % brings a negative result back into 0 to 11, and a degree moved up past
            // 11 wraps to 0. In major, degree 10 moves to 11, whose own offset must then be 0: one
            // move has to be enough.
            const int target = ((degree + PitchLaneScales::GetOffset(scale, degree)) % 12 + 12) % 12;
            EXPECT_EQ(PitchLaneScales::GetOffset(scale, target), 0) << "degree " << degree;
        }
    }
    // Degree 9 lands on 10, whose own entry is 1, so the check above would reject this row.
    // Comparing it entry by entry still protects it from changes.
    const std::int32_t enigmatic[12] = {0, 0, -1, 1, 0, 1, 0, 1, 0, 1, 1, 0};
    for (int degree = 0; degree < PitchLaneScales::kNumDegrees; ++degree)
        EXPECT_EQ(PitchLaneScales::GetOffset(PitchLaneScales::ScaleEnigmatic, degree), enigmatic[degree]);
    EXPECT_EQ(PitchLaneScales::GetOffset(-1, 0), 0);
    // Scale 26 is one past the last index. Major corrects degree 1 by -1, so a fallback to major
    // would show here, whereas this must give 0.
    EXPECT_EQ(PitchLaneScales::GetOffset(26, 1), 0);
    EXPECT_EQ(PitchLaneScales::GetOffset(0, 12), 0);
}
} // namespace Calliven::Testing

namespace Calliven::Testing
{
TEST(PitchSteps, StoredFieldsComeBackAndTheSequencerStepKeepsItsType)
{
    VellProtocolMessage::PitchSequencerStep message;
    message.mutable_transpose()->set_value(-7);
    // Cents and percent are floats in the message but whole numbers in the parameters.
    message.mutable_tune_cents()->set_value(-50.0f);
    message.mutable_probability_unsigned_percent()->set_value(40.0f);
    message.mutable_step_transition_type()->set_value(2);
    // The tie type is number 2, the value that the step type checks below expect.
    message.mutable_step_type()->set_value(VellProtocolMessage::PITCH_SEQUENCER_STEP_TYPE_TIE);

    PitchSequencerStep step("Step");
    step.Recall(message);
    EXPECT_EQ(step.GetTranspose().GetRawValue(), -7);
    EXPECT_EQ(step.GetTune().GetRawValue(), -50);
    EXPECT_EQ(step.GetProbability().GetRawValue(), 40);
    EXPECT_EQ(step.GetStepTransitionType().GetRawValue(), 2);
    EXPECT_EQ(step.GetStepType(), 2);

    VellProtocolMessage::PitchSequencerStep stored;
    // The type has to survive the way out as well, since Store writes it from the step and not
    // from the recalled message.
    step.Store(stored);
    EXPECT_EQ(stored.step_type().value(), 2);
    EXPECT_EQ(stored.transpose().value(), -7);
    EXPECT_FLOAT_EQ(stored.tune_cents().value(), -50.0f);

    // The default instance brings transpose and tune back to 0 but leaves the rest alone.
    step.Recall(VellProtocolMessage::PitchSequencerStep::default_instance());
    EXPECT_EQ(step.GetTranspose().GetRawValue(), 0);
    EXPECT_EQ(step.GetTune().GetRawValue(), 0);
    EXPECT_EQ(step.GetProbability().GetRawValue(), 40);
    EXPECT_EQ(step.GetStepType(), 2);

    // Defaults reset everything but the step type.
    step.GetTranspose().SetValue(ParameterValue(5), Object::InternalImmediate);
    EXPECT_TRUE(step.DoRecallDefaultSettings());
    EXPECT_EQ(step.GetTranspose().GetRawValue(), 0);
    // Probability was 40 and the transition type 2 until now, so both checks need a real reset as
    // well.
    EXPECT_EQ(step.GetProbability().GetRawValue(), 100);
    EXPECT_EQ(step.GetStepTransitionType().GetRawValue(), 0);
    EXPECT_EQ(step.GetStepType(), 2);
}

TEST(PitchSteps, TransposeIsClippedToTwoOctavesEachWay)
{
    EXPECT_STREQ(sParamDescPitchStepTranspose.GetName(), "Pitch Transpose");
    PitchStep step("Step");
    // -24 and 24 are the ends of the range and must pass unchanged. Values beyond them are moved
    // to the nearer end, not refused or reset to 0.
    for (const auto& [stored, expected] : {std::pair{-24, -24}, {24, 24}, {-100, -24}, {100, 24}})
    {
        VellProtocolMessage::PitchStep message;
        message.mutable_transpose()->set_value(stored);
        step.Recall(message);
        EXPECT_EQ(step.GetTranspose().GetRawValue(), expected) << stored;
    }
}
} // namespace Calliven::Testing
