// A step sequencer stored as a sound in a sound database (a real SQLite file in a temporary
// folder) and copied back into another one.
#include "DatabaseObjectTestSupport.h"
#include "SoundLibraryTestSupport.h"
#include "StepGeneratorSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace Calliven;
using namespace Calliven::Testing;

// Takes a step sequencer through a sound database: one sequencer is filled and written as a row,
// the row's record is read on its own, and the row is then copied into a second sequencer. Both
// sequencers hang on one root for the whole test, after the base fixture has set up the library.
// They are members of the fixture, so they leave the root before anything is destroyed.
class StepSequencerDatabaseTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    void SetUp() override
    {
        SoundLibraryTest::SetUp();
        root.AddChildObject(&stored);
        root.AddChildObject(&copy);
    }
    void TearDown() override
    {
        // Members are destroyed in reverse order, the sequencers before the root, so the root must
        // give up its pointers to them while they still exist.
        root.RemoveChildObject(0, root.GetNumChildObjects(), false);
        SoundLibraryTest::TearDown();
    }

    // The declaration order matters: the root is built from the context, and both sequencers from
    // the root's address.
    Context context;
    DatabaseObjectTestSupport::StoredSoundRoot root{context};
    StepSequencer stored{&root, 1, false};
    StepSequencer copy{&root, 1, false};
};

TEST_F(StepSequencerDatabaseTest, WritesARowOfItsTypeAndLoadsItsLanesBack)
{
    stored.GetNameParameter().SetValue(ParameterValue(std::string("Rising Steps")), Object::InternalImmediate);
    stored.GetUseMaster().SetValue(ParameterValue(1), Object::InternalImmediate);
    // The sequencer already has a step sequence lane, so this makes the two lanes expected in the
    // copy.
    stored.AddLane(LaneTypeGate);
    auto* steps = dynamic_cast<StepSeqLane*>(stored.FindLane(LaneTypeStepSequencer));
    ASSERT_NE(steps, nullptr);
    steps->GetStepList().SetNumChildObjects(3);
    steps->GetStepList().GetStep(2)->GetStepValue().SetValue(ParameterValue(-40), Object::InternalImmediate);
    // Six timing steps against three value steps show that each lane keeps its own count.
    stored.GetTimingLane().GetStepList().SetNumChildObjects(6);

    const std::int64_t row = stored.WriteToDatabase(0, nullptr);
    ASSERT_GT(row, 0);
    VellProtocolMessage::SoundDatabase::Record record;
    ASSERT_TRUE(mLibrary->ReadRecord(row, record));
    EXPECT_EQ(record.data_type(), VellProtocolMessage::SoundDatabase::DATA_TYPE_STEP_SEQUENCER);
    EXPECT_EQ(record.info().name(), "Rising Steps");

    ASSERT_TRUE(copy.CopyFromDatabase(row, Object::InternalImmediate));
    EXPECT_EQ(copy.GetNameParameter().GetRawValue(), "Rising Steps");
    EXPECT_TRUE(copy.UsesMaster());
    ASSERT_EQ(copy.GetLaneList().GetNumChildObjects(), 2);
    EXPECT_NE(copy.FindLane(LaneTypeGate), nullptr);
    auto* copiedSteps = dynamic_cast<StepSeqLane*>(copy.FindLane(LaneTypeStepSequencer));
    ASSERT_NE(copiedSteps, nullptr);
    ASSERT_EQ(copiedSteps->GetNumSteps(), 3);
    EXPECT_EQ(copiedSteps->GetStepList().GetStep(2)->GetStepValue().GetRawValue(), -40);
    EXPECT_EQ(copy.GetTimingLane().GetNumSteps(), 6);
    EXPECT_EQ(copy.GetCopiedFromDatabaseRowId(), row);

    // The copied-from row travels in the stored form.
    VellProtocolMessage::StepSequencer message;
    copy.Store(message);
    EXPECT_EQ(message.copied_from_uuid().size(), 16u);
}
} // namespace
