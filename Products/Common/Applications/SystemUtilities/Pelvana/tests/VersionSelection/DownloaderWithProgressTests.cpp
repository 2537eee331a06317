// The download popup and its "Downloader" thread against a loopback server: success hands
// the exact bytes to the owner, failures show "Download Failed" with the address, Cancel and
// a destroyed owner end quietly and promptly, and the popup lays out as specified.
#include "Source/DownloaderWithProgress.h"
#include "Network/RemoteAddressPolicy.h"

#include "LoopbackHttpServer.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

using namespace Calliven::Testing;
using Calliven::Common::DownloaderWithProgress;
using Calliven::Common::RemoteAddressPolicy;

namespace
{
// Runs the downloader against a loopback HTTP server and checks what reaches its owner, the popup
// and the alerts. Results travel from the download thread to the message loop, so the tests pump
// that loop until a condition holds, or deliberately leave it idle to keep a result queued. The
// subclass exposes the thread and popup and counts completions in a counter shared with the
// fixture. Quiet endings are checked by pumping a little longer and finding neither a completion
// nor an alert.
class TestDownloader : public DownloaderWithProgress
{
public:
    explicit TestDownloader(std::shared_ptr<std::atomic<int>> completions) : mCompletions(std::move(completions)) {}

    void NotifyDownloadComplete() override
    {
        ++*mCompletions;
        // Copies the bytes, so the tests can compare them without relying on how long
        // mDownloadData lasts.
        mBytes = std::string(static_cast<const char*>(mDownloadData->getData()), mDownloadData->getSize());
    }

    using DownloaderWithProgress::mDownloadThread;
    using DownloaderWithProgress::mPopup;
    // Shared with the fixture, so a test can still read the count after destroying the downloader.
    std::shared_ptr<std::atomic<int>> mCompletions;
    std::string mBytes;
};

class DownloaderWithProgressTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The loopback server speaks plain HTTP. The setting is static and outlives the fixture,
        // so TearDown turns it off again.
        RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
        mParent.setSize(800, 600);
        mParent.setVisible(true);
    }
    void TearDown() override
    {
        // The downloader goes first, while the parent, the server and the loopback permission are
        // still in place for its thread and popup.
        mDownloader.reset();
        CloseAlerts();
        RemoteAddressPolicy::SetLoopbackHttpAllowed(false);
    }

    // The thread pointer is cleared once the result has been handled on the message loop, not when
    // the thread exits. StopDownload leaves the pointer set, so tests that stop a download check
    // isThreadRunning instead.
    bool IsFinished() const { return mDownloader->mDownloadThread == nullptr; }

    // The popup object survives closing and only loses its parent, which is why tests can still
    // read its labels after a download has ended.
    bool IsPopupShowing() const
    {
        return mDownloader->mPopup != nullptr && mDownloader->mPopup->getParentComponent() != nullptr;
    }

    // Starts a download of a body served at about 20 KB a second; true once bytes arrived.
    bool StartSlowDownload()
    {
        // 1000 bytes every 50 ms is 20000 bytes a second, so the 2 MiB body would take about 105
        // seconds, and a test can act in the middle of it.
        LoopbackHttpServer::Response slow{200, LoopbackHttpServer::MakeBody(2 << 20)};
        slow.chunkBytes = 1000;
        slow.pauseMs = 50;
        mServer.Set("/slow.zip", slow);
        mDownloader->StartDownload(&mParent, "XY-1 1.0", mServer.GetUrl("/slow.zip"));
        return PumpUntil([&] { return mDownloader->mPopup->mProgressBar.GetProgress() > 0.0; });
    }

    LoopbackHttpServer mServer;
    juce::Component mParent;
    std::shared_ptr<std::atomic<int>> mCompletions = std::make_shared<std::atomic<int>>(0);
    // Declared last and so destroyed first, before the parent component and the server it uses.
    std::unique_ptr<TestDownloader> mDownloader = std::make_unique<TestDownloader>(mCompletions);
};
} // namespace

TEST_F(DownloaderWithProgressTest, SuccessHandsTheExactBytesToTheOwnerAndClosesThePopup)
{
    // The same downloader runs both bodies in turn, which also checks that it can be started again
    // after a success. The empty body must count as a success too.
    for (const auto& body : {LoopbackHttpServer::MakeBody(300000), std::string()})
    {
        SCOPED_TRACE(body.size());
        mServer.Set("/image.zip", {200, body});
        const int before = mCompletions->load();
        mDownloader->StartDownload(&mParent, "XY-1 1.0", mServer.GetUrl("/image.zip"));
        ASSERT_TRUE(IsPopupShowing());
        EXPECT_TRUE(mDownloader->mPopup->isCurrentlyModal());
        EXPECT_EQ(mDownloader->mPopup->mTitleLabel.getText(), "XY-1 1.0");

        ASSERT_TRUE(PumpUntil([&] { return IsFinished(); }));
        Pump(50); // the label's last posted text
        // The counter keeps running across both bodies, so the check is relative to its value
        // before this download.
        EXPECT_EQ(mCompletions->load(), before + 1);
        // Compared as a plain condition, so a mismatch does not print two 300000-byte strings.
        EXPECT_TRUE(mDownloader->mBytes == body);
        EXPECT_FALSE(IsPopupShowing());
        EXPECT_FALSE(mDownloader->mPopup->isCurrentlyModal());
        EXPECT_TRUE(GetShownAlerts().empty());
        EXPECT_EQ(mServer.GetLastRequestHeader("Accept"), "application/octet-stream");
        if (!body.empty())
        {
            // 300000 / 1024 is 292.97, shown with one decimal as 293.0. The empty body is left out
            // because these values describe received bytes.
            EXPECT_EQ(mDownloader->mPopup->mStatusLabel.getText(), "Downloading... 293.0 KB");
            EXPECT_DOUBLE_EQ(mDownloader->mPopup->mProgressBar.GetProgress(), 1.0);
        }
    }
}

TEST_F(DownloaderWithProgressTest, FailuresShowDownloadFailedWithTheAddress)
{
    // The server exists only inside the lambda, so the address it returns belongs to a server that
    // is already gone.
    const auto closedPort = [] {
        LoopbackHttpServer gone;
        return gone.GetUrl("/image.zip");
    }();
    // Announces 5000 bytes but sends 1000, so the connection ends before the body is complete.
    LoopbackHttpServer::Response cut{200, std::string(1000, 'x')};
    cut.announcedLength = 5000;
    cut.closeDelayMs = 100;
    struct Case
    {
        const char* name;
        LoopbackHttpServer::Response response;
        std::string address;
    };
    const Case cases[] = {
        {"404", {404, "not here"}, ""},
        {"no length", {200, "bytes", false}, ""},
        {"cut short", cut, ""},
        {"unreachable", {}, closedPort},
        {"not https", {}, "http://www.vell-instruments.example/image.zip"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mServer.Set("/image.zip", c.response);
        // Cases without an address of their own use the test server; the other two never need the
        // response set above.
        const auto address = c.address.empty() ? mServer.GetUrl("/image.zip") : c.address;
        mDownloader->StartDownload(&mParent, "XY-1 1.0", address);
        // Waits for the alert as well as the end of the thread, since the checks below need both.
        ASSERT_TRUE(PumpUntil([&] { return IsFinished() && !GetShownAlerts().empty(); }));

        const auto alerts = GetShownAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Download Failed");
        EXPECT_EQ(alerts[0].text, "Failed to download from: " + juce::String(address));
        EXPECT_EQ(alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
        EXPECT_FALSE(IsPopupShowing());
        EXPECT_EQ(mCompletions->load(), 0);
        // Each case expects exactly one alert, so this one must be gone before the next case
        // starts.
        CloseAlerts();
    }
}

// An image of 4 GiB or more cannot be read, so the image download takes in no more than the
// largest readable one, and nothing of a body without a length (which could run on until the
// limit).
TEST_F(DownloaderWithProgressTest, ImageDownloadReadsNothingBeyondTheLargestImage)
{
    using Calliven::Common::HttpDownload;
    // Sends four bytes whatever length it announces, so sizes around 4 GiB can be tested without
    // transferring them.
    const auto announcing = [](juce::int64 length) {
        LoopbackHttpServer::Response response{200, "tiny"};
        response.announcedLength = length;
        response.closeDelayMs = 100;
        return response;
    };
    // 1 << 32 is 4294967296 and is refused by its announced length alone, with nothing received.
    // One byte less is accepted and then ends as incomplete, keeping the four bytes that came. The
    // cast to int64 is needed because shifting a 32-bit int that far is undefined.
    const struct
    {
        const char* name;
        LoopbackHttpServer::Response response;
        HttpDownload::Status status;
        std::string received;
    } cases[] = {
        {"4 GiB announced", announcing(juce::int64(1) << 32), HttpDownload::Status::TooLarge, ""},
        {"4 GiB - 1 announced, a few bytes sent", announcing((juce::int64(1) << 32) - 1),
         HttpDownload::Status::Incomplete, "tiny"},
        {"no length", {200, std::string(100000, 'x'), false}, HttpDownload::Status::Incomplete, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mServer.Set("/image.zip", c.response);
        HttpDownload download;
        juce::MemoryBlock block;
        // Calls the download directly with the popup's own options, so the limits are checked
        // without a thread or a message loop.
        const auto result = download.Run(mServer.GetUrl("/image.zip"), DownloaderWithProgress::GetDownloadOptions(), block);
        EXPECT_STREQ(Calliven::Common::GetStatusName(result.status), Calliven::Common::GetStatusName(c.status));
        EXPECT_EQ(block.toString().toStdString(), c.received);
    }
}

TEST_F(DownloaderWithProgressTest, CancelDuringTheBodyClosesThePopupQuietly)
{
    ASSERT_TRUE(StartSlowDownload());

    // triggerClick only posts the click, so it takes effect while the loop is pumped below.
    mDownloader->mPopup->mCancelButton.triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return IsFinished(); }));

    // Gives a late completion or alert the chance to show up before the checks that there is none.
    Pump(100);
    EXPECT_FALSE(IsPopupShowing());
    EXPECT_TRUE(GetShownAlerts().empty());
    EXPECT_EQ(mCompletions->load(), 0);
}

TEST_F(DownloaderWithProgressTest, OwnerDestroyedWhileTheResultIsQueuedDropsIt)
{
    mServer.Set("/image.zip", {200, "image bytes"});
    mDownloader->StartDownload(&mParent, "XY-1 1.0", mServer.GetUrl("/image.zip"));
    // The thread finishes and posts its result; the loop does not run, so it stays queued.
    ASSERT_TRUE(mDownloader->mDownloadThread->waitForThreadToExit(45000 * PELVANA_TEST_TIME_FACTOR));
    // Destroys the owner between the posting of the result and its delivery; the pump below then
    // delivers a message whose receiver no longer exists.
    mDownloader.reset();

    Pump(300);
    EXPECT_EQ(mCompletions->load(), 0);
    EXPECT_TRUE(GetShownAlerts().empty());
    // The popup must have left the parent too, although nothing closed it before the owner went
    // away.
    EXPECT_EQ(mParent.getNumChildComponents(), 0);
}

// Restarts the same downloader while the first result is still queued. When that result arrives it
// must not close the new popup, clear the new thread or report a completion.
TEST_F(DownloaderWithProgressTest, ResultOfAReplacedDownloadLeavesTheNextOneAlone)
{
    mServer.Set("/image.zip", {200, "first image"});
    mDownloader->StartDownload(&mParent, "first", mServer.GetUrl("/image.zip"));
    ASSERT_TRUE(mDownloader->mDownloadThread->waitForThreadToExit(45000 * PELVANA_TEST_TIME_FACTOR)); // its result stays queued

    ASSERT_TRUE(StartSlowDownload()); // runs the loop, so the first result arrives meanwhile
    Pump(200);
    EXPECT_TRUE(IsPopupShowing());
    EXPECT_EQ(mDownloader->mPopup->mTitleLabel.getText(), "XY-1 1.0");
    EXPECT_NE(mDownloader->mDownloadThread, nullptr);
    EXPECT_EQ(mCompletions->load(), 0);
    mDownloader->StopDownload();
    // The thread object still exists after StopDownload, so it can be asked whether it has ended.
    EXPECT_FALSE(mDownloader->mDownloadThread->isThreadRunning());
}

// Destroys the owner while the body is still arriving, unlike the queued case above, where the
// thread had already exited.
TEST_F(DownloaderWithProgressTest, OwnerDestroyedDuringASlowDownloadStopsIt)
{
    ASSERT_TRUE(StartSlowDownload());
    // The owner's end waits for the download's thread (the slow body would take minutes).
    mDownloader.reset();
    Pump(200);
    EXPECT_EQ(mCompletions->load(), 0);
    EXPECT_TRUE(GetShownAlerts().empty());
}

TEST_F(DownloaderWithProgressTest, PopupLayout)
{
    mServer.Set("/slow.zip", {200, std::string(100, 'x'), true, "x", 0, 0, 0}); // stalls at once
    mDownloader->StartDownload(&mParent, "XY-1 1.0", mServer.GetUrl("/slow.zip"));
    auto& popup = *mDownloader->mPopup;

    // The popup covers the whole 800 by 600 parent. Its parts are centred across it: 211 + 378 +
    // 211, 231 + 338 + 231 and 360 + 80 + 360 each make 800.
    EXPECT_EQ(popup.getBounds(), juce::Rectangle<int>(0, 0, 800, 600));
    EXPECT_EQ(popup.mTitleLabel.getBounds(), juce::Rectangle<int>(211, 229, 378, 24));
    EXPECT_EQ(popup.mStatusLabel.getBounds(), juce::Rectangle<int>(211, 273, 378, 20));
    EXPECT_EQ(popup.mProgressBar.getBounds(), juce::Rectangle<int>(231, 313, 338, 8));
    EXPECT_EQ(popup.mCancelButton.getBounds(), juce::Rectangle<int>(360, 351, 80, 22));
    EXPECT_EQ(popup.mStatusLabel.getName(), "Downloading...");
    EXPECT_EQ(popup.mProgressBar.getName(), "Progress Bar");
    EXPECT_FALSE(popup.mCancelButton.getWantsKeyboardFocus());

    mDownloader->StopDownload();
    EXPECT_FALSE(mDownloader->mDownloadThread->isThreadRunning());
}

// A download held by the server (accepted and never answered, or fed a byte a second) ends
// when it is asked to, by StopDownload or by the owner going away: the thread is waited for,
// never killed, and the stop reports nothing. How soon it ends (woken out of the stream's wait
// for the socket): DownloadCancelBenchmark.
TEST_F(DownloaderWithProgressTest, StopWhileTheServerHoldsTheDownloadEndsItQuietly)
{
    const std::pair<const char*, LoopbackHttpServer::Response> servers[] = {
        {"accepts and never answers", LoopbackHttpServer::NeverAnswers()},
        {"one byte a second", LoopbackHttpServer::OneBytePerSecond()},
    };
    for (const auto& [serverName, response] : servers)
        for (const bool byOwnerGone : {false, true})
        {
            SCOPED_TRACE(std::string(serverName) + (byOwnerGone ? ", owner destroyed" : ", StopDownload"));
            mServer.Set("/held.zip", response);
            // Each run builds a new downloader, waits until its request is at the server, ends it
            // in one of the two ways and checks that nothing is reported.
            const auto stopOnce = [&, byOwnerGone = byOwnerGone] {
                // The path is used by several runs, so only a count above this one proves that the
                // present request has arrived.
                const int requestsBefore = mServer.GetRequestCount("/held.zip");
                mDownloader = std::make_unique<TestDownloader>(mCompletions);
                mDownloader->StartDownload(&mParent, "XY-1 1.0", mServer.GetUrl("/held.zip"));
                EXPECT_TRUE(PumpUntil([&] { return mServer.GetRequestCount("/held.zip") > requestsBefore; }));
                // This raw pointer is valid only while the downloader lives. The check after the
                // stop is therefore limited to the StopDownload runs; in the others the thread
                // object is gone with its owner.
                juce::Thread* thread = mDownloader->mDownloadThread.get();
                EXPECT_TRUE(thread->isThreadRunning());

                if (byOwnerGone)
                    mDownloader.reset();
                else
                    mDownloader->StopDownload();
                if (!byOwnerGone)
                {
                    EXPECT_FALSE(thread->isThreadRunning());
                }
                // Ends the StopDownload runs the same way as the others, where it does nothing, so
                // the pump that follows checks both for messages left behind.
                mDownloader.reset();
                Pump(100);
                EXPECT_TRUE(GetShownAlerts().empty()); // a stop ends quietly
                EXPECT_EQ(mCompletions->load(), 0);
            };
            stopOnce();
        }
}
