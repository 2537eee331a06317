// The version selection page over a loopback product list and image server: button states
// follow the selection, Select downloads and hands over for the install, Save writes the
// served bytes into the chosen folder (and refuses names that leave it), a saved image loads
// from disk, "LastUsedFolder" follows loads only, and the page's destruction stops its threads.
#include "ApplicationContext.h"
#include "Network/RemoteAddressPolicy.h"
#include "UpdaterLookAndFeel.h"
#include "Source/VersionSelectionDownloaderComponent.h"

#include "LoopbackHttpServer.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace Calliven::Testing;
using Calliven::Common::ApplicationContext;
using Calliven::Common::ProductVersionInfo;
using Calliven::Common::RemoteAddressPolicy;
using Calliven::Common::VersionSelectionDownloaderComponent;

namespace
{
// While set, a save's closing flush (on the worker, "ImageFile") waits until its thread is asked
// to stop: a Cancel or the end of the page then always comes while the save is under way, on a
// machine however slow or busy. Only that stop lets a held save go, not clearing the flag; the
// fixture's end destroys the page, which stops it.
std::atomic<bool> gHoldSaves{false};
std::atomic<int> gSavesHeld{0};

struct HoldSaves
{
    HoldSaves() { gHoldSaves = true; }
    ~HoldSaves() { gHoldSaves = false; }
};
} // namespace

// The flush a save ends its writing with (the file output stream's), done as the system does it;
// a held save's waits first. Every other flush goes through at once.
extern "C" int fsync(int fd)
{
    if (gHoldSaves.load())
        if (auto* thread = juce::Thread::getCurrentThread(); thread != nullptr && thread->getThreadName() == "ImageFile")
        {
            // Woken by the thread's exit signal; the hang guard only ends a test that never stops it.
            struct ExitSignal : juce::Thread::Listener
            {
                std::mutex mutex;
                std::condition_variable signalled;
                void exitSignalSent() override
                {
                    { const std::lock_guard<std::mutex> lock(mutex); }
                    signalled.notify_all();
                }
            } exitSignal;
            thread->addListener(&exitSignal);
            ++gSavesHeld;
            {
                std::unique_lock<std::mutex> lock(exitSignal.mutex);
                exitSignal.signalled.wait_for(lock, std::chrono::minutes(3), [thread] { return thread->threadShouldExit(); });
            }
            thread->removeListener(&exitSignal);
        }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace
{
class TestContext : public ApplicationContext
{
public:
    juce::String GetProductName() const override { return "Pelvana Page Test"; }
};

// A minimal product page: every version of every product in list order, then the saved-file row.
class TestPage : public VersionSelectionDownloaderComponent
{
public:
    TestPage(ApplicationContext* context, juce::Component* parent, const juce::String& listAddress)
        : VersionSelectionDownloaderComponent(context, parent, new VersionModel, "Waiting", listAddress,
                                              "ProductVersionInfo", "UsbBootVersionInfo", 10)
    {
    }

    void Refresh() override
    {
        auto& rows = static_cast<VersionModel*>(mModel.get())->mRows;
        rows.clear();
        if (mProductVersionInfo->mLoadStatus.load() == ProductVersionInfo::Loaded)
            for (const auto& [name, versions] : mProductVersionInfo->mProducts)
                rows.addArray(versions);
        rows.add({"", TRANS("Previously saved file"), "", "", "", ""});
        VersionSelectionDownloaderComponent::Refresh();
    }

    void StartInstall() override
    {
        ++mInstalls;
        mInstalledBytes = std::string(static_cast<const char*>(mDownloadData->getData()), mDownloadData->getSize());
    }

    juce::String GetStatusText() const { return mPopup != nullptr ? mPopup->mStatusLabel.getText() : juce::String(); }
    bool WorkerRunning() const { return mDownloadThread != nullptr && mDownloadThread->isThreadRunning(); }

    juce::String GetTitleStringForLoadStatus(ProductVersionInfo::LoadStatus status) const override
    {
        return status == ProductVersionInfo::Loaded ? "Select product"
               : status == ProductVersionInfo::Failed ? "Failed" : "Waiting";
    }

    juce::File HandleChooseSavedFile(const juce::File& startFolder) override
    {
        mChooserStart = startFolder;
        return mChosen;
    }
    juce::File HandleChooseSaveFolder(const juce::File& startFolder) override
    {
        mChooserStart = startFolder;
        return mChosen;
    }

    VersionModel& GetModel() { return *static_cast<VersionModel*>(mModel.get()); }
    using VersionSelectionDownloaderComponent::GetLastUsedFolder;
    using VersionSelectionDownloaderComponent::mDownloadThread;
    using VersionSelectionDownloaderComponent::mPopup;

    int mInstalls = 0;
    std::string mInstalledBytes;
    juce::File mChosen;       // what the next chooser answers
    juce::File mChooserStart; // where the last chooser started
};

std::string ListDocument(const std::string& imageUrl, const std::string& traversalUrl)
{
    return "<ProductVersionInfo>"
           "<UsbBootVersionInfo product=\"Vell XY-1\" version=\"1.0\" architecture=\"arm64\" url=\""
           + imageUrl + "\" releaseNotesUrl=\"https://h.example/notes\"/>"
                        "<UsbBootVersionInfo product=\"Vell XY-1\" version=\"1.10\" architecture=\"arm64\" url=\""
           + traversalUrl + "\"/></ProductVersionInfo>";
}

class VersionSelectionPageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
        ASSERT_TRUE(mWork.createDirectory());
        setenv("XDG_CONFIG_HOME", mWork.getChildFile("config").getFullPathName().toRawUTF8(), 1);
        mContext.Initialize("Pelvana Page Test", "1.0.0");

        mImage = LoopbackHttpServer::MakeBody(200000, 5);
        mServer.Set("/images/XY-1-1.0.zip", {200, mImage});
        mServer.Set("/", {200, mImage}); // the client removes the dot segment: ".../images/.." asks for "/"
        mServer.Set("/ProductPelvanaInfo.xml",
                    {200, ListDocument(mServer.GetUrl("/images/XY-1-1.0.zip?key=1"), mServer.GetUrl("/images/..")),
                     true, "text/xml"});
        mWindow.setSize(800, 710);
        mWindow.addToDesktop(0);
        mWindow.setVisible(true);
    }

    void TearDown() override
    {
        mPage.reset();
        CloseAlerts();
        mWork.deleteRecursively();
        RemoteAddressPolicy::SetLoopbackHttpAllowed(false);
    }

    TestPage& OpenPage(const juce::String& listAddress)
    {
        mPage = std::make_unique<TestPage>(&mContext, &mWindow, listAddress);
        mPage->setLookAndFeel(&mLookAndFeel);
        mPage->setBounds(mWindow.getLocalBounds());
        mWindow.addAndMakeVisible(*mPage);
        return *mPage;
    }

    TestPage& OpenLoadedPage()
    {
        auto& page = OpenPage(mServer.GetUrl("/ProductPelvanaInfo.xml"));
        EXPECT_TRUE(PumpUntil([&] { return page.GetModel().getNumRows() > 0; }));
        return page;
    }

    void Choose(int row) { mPage->mList->selectRow(row); }

    bool DownloadFinished() { return mPage->mDownloadThread == nullptr; }

    // A file of size bytes that takes no disk space (all of it a hole).
    juce::File MakeSparseFile(const char* name, juce::int64 size)
    {
        const auto file = mWork.getChildFile(name);
        const int fd = open(file.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
        close(fd);
        return file;
    }

    juce::File mWork = juce::File::createTempFile("version-page-test");
    TestContext mContext;
    Calliven::Common::UpdaterLookAndFeel mLookAndFeel;
    LoopbackHttpServer mServer;
    std::string mImage;
    juce::Component mWindow;
    std::unique_ptr<TestPage> mPage;
};
} // namespace

TEST_F(VersionSelectionPageTest, ButtonsFollowTheSelection)
{
    auto& page = OpenPage(mServer.GetUrl("/ProductPelvanaInfo.xml"));
    EXPECT_EQ(page.mTitleLabel->getText(), "Waiting");
    EXPECT_FALSE(page.mSelectButton->isEnabled());
    EXPECT_FALSE(page.mSaveButton->isEnabled());

    ASSERT_TRUE(PumpUntil([&] { return page.GetModel().getNumRows() == 3; }));
    EXPECT_EQ(page.mTitleLabel->getText(), "Select product");
    EXPECT_EQ(page.GetModel().mRows[0].version, "1.10"); // newest first, by number
    EXPECT_FALSE(page.mSelectButton->isEnabled());

    struct Step
    {
        int row;
        bool select;
        bool save;
    };
    for (const auto& step : {Step{0, true, true}, Step{2, true, false}, Step{1, true, true}, Step{-1, false, false}})
    {
        SCOPED_TRACE(step.row);
        if (step.row < 0)
            page.mList->deselectAllRows();
        else
            Choose(step.row);
        EXPECT_EQ(page.mSelectButton->isEnabled(), step.select);
        EXPECT_EQ(page.mSaveButton->isEnabled(), step.save);
    }
    EXPECT_TRUE(page.GetModel().mSelectedVersion.IsEmpty());
}

TEST_F(VersionSelectionPageTest, RowsShowTitlesAndReleaseNotesLinksOnlyWhereThereAreNotes)
{
    auto& page = OpenLoadedPage();
    Pump(100);
    const juce::String expected[][2] = {{"1.10", "no link"}, {"1.0", "link"}, {"Previously saved file", "no link"}};
    for (int row = 0; row < 3; ++row)
    {
        SCOPED_TRACE(row);
        auto* component = dynamic_cast<VersionSelectionDownloaderComponent::VersionModel::Row*>(
            page.mList->getComponentForRowNumber(row));
        ASSERT_NE(component, nullptr);
        EXPECT_EQ(component->mTitle.getText(), expected[row][0]);
        EXPECT_EQ(component->mReleaseNotes.isVisible(), expected[row][1] == "link");
    }
}

TEST_F(VersionSelectionPageTest, SelectDownloadsTheImageForTheInstall)
{
    auto& page = OpenLoadedPage();
    Choose(1);
    page.mSelectButton->triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return page.mPopup != nullptr; }));
    EXPECT_EQ(page.mPopup->mTitleLabel.getText(), "XY-1 1.0");
    ASSERT_TRUE(PumpUntil([&] { return page.mInstalls == 1; }));
    EXPECT_TRUE(page.mInstalledBytes == mImage);
}

TEST_F(VersionSelectionPageTest, SaveWritesTheServedBytesIntoTheChosenFolder)
{
    auto& page = OpenLoadedPage();
    const auto folder = mWork.getChildFile("saved");
    ASSERT_TRUE(folder.createDirectory());
    // An earlier file of the same name ends up with exactly the downloaded bytes.
    ASSERT_TRUE(folder.getChildFile("XY-1-1.0.zip").replaceWithText(juce::String::repeatedString("old", 100000)));
    const auto lastUsedBefore = page.GetLastUsedFolder();

    Choose(1);
    page.mChosen = folder;
    page.mSaveButton->triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return !GetShownAlerts().empty(); }));

    const auto target = folder.getChildFile("XY-1-1.0.zip");
    const auto alerts = GetShownAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "File Saved");
    EXPECT_EQ(alerts[0].text, "File saved at " + target.getFullPathName());
    EXPECT_EQ(alerts[0].icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ(page.mInstalls, 0);

    const auto served = mWork.getChildFile("served.bin");
    ASSERT_TRUE(served.replaceWithData(mImage.data(), mImage.size()));
    const auto command = "cmp -s '" + served.getFullPathName() + "' '" + target.getFullPathName() + "'";
    EXPECT_EQ(std::system(command.toRawUTF8()), 0) << command;
    EXPECT_EQ(page.GetLastUsedFolder(), lastUsedBefore); // Save leaves "LastUsedFolder" alone
}

TEST_F(VersionSelectionPageTest, SaveOfAnAddressEndingInDotDotWritesNothing)
{
    auto& page = OpenLoadedPage();
    const auto folder = mWork.getChildFile("inner").getChildFile("saved");
    ASSERT_TRUE(folder.createDirectory());

    Choose(0); // url ".../images/.."
    page.mChosen = folder;
    page.mSaveButton->triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return !GetShownAlerts().empty(); }));

    const auto alerts = GetShownAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Save File Failed");
    EXPECT_TRUE(alerts[0].text.startsWith("Unable to save file at ")) << alerts[0].text;
    EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
    EXPECT_EQ(folder.getParentDirectory().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1);
    EXPECT_EQ(mWork.getChildFile("inner").getNumberOfChildFiles(juce::File::findFiles), 0);
}

TEST_F(VersionSelectionPageTest, LoadingASavedImageGoesToTheInstallAndRemembersItsFolder)
{
    auto& page = OpenLoadedPage();
    const auto folder = mWork.getChildFile("images");
    ASSERT_TRUE(folder.createDirectory());
    const auto image = folder.getChildFile("Saved.zip");
    ASSERT_TRUE(image.replaceWithData(mImage.data(), mImage.size()));

    Choose(2);
    page.mChosen = image;
    page.mSelectButton->triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return page.mInstalls == 1; }));
    EXPECT_TRUE(page.mInstalledBytes == mImage);
    EXPECT_EQ(page.GetLastUsedFolder(), folder);

    // The next chooser starts there; a folder or a missing file fails and changes nothing.
    for (const auto& bad : {folder, folder.getChildFile("missing.zip")})
    {
        SCOPED_TRACE(bad.getFullPathName());
        page.mChosen = bad;
        page.mSelectButton->triggerClick();
        ASSERT_TRUE(PumpUntil([&] { return !GetShownAlerts().empty(); }));
        EXPECT_EQ(page.mChooserStart, folder);
        const auto alerts = GetShownAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Load File Failed");
        EXPECT_TRUE(alerts[0].text.startsWith("Unable to load from file " + bad.getFullPathName() + "\n"))
            << alerts[0].text;
        EXPECT_EQ(page.mInstalls, 1);
        EXPECT_EQ(page.GetLastUsedFolder(), folder);
        CloseAlerts();
    }
}

TEST_F(VersionSelectionPageTest, SavedFilesThatCannotBeImagesAreRefusedAtOnceWithTheReason)
{
    auto& page = OpenLoadedPage();
    const auto pipe = mWork.getChildFile("pipe.zip");
    ASSERT_EQ(mkfifo(pipe.getFullPathName().toRawUTF8(), 0644), 0);
    struct Case
    {
        juce::File file;
        const char* reason;
    };
    const Case cases[] = {
        {MakeSparseFile("five.zip", juce::int64(5) << 30), "It is 4 GB or larger; a restore image is smaller."},
        {MakeSparseFile("four.zip", juce::int64(4) << 30), "It is 4 GB or larger; a restore image is smaller."},
        {pipe, "It is not a file but a folder, a device or a pipe."},
        {mWork, "It is not a file but a folder, a device or a pipe."},
        {mWork.getChildFile("missing.zip"), "The file does not exist."},
    };
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto peakBefore = juce::int64(usage.ru_maxrss) * 1024;
    Choose(2);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.getFullPathName());
        page.mChosen = c.file;
        page.SelectAction(); // what the button's click calls, synchronously
        // Refused before any popup or worker, so before any byte was read.
        EXPECT_EQ(page.mPopup, nullptr);
        EXPECT_EQ(page.mDownloadThread, nullptr);
        ASSERT_TRUE(PumpUntil([] { return !GetShownAlerts().empty(); }));
        const auto alerts = GetShownAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "Load File Failed");
        EXPECT_EQ(alerts[0].text, "Unable to load from file " + c.file.getFullPathName() + "\n" + c.reason);
        EXPECT_EQ(alerts[0].icon, juce::MessageBoxIconType::WarningIcon);
        EXPECT_EQ(page.mInstalls, 0);
        CloseAlerts();
    }
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(juce::int64(usage.ru_maxrss) * 1024 - peakBefore, juce::int64(64) << 20);
}

TEST_F(VersionSelectionPageTest, ALargeSavedFileIsReadOnTheWorkerWhileThePageAnswersAndCancelEndsIt)
{
    auto& page = OpenLoadedPage();
    const auto large = MakeSparseFile("large.zip", juce::int64(1) << 30);
    Choose(2);
    page.mChosen = large;
    page.SelectAction(); // what the button's click calls, synchronously
    // The click returned with the read under way behind the popup.
    ASSERT_NE(page.mPopup, nullptr);
    EXPECT_EQ(page.mPopup->mTitleLabel.getText(), "large.zip");
    ASSERT_TRUE(page.WorkerRunning());

    // The message loop goes on meanwhile: the worker's posted byte counts reach the popup.
    ASSERT_TRUE(PumpUntil([&] { return page.GetStatusText().startsWith("Loading... ") || !page.WorkerRunning(); }));
    EXPECT_TRUE(page.WorkerRunning()) << "the read ended before the page showed its progress";

    page.mPopup->mCancelButton.triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return DownloadFinished(); }));
    Pump(50);
    EXPECT_TRUE(GetShownAlerts().empty()); // a cancel ends quietly
    EXPECT_EQ(page.mInstalls, 0);
}

TEST_F(VersionSelectionPageTest, SaveWritesOnTheWorkerAndACancelOrTheEndOfThePageLeavesNoFile)
{
    mImage = LoopbackHttpServer::MakeBody(size_t(1) << 20, 5);
    mServer.Set("/images/XY-1-1.0.zip", {200, mImage});
    const auto folder = mWork.getChildFile("saved");
    const HoldSaves hold;
    for (const bool destroyPage : {false, true})
    {
        SCOPED_TRACE(destroyPage ? "page destroyed" : "Cancel");
        ASSERT_TRUE(folder.createDirectory());
        auto& page = OpenLoadedPage();
        Choose(1);
        page.mChosen = folder;
        gSavesHeld = 0;
        page.mSaveButton->triggerClick();
        // The bytes are written and the save waits in its closing flush.
        ASSERT_TRUE(PumpUntil([&] { return gSavesHeld.load() == 1; }))
            << "status \"" << page.GetStatusText() << "\", alerts "
            << (GetShownAlerts().empty() ? juce::String("none") : GetShownAlerts()[0].text);
        EXPECT_TRUE(page.GetStatusText().startsWith("Saving..."));
        EXPECT_EQ(page.mPopup->mTitleLabel.getText(), "XY-1 1.0");
        if (destroyPage)
            mPage.reset();
        else
        {
            page.mPopup->mCancelButton.triggerClick();
            ASSERT_TRUE(PumpUntil([&] { return DownloadFinished(); }));
            Pump(50);
            EXPECT_TRUE(GetShownAlerts().empty());
        }
        // Neither the image nor its hidden temporary file is left.
        EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 0);
        ASSERT_TRUE(folder.deleteRecursively());
        mPage.reset();
    }
}

TEST_F(VersionSelectionPageTest, UnreachableListLeavesOnlyTheSavedFileRow)
{
    const auto closedPort = [] {
        LoopbackHttpServer gone;
        return gone.GetUrl("/ProductPelvanaInfo.xml");
    }();
    auto& page = OpenPage(closedPort);
    ASSERT_TRUE(PumpUntil([&] { return page.GetModel().getNumRows() > 0; }));
    EXPECT_EQ(page.mTitleLabel->getText(), "Failed");
    ASSERT_EQ(page.GetModel().getNumRows(), 1);
    EXPECT_EQ(page.GetModel().mRows[0].version, "Previously saved file");
}

TEST_F(VersionSelectionPageTest, DestroyingThePageStopsAHangingListFetch)
{
    LoopbackHttpServer::Response hang{200, "x"};
    hang.stallBeforeHeaders = true;
    mServer.Set("/hang.xml", hang);
    OpenPage(mServer.GetUrl("/hang.xml"));
    ASSERT_TRUE(PumpUntil([&] { return mServer.GetRequestCount("/hang.xml") > 0; })); // held by the server

    // The page's end waits for the fetch's thread, which the server never answers: the page
    // goes only when the fetch was stopped.
    mPage.reset();
}
