// The restore from the product list to the end, driven in-process as the user would: rows,
// selection, confirmation, download, validation, Start, completion, Done and back to the list.
#include "LibusbSimulator.h"
#include "LoopVolume.h"
#include "RestoreImageFixtures.h"
#include "StandInBootFiles.h"
#include "UiTestSupport.h"

#include "AsyncLabel.h"
#include "CommonLookAndFeel.h"
#include "JuceUtil.h"
#include "LoopbackHttpServer.h"
#include "NewVersionDialog.h"
#include "MountTable.h"
#include "Network/RemoteAddressPolicy.h"
#include "Restore/RestoreSleeper.h"
#include "Restore/UsbBootInstall.h"
#include "Source/PelvanaApplicationContext.h"
#include "Source/PelvanaMainComponent.h"
#include "Source/UpdaterHeaderComponent.h"
#include "Source/UsbBootComponent.h"
#include "UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace Calliven::Common;
using Calliven::Testing::CloseAlerts;
using Calliven::Testing::GetAlertWindows;
using Calliven::Testing::LibusbSimulator;
using Calliven::Testing::LoopbackHttpServer;
using Calliven::Testing::LoopVolume;
using Calliven::Testing::SimulatedDevice;
using Calliven::Testing::StandInBootFiles;
using Calliven::Testing::Pump;
using Calliven::Testing::PumpUntil;

namespace
{
using SelectProductComponent = PelvanaMainComponent::SelectProductComponent;

// Answers the alert box of a title with a result as soon as it is shown (also inside the
// synchronous box's own modal loop), and remembers how often it did.
class AlertAnswerer : private juce::Timer
{
public:
    // Polls every 20 ms. Timer callbacks come through the message loop, so an alert is answered
    // only while a test pumps or a modal loop runs.
    AlertAnswerer(juce::String title, int result) : mTitle(std::move(title)), mResult(result) { startTimer(20); }
    // A JUCE timer has to be stopped before its object goes away, or a callback could reach a
    // destroyed one.
    ~AlertAnswerer() override { stopTimer(); }

    int mAnswered = 0;

private:
    void timerCallback() override
    {
        // The modal check keeps the count right: once exitModalState has been called, an alert
        // that still exists is no longer modal and is not answered twice.
        for (auto* alert : GetAlertWindows())
            if (alert->getName() == mTitle && alert->isCurrentlyModal())
            {
                ++mAnswered;
                alert->exitModalState(mResult);
            }
    }

    juce::String mTitle;
    int mResult;
};

// Builds one product element of the list. The texts go in unescaped, so they must already be valid
// inside an XML attribute; extra takes whole attributes, such as incompatibleProducts="Pelvana
// Rack".
juce::String Entry(const juce::String& product, const juce::String& version, const juce::String& url,
                   const juce::String& extra = {})
{
    return "<UsbBootVersionInfo product=\"" + product + "\" version=\"" + version + "\" architecture=\"arm64\" url=\""
         + url + "\" " + extra + "/>";
}

// Writes a picture for people to look at; nothing compares it. The old file is deleted first
// because a JUCE output stream appends to an existing file. The assertions leave this helper, not
// the calling test.
void SaveScreenshot(juce::Component& component, const juce::String& name)
{
    const juce::File folder(PELVANA_SCREENSHOT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    ASSERT_TRUE(out.openedOk());
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(
        component.createComponentSnapshot(component.getLocalBounds()), out));
}

// The parameter of the flow tests: the code goes into test and screenshot names, the flag chooses
// whether SetLanguage is called.
struct Language
{
    const char* code;
    bool japanese;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Language. Failures then show "ja" instead of raw bytes.
void PrintTo(const Language& language, std::ostream* out)
{
    *out << language.code;
}

// The main component on the display, with a served product list and image.
class RestoreFlow : public ::testing::TestWithParam<Language>
{
protected:
    RestoreFlow()
    {
        // The test server speaks plain HTTP on the loopback address. The permission is static and
        // would carry over to later tests, so the destructor takes it back.
        RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
        if (GetParam().japanese)
            SetLanguage("ja_JP.UTF-8");
        mContext.mName = "Vell Pelvana";
    }

    ~RestoreFlow() override
    {
        // Order matters: open alerts go first, then the main component, while the language and
        // look and feel it was built with are still in place. Members are destroyed after this
        // body, so without the explicit reset the component would live through the language
        // change.
        CloseAlerts();
        mMain.reset();
        LibusbSimulator::Get().Reset();
        if (GetParam().japanese)
            SetLanguage(nullptr);
        RemoteAddressPolicy::SetLoopbackHttpAllowed(false);
    }

    // The interface language as the application picks it at start: translations, and the
    // look and feel's choice of the Japanese font.
    void SetLanguage(const char* language)
    {
        // The variable is changed before the look and feel is created at the end, since that is
        // when the font is chosen. A null language removes the variable and the translations,
        // after which TRANS gives back its own argument.
        if (language != nullptr)
            setenv("LANGUAGE", language, 1);
        else
            unsetenv("LANGUAGE");
        if (language != nullptr)
            JuceUtil::InstallJapaneseTranslations();
        else
            juce::LocalisedStrings::setCurrentMappings(nullptr);
        // Runs for both cases, so returning to the default language also replaces the look and
        // feel.
        mContext.InstallLookAndFeel(std::make_unique<UpdaterLookAndFeel>(), CommonLookAndFeel::GetRobotoRegular());
    }

    // Serves the list: two products, the image behind "Pelvana Synth 2.4.1".
    void ServeList()
    {
        // The string is built with an explicit size because a zip holds zero bytes, at which a
        // plain C string would end.
        mServer.Set("/image-2.4.1.zip", {200, std::string(static_cast<const char*>(mImage.getData()), mImage.getSize())});
        // The entries are deliberately not in display order: the older Synth comes first and Mini
        // last, so the row check proves the sorting. Of the three image addresses, 2.4.1 is the
        // one served.
        const juce::String list =
            "<?xml version=\"1.0\"?><ProductVersionInfo>"
            + Entry("Pelvana Synth", "2.3.0", mServer.GetUrl("/image-2.3.0.zip"))
            + Entry("Pelvana Synth", "2.4.1", mServer.GetUrl("/image-2.4.1.zip"),
                    "incompatibleProducts=\"Pelvana Rack\"")
            + Entry("Pelvana Mini", "1.0", mServer.GetUrl("/image-mini.zip")) + "</ProductVersionInfo>";
        mServer.Set("/ProductPelvanaInfo.xml", {200, list.toStdString(), true, "text/xml"});
    }

    // A test with a list calls ServeList first, so that the address already answers. The sleeper
    // is set before a test can start the install page's worker.
    void CreateMain(const juce::String& listAddress)
    {
        mMain = std::make_unique<PelvanaMainComponent>(&mContext, listAddress);
        mMain->mInstallPage->GetThread().SetSleeper(mSleeper);
        mMain->setTopLeftPosition(0, 0);
        mMain->addToDesktop(0);
        mMain->setVisible(true);
    }

    SelectProductComponent& Page() { return *mMain->mSelectPage; }
    UsbBootComponent& Install() { return *mMain->mInstallPage; }

    // The page holds its model by a more general type, hence the cast to reach mRows. Titles come
    // in display order and include the saved-file row.
    juce::StringArray GetRowTitles()
    {
        auto& model = static_cast<SelectProductComponent::ProductModel&>(*Page().mModel);
        juce::StringArray titles;
        for (const auto& row : model.mRows)
            titles.add(model.GetTitleForVersionInfo(row));
        return titles;
    }

    // The state alone is not enough: the page may still have an update pending for its labels and
    // buttons, and the worker may still be ending. Waiting for all three makes the checks after it
    // stable.
    bool ReachesState(InstallState state)
    {
        return PumpUntil([&] {
            return Install().GetState() == state && !Install().isUpdatePending()
                && !Install().GetThread().isThreadRunning();
        });
    }

    // Keeps the pictures of the two languages apart, for example "product-list-en" and
    // "product-list-ja".
    juce::String Shot(const juce::String& name) const { return name + "-" + GetParam().code; }

    // The restore files of the image: what the instrument's volume must hold at the end.
    juce::MemoryBlock mInner = Calliven::Common::Testing::BuildZip(
        {{"boot/", juce::MemoryBlock(), 0},
         {"boot/config.txt", Calliven::Common::Testing::PatternBytes(3000, 7), 6},
         {"kernel.img", Calliven::Common::Testing::PatternBytes(200000, 8), 0}});
    // Depends on mInner being declared above it: the initialiser packs that archive and puts its
    // MD5 into the version info, so the two agree.
    juce::MemoryBlock mImage = [this] {
        Calliven::Common::Testing::ImageRecipe recipe;
        recipe.innerArchive = mInner;
        recipe.info = Calliven::Common::Testing::DefaultVersionInfo(
            Calliven::Common::Testing::Md5Hex(mInner.getData(), mInner.getSize()));
        // The literal holds UTF-8 bytes, which juce::String does not accept through its plain
        // constructor.
        recipe.info.attributes["startInstructions-ja"] = juce::String::fromUTF8("$productの SHIFT を押したまま起動してください。");
        recipe.info.attributes["completionInstructions-ja"] = juce::String::fromUTF8("$productを取り外してください。");
        return recipe.BuildImage();
    }();
    // The main component keeps a pointer to this, so it is declared earlier and destroyed later.
    PelvanaApplicationContext mContext;
    LoopbackHttpServer mServer;
    // Declared before the main component: its install page's worker sleeps on it.
    VirtualSleeper mSleeper;
    StandInBootFiles mBootFiles;
    std::unique_ptr<PelvanaMainComponent> mMain;
};
} // namespace

TEST_P(RestoreFlow, FromTheListThroughInstallAndBackToTheList)
{
    ServeList();
    CreateMain(mServer.GetUrl("/ProductPelvanaInfo.xml"));
    // The message loop has not been pumped since the component was created, so the waiting text
    // can be checked without a race against the download.
    EXPECT_EQ(Page().mTitleLabel->getText(), TRANS("Waiting for product info download..."));
    EXPECT_EQ(Page().mModel->getNumRows(), 0); // not even the saved-file row yet

    // The list: products by name, each newest first, then the saved-file row.
    ASSERT_TRUE(PumpUntil([&] { return Page().mModel->getNumRows() > 0; }));
    EXPECT_EQ(Page().mTitleLabel->getText(), TRANS("Select product"));
    // Fixes the row numbers too: row 1, selected below, is "Pelvana Synth 2.4.1".
    EXPECT_EQ(GetRowTitles(), juce::StringArray(juce::String("Pelvana Mini 1.0"), juce::String("Pelvana Synth 2.4.1"),
                                                juce::String("Pelvana Synth 2.3.0"), TRANS("Previously saved file")));
    EXPECT_EQ(Page().mBackButton->getButtonText(), TRANS("Quit"));
    Pump(100);
    SaveScreenshot(*mMain, Shot("product-list"));

    // Select, then decline the confirmation: the page stays and keeps the image.
    Page().mList->selectRow(1);
    {
        // The inner scope ends this answerer before the next one with the same title exists;
        // otherwise both would answer the second confirmation.
        AlertAnswerer cancel(TRANS("Confirm Product"), 0);
        Page().mSelectButton->triggerClick();
        ASSERT_TRUE(PumpUntil([&] { return cancel.mAnswered == 1; }));
        // Gives a wrong page change time to happen before the checks that there was none.
        Pump(50);
    }
    EXPECT_TRUE(Page().isVisible());
    EXPECT_FALSE(Install().isVisible());
    // One request although the user declined: the download comes before the confirmation.
    EXPECT_EQ(mServer.GetRequestCount("/image-2.4.1.zip"), 1);

    // Select again downloads again; OK hands the bytes to the install page, which validates.
    AlertAnswerer ok(TRANS("Confirm Product"), 1);
    Page().mSelectButton->triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return ok.mAnswered == 1; }));
    EXPECT_EQ(mServer.GetRequestCount("/image-2.4.1.zip"), 2);
    ASSERT_TRUE(ReachesState(InstallState::ReadyToInstall)) << Install().GetMessageLabel().getText();
    EXPECT_FALSE(Page().isVisible());
    EXPECT_TRUE(Install().isVisible());
    EXPECT_TRUE(Install().GetStartButton().isVisible());
    EXPECT_EQ(Install().GetVersionToInstall(), "2.4.1");
    // This comes from the list entry, not from the image: the saved-file test installs the same
    // image and finds no incompatible products.
    EXPECT_TRUE(Install().GetIncompatibleProducts().contains("Pelvana Rack"));
    Pump(100);
    SaveScreenshot(*mMain, Shot("ready-to-install"));

    // Start: the page's own installation boots the simulated instrument over USB, finds its
    // volume (a loop-mounted FAT volume when the test may mount one, else a folder standing in
    // for it), writes, verifies and unmounts it.
    LibusbSimulator::Get().Reset();
    SimulatedDevice device;
    device.mProductId = 0x2763;
    // The instrument is not there at first, so the installation has to keep asking for the device
    // list.
    device.mAppearAfterLists = 3;
    LibusbSimulator::Get().AddDevice(device);
    LoopVolume loop(32, false); // mounted once the boot has started, as the instrument's volume
    // So far just a free name; the folder is created when no loop volume is available.
    const auto standIn = juce::File::createTempFile("raspberrypi");
    std::vector<std::string> recordedUnmounts;
    UsbRestoreSettings settings;
    settings.mBootFiles = &mBootFiles.GetSet();
    // Puts into the log which of the two volumes this run really used.
    std::printf("restore volume: %s\n",
                loop.IsReady() ? loop.GetDevice().c_str() : ("a folder; " + loop.GetSkipReason()).c_str());
    if (loop.IsReady())
    {
        // Only the listing is replaced here, so the device check and the unmount are the real
        // ones.
        settings.mVolume.mListVolumes = loop.MountAfterTheBootStarts();
    }
    else
    {
        ASSERT_TRUE(standIn.createDirectory().wasOk());
        settings.mVolume.mListVolumes = Calliven::Testing::FolderAppearingAfterTheBootStarts(
            standIn.getFullPathName().toStdString(), "/dev/pelvana-flow1");
        settings.mVolume.mIsBlockDevice = [](const std::string&) { return true; };
        settings.mVolume.mUnmount = [&recordedUnmounts](const std::string& name) { recordedUnmounts.push_back(name); };
    }
    // The page keeps this procedure, which refers to settings and recordedUnmounts in this test
    // body. No installation may start once the body has ended.
    Install().SetInstallProcedure([&settings](juce::ZipFile& image, RestoreWorker& worker) {
        return RunUsbBootInstall(image, worker, settings);
    });
    Install().GetStartButton().triggerClick();
    ASSERT_TRUE(ReachesState(InstallState::InstallComplete)) << Install().GetMessageLabel().getText();
    EXPECT_EQ(Install().GetCancelButton().getButtonText(), TRANS("Done"));
    EXPECT_TRUE(LibusbSimulator::Get().GetRecord().mProtocolErrors.empty());
    if (loop.IsReady())
    {
        // Checked before the test mounts the volume again to read it.
        EXPECT_FALSE(loop.IsMounted()) << "the volume is still mounted after the restore";
        ASSERT_TRUE(loop.Mount());
    }
    else
    {
        EXPECT_EQ(recordedUnmounts, std::vector<std::string>{"/dev/pelvana-flow1"});
    }
    const juce::File volume = loop.IsReady() ? juce::File(loop.GetMountPoint()) : standIn;
    juce::MemoryBlock kernel;
    ASSERT_TRUE(volume.getChildFile("kernel.img").loadFileAsData(kernel));
    // Generated again with the same size and seed as the entry in mInner, so the written file is
    // compared with its source and not with another copy read from the archive.
    EXPECT_EQ(kernel, Calliven::Common::Testing::PatternBytes(200000, 8));
    standIn.deleteRecursively();
    Pump(100);
    SaveScreenshot(*mMain, Shot("completion"));

    // Two finishes before the loop turns give one return.
    Install().GetCancelButton().triggerClick();
    Install().GetCancelButton().triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return Page().isVisible(); }));
    // Leaves time for a second return to show itself, had the second click caused one.
    Pump(50);
    EXPECT_FALSE(Install().isVisible());
    EXPECT_FALSE(mMain->mHeader->GetDeviceLabel().isVisible());
    EXPECT_FALSE(mMain->mHeader->GetVersionLabel().isVisible());
    // The list is not downloaded again; rows stay.
    EXPECT_EQ(mServer.GetRequestCount("/ProductPelvanaInfo.xml"), 1);
    // Three products and the saved-file row.
    EXPECT_EQ(Page().mModel->getNumRows(), 4);
}

TEST_P(RestoreFlow, WithoutServerOnlyTheSavedFileRowLeadsToTheInstall)
{
    // A port that refuses connections: no server reachable.
    CreateMain("http://127.0.0.1:1/ProductPelvanaInfo.xml");
    // Rows appear once the download attempt has ended, so this also waits for the failure.
    ASSERT_TRUE(PumpUntil([&] { return Page().mModel->getNumRows() > 0; }));
    EXPECT_EQ(Page().mTitleLabel->getText(),
              TRANS("Failed to download product info.") + "\n" + TRANS("Check your internet connection."));
    EXPECT_EQ(GetRowTitles(), juce::StringArray(TRANS("Previously saved file")));
    Pump(100);
    SaveScreenshot(*mMain, Shot("product-list-offline"));

    const auto file = juce::File::createTempFile(".zip");
    ASSERT_TRUE(file.replaceWithData(mImage.getData(), mImage.getSize()));
    // Stands in for the file chooser: the suggested file is ignored and the temporary image is
    // returned, so no dialog opens. The lambda holds its own copy of the path.
    Page().mOnChooseSavedFile = [file](const juce::File&) { return file; };
    Page().mList->selectRow(0);
    // The saved-file row has nothing to download, so there is nothing to save.
    EXPECT_FALSE(Page().mSaveButton->isEnabled());

    AlertAnswerer ok(TRANS("Confirm Product"), 1);
    Page().mSelectButton->triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return ok.mAnswered == 1; }));
    ASSERT_TRUE(ReachesState(InstallState::ReadyToInstall)) << Install().GetMessageLabel().getText();
    EXPECT_TRUE(Install().isVisible());
    // A saved file has no list entry to name incompatible products, unlike the 2.4.1 row in the
    // test above.
    EXPECT_TRUE(Install().GetIncompatibleProducts().isEmpty());

    // Cancel returns to the list, which still holds only the saved-file row.
    Install().GetCancelButton().triggerClick();
    ASSERT_TRUE(PumpUntil([&] { return Page().isVisible() && !Install().isVisible(); }));
    EXPECT_EQ(Page().mModel->getNumRows(), 1);
    file.deleteFile();
}

// Runs each flow test twice, with names ending in /en and /ja.
INSTANTIATE_TEST_SUITE_P(Languages, RestoreFlow, ::testing::Values(Language{"en", false}, Language{"ja", true}),
                         [](const auto& info) { return std::string(info.param.code); });

// Layout and the new-version dialog of the main component.
TEST(PelvanaMainComponent, HeaderOverTwoPagesThatShareTheRest)
{
    PelvanaApplicationContext context;
    PelvanaMainComponent main(&context, "http://127.0.0.1:1/list.xml");
    // The heights add up: 66 for the header and 644 for the pages make 710.
    EXPECT_EQ(main.getBounds(), juce::Rectangle<int>(0, 0, 800, 710));
    EXPECT_EQ(main.mHeader->getBounds(), juce::Rectangle<int>(0, 0, 800, 66));
    EXPECT_EQ(main.mSelectPage->getBounds(), juce::Rectangle<int>(0, 66, 800, 644));
    EXPECT_EQ(main.mInstallPage->getBounds(), main.mSelectPage->getBounds());
    EXPECT_TRUE(main.mSelectPage->isVisible());
    EXPECT_FALSE(main.mInstallPage->isVisible());

    // Lower than the header's usual 66: the header is cut to 40 and the pages get 0, not 40 - 66 =
    // -26.
    main.setSize(800, 40);
    EXPECT_EQ(main.mHeader->getHeight(), 40);
    EXPECT_EQ(main.mSelectPage->getHeight(), 0);
    EXPECT_EQ(main.mInstallPage->getHeight(), 0);
}

TEST(PelvanaMainComponent, NewVersionDialogOpensOverTheMainComponent)
{
    PelvanaApplicationContext context;
    context.mName = "Vell Pelvana";
    PelvanaMainComponent main(&context, "http://127.0.0.1:1/list.xml");
    main.ShowNewVersionDialog("1.1", "https://example.test/p");
    // The dialog is a child laid over the component, not a window of its own.
    EXPECT_EQ(main.mNewVersionDialog->getParentComponent(), &main);
    EXPECT_TRUE(main.mNewVersionDialog->isCurrentlyModal());
    EXPECT_EQ(main.mNewVersionDialog->mMessageLabel->getText(), "Version 1.1 of Vell Pelvana is now available.");
    // Ends the dialog's modal state while the main component still exists.
    main.mNewVersionDialog->CloseOverlay();
}

TEST(PelvanaMainComponent, QuitButtonAsksTheApplicationToQuit)
{
    PelvanaApplicationContext context;
    PelvanaMainComponent main(&context, "http://127.0.0.1:1/list.xml");
    int quits = 0;
    // Replaces the quit action with a counter, so the click cannot end the test program.
    main.mSelectPage->mOnQuit = [&quits] { ++quits; };
    main.mSelectPage->mBackButton->triggerClick();
    // triggerClick posts the click to the message loop, so nothing is counted until it is pumped.
    Pump(50);
    EXPECT_EQ(quits, 1);
}
