// The install page's state table and Start transitions, as data.
#include "Restore/InstallStateTable.h"

#include <gtest/gtest.h>

using namespace Calliven::Common;

namespace
{
const char* Name(WidgetChange change)
{
    switch (change)
    {
        case WidgetChange::Unchanged: return "-";
        case WidgetChange::Show: return "show";
        case WidgetChange::Hide: return "hide";
    }
    return "?";
}

std::string Dump(const InstallStateChanges& c)
{
    std::string s;
    s += "message=" + (c.mMessage ? c.mMessage->toStdString() : std::string("-"));
    s += " label=" + std::string(Name(c.mMessageLabel));
    s += " cancel=" + std::string(Name(c.mCancelButton)) + (c.mCancelText ? "(" + c.mCancelText->toStdString() + ")" : "");
    s += " start=" + std::string(Name(c.mStartButton)) + (c.mStartText ? "(" + c.mStartText->toStdString() + ")" : "");
    s += " progress=" + std::string(Name(c.mProgressBar)) + (c.mResetProgress ? "(0)" : "");
    s += " busy=" + std::string(c.mBusy ? (*c.mBusy ? "on" : "off") : "-");
    s += c.mStartWorker ? " worker" : "";
    return s;
}
} // namespace

TEST(InstallStateTable, ChangesPerState)
{
    const std::pair<InstallState, const char*> rows[] = {
        { InstallState::Validating,
          "message=Validating files... label=show cancel=show(Cancel) start=hide progress=show busy=on worker" },
        { InstallState::ReadyToInstall,
          "message=Press Start to begin install. label=- cancel=show start=show(Start) progress=hide(0) busy=off" },
        { InstallState::Transferring,
          "message=Transferring files... label=- cancel=- start=hide progress=show busy=- worker" },
        { InstallState::DeviceFound, "message=- label=- cancel=hide start=- progress=- busy=-" },
        { InstallState::InstallFailed, "message=- label=- cancel=show start=hide progress=- busy=off" },
        { InstallState::InstallComplete, "message=- label=- cancel=- start=- progress=- busy=off" },
    };
    for (const auto& [state, expected] : rows)
    {
        SCOPED_TRACE(GetInstallStateName(state));
        EXPECT_EQ(Dump(GetInstallStateChanges(state)), expected);
    }
}

TEST(InstallStateTable, StartRequestsOnlyFromReadyAndComplete)
{
    for (int i = 0; i <= 5; ++i)
    {
        const auto state = static_cast<InstallState>(i);
        SCOPED_TRACE(GetInstallStateName(state));
        const auto request = GetStartButtonRequest(state);
        if (state == InstallState::ReadyToInstall)
            EXPECT_EQ(request, InstallState::Transferring);
        else if (state == InstallState::InstallComplete)
            EXPECT_EQ(request, InstallState::ReadyToInstall);
        else
            EXPECT_FALSE(request.has_value());
    }
}
