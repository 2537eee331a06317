// The quit signals caught for the event loop: a caught signal only marks the descriptor, a
// signal the program was started with ignored (nohup, a background job) stays ignored while
// caught and after, and the end of catching gives the caught ones their default effect again.
#include "QuitSignals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{
using namespace Calliven::Platform;

void (*Disposition(int signal))(int)
{
    struct sigaction current
    {
    };
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

TEST(QuitSignals, ACaughtSignalIsTakenOnceAndEndsTheProcessAgainAfterCatchingStops)
{
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
    {
        SCOPED_TRACE(signal);
        ::signal(signal, SIG_DFL);
        TakeQuitSignals();
        ASSERT_GE(CatchQuitSignals(), 0);
        ASSERT_EQ(::raise(signal), 0); // delivered to this thread before raise returns
        EXPECT_EQ(TakeQuitSignals(), 1);
        EXPECT_EQ(TakeQuitSignals(), 0);
        StopCatchingQuitSignals();
        EXPECT_EQ(Disposition(signal), SIG_DFL);
    }
}

// A program started under nohup must outlive its terminal: an ignored hangup is no quit request.
TEST(QuitSignals, ASignalIgnoredBeforeCatchingStaysIgnored)
{
    for (const int signal : {SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(signal);
        ::signal(signal, SIG_IGN);
        TakeQuitSignals();
        ASSERT_GE(CatchQuitSignals(), 0);
        EXPECT_EQ(Disposition(signal), SIG_IGN);
        ASSERT_EQ(::raise(signal), 0);
        EXPECT_EQ(TakeQuitSignals(), 0);
        StopCatchingQuitSignals();
        EXPECT_EQ(Disposition(signal), SIG_IGN);
        ::signal(signal, SIG_DFL);
    }
}
} // namespace
