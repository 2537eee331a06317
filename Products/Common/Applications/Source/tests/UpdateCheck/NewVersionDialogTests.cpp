#include "ApplicationContext.h"
#include "JuceUtil.h"
#include "NewVersionDialog.h"
#include "TestContext.h"

#include "../ApplicationShell/ShellTestSupport.h"
#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace Calliven::Common;

namespace
{
// Handles every message posted before the call (a click's command, a posted close: a marker
// posted last comes out last, where a loop run for a time alone could end on a loaded machine
// with them still queued), then runs the loop for milliseconds more.
void RunMessages(int milliseconds)
{
    TestSupport::PumpMessages();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// A dialog over a parent, with its own settings file and a recorder in place of the browser.
class NewVersionDialogFixture : public ::testing::Test
{
protected:
    NewVersionDialogFixture()
    {
        mEnvironment.Set("XDG_CONFIG_HOME", mConfig.Get().getFullPathName().toStdString());
        mContext.Initialize("XY", "1.0");
        mParent.setSize(800, 644);
        mDialog = std::make_unique<NewVersionDialog>(&mContext, "Update Available", juce::Font(15.0f),
                                                     juce::Justification::centredLeft);
        mDialog->setBounds(mParent.getLocalBounds());
        mDialog->mOpenUrl = [this](const juce::String& url) { mOpened.add(url); };
    }
    ~NewVersionDialogFixture() override
    {
        mDialog.reset();
        juce::LocalisedStrings::setCurrentMappings(nullptr);
    }

    juce::String GetDeclined() const
    {
        return mContext.GetUserSettings()->getValue(SettingsKeys::DontAskAgainForUpdateToVersion, "(missing)");
    }

    // Shows the offer, answers with button and lets the modal callback run.
    void Answer(juce::Button& button, const juce::String& version = "1.1")
    {
        mDialog->ShowInDialogBox(&mParent, version, "https://example.test/xy-" + version);
        ASSERT_TRUE(mDialog->isCurrentlyModal());
        ASSERT_EQ(mDialog->getParentComponent(), &mParent);
        button.triggerClick();
        RunMessages(50);
        EXPECT_FALSE(mDialog->isCurrentlyModal());
        EXPECT_EQ(mDialog->getParentComponent(), nullptr);
    }

    ShellTest::TemporaryFolder mConfig;
    ShellTest::ScopedEnvironment mEnvironment;
    TestSupport::TestContext mContext;
    juce::Component mParent;
    std::unique_ptr<NewVersionDialog> mDialog;
    juce::StringArray mOpened;
};
} // namespace

TEST_F(NewVersionDialogFixture, SentenceNamesVersionAndApplication)
{
    mDialog->ShowInDialogBox(&mParent, "1.1", "u");
    EXPECT_EQ(mDialog->mMessageLabel->getText(), "Version 1.1 of XY is now available.");
    mDialog->CloseOverlay();

    JuceUtil::InstallJapaneseTranslations();
    EXPECT_EQ(NewVersionDialog::GetMessageText("1.1", "XY"), juce::String::fromUTF8("XY のバージョン 1.1 が利用可能です。"));
    // A version text that holds the other placeholder is not replaced a second time.
    juce::LocalisedStrings::setCurrentMappings(nullptr);
    EXPECT_EQ(NewVersionDialog::GetMessageText("%APPNAME%", "XY"), "Version XY of XY is now available.");
}

TEST_F(NewVersionDialogFixture, AnswersStoreOrClearTheDeclinedVersion)
{
    struct Case
    {
        const char* name;
        bool tick;
        bool update;
        const char* before;
        const char* after;
        bool opens;
    };
    const Case cases[] = {
        {"Update with the box ticked clears", true, true, "1.1", "", true},
        {"Update without the box clears", false, true, "1.0.9", "", true},
        {"Not Now with the box ticked stores", true, false, "", "1.1", false},
        {"Not Now without the box clears an earlier version", false, false, "1.0.9", "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mOpened.clear();
        mContext.GetUserSettings()->setValue(SettingsKeys::DontAskAgainForUpdateToVersion, c.before);
        mDialog->mDontAskAgainToggle->setToggleState(c.tick, juce::dontSendNotification);
        Answer(c.update ? *mDialog->mUpdateButton : *mDialog->mNotNowButton);
        EXPECT_EQ(GetDeclined(), juce::String(c.after));
        EXPECT_EQ(mOpened, c.opens ? juce::StringArray("https://example.test/xy-1.1") : juce::StringArray());
        // The tick box keeps its state for the next offer.
        EXPECT_EQ(mDialog->mDontAskAgainToggle->getToggleState(), c.tick);
    }
    // The setting reaches the settings file.
    mContext.GetUserSettings()->saveIfNeeded();
    EXPECT_TRUE(mContext.GetUserSettings()->getFile().loadFileAsString().contains("DontAskAgainForUpdateToVersion"));
}

TEST_F(NewVersionDialogFixture, EscapeAndClicksOnTheShadeKeepTheDialog)
{
    mDialog->ShowInDialogBox(&mParent, "1.1", "u");
    EXPECT_FALSE(mDialog->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    const auto event = juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {2.0f, 2.0f},
                                        juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, mDialog.get(),
                                        mDialog.get(), juce::Time::getCurrentTime(), {2.0f, 2.0f},
                                        juce::Time::getCurrentTime(), 1, false);
    mDialog->mouseDown(event);
    RunMessages(20);
    EXPECT_TRUE(mDialog->isCurrentlyModal());
    EXPECT_EQ(GetDeclined(), "(missing)");
    mDialog->CloseOverlay();
}

TEST_F(NewVersionDialogFixture, RowsAndButtonsSitAtTheirPlacesInTheBox)
{
    mDialog->resized();
    const int boxTop = (644 - 180) / 2;
    const int boxLeft = (800 - 480) / 2;
    EXPECT_EQ(mDialog->mMessageLabel->getBounds(), juce::Rectangle<int>(boxLeft + 26, boxTop + 53, 428, 15));
    EXPECT_EQ(mDialog->mHintLabel->getY(), boxTop + 71);
    EXPECT_EQ(mDialog->mDontAskAgainToggle->getY(), boxTop + 99);
    EXPECT_EQ(mDialog->mNotNowButton->getBounds(), juce::Rectangle<int>(boxLeft + 26 + 214 - 95, boxTop + 139, 85, 20));
    EXPECT_EQ(mDialog->mUpdateButton->getBounds(), juce::Rectangle<int>(boxLeft + 26 + 214 + 10, boxTop + 139, 85, 20));
    for (auto* button : {static_cast<juce::Button*>(mDialog->mDontAskAgainToggle.get()),
                         static_cast<juce::Button*>(mDialog->mNotNowButton.get()),
                         static_cast<juce::Button*>(mDialog->mUpdateButton.get())})
        EXPECT_FALSE(button->getWantsKeyboardFocus());
}

// Update hands the feed's address to the desktop's link opener as one argument: no shell sees
// it (the framework's browser launch ran it through /bin/sh, so "$(...)" ran a command).
TEST(NewVersionDialogUpdate, AddressReachesTheOpenerAsOneArgumentWithoutAShell)
{
    ShellTest::RecordingLinkOpener opener;
    ShellTest::TemporaryFolder config;
    ShellTest::ScopedEnvironment environment;
    environment.Set("XDG_CONFIG_HOME", config.Get().getFullPathName().toStdString());
    TestSupport::TestContext context;
    context.Initialize("XY", "1.0");
    juce::Component parent;
    parent.setSize(800, 644);
    NewVersionDialog dialog(&context, "Update Available", juce::Font(15.0f), juce::Justification::centredLeft);
    dialog.setBounds(parent.getLocalBounds());

    const juce::File pwned = juce::File::getCurrentWorkingDirectory().getChildFile("pwned");
    pwned.deleteFile();
    const juce::String address = "https://example.test/$(touch${IFS}pwned)`touch${IFS}pwned`;touch${IFS}pwned";
    dialog.ShowInDialogBox(&parent, "1.1", address);
    dialog.mUpdateButton->triggerClick();
    RunMessages(50);

    EXPECT_EQ(opener.WaitForOpenedLink(), address + "\n");
    EXPECT_FALSE(pwned.exists());

    // Addresses that are no web address never reach the opener.
    opener.GetRecord().deleteFile();
    dialog.ShowInDialogBox(&parent, "1.2", "file:///etc/passwd");
    dialog.mUpdateButton->triggerClick();
    RunMessages(200);
    EXPECT_FALSE(opener.GetRecord().exists());
    juce::LocalisedStrings::setCurrentMappings(nullptr);
}
