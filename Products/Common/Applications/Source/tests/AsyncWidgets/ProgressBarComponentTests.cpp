// The progress bar: clamping, merged repaints, drawing geometry and values set by a worker
// while the message thread paints.
#include "CommonLookAndFeel.h"
#include "ProgressBarComponent.h"

#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using Calliven::Common::CommonLookAndFeel;
using Calliven::Common::ProgressBarComponent;
using Calliven::Common::TestSupport::Pixel;
using Calliven::Common::TestSupport::PumpMessages;
using Calliven::Common::TestSupport::RenderComponent;

namespace
{
// Counts the repaints the bar posts to itself.
class CountingBar : public ProgressBarComponent
{
public:
    CountingBar() : ProgressBarComponent("Progress Bar") {}
    // Atomic, so that the count can be compared with no lock whichever thread handled the update.
    std::atomic<int> mUpdates { 0 };
    // Writes the base's flag directly and asks for no repaint, so a test has to render the bar
    // itself to see the change.
    void SetIndeterminate(bool indeterminate) { mIndeterminate = indeterminate; }

protected:
    // Counts first and then hands on to the base, so the bar still does its normal update work
    // while being counted.
    void handleAsyncUpdate() override
    {
        ++mUpdates;
        ProgressBarComponent::handleAsyncUpdate();
    }
};

class ProgressBarFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        // The bar refers to this look and feel without owning it; TearDown detaches it before
        // either member is destroyed.
        mBar.setLookAndFeel(&mLookAndFeel);
        // The inset of 2 pixels on both sides leaves 100 of the 104 pixels for the fill, so one
        // percent of progress is one pixel.
        mBar.setBounds(0, 0, 104, 10);
    }
    void TearDown() override { mBar.setLookAndFeel(nullptr); }

    CommonLookAndFeel mLookAndFeel;
    CountingBar mBar;
};

constexpr juce::uint32 kBackground = 0xff111111;
constexpr juce::uint32 kFill = 0xff3c9a54;

TEST_F(ProgressBarFixture, ValueIsClampedToZeroToOne)
{
    struct Case
    {
        float value;
        double expected;
    };
    // NaN needs its own case because it compares false with both limits, so a plain range check
    // could let it through; it has to end as 0.
    for (const Case c : { Case { -0.5f, 0.0 }, Case { 2.0f, 1.0 }, Case { 0.25f, 0.25 }, Case { 1.0f, 1.0 },
                          Case { std::nanf(""), 0.0 } })
    {
        SCOPED_TRACE(c.value);
        // Starting from 0.5, which no case expects, shows that the next call really stored a
        // value: an ignored call would leave 0.5 behind.
        mBar.SetProgress(0.5f);
        mBar.SetProgress(c.value);
        EXPECT_DOUBLE_EQ(mBar.GetProgress(), c.expected);
    }
}

TEST_F(ProgressBarFixture, SameValueTwiceRepaintsOnceAndBurstsMerge)
{
    mBar.SetProgress(0.5f);
    PumpMessages();
    EXPECT_EQ(mBar.mUpdates, 1);
    mBar.SetProgress(0.5f);
    PumpMessages();
    // The count stays at 1 because setting the value the bar already has posts nothing.
    EXPECT_EQ(mBar.mUpdates, 1);

    std::thread worker([this] {
        for (int i = 1; i <= 100; ++i)
            mBar.SetProgress(static_cast<float>(i) / 100.0f);
    });
    // The message thread waits here without running its loop, so no update can be handled between
    // the worker's 100 calls. They merge into one pending update, which takes the count from 1 to
    // 2.
    worker.join();
    PumpMessages();
    EXPECT_EQ(mBar.mUpdates, 2);
    EXPECT_DOUBLE_EQ(mBar.GetProgress(), 1.0);
}

TEST_F(ProgressBarFixture, FillWidthFollowsTheValueInsideATwoPixelInset)
{
    struct Case
    {
        float value;
        int lastFilledX; // fill runs from x 2 to this; 1 means empty
    };
    // The last filled column is 2 + 100 * value - 1: 0.5 gives 51 and 1.0 gives 101. Values
    // outside the range draw like the limit they are clamped to.
    for (const Case c : { Case { 0.0f, 1 }, Case { 0.5f, 51 }, Case { 1.0f, 101 }, Case { 2.0f, 101 },
                          Case { -0.5f, 1 } })
    {
        SCOPED_TRACE(c.value);
        mBar.SetProgress(c.value);
        const auto image = RenderComponent(mBar);
        EXPECT_EQ(Pixel(image, 0, 5), kBackground);
        EXPECT_EQ(Pixel(image, 1, 5), kBackground);
        if (c.lastFilledX > 1)
        {
            // Rows 2 and 7 are the first and last of the fill, since the inset also applies to the
            // height of 10; rows 1 and 8 stay background.
            EXPECT_EQ(Pixel(image, 2, 2), kFill);
            EXPECT_EQ(Pixel(image, c.lastFilledX, 7), kFill);
            EXPECT_EQ(Pixel(image, 2, 1), kBackground);
            EXPECT_EQ(Pixel(image, 2, 8), kBackground);
        }
        // The column just after the fill. For an empty bar this is x 2, where a fill would
        // otherwise begin.
        EXPECT_EQ(Pixel(image, c.lastFilledX + 1, 5), kBackground);
        EXPECT_EQ(Pixel(image, 103, 5), kBackground);
    }
}

TEST_F(ProgressBarFixture, BarFourPixelsWideDrawsOnlyItsBackground)
{
    // Two insets of 2 use up the whole width, so even full progress has no room for a fill.
    mBar.setBounds(0, 0, 4, 10);
    mBar.SetProgress(1.0f);
    const auto image = RenderComponent(mBar);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 10; ++y)
            EXPECT_EQ(Pixel(image, x, y), kBackground);
}

TEST_F(ProgressBarFixture, IndeterminateBlockIsThirtySixPixelsAroundThePosition)
{
    mBar.SetIndeterminate(true);
    mBar.SetProgress(0.5f); // position 50: block from 32 to 68
    const auto image = RenderComponent(mBar);
    // The block covers 50 - 18 to 50 + 18 with the right end excluded, so 32 and 67 are its
    // outermost filled columns.
    EXPECT_EQ(Pixel(image, 31, 5), kBackground);
    EXPECT_EQ(Pixel(image, 32, 5), kFill);
    EXPECT_EQ(Pixel(image, 67, 5), kFill);
    EXPECT_EQ(Pixel(image, 68, 5), kBackground);

    // Position 0 would put the block from -18 to 18; cut off at the inset, it keeps columns 2 to
    // 17.
    mBar.SetProgress(0.0f); // near the left end the block starts at x 2 and narrows
    const auto left = RenderComponent(mBar);
    EXPECT_EQ(Pixel(left, 1, 5), kBackground);
    EXPECT_EQ(Pixel(left, 2, 5), kFill);
    EXPECT_EQ(Pixel(left, 17, 5), kFill);
    EXPECT_EQ(Pixel(left, 18, 5), kBackground);
}

TEST_F(ProgressBarFixture, WorkerSetsValuesWhileTheMessageThreadPaints)
{
    std::atomic<bool> done { false };
    std::thread worker([&] {
        // The modulus takes the value from 0 to 1 and then starts over at 0, so the painter meets
        // large jumps as well as small steps.
        for (int i = 0; i <= 2000; ++i)
            mBar.SetProgress(static_cast<float>(i % 1001) / 1000.0f);
        mBar.SetProgress(0.75f);
        // Set after the final value, so the loop below cannot end while the worker still has
        // values to store.
        done = true;
    });
    while (!done)
    {
        RenderComponent(mBar);
        PumpMessages();
    }
    worker.join();
    // The last value may have been posted after the loop's final pump, so its update is handled
    // here.
    PumpMessages();
    EXPECT_DOUBLE_EQ(mBar.GetProgress(), 0.75);
    // 0.75 fills 75 pixels, columns 2 to 76.
    EXPECT_EQ(Pixel(RenderComponent(mBar), 76, 5), kFill);
    EXPECT_EQ(Pixel(RenderComponent(mBar), 77, 5), kBackground);
}
} // namespace
