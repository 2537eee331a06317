// A USB boot install page with a real worker, driven through its states by test images, a
// gate in place of the pacing sleeps and an installation procedure the test controls.
#pragma once

#include "RestoreImageFixtures.h"

#include "ApplicationContext.h"
#include "AsyncLabel.h"
#include "ProgressBarComponent.h"
#include "Source/UpdaterHeaderComponent.h"
#include "Source/UsbBootComponent.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

namespace Calliven::Common::Testing
{
/** Runs the message loop until `done` holds or `milliseconds` (stretched in the sanitizer trees,
    never past four minutes, so that the test reports a hang itself before CTest's 300 s limit
    ends it) pass; true when it held. The limit is only reached when something is wrong, so it
    is generous enough for a starved two-core machine beside other builds. */
template <typename Predicate>
bool PumpUntil(Predicate done, int milliseconds = 120000)
{
    const auto end = juce::Time::getMillisecondCounter()
                     + juce::uint32(std::min(milliseconds * PELVANA_TEST_TIME_FACTOR, 240000));
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
    }
    return true;
}

/** Runs the message loop until every message posted before the call has been handled (a
    marker posted last comes out last; a loop run for a time alone could end, on a loaded
    machine, with posted texts still waiting), then for milliseconds more (timers, and the time
    in which something that must not come would have come). */
inline void Pump(int milliseconds = 30)
{
    auto handled = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([handled] { *handled = true; });
    PumpUntil([&] { return handled->load(); });
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

/** A sleeper whose waits last until Open() or the abort flag. */
class GateSleeper : public RestoreSleeper
{
public:
    bool Sleep(int64_t milliseconds, const std::atomic<bool>* abort) override
    {
        if (milliseconds <= 0)
            return true;
        std::unique_lock<std::mutex> lock(mLock);
        ++mWaiting;
        while (!mOpen)
        {
            if (abort != nullptr && abort->load())
            {
                --mWaiting;
                return false;
            }
            mChanged.wait_for(lock, std::chrono::milliseconds(2));
        }
        --mWaiting;
        return true;
    }
    int64_t GetMilliseconds() override { return 0; }

    void Open()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    bool IsWaiting()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mWaiting > 0;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = false;
    int mWaiting = 0;
};

class TestContext : public ApplicationContext
{
public:
    TestContext() { mCommandManager = std::make_unique<juce::ApplicationCommandManager>(); }
    juce::String GetProductName() const override { return "Vell Pelvana"; }
};

/** An image whose inner archive spans three chunks, so a gate holds the reading after the
    first one; `goodChecksum` false gives the checksum-mismatch failure. */
inline juce::MemoryBlock ThreeChunkImage(bool goodChecksum = true, const juce::String& product = "Pelvana Synth")
{
    ImageRecipe recipe;
    recipe.innerArchive = PatternZip(3 * 131072);
    recipe.info = DefaultVersionInfo(goodChecksum ? Md5Hex(recipe.innerArchive.getData(), recipe.innerArchive.getSize())
                                                : juce::String("0123456789abcdef0123456789abcdef"));
    recipe.info.attributes["product"] = product;
    recipe.info.attributes["incompatibleProducts"] = "Pelvana Mini,Pelvana Rack";
    return recipe.BuildImage();
}

struct PageScenario
{
    // Declared before the page: its worker reads the images and sleeps on the sleepers.
    juce::MemoryBlock goodImage = ThreeChunkImage(true);
    juce::MemoryBlock badImage = ThreeChunkImage(false);
    VirtualSleeper fast;
    GateSleeper gate;
    TestContext context;
    UpdaterHeaderComponent header;
    UsbBootComponent page { &context, &header };

    std::atomic<bool> deviceArrives { false };
    std::atomic<bool> installEnds { false };
    std::atomic<bool> failAtSearch { false };
    std::atomic<int> installRuns { 0 };
    juce::String installFailure;
    std::vector<bool> finished;

    PageScenario()
    {
        page.setSize(800, 644);
        page.GetThread().SetSleeper(fast);
        page.mOnFinished = [this](bool completed) { finished.push_back(completed); };
        page.SetInstallProcedure([this](juce::ZipFile&, RestoreWorker& worker) -> juce::String {
            ++installRuns;
            worker.GetPage().SetMessageText("Waiting for USB Boot Device...");
            while (!deviceArrives.load())
            {
                if (worker.IsAbortRequested())
                    return {};
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (failAtSearch.load())
                return "Internal Error. USB Boot Mode Failure.";
            worker.RequestStateUnlessCurrent(InstallState::DeviceFound);
            while (!installEnds.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (installFailure.isNotEmpty())
                return installFailure;
            worker.RequestStateUnlessCurrent(InstallState::InstallComplete);
            return {};
        });
    }

    ~PageScenario()
    {
        // Lets a held installation finish so the page's destructor can join it.
        deviceArrives = true;
        installEnds = true;
        gate.Open();
    }

    bool Settled(InstallState state)
    {
        return PumpUntil([&] {
                   return page.GetState() == state && !page.isUpdatePending() && !page.GetThread().isThreadRunning();
               })
            && (Pump(), true);
    }

    void Launch(const juce::MemoryBlock& image)
    {
        page.Launch(static_cast<const char*>(image.getData()), static_cast<int64_t>(image.getSize()));
    }

    void ClickStart() { page.buttonClicked(&page.GetStartButton()); }
    void ClickCancel() { page.buttonClicked(&page.GetCancelButton()); }

    /** Validating, held by the gate after the first chunk of the inner archive. */
    void ReachValidating(bool goodChecksum = true)
    {
        page.GetThread().SetSleeper(gate);
        Launch(goodChecksum ? goodImage : badImage);
        ASSERT_TRUE(PumpUntil([&] { return gate.IsWaiting(); }));
        ASSERT_EQ(page.GetState(), InstallState::Validating);
    }
    void ReachReady()
    {
        Launch(goodImage);
        ASSERT_TRUE(Settled(InstallState::ReadyToInstall));
    }
    void ReachTransferring()
    {
        ReachReady();
        ClickStart();
        ASSERT_TRUE(PumpUntil([&] { return page.GetState() == InstallState::Transferring && installRuns.load() == 1; }))
            << GetInstallStateName(page.GetState()) << " runs " << installRuns.load() << " thread "
            << page.GetThread().isThreadRunning() << " message " << page.GetMessageLabel().getText();
        Pump();
    }
    void ReachDeviceFound()
    {
        ReachTransferring();
        deviceArrives = true;
        ASSERT_TRUE(PumpUntil([&] { return page.GetState() == InstallState::DeviceFound; }));
    }
    void ReachFailed()
    {
        Launch(badImage);
        ASSERT_TRUE(Settled(InstallState::InstallFailed));
    }
    void ReachComplete()
    {
        ReachDeviceFound();
        installEnds = true;
        ASSERT_TRUE(Settled(InstallState::InstallComplete));
    }
};
} // namespace Calliven::Common::Testing
