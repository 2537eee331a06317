// The install page's state table and Start transitions, as data.
#include "Restore/InstallStateTable.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Calliven::Common;

namespace
{
constexpr InstallState kAllStates[] = { InstallState::Validating,    InstallState::ReadyToInstall,
                                        InstallState::Transferring,  InstallState::DeviceFound,
                                        InstallState::InstallFailed, InstallState::InstallComplete };
} // namespace

// What the user may do in each state follows from the table: these are the rules it exists
// for, checked over every state rather than restated entry by entry.
TEST(InstallStateTable, CancelIsWithdrawnOnlyOnceTheDeviceIsFound)
{
    for (const InstallState state : kAllStates)
    {
        SCOPED_TRACE(GetInstallStateName(state));
        const auto cancel = GetInstallStateChanges(state).mCancelButton;
        EXPECT_EQ(cancel == WidgetChange::Hide, state == InstallState::DeviceFound);
        // Wherever the user can be waiting on a worker or a result, Cancel is there.
        if (state == InstallState::Validating || state == InstallState::ReadyToInstall
            || state == InstallState::InstallFailed)
        {
            EXPECT_EQ(cancel, WidgetChange::Show);
        }
    }
}

TEST(InstallStateTable, StartIsOfferedOnlyWhenAValidatedImageWaits)
{
    for (const InstallState state : kAllStates)
    {
        SCOPED_TRACE(GetInstallStateName(state));
        const auto changes = GetInstallStateChanges(state);
        EXPECT_EQ(changes.mStartButton == WidgetChange::Show, state == InstallState::ReadyToInstall);
        // A state reached while a worker runs or after a failure never leaves Start shown.
        if (state == InstallState::Validating || state == InstallState::Transferring
            || state == InstallState::InstallFailed)
        {
            EXPECT_EQ(changes.mStartButton, WidgetChange::Hide);
        }
    }
}

TEST(InstallStateTable, WorkerRunsForValidationAndInstallationWhileTheApplicationIsBusy)
{
    for (const InstallState state : kAllStates)
    {
        SCOPED_TRACE(GetInstallStateName(state));
        const auto changes = GetInstallStateChanges(state);
        EXPECT_EQ(changes.mStartWorker,
                  state == InstallState::Validating || state == InstallState::Transferring);
        // Busy (undo and redo disabled) from validation on; every resting state ends it.
        if (state == InstallState::Validating)
        {
            EXPECT_EQ(changes.mBusy, std::optional<bool>(true));
        }
        else if (state == InstallState::ReadyToInstall || state == InstallState::InstallFailed
                 || state == InstallState::InstallComplete)
        {
            EXPECT_EQ(changes.mBusy, std::optional<bool>(false));
        }
        else
        {
            EXPECT_FALSE(changes.mBusy.has_value());
        }
        // The bar shows while a worker reports, and starts from empty when an image waits.
        if (changes.mStartWorker)
        {
            EXPECT_EQ(changes.mProgressBar, WidgetChange::Show);
        }
        EXPECT_EQ(changes.mResetProgress, state == InstallState::ReadyToInstall);
    }
    // The failure reason and the device's own texts are never overwritten by the table.
    for (const InstallState state : { InstallState::DeviceFound, InstallState::InstallFailed, InstallState::InstallComplete })
        EXPECT_FALSE(GetInstallStateChanges(state).mMessage.has_value()) << GetInstallStateName(state);
}

TEST(InstallStateTable, StartRequestsOnlyFromReadyAndComplete)
{
    for (int i = 0; i <= 5; ++i)
    {
        const auto state = static_cast<InstallState>(i);
        SCOPED_TRACE(GetInstallStateName(state));
        const auto request = GetStartButtonRequest(state);
        if (state == InstallState::ReadyToInstall)
        {
            EXPECT_EQ(request, InstallState::Transferring);
        }
        else if (state == InstallState::InstallComplete)
        {
            EXPECT_EQ(request, InstallState::ReadyToInstall);
        }
        else
        {
            EXPECT_FALSE(request.has_value());
        }
    }
}
