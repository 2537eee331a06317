// Labels changed from worker threads: changes land on the message thread in order, and a
// change posted to a label that is gone by then does nothing.
#include "AsyncLabel.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Calliven::Common::AsyncLabel;
using Calliven::Common::TestSupport::PumpMessages;

namespace
{
TEST(AsyncLabel, TextFromAWorkerArrivesOnTheMessageThreadLastOneWins)
{
    AsyncLabel label("Status", "idle");
    std::thread worker([&] {
        label.SetTextAsync("first", juce::dontSendNotification);
        label.SetTextAsync("second", juce::dontSendNotification);
    });
    worker.join();
    EXPECT_EQ(label.getText(), "idle"); // nothing happens until the message loop runs
    PumpMessages();
    EXPECT_EQ(label.getText(), "second");
}

TEST(AsyncLabel, ChangeFromTheMessageThreadIsAlsoPosted)
{
    AsyncLabel label;
    label.SetTextAsync("later", juce::dontSendNotification);
    EXPECT_TRUE(label.getText().isEmpty());
    PumpMessages();
    EXPECT_EQ(label.getText(), "later");
}

TEST(AsyncLabel, VisibilityFromAWorkerFollowsTheLastCall)
{
    AsyncLabel label;
    label.setVisible(true);
    std::thread worker([&] {
        label.SetVisibleAsync(false);
        label.SetVisibleAsync(true);
    });
    worker.join();
    PumpMessages();
    EXPECT_TRUE(label.isVisible());

    std::thread hide([&] { label.SetVisibleAsync(false); });
    hide.join();
    PumpMessages();
    EXPECT_FALSE(label.isVisible());
}

TEST(AsyncLabel, NotificationIsPassedOn)
{
    struct Counter : juce::Label::Listener
    {
        int changes = 0;
        void labelTextChanged(juce::Label*) override { ++changes; }
    } counter;
    AsyncLabel label;
    label.addListener(&counter);
    label.SetTextAsync("quiet", juce::dontSendNotification);
    label.SetTextAsync("loud", juce::sendNotificationSync);
    PumpMessages();
    EXPECT_EQ(counter.changes, 1);
    label.removeListener(&counter);
}

TEST(AsyncLabel, LabelDeletedBeforeTheMessageLoopRunsMakesTheChangeANoOp)
{
    auto label = std::make_unique<AsyncLabel>("Status", "idle");
    std::thread worker([&] {
        label->SetTextAsync("too late", juce::dontSendNotification);
        label->SetVisibleAsync(false);
    });
    worker.join();
    label.reset();
    PumpMessages(); // under the sanitizer build a touch of the deleted label fails here

    // The slot of the deleted label may be reused by a component of another kind.
    auto other = std::make_unique<juce::Label>("Other", "unchanged");
    PumpMessages();
    EXPECT_EQ(other->getText(), "unchanged");
}

TEST(AsyncLabel, ManyWorkersAndTheMessageThreadAtOnce)
{
    AsyncLabel label;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&label, w] {
            for (int i = 0; i < 200; ++i)
            {
                label.SetTextAsync(juce::String(w) + ":" + juce::String(i), juce::dontSendNotification);
                label.SetVisibleAsync(i % 2 == 0);
            }
        });
    for (int i = 0; i < 20; ++i)
        PumpMessages();
    for (auto& worker : workers)
        worker.join();
    PumpMessages();
    EXPECT_TRUE(label.getText().endsWith(":199"));
    EXPECT_FALSE(label.isVisible());
}
} // namespace
