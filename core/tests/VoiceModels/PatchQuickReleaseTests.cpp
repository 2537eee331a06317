// "Trigger on Key Off" quick-releases the patch's voices on the sub-rate thread before it
// changes: from the edit side the caller waits for the running sub-rate thread; on the
// sub-rate thread itself the release runs at once instead of waiting for itself.
#include "../Support/EngineThreadsForEdits.h"
#include "VoiceModelTestKit.h"

#include <gtest/gtest.h>

#include <future>

namespace Calliven::Testing
{
namespace
{
class PatchQuickReleaseTest : public ::testing::Test
{
protected:
    PatchQuickReleaseTest()
    {
        RegisterTestModels();
        mPatch = std::make_unique<TestPatch>(ModelAt(RegisterTestModels().mWithoutAudioRate), &mProgram);
        Calliven::Testing::StartThreadsForEdits(mContext);
    }
    ~PatchQuickReleaseTest() override
    {
        mContext.StopThreads();
        mPatch.reset();
    }

    void SetTrigger(int value) { mPatch->GetTriggerOnKeyOff().SetValue(ParameterValue(value), Object::InternalImmediate); }

    Context mContext;
    FakeProgram mProgram{mContext};
    std::unique_ptr<TestPatch> mPatch;
};

TEST_F(PatchQuickReleaseTest, EditSideChangeWaitsForTheReleaseOnTheSubrateThread)
{
    for (int state : {2, 3})
    {
        SCOPED_TRACE(state);
        mProgram.mSounding.mQuickReleases.store(0);
        mPatch->SetActivationState(state);
        SetTrigger(1 - mPatch->GetTriggerOnKeyOff().GetValue().GetInt());
        // The change returned: the release already ran, on the sub-rate thread.
        EXPECT_EQ(mProgram.mSounding.mQuickReleases.load(), 1);
        EXPECT_TRUE(mProgram.mSounding.mQuickReleaseOnSubrateThread.load());
        EXPECT_EQ(mProgram.mSounding.mQuickReleasedPatch.load(), mPatch.get());
    }
    EXPECT_FALSE(mContext.GetSubrateTransactionFifo()->IsStalled());
}

TEST_F(PatchQuickReleaseTest, InactivePatchReleasesNothing)
{
    for (int state : {0, 1, 4})
    {
        SCOPED_TRACE(state);
        mPatch->SetActivationState(state);
        SetTrigger(1 - mPatch->GetTriggerOnKeyOff().GetValue().GetInt());
        EXPECT_EQ(mProgram.mSounding.mQuickReleases.load(), 0);
    }
}

TEST_F(PatchQuickReleaseTest, ChangeOnTheSubrateThreadReleasesAtOnce)
{
    mPatch->SetActivationState(2);
    // A release queued from inside the sub-rate thread's own task would wait for itself; released
    // in place, it is done within the task.
    bool ranOnSubrateThread = false;
    int releasedInside = -1;
    mContext.GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion([&] {
        ranOnSubrateThread = mContext.IsSubrateThread();
        SetTrigger(1);
        releasedInside = mProgram.mSounding.mQuickReleases.load();
    });
    ASSERT_TRUE(ranOnSubrateThread);
    EXPECT_EQ(releasedInside, 1);
    EXPECT_EQ(mProgram.mSounding.mQuickReleases.load(), 1);
    EXPECT_TRUE(mProgram.mSounding.mQuickReleaseOnSubrateThread.load());
    EXPECT_FALSE(mContext.GetSubrateTransactionFifo()->IsStalled()) << "the thread never waited for itself";
}
} // namespace
} // namespace Calliven::Testing
