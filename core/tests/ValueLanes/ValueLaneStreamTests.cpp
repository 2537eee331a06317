// The four value lanes as storable objects: each reads and writes its own message as a buffer
// and as a sized message on a coded stream, names its storage type and gives its message as
// debug text; a read of data that does not parse (cut short, or not a message at all) changes
// nothing and says so, and a message with more steps than a lane holds gives a full lane.
#include "ValueLaneSupport.h"

#include "Storage/CodedStream.h"

#include <gtest/gtest.h>

#include <string>

namespace Calliven::Testing
{
namespace
{
/** A setting of a step or lane parameter inside its range, different for each index. */
void SetDistinct(Object& parameter, int index)
{
    const ParameterDescriptor* descriptor = parameter.GetParameterDescriptor();
    const int low = descriptor->GetMinValue();
    const int high = descriptor->GetMaxValue();
    ValueLaneRig::Set(parameter, high - (index * 7) % (high - low + 1));
}

struct ShapeKind
{
    using Lane = ShapeLane;
    static constexpr int kType = LaneTypeShape;
    static constexpr const char* kTypeName = "ShapeLane";
    static void Fill(Lane& lane, int steps)
    {
        lane.GetStepList().SetNumChildObjects(steps);
        for (int i = 0; i < steps; ++i)
        {
            ShapeStep& step = *lane.GetStepList().GetStep(i);
            SetDistinct(step.GetShape(), i + 1);
            SetDistinct(step.GetOffset(), i + 2);
            SetDistinct(step.GetLevel(), i + 3);
            SetDistinct(step.GetStartPhase(), i + 4);
        }
    }
};

struct StepSeqKind
{
    using Lane = StepSeqLane;
    static constexpr int kType = LaneTypeStepSequencer;
    static constexpr const char* kTypeName = "StepSeqLane";
    static void Fill(Lane& lane, int steps)
    {
        lane.GetStepList().SetNumChildObjects(steps);
        for (int i = 0; i < steps; ++i)
        {
            StepSeqStep& step = *lane.GetStepList().GetStep(i);
            SetDistinct(step.GetStepValue(), i + 1);
            SetDistinct(step.GetValueMode(), i + 2);
        }
        ValueLaneRig::Set(lane.GetUseShape(), 1);
    }
};

struct VectorKind
{
    using Lane = VectorEGLane;
    static constexpr int kType = LaneTypeVectorEG;
    static constexpr const char* kTypeName = "VectorEGLane";
    static void Fill(Lane& lane, int steps)
    {
        lane.GetStepList().SetNumChildObjects(steps);
        for (int i = 0; i < steps; ++i)
        {
            VectorEGStep& step = *lane.GetStepList().GetStep(i);
            SetDistinct(step.GetXPosition(), i + 1);
            SetDistinct(step.GetYPosition(), i + 5);
        }
    }
};

struct VolumeKind
{
    using Lane = VolumeLane;
    static constexpr int kType = LaneTypeVolume;
    static constexpr const char* kTypeName = "VolumeLane";
    static void Fill(Lane& lane, int steps)
    {
        lane.GetStepList().SetNumChildObjects(steps);
        for (int i = 0; i < steps; ++i)
            SetDistinct(lane.GetStepList().GetStep(i)->GetVolume(), i + 1);
        ValueLaneRig::Set(lane.GetUseShape(), 1);
    }
};

template <typename Kind>
class ValueLaneStream : public ::testing::Test
{
  protected:
    using Lane = typename Kind::Lane;
    using Message = typename Lane::MessageType;

    static std::string Stored(const Lane& lane)
    {
        Message message;
        lane.Store(message);
        return message.SerializeAsString();
    }

    /** A lane of three set steps in one rig, and a fresh lane of the same kind in another. */
    ValueLaneRig mSourceRig;
    ValueLaneRig mTargetRig;
    Lane& mSource = mSourceRig.AddLane<Lane>(Kind::kType);
    Lane& mTarget = mTargetRig.AddLane<Lane>(Kind::kType);

    void SetUp() override { Kind::Fill(mSource, 3); }
};

using Kinds = ::testing::Types<ShapeKind, StepSeqKind, VectorKind, VolumeKind>;
TYPED_TEST_SUITE(ValueLaneStream, Kinds);

TYPED_TEST(ValueLaneStream, BufferCodedStreamAndDebugTextCarryTheLanesOwnMessage)
{
    auto& source = this->mSource;
    auto& target = this->mTarget;
    const std::string stored = this->Stored(source);
    ASSERT_NE(stored, this->Stored(target)) << "the source lane differs from a new one";
    EXPECT_TRUE(source.IsStorable());
    EXPECT_EQ(source.GetStorageTypeName(), TypeParam::kTypeName);

    // Buffer: the message itself, read back into the other lane.
    std::string buffer;
    ASSERT_TRUE(source.WriteToBuffer(buffer));
    EXPECT_EQ(buffer, stored);
    ASSERT_TRUE(target.ReadFromBuffer(buffer));
    EXPECT_EQ(this->Stored(target), stored);
    EXPECT_EQ(target.GetNumSteps(), 3);

    // Coded stream: the sized message, read back over a lane that held other steps.
    TypeParam::Fill(target, 5);
    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        source.WriteToCodedStream(output);
        ASSERT_TRUE(output.Close());
    }
    EXPECT_EQ(image.size(), stored.size() + 4);
    CodedStreamInput input;
    input.OpenBuffer(image);
    ASSERT_TRUE(target.ReadFromCodedStream(input));
    EXPECT_EQ(input.GetBytesRemaining(), 0);
    EXPECT_EQ(this->Stored(target), stored);

    // Debug text: the stored message's.
    typename TestFixture::Message message;
    source.Store(message);
    EXPECT_FALSE(source.DebugString().empty());
    EXPECT_EQ(source.DebugString(), message.DebugString());
}

TYPED_TEST(ValueLaneStream, DataThatDoesNotParseIsRefusedAndChangesNothing)
{
    auto& source = this->mSource;
    auto& target = this->mTarget;
    TypeParam::Fill(target, 2);
    const std::string before = this->Stored(target);

    std::string buffer;
    ASSERT_TRUE(source.WriteToBuffer(buffer));
    const std::string cut = buffer.substr(0, buffer.size() - 1);
    ASSERT_FALSE(typename TestFixture::Message().ParseFromString(cut)) << "the cut buffer is not a message";
    EXPECT_FALSE(target.ReadFromBuffer(cut));
    EXPECT_FALSE(target.ReadFromBuffer(std::string("\xFF\xFF\xFF\xFF\x0F", 5)));
    EXPECT_EQ(this->Stored(target), before);

    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        source.WriteToCodedStream(output);
        ASSERT_TRUE(output.Close());
    }
    for (std::size_t length : {std::size_t(0), std::size_t(3), image.size() - 1})
    {
        SCOPED_TRACE(length);
        const std::string shortImage = image.substr(0, length);
        CodedStreamInput input;
        input.OpenBuffer(shortImage);
        EXPECT_FALSE(target.ReadFromCodedStream(input));
        EXPECT_EQ(this->Stored(target), before);
    }
}

TYPED_TEST(ValueLaneStream, AMessageWithMoreStepsThanALaneHoldsGivesAFullLane)
{
    auto& target = this->mTarget;
    typename TestFixture::Message message;
    for (int i = 0; i < 10 * SequenceControlledStepList::kMaxNumSteps; ++i)
        message.add_steps();
    const std::string buffer = message.SerializeAsString();
    ASSERT_TRUE(target.ReadFromBuffer(buffer));
    EXPECT_EQ(target.GetNumSteps(), SequenceControlledStepList::kMaxNumSteps);

    std::string image;
    {
        CodedStreamOutput output;
        output.Open(&image);
        output.WriteSizedMessage(message);
        ASSERT_TRUE(output.Close());
    }
    TypeParam::Fill(target, 1);
    CodedStreamInput input;
    input.OpenBuffer(image);
    ASSERT_TRUE(target.ReadFromCodedStream(input));
    EXPECT_EQ(target.GetNumSteps(), SequenceControlledStepList::kMaxNumSteps);
}
} // namespace
} // namespace Calliven::Testing
