/*
 * Checks the application object piece by piece: its fixed names, the language picked at
 * construction, the text of the new-version message, and the main window with its menus. The
 * fixture points the settings at a temporary folder, fixes the language variables and clears
 * JUCE's process-wide string mappings before and after every test, so that no translation carries
 * over to the next. Only the window test calls initialise, which it pairs with shutdown.
 */
#include "ProjectConfig.h"
#include "ShellTestSupport.h"
#include "Source/PelvanaApplication.h"
#include "Source/PelvanaApplicationContext.h"

#include <gtest/gtest.h>

using namespace Calliven::Common;

namespace
{
class PelvanaApplicationTest : public ::testing::Test
{
protected:
    PelvanaApplicationTest()
    {
        mEnvironment.Set("XDG_CONFIG_HOME", mConfig.Get().getFullPathName().toStdString());
        mEnvironment.SetLanguage("en_US.UTF-8");
        // A LANGUAGE value inherited from the shell would win over the en_US set above, as the
        // "ja" case below shows.
        mEnvironment.Set("LANGUAGE", std::nullopt);
        juce::LocalisedStrings::setCurrentMappings(nullptr);
    }
    ~PelvanaApplicationTest() override { juce::LocalisedStrings::setCurrentMappings(nullptr); }

    // Declared before mEnvironment and so destroyed after it: the folder outlives the object that
    // set XDG_CONFIG_HOME to it.
    ShellTest::TemporaryFolder mConfig;
    ShellTest::ScopedEnvironment mEnvironment;
};
} // namespace

TEST_F(PelvanaApplicationTest, ContextNamesTheProductItsSettingsFolderAndLogo)
{
    PelvanaApplicationContext context;
    EXPECT_EQ(context.GetProductName(), "Vell Pelvana");
    EXPECT_EQ(context.GetSettingsFolderName(), "VELL/Vell Pelvana");
    EXPECT_EQ(context.GetLogoImageResourceName(), "VellPelvana_png");
    EXPECT_NE(ApplicationContext::GetSharedLookAndFeel(), nullptr);
}

TEST_F(PelvanaApplicationTest, ConstructionChoosesTheLanguageFromTheFirstPreference)
{
    struct Case
    {
        const char* language;
        const char* help;
        const char* manual;
    };
    // Only the language part of the first entry counts: en_JP stays English despite its region,
    // and en_US:ja never gets to its second entry.
    const Case cases[] = {
        {"ja", "ヘルプ", PELVANA_MANUAL_URL_JAPANESE},
        {"ja_JP.UTF-8", "ヘルプ", PELVANA_MANUAL_URL_JAPANESE},
        {"en_JP.UTF-8", "Help", PELVANA_MANUAL_URL},
        {"en_US:ja", "Help", PELVANA_MANUAL_URL},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.language);
        // The en_JP case expects "Help" right after two Japanese ones, so mappings left by the
        // previous application must go first.
        juce::LocalisedStrings::setCurrentMappings(nullptr);
        mEnvironment.Set("LANGUAGE", c.language);
        PelvanaApplication application;
        EXPECT_EQ(application.GetMenuNames(), juce::StringArray(juce::String::fromUTF8(c.help)));
        EXPECT_EQ(application.GetDocumentationURL(), c.manual);
    }
}

TEST_F(PelvanaApplicationTest, NewVersionMessageReplacesTheVersionBeforeTheName)
{
    EXPECT_EQ(PelvanaApplication::GetNewVersionMessage("1.1.0", "Vell Pelvana"),
              "Version 1.1.0 of Vell Pelvana is now available.");
    // The name is filled in last, so a placeholder that came in with the version is replaced too.
    EXPECT_EQ(PelvanaApplication::GetNewVersionMessage("2.0 %APPNAME%", "Vell Pelvana"),
              "Version 2.0 Vell Pelvana of Vell Pelvana is now available.");
}

TEST_F(PelvanaApplicationTest, NewVersionOfferBeforeTheWindowExistsIsIgnored)
{
    const int windowsBefore = juce::Desktop::getInstance().getNumComponents();
    PelvanaApplication application;
    application.ShowNewVersionDialog("9.9.9", "https://example.org/update");
    // Gives a window that was only posted to the message queue the time to appear before the
    // count.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    // No window was made for the offer, and none appeared on the desktop.
    EXPECT_EQ(application.GetMainWindow(), nullptr);
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), windowsBefore);
}

TEST_F(PelvanaApplicationTest, MainWindowHasTheFixedSizeOfTheMainComponentAndOneMenu)
{
    PelvanaApplication application;
    application.initialise({});
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    auto* window = application.GetMainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->getName(), "Vell Pelvana");
    EXPECT_FALSE(window->isResizable());
    EXPECT_EQ(window->getContentComponent()->getWidth(), 800);
    EXPECT_EQ(window->getContentComponent()->getHeight(), 710);
    EXPECT_EQ(application.GetMenuNames(), juce::StringArray("Help"));
    // The menu bar puts the product's own menu ahead of GetMenuNames, so Help has index 1 below.
    EXPECT_EQ(application.GetMainMenuModel()->getMenuBarNames(), juce::StringArray({"Vell Pelvana", "Help"}));
    EXPECT_EQ(ShellTest::DescribeMenu(application.GetMainMenuModel()->getMenuForIndex(1, "Help")),
              "Check For Updates...\nOpen Online Manual\nOpen Help Center");
    application.shutdown();
}
