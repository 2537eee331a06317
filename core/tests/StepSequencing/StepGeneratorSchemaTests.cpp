// The step generator's schema file as stored files see it: its messages in order, and a
// stored sequence control read back by protoc without the step count.
#include "ProtocRunner.h"
#include "SequenceTestSupport.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

namespace Calliven::Testing
{
namespace
{
// Both tests reach the schema through this one path: the first looks up the descriptor compiled
// into the test binary, the second has protoc decode bytes that a live control wrote, so the path
// must match the name the schema was registered under.
constexpr const char* kStepGeneratorSchema = "SubRate/Components/RhythmicStepGenerator/RhythmicStepGenerator.proto";

TEST(StepGeneratorSchema, DeclaresTheTwentyNineMessagesInOrder)
{
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kStepGeneratorSchema);
    ASSERT_NE(file, nullptr);
    std::string names;
    // Only top-level messages are visited, in declaration order, so adding, renaming or moving one
    // changes the joined text while a nested message leaves it alone.
    for (int i = 0; i < file->message_type_count(); ++i)
        names += (i ? " " : "") + file->message_type(i)->name();
    EXPECT_EQ(names,
              "SequenceControlParams TimingStep PulseWidthStep StepSeqStep VectorEGStep YR6Step QL7Step NV3Step "
              "PitchStep PitchSequencerStep ShapeStep VolumeStep TimingLane YR6Lane QL7Lane FixedModZel4100PitchLane "
              "FixedModZel4100SeqLane FixedModPitchLane FixedModStepSeqLane NV3Lane PitchLane PulseWidthLane ShapeLane "
              "StepSeqLane VectorEGLane VolumeLane RhythmicStepGeneratorLane RhythmicStepGeneratorMasterControl "
              "RhythmicStepGenerator");
    // Counts file-level enums only; the "Version" enums looked up below are nested in their
    // messages and are not among the 11.
    EXPECT_EQ(file->enum_type_count(), 11);
    for (const char* versioned : {"TimingLane", "RhythmicStepGeneratorLane", "RhythmicStepGeneratorMasterControl",
                                  "RhythmicStepGenerator"})
    {
        const google::protobuf::Descriptor* message = file->FindMessageTypeByName(versioned);
        ASSERT_NE(message, nullptr) << versioned;
        const google::protobuf::EnumDescriptor* version = message->FindEnumTypeByName("Version");
        ASSERT_NE(version, nullptr) << versioned;
        EXPECT_EQ(version->value_count(), 1);
        EXPECT_EQ(version->FindValueByName("CURRENT_VERSION")->number(), 0);
    }
}

TEST(StepGeneratorSchema, StoredSequenceControlDecodesWithoutTheStepCount)
{
    // The range, loop and repeat values 1, 6, 2, 5 and 3 all differ, so the 6 expected for the end
    // step cannot come from another of these settings.
    SequenceTestRig rig(8);
    rig.SetUp(1, 6, 2, 5, 3, SequenceControl::LoopBackwardForward);
    std::string bytes;
    ASSERT_TRUE(rig.control->WriteToBuffer(bytes));
    std::string text;
    ASSERT_EQ(CoreTestSupport::DecodeWithProtoc("VellProtocolMessage.SequenceControlParams", kStepGeneratorSchema,
                                                bytes, text),
              0);
    EXPECT_EQ(text.find("number_of_steps"), std::string::npos) << text;
    // Protobuf's text format puts a submessage's fields on indented lines of their own, hence the
    // line break and two spaces inside the searched text.
    EXPECT_NE(text.find("loop_type {\n  value: 1"), std::string::npos) << text;
    EXPECT_NE(text.find("end_step {\n  value: 6"), std::string::npos) << text;
}
} // namespace
} // namespace Calliven::Testing
