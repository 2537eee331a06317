// A program's patch replaced by a recall that names another voice model, on a user thread,
// while the engine's edit thread runs a task queued for the old patch.
#include "../Support/EngineThreadsForEdits.h"
#include "VoiceModelTestKit.h"

#include "Bank/Program.h"
#include "Engine/EditTransactionFifo.h"
#include "SubRate/VoiceModels/VoiceModelPatch.pb.h"
#include "Util/UuidUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace Calliven::Testing
{
namespace
{
std::atomic<bool> gFlaggingPatchDestroyed{false};

/** A test patch that notes when its destruction begins. */
class FlaggingPatch : public TestPatch
{
public:
    using TestPatch::TestPatch;
    ~FlaggingPatch() override { gFlaggingPatchDestroyed = true; }
};

class FlaggingModel : public TestModel
{
public:
    FlaggingModel()
        : TestModel(43, "Test Flagging", VoiceObjectSizes{{50, 20, 40}}, PatchObjectSizes{{16, 32}}, false)
    {
    }
    ProgramPatchBase* CreateProgramPatch(PatchProgram* program) const override
    {
        return new FlaggingPatch(this, program);
    }
};

void RegisterFlaggingModel()
{
    static const bool registered = [] {
        RegisterTestModels();
        VoiceModelManager::GetInstance()->RegisterNewVoiceModel(std::make_unique<FlaggingModel>());
        return true;
    }();
    (void)registered;
}

VellProtocolMessage::VoiceModelPatch PatchOfModel(int number)
{
    VellProtocolMessage::VoiceModelPatch message;
    std::string bytes;
    UuidUtil::CopyToBytes(VellUuid::VoiceModel(number), bytes);
    message.set_type_uuid(bytes);
    return message;
}

TEST(ProgramPatchThread, ARecallThatReplacesThePatchWaitsForTheRunningEditTaskOfTheOldOne)
{
    RegisterFlaggingModel();
    Context context;
    Program program("Program", &context);
    ASSERT_EQ(program.mPatches.CreateChildObjectsAt(0, 1, Object::InternalImmediate), 1);
    ProgramPatchHolder* holder = program.mPatches.GetHolder(0);
    holder->Recall(PatchOfModel(43));
    ProgramPatchBase* old = holder->GetPatch();
    ASSERT_NE(dynamic_cast<FlaggingPatch*>(old), nullptr);
    gFlaggingPatchDestroyed = false;
    const std::uint64_t id = old->GetObjectID();
    Calliven::Testing::StartThreadsForEdits(context);

    // The task runs until the recall has begun to take the old patch away (its id leaves the
    // map), then looks whether the patch is still whole.
    std::atomic<bool> started{false};
    std::atomic<bool> sawWholePatch{false};
    ASSERT_TRUE(context.GetEditTransactionFifo()->AddWriteTransactionForObjectID(id, [&] {
        started = true;
        while (context.GetObjectByID(id) != nullptr)
            std::this_thread::yield();
        sawWholePatch = !gFlaggingPatchDestroyed.load();
    }));
    while (!started)
        std::this_thread::yield();
    std::thread user([&] { holder->Recall(PatchOfModel(0)); });
    user.join();
    while (context.GetEditTransactionFifo()->HasPendingTransactions())
        std::this_thread::yield();
    context.StopThreads();
    EXPECT_TRUE(gFlaggingPatchDestroyed.load());
    EXPECT_TRUE(sawWholePatch.load()) << "the old patch was taken apart under its running task";
    EXPECT_EQ(holder->GetPatch()->GetVoiceModel(), VoiceModelManager::GetInstance()->GetVoiceModelAt(0));
}
} // namespace
} // namespace Calliven::Testing
