/*
 * Exercises the application base through a small product: its commands and their texts, undo and
 * redo, menus in English and Japanese, the update check at start, window placement, shutdown and
 * the single-instance lock. The product records update checks instead of running them, and the
 * fixture directs the settings to a temporary folder. Tests of commands and menus only initialise
 * the context. Tests of the life cycle call initialise, run the message loop where the posted menu
 * installation matters, and then shutdown. The lock is judged from a forked child process, because
 * a process cannot test its own file lock.
 */
#include "ApplicationBase.h"
#include "DeletedAtShutdown.h"
#include "JuceUtil.h"
#include "ProjectConfig.h"
#include "ShellTestSupport.h"
#include "../Support/RenderSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

using namespace Calliven::Common;
using juce::StandardApplicationCommandIDs::quit;
using juce::StandardApplicationCommandIDs::redo;
using juce::StandardApplicationCommandIDs::undo;

namespace
{
using ShellTest::ProductContext;

// The arguments of one CheckForUpdate call, kept so that a test can tell the silent check at start
// from the one the user asked for.
struct UpdateCheckCall
{
    juce::String declinedVersion;
    bool isManualCheck;
};

// A product of the framework that records the update checks it is asked to start.
class TestApplication : public ApplicationBase
{
public:
    // The defaults describe a product with an update check and no online manual; tests vary these
    // two, since they decide which Help entries appear.
    explicit TestApplication(bool hasCheckForUpdates = true, juce::String documentationUrl = {})
        : ApplicationBase(std::make_unique<ProductContext>()), mHasCheckForUpdates(hasCheckForUpdates),
          mDocumentationUrl(std::move(documentationUrl))
    {
    }

    juce::Component* CreateMainComponent() override
    {
        auto* component = new juce::Component();
        // The window tests rely on this size: they expect a content of 320 by 200 and a saved
        // placement whose width is 320.
        component->setSize(320, 200);
        return component;
    }
    // Translated at each call, so the menu's name follows whichever table is installed at that
    // moment.
    juce::StringArray GetMenuNames() override { return {juce::translate("Help")}; }
    bool HasCheckForUpdates() override { return mHasCheckForUpdates; }
    juce::String GetDocumentationURL() override { return mDocumentationUrl; }
    void CheckForUpdate(juce::String declinedVersion, bool isManualCheck) override
    {
        // Replaces the real check, so no worker thread starts and nothing is fetched.
        mUpdateChecks.push_back({declinedVersion, isManualCheck});
    }

    std::vector<UpdateCheckCall> mUpdateChecks;

private:
    bool mHasCheckForUpdates;
    juce::String mDocumentationUrl;
};

// An action without effect that always succeeds. JUCE's undo manager does not record an action
// whose perform fails, so true is needed for a history to build up; the size counts against the
// manager's unit limit.
class MoveAction : public juce::UndoableAction
{
public:
    explicit MoveAction(int sizeInUnits = 10) : mSizeInUnits(sizeInUnits) {}
    bool perform() override { return true; }
    bool undo() override { return true; }
    int getSizeInUnits() override { return mSizeInUnits; }

private:
    int mSizeInUnits;
};

// Reports its own deletion through a flag of the test, which must outlive it.
class Marker : public Calliven::DeletedAtShutdown
{
public:
    explicit Marker(bool& deleted) : mDeleted(deleted) {}
    ~Marker() override { mDeleted = true; }

private:
    bool& mDeleted;
};

// Every test gets an empty settings folder and English texts unless it installs the table.
class ApplicationBaseTest : public ::testing::Test
{
protected:
    ApplicationBaseTest()
    {
        // Has to be set before an application is initialised, because the settings file is located
        // then.
        mEnvironment.Set("XDG_CONFIG_HOME", mConfig.Get().getFullPathName().toStdString());
        // The translation table belongs to the whole process, so it is cleared before each test
        // and again after it; otherwise a Japanese test would change the texts the next one sees.
        juce::LocalisedStrings::setCurrentMappings(nullptr);
    }
    ~ApplicationBaseTest() override { juce::LocalisedStrings::setCurrentMappings(nullptr); }

    juce::File GetSettingsFile() const
    {
        // Where the application puts its settings below the configuration folder, given the names
        // its context supplies. Tests write here before a start and read here after a shutdown.
        return mConfig.Get().getChildFile("VELL/Vell Pelvana/Vell Pelvana.preferences");
    }

    // Writes the XML form of JUCE's properties file, one VALUE element with "name" and "val" for
    // each key. The assertion returns from this helper only, so a failed write marks the test as
    // failed but does not end it.
    void WriteSettings(const juce::StringPairArray& values) const
    {
        juce::XmlElement root("PROPERTIES");
        for (const auto& key : values.getAllKeys())
        {
            auto* value = root.createNewChildElement("VALUE");
            value->setAttribute("name", key);
            value->setAttribute("val", values[key]);
        }
        GetSettingsFile().getParentDirectory().createDirectory();
        ASSERT_TRUE(root.writeTo(GetSettingsFile()));
    }

    // Handles every message posted before the call (a marker posted last comes out last: a
    // loop run for a time alone could end on a loaded machine with the menu's installation
    // still queued), then runs the loop for milliseconds more.
    static void RunMessageLoop(int milliseconds = 50)
    {
        TestSupport::PumpMessages();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
    }

    static juce::ApplicationCommandInfo GetInfo(ApplicationBase& application, juce::CommandID id)
    {
        // A fresh info at each call, so its flags show the state of the application now and not
        // that of an earlier query.
        juce::ApplicationCommandInfo info(id);
        application.getCommandInfo(id, info);
        return info;
    }

    static bool Perform(ApplicationBase& application, juce::CommandID id)
    {
        // Calls the target directly, without the command manager, so the result is the
        // application's own answer to the command.
        return application.perform(juce::ApplicationCommandTarget::InvocationInfo(id));
    }

    ShellTest::TemporaryFolder mConfig;
    ShellTest::ScopedEnvironment mEnvironment;
};
} // namespace

TEST_F(ApplicationBaseTest, CommandListIsQuitManualAboutThenUpdateCheckWhenOffered)
{
    for (const bool hasCheckForUpdates : {true, false})
    {
        SCOPED_TRACE(hasCheckForUpdates);
        TestApplication application(hasCheckForUpdates);
        juce::Array<juce::CommandID> commands;
        application.getAllCommands(commands);
        juce::Array<juce::CommandID> expected{quit, ApplicationBase::OpenOnlineManual, ApplicationBase::ShowAbout};
        if (hasCheckForUpdates)
            expected.add(ApplicationBase::CheckForUpdates);
        // Array equality compares element by element, so the order is checked as well as the
        // content.
        EXPECT_EQ(commands, expected);
    }
}

TEST_F(ApplicationBaseTest, CommandTextsAndCategories)
{
    TestApplication application;
    // Initialising only the context supplies the name and version the texts need, without creating
    // windows or reading a placement.
    application.GetContext()->Initialize("Vell Pelvana", "1.0.2");

    const auto about = GetInfo(application, ApplicationBase::ShowAbout);
    EXPECT_EQ(about.shortName, "About Vell Pelvana");
    EXPECT_EQ(about.description, "Shows information about this application");
    EXPECT_EQ(about.categoryName, "General");
    EXPECT_EQ(GetInfo(application, ApplicationBase::CheckForUpdates).shortName, "Check For Updates...");
    EXPECT_EQ(GetInfo(application, ApplicationBase::OpenOnlineManual).shortName, "Open Online Manual");
    EXPECT_EQ(GetInfo(application, ApplicationBase::ShowMainWindow).categoryName, "Windows");
    EXPECT_EQ(GetInfo(application, ApplicationBase::ShowAbout).flags & juce::ApplicationCommandInfo::isDisabled, 0);
}

TEST_F(ApplicationBaseTest, UndoAndRedoFollowTheHistoryAndTheBusyFlag)
{
    TestApplication application;
    auto* context = application.GetContext();
    context->Initialize("Vell Pelvana", "1.0.2");
    // Reads the disabled bit anew at each call; an absent bit means that the command can be used.
    auto isActive = [&](juce::CommandID id) {
        return (GetInfo(application, id).flags & juce::ApplicationCommandInfo::isDisabled) == 0;
    };

    EXPECT_EQ(GetInfo(application, undo).shortName, "Undo");
    EXPECT_FALSE(isActive(undo));
    EXPECT_EQ(GetInfo(application, redo).shortName, "Redo");
    EXPECT_FALSE(isActive(redo));

    // The transaction's name becomes part of the command's text, "Undo Move". The undo manager
    // takes ownership of the action passed to perform.
    context->mUndoManager->beginNewTransaction("Move");
    context->mUndoManager->perform(new MoveAction());
    EXPECT_EQ(GetInfo(application, undo).shortName, "Undo Move");
    EXPECT_TRUE(isActive(undo));
    // The history is unchanged here, so a disabled undo can only come from the busy flag; it is
    // cleared again before the undo below.
    context->mIsBusy = true;
    EXPECT_FALSE(isActive(undo));
    context->mIsBusy = false;

    // The only transaction moves from the undo side to the redo side, so one command becomes
    // unavailable as the other becomes available.
    EXPECT_TRUE(Perform(application, undo));
    EXPECT_FALSE(isActive(undo));
    EXPECT_EQ(GetInfo(application, redo).shortName, "Redo Move");
    EXPECT_TRUE(isActive(redo));
    context->mIsBusy = true;
    EXPECT_FALSE(isActive(redo));
    context->mIsBusy = false;

    EXPECT_TRUE(Perform(application, redo));
    EXPECT_TRUE(isActive(undo));
    EXPECT_FALSE(isActive(redo));
}

TEST_F(ApplicationBaseTest, UndoHistoryKeepsThirtyTransactionsBeyondItsUnitLimit)
{
    TestApplication application;
    application.GetContext()->Initialize("Vell Pelvana", "1.0.2");
    auto* undoManager = application.GetContext()->mUndoManager.get();
    // 40 transactions of 5000 units each are far over 30000 units; the oldest go, but never
    // below 30 transactions.
    for (int i = 0; i < 40; ++i)
    {
        // Each pass opens its own transaction; without this the actions would gather in one and
        // the count below would be 1. The unit limit alone would leave 30000 / 5000 = 6
        // transactions, so the result of 30 shows that the minimum wins.
        undoManager->beginNewTransaction("Step " + juce::String(i));
        undoManager->perform(new MoveAction(5000));
    }
    int undone = 0;
    // undo returns false once nothing is left, which ends the count.
    while (undoManager->undo())
        ++undone;
    EXPECT_EQ(undone, 30);
}

TEST_F(ApplicationBaseTest, PerformAnswersFalseOnlyForCommandsItDoesNotKnow)
{
    // Created before any command runs, so that a link opened by mistake would be recorded.
    ShellTest::RecordingLinkOpener opener;
    TestApplication application;
    application.GetContext()->Initialize("Vell Pelvana", "1.0.2");
    for (const juce::CommandID id : {23, 24, 12, 0, 9999})
    {
        SCOPED_TRACE(id);
        EXPECT_FALSE(Perform(application, id));
    }
    // No manual address: the command is handled and opens nothing.
    EXPECT_TRUE(Perform(application, ApplicationBase::OpenOnlineManual));
    EXPECT_TRUE(Perform(application, ApplicationBase::CheckForUpdates));
    // Asserted rather than expected, because the next lines index the first element.
    ASSERT_EQ(application.mUpdateChecks.size(), 1u);
    // A manual check passes no declined version, so an update the user once turned down is offered
    // again.
    EXPECT_EQ(application.mUpdateChecks[0].declinedVersion, "");
    EXPECT_TRUE(application.mUpdateChecks[0].isManualCheck);
    // A link would be opened by another process, so it gets a moment to leave its record before
    // the record's absence is taken as proof.
    juce::Thread::sleep(100);
    EXPECT_FALSE(opener.GetRecord().existsAsFile());
}

TEST_F(ApplicationBaseTest, OnlineManualOpensTheTranslatedAddressInTheBrowser)
{
    ShellTest::RecordingLinkOpener opener;
    // The table translates the manual's address like any other text, so the product supplies the
    // untranslated address and the Japanese one is opened.
    JuceUtil::InstallJapaneseTranslations();
    TestApplication application(true, PELVANA_MANUAL_URL);
    application.GetContext()->Initialize("Vell Pelvana", "1.0.2");
    EXPECT_TRUE(Perform(application, ApplicationBase::OpenOnlineManual));
    // Waits for the record, since the link is opened outside this process; the recorded address
    // ends with a line break.
    EXPECT_EQ(opener.WaitForOpenedLink(), juce::String(PELVANA_MANUAL_URL_JAPANESE) + "\n");
}

TEST_F(ApplicationBaseTest, HelpMenuOffersWhatTheProductHas)
{
    struct Case
    {
        bool hasCheckForUpdates;
        const char* documentationUrl;
        const char* expected;
    };
    // The Help Center entry appears in each case; the other two depend on the product, and an
    // empty address counts as no manual.
    const Case cases[] = {
        {true, "https://example.org/manual.pdf", "Check For Updates...\nOpen Online Manual\nOpen Help Center"},
        {true, "", "Check For Updates...\nOpen Help Center"},
        {false, "https://example.org/manual.pdf", "Open Online Manual\nOpen Help Center"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        TestApplication application(c.hasCheckForUpdates, c.documentationUrl);
        application.GetContext()->Initialize("Vell Pelvana", "1.0.2");
        // JUCE's command items take their text from the command manager and are left out when it
        // does not know the command, so registration comes before the menu is built.
        application.GetContext()->mCommandManager->registerAllCommandsForTarget(&application);
        juce::PopupMenu menu;
        application.CreateMenu(menu, "Help");
        EXPECT_EQ(ShellTest::DescribeMenu(menu), c.expected);

        juce::PopupMenu other;
        // The name must match exactly, case included. Both calls fill the same menu, so the one
        // count of zero covers both.
        application.CreateMenu(other, "Edit");
        application.CreateMenu(other, "help");
        EXPECT_EQ(other.getNumItems(), 0);
    }
}

TEST_F(ApplicationBaseTest, JapaneseMenusAreFoundUnderTheirTranslatedNames)
{
    JuceUtil::InstallJapaneseTranslations();
    TestApplication application(true, "https://example.org/manual.pdf");
    application.GetContext()->Initialize("Vell Pelvana", "1.0.2");
    application.GetContext()->mCommandManager->registerAllCommandsForTarget(&application);

    // With the Japanese table installed the menu is compared by its translated name, so the
    // English one adds nothing.
    juce::PopupMenu untranslated;
    application.CreateMenu(untranslated, "Help");
    EXPECT_EQ(untranslated.getNumItems(), 0);

    juce::PopupMenu help;
    application.CreateMenu(help, juce::String::fromUTF8("ヘルプ"));
    EXPECT_EQ(ShellTest::DescribeMenu(help),
              juce::String::fromUTF8("アップデートを確認...\nオンライン・マニュアルを開く\nヘルプ・センターを開く"));
    // The translation places the application's name itself: in Japanese it comes before the words,
    // not after them as in "About Vell Pelvana".
    EXPECT_EQ(GetInfo(application, ApplicationBase::ShowAbout).shortName,
              juce::String::fromUTF8("Vell Pelvana について"));
}

TEST_F(ApplicationBaseTest, StartUpChecksForUpdatesUnlessTheSettingIsOff)
{
    struct Case
    {
        const char* name;
        juce::StringPairArray settings;
        bool hasCheckForUpdates;
        bool expectCheck;
        const char* declinedVersion;
    };
    juce::StringPairArray off;
    off.set("EnableAutomaticVersionCheck", "0");
    juce::StringPairArray onWithDeclined;
    onWithDeclined.set("EnableAutomaticVersionCheck", "1");
    onWithDeclined.set("DontAskAgainForUpdateToVersion", "1.2.3");
    // Leaves out the switch itself, to show that a settings file without it behaves like one that
    // has it on, and that the declined version is still read.
    juce::StringPairArray onlyDeclined;
    onlyDeclined.set("DontAskAgainForUpdateToVersion", "2.0.0");
    const Case cases[] = {
        {"no settings file", {}, true, true, ""},
        {"setting off", off, true, false, ""},
        {"setting on, version declined", onWithDeclined, true, true, "1.2.3"},
        {"missing setting counts as on", onlyDeclined, true, true, "2.0.0"},
        {"product without update check", {}, false, false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the file of the previous case has to go; "no settings
        // file" then really starts without one.
        GetSettingsFile().deleteFile();
        if (c.settings.size() > 0)
            WriteSettings(c.settings);
        TestApplication application(c.hasCheckForUpdates);
        application.initialise({});
        // Read directly after initialise, without running the message loop: the check is requested
        // during the start itself. The assertion also guards the index below.
        ASSERT_EQ(application.mUpdateChecks.size(), c.expectCheck ? 1u : 0u);
        if (c.expectCheck)
        {
            EXPECT_EQ(application.mUpdateChecks[0].declinedVersion, c.declinedVersion);
            EXPECT_FALSE(application.mUpdateChecks[0].isManualCheck);
        }
        application.shutdown();
    }
}

TEST_F(ApplicationBaseTest, StartUpBuildsWindowsThenInstallsTheMenuBarFromTheMessageLoop)
{
    TestApplication application;
    application.initialise({});
    auto* window = application.GetMainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->getName(), "Vell Pelvana");
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(application.GetAboutComponent(), nullptr);
    // The installation is only queued at this point, so there is neither a menu nor a menu bar
    // until the message loop runs.
    EXPECT_EQ(application.GetApplicationMenu(), nullptr);
    EXPECT_EQ(window->getMenuBarComponent(), nullptr);

    RunMessageLoop();
    ASSERT_NE(application.GetApplicationMenu(), nullptr);
    EXPECT_EQ(ShellTest::DescribeMenu(*application.GetApplicationMenu()), "About Vell Pelvana\n---\nQuit");
    EXPECT_NE(window->getMenuBarComponent(), nullptr);
    // The first menu carries the application's name and the product's own menus follow, which is
    // why Help is asked for with index 1 below.
    EXPECT_EQ(application.GetMainMenuModel()->getMenuBarNames(), juce::StringArray({"Vell Pelvana", "Help"}));
    EXPECT_EQ(ShellTest::DescribeMenu(application.GetMainMenuModel()->getMenuForIndex(1, "Help")),
              "Check For Updates...\nOpen Help Center");
    // The content keeps the main component's size below the menu bar.
    EXPECT_EQ(window->getContentComponent()->getHeight(), 200);
    EXPECT_EQ(window->getContentComponent()->getWidth(), 320);

    application.shutdown();
}

TEST_F(ApplicationBaseTest, ShutdownSavesTheWindowAndDeletesSingletonsAfterTheContext)
{
    bool markerDeleted = false;
    // Never deleted by the test: the base class hands it to the shutdown, which must delete it.
    // The flag is declared outside the block, so it outlives the marker.
    new Marker(markerDeleted);
    {
        TestApplication application;
        application.initialise({});
        RunMessageLoop();
        // Two uneven numbers, to be found again in the saved placement at the end of the test.
        application.GetMainWindow()->setTopLeftPosition(123, 77);
        // Opens the About dialog, so that the shutdown has one to close.
        EXPECT_TRUE(Perform(application, ApplicationBase::ShowAbout));
        RunMessageLoop();
        application.shutdown();
        EXPECT_EQ(application.GetMainWindow(), nullptr);
        EXPECT_EQ(application.GetAboutComponent(), nullptr);
        EXPECT_EQ(application.GetContext(), nullptr);
        // A count of zero shows that the context was destroyed, not merely released by the
        // application.
        EXPECT_EQ(ApplicationContext::GetInstanceCount(), 0);
        EXPECT_TRUE(markerDeleted);
        // The About dialog did not outlive the windows.
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            EXPECT_NE(juce::TopLevelWindow::getTopLevelWindow(i)->getName(), "About Vell Pelvana");
    }
    // Read only after the application has gone, so the file holds what the shutdown wrote.
    auto xml = juce::parseXML(GetSettingsFile());
    ASSERT_NE(xml, nullptr);
    auto* state = xml->getChildByAttribute("name", "MainWindow");
    ASSERT_NE(state, nullptr);
    // The state starts with x, y and width. The blank after 320 rules out a longer number such as
    // 3200, and the height that follows is left open because it includes the window's own parts.
    EXPECT_TRUE(state->getStringAttribute("val").startsWith("123 77 320 "));
}

TEST_F(ApplicationBaseTest, SecondStartRestoresTheSavedPlacement)
{
    juce::StringPairArray settings;
    // Position 140, 90 and size 320 by 224. The content is expected to be 200 high, so the
    // window's own parts, menu bar included, take the other 24 pixels.
    settings.set("MainWindow", "140 90 320 224");
    WriteSettings(settings);
    TestApplication application;
    application.initialise({});
    // The menu bar arrives through the message loop, and the content height is right only once it
    // is in place.
    RunMessageLoop();
    EXPECT_EQ(application.GetMainWindow()->getPosition(), juce::Point<int>(140, 90));
    EXPECT_EQ(application.GetMainWindow()->getContentComponent()->getHeight(), 200);
    application.shutdown();
}

TEST_F(ApplicationBaseTest, PostedMenuInstallationAfterTheApplicationIsGoneDoesNothing)
{
    // Counted first, because the comparison has to allow for components that were already on the
    // desktop.
    const int windowsBefore = juce::Desktop::getInstance().getNumComponents();
    {
        TestApplication application;
        // No message loop runs between start and shutdown, so the menu installation is still
        // queued when the application is destroyed.
        application.initialise({});
        application.shutdown();
    }
    RunMessageLoop();
    // The posted installation found no application: no window and no menu bar came back.
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), windowsBefore);
    EXPECT_EQ(juce::JUCEApplicationBase::getInstance(), nullptr);
}

// Whether another process could take the single-instance lock now: a child process tries it
// (a lock on a file belongs to the whole process, so this one cannot ask for itself).
namespace
{
bool AnotherProcessCouldTakeTheLock(const juce::String& lockName)
{
    // The same choice of folder as JUCE's own InterProcessLock makes, so that the child looks at
    // the very file the lock uses.
    const juce::File folder = juce::File("/var/tmp").isDirectory() ? juce::File("/var/tmp") : juce::File("/tmp");
    // Built before the fork, so the child needs no memory allocation and makes only plain system
    // calls.
    const std::string path = folder.getChildFile(lockName).getFullPathName().toStdString();
    const pid_t child = ::fork();
    if (child == 0)
    {
        // Opened without O_CREAT: if the lock file does not exist, the child gets no descriptor
        // and answers no. Write access is needed for a write lock.
        const int descriptor = ::open(path.c_str(), O_RDWR);
        // Start and length stay zero, which for fcntl means the whole file.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        // F_SETLK fails at once instead of waiting when the lock is held. The child leaves with
        // _exit, so it runs none of the exit handlers copied from the test program, and its lock
        // ends with it.
        lock.l_whence = SEEK_SET;
        ::_exit(descriptor >= 0 && ::fcntl(descriptor, F_SETLK, &lock) == 0 ? 0 : 1);
    }
    int status = 0;
    // Waits for the child, so it is reaped and any lock it took is gone before the caller goes on.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal counts as unable to take the lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

// The framework asks whether more instances are allowed and then takes its lock. Asked again
// later, the answer must not come from a second probe of the lock: closing the probe's
// descriptor let go of the framework's lock too, and a second instance could then start.
TEST_F(ApplicationBaseTest, AskingAgainNeverDropsTheSingleInstanceLock)
{
    // A name of this test's own, so that a program of that name running elsewhere on the
    // machine holds no lock of it.
    class NamedApplication : public TestApplication
    {
    public:
        // The process number keeps two runs of this test at the same time from sharing a lock.
        const juce::String getApplicationName() override
        {
            return "Instance lock test " + juce::String(int(::getpid()));
        }
    };
    NamedApplication application;
    // The name JUCE's application class gives its single-instance lock, so the test holds the same
    // file the application probes.
    const juce::String lockName = "juceAppLock_" + application.getApplicationName();
    EXPECT_FALSE(application.moreThanOneInstanceAllowed()); // at start, before the lock
    juce::InterProcessLock frameworkLock(lockName);
    // A timeout of zero tries once without waiting.
    ASSERT_TRUE(frameworkLock.enter(0));
    // Shows that the helper notices a held lock; without this, the same answer further down would
    // prove little.
    ASSERT_FALSE(AnotherProcessCouldTakeTheLock(lockName));

    EXPECT_FALSE(application.moreThanOneInstanceAllowed());
    // A second object in the same process must not probe again either, so an answer remembered in
    // one object alone would not be enough.
    EXPECT_FALSE(NamedApplication().moreThanOneInstanceAllowed());
    EXPECT_FALSE(AnotherProcessCouldTakeTheLock(lockName));
    frameworkLock.exit();
    // Once the lock is released the child can take it, which shows that the earlier refusals came
    // from the lock and not from a missing file.
    EXPECT_TRUE(AnotherProcessCouldTakeTheLock(lockName));
    const juce::File folder = juce::File("/var/tmp").isDirectory() ? juce::File("/var/tmp") : juce::File("/tmp");
    // The lock file remains after the lock is released, so the test removes its own.
    folder.getChildFile(lockName).deleteFile();
}
