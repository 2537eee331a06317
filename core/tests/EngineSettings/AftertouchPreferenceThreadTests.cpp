// The aftertouch preference changed on the edit side while the Aftertouch modulation source
// reads it on the running sub-rate thread (run in the sanitizer trees).

#include "../Support/EngineThreadsForEdits.h"
#include "Engine/Context.h"
#include "Engine/SystemPreferences.h"
#include "ModulationTestSupport.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Calliven;
using namespace Calliven::Testing;

TEST(AftertouchPreferenceThreads, ChangesReachTheRunningSubrateThread)
{
    Context context;
    ChannelValues channel;
    channel.SetChannelAftertouch(127.0);
    TestVoiceVector voices(&context, &channel);
    for (float& poly : voices.mPolyAftertouch)
        poly = 127.0f;
    const ModulationSource* aftertouch = ModulationContext::GetBuiltInModulationSource(247);
    ASSERT_NE(aftertouch, nullptr);

    // Every tick reads the source; the values seen must be those of a preference (0, 1, 2 or
    // 3 give 0, 1, 1 or 2 with both aftertouches at 127).
    std::atomic<int> ticks{0};
    std::atomic<int> unexpected{0};
    std::atomic<bool> sawOff{false};
    std::atomic<bool> sawBoth{false};
    context.SetSubrateTickHandler([&] {
        const float value = aftertouch->GetValueVector(&voices, 0)[0];
        if (value == 0.0f)
            sawOff = true;
        else if (value == 2.0f)
            sawBoth = true;
        else if (value != 1.0f)
            ++unexpected;
        ++ticks;
    });
    Calliven::Testing::StartThreadsForEdits(context);

    IntParameter& source = context.GetSystemPreferences().GetAftertouchSourceParameter();
    const auto deadline = std::chrono::steady_clock::now() + Calliven::Testing::PatientWaitLimit();
    int changes = 0;
    while ((ticks.load() < 40 || !sawOff || !sawBoth) && std::chrono::steady_clock::now() < deadline)
    {
        source.SetValue(ParameterValue(changes % 4), Object::UserAction);
        ++changes;
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    context.StopThreads();
    EXPECT_GE(ticks.load(), 40);
    EXPECT_TRUE(sawOff);
    EXPECT_TRUE(sawBoth);
    EXPECT_EQ(unexpected.load(), 0);
}
