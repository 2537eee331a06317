// The step generator's master control stored as a sound of its own: its row has data type 13
// and the control's name, and a copy from that row brings back its durations and its master
// sequence control.
#include "DatabaseObjectTestSupport.h"
#include "SoundLibraryTestSupport.h"

#include "SubRate/Components/RhythmicStepGenerator/RhythmicStepGeneratorMasterControl.h"

namespace
{
using namespace Calliven;

// Sends one master control through the sound library and back: the test sets values on one object,
// writes it as a row, checks the raw record and then fills a second object from that row. Both
// objects are children of the same root and start under different names, so a matching name after
// the copy must have come from the row.
class MasterControlDatabaseTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    void SetUp() override
    {
        SoundLibraryTest::SetUp();
        // Both controls join the root before the test body sets, writes or copies anything.
        root.AddChildObject(&stored);
        root.AddChildObject(&copy);
    }

    Context context;
    DatabaseObjectTestSupport::StoredSoundRoot root{context};
    RhythmicStepGeneratorMasterControl stored{"Master Control", false};
    RhythmicStepGeneratorMasterControl copy{"Master Control Copy", false};
};

TEST_F(MasterControlDatabaseTest, WritesARowOfItsOwnTypeAndCopiesBackFromIt)
{
    stored.GetNameParameter().SetValue(ParameterValue(std::string("Long Pulse")), Object::InternalImmediate);
    stored.GetMasterDurationTime().SetValue(ParameterValue(90000), Object::InternalImmediate);
    stored.GetMasterDurationNoteMultiplier().SetValue(ParameterValue(32), Object::InternalImmediate);
    stored.GetSequenceControl().GetEndStep().SetValue(ParameterValue(40), Object::InternalImmediate);
    const std::int64_t row = stored.WriteToDatabase(0, nullptr);
    // The row id is needed by each later step, so the test stops here if none was given.
    ASSERT_GT(row, 0);

    VellProtocolMessage::SoundDatabase::Record record;
    ASSERT_TRUE(mLibrary->ReadRecord(row, record));
    EXPECT_EQ(record.data_type(), VellProtocolMessage::SoundDatabase::DATA_TYPE_RHYTHMIC_STEP_GENERATOR_MASTER_CONTROL);
    EXPECT_EQ(record.info().name(), "Long Pulse");

    ASSERT_TRUE(copy.CopyFromDatabase(row, Object::InternalImmediate));
    EXPECT_EQ(copy.GetNameParameter().GetValue().GetString(), "Long Pulse");
    EXPECT_EQ(copy.GetMasterDurationTime().GetRawValue(), 90000);
    EXPECT_EQ(copy.GetMasterDurationNoteMultiplier().GetRawValue(), 32);
    // The test never sets a master mode itself, yet expects the copy to stand at MasterDuration.
    EXPECT_EQ(copy.GetMasterMode().GetRawValue(), RhythmicStepGeneratorConstants::MasterDuration);
    EXPECT_EQ(copy.GetSequenceControl().GetEndStep().GetRawValue(), 40);
    EXPECT_EQ(copy.GetCopiedFromDatabaseRowId(), row);
}
} // namespace
