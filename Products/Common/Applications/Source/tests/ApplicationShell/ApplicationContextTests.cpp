#include "ApplicationContext.h"
#include "ShellTestSupport.h"

#include <gtest/gtest.h>

using namespace Calliven::Common;

namespace
{
using ShellTest::ProductContext;

class CountedLookAndFeel : public juce::LookAndFeel_V4
{
public:
    explicit CountedLookAndFeel(bool& deleted) : mDeleted(deleted) {}
    ~CountedLookAndFeel() override { mDeleted = true; }

private:
    bool& mDeleted;
};

// Each test gets its own settings folder through XDG_CONFIG_HOME.
class ApplicationContextSettings : public ::testing::Test
{
protected:
    ApplicationContextSettings() { mEnvironment.Set("XDG_CONFIG_HOME", mConfig.Get().getFullPathName().toStdString()); }

    juce::File GetExpectedFile() const
    {
        return mConfig.Get().getChildFile("VELL/Vell Pelvana/Vell Pelvana.preferences");
    }

    ShellTest::TemporaryFolder mConfig;
    ShellTest::ScopedEnvironment mEnvironment;
};
} // namespace

TEST_F(ApplicationContextSettings, SettingsFileLiesInTheXdgConfigurationFolder)
{
    ProductContext context;
    EXPECT_EQ(context.GetSettingsFolderName(), "VELL/Vell Pelvana");
    context.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_EQ(context.GetUserSettings()->getFile(), GetExpectedFile());
    EXPECT_EQ(context.mName, "Vell Pelvana");
    EXPECT_EQ(context.mVersion, "1.0.2");
}

TEST_F(ApplicationContextSettings, InitializeCreatesAnEmptyClipboardWithoutClientAndReplacesItAgain)
{
    ProductContext context;
    EXPECT_EQ(context.mClipboard, nullptr);
    context.Initialize("Vell Pelvana", "1.0.2");
    ASSERT_NE(context.mClipboard, nullptr);
    EXPECT_EQ(context.mClipboard->GetClient(), nullptr);
    EXPECT_FALSE(context.mClipboard->HasItem());

    context.mClipboard->SetItem(std::make_unique<Calliven::Clipboard::Item>());
    context.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_FALSE(context.mClipboard->HasItem());
}

TEST_F(ApplicationContextSettings, WithoutXdgConfigHomeTheFileLiesInDotConfigOfHome)
{
    ShellTest::TemporaryFolder home;
    mEnvironment.Set("XDG_CONFIG_HOME", std::nullopt);
    mEnvironment.Set("HOME", home.Get().getFullPathName().toStdString());
    ProductContext context;
    context.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_EQ(context.GetUserSettings()->getFile(),
              home.Get().getChildFile(".config/VELL/Vell Pelvana/Vell Pelvana.preferences"));
}

TEST_F(ApplicationContextSettings, MissingOrUnreadableSettingsReadTheirDefaults)
{
    for (const char* content : {"", "not xml at all \x01\x02", "<PROPERTIES><VALUE name=\"x\""})
    {
        SCOPED_TRACE(content);
        if (*content != '\0')
        {
            GetExpectedFile().getParentDirectory().createDirectory();
            GetExpectedFile().replaceWithText(content);
        }
        ProductContext context;
        context.Initialize("Vell Pelvana", "1.0.2");
        auto* settings = context.GetUserSettings();
        EXPECT_TRUE(settings->getBoolValue(SettingsKeys::EnableAutomaticVersionCheck, true));
        EXPECT_TRUE(settings->getBoolValue(SettingsKeys::EnableTooltips, true));
        EXPECT_EQ(settings->getValue(SettingsKeys::DontAskAgainForUpdateToVersion, {}), "");
    }
}

TEST_F(ApplicationContextSettings, ChangesAreWrittenWhenTheContextIsDeleted)
{
    {
        ProductContext context;
        context.Initialize("Vell Pelvana", "1.0.2");
        context.GetUserSettings()->setValue(SettingsKeys::LastUsedFolder, "/tmp/images");
        EXPECT_FALSE(GetExpectedFile().existsAsFile());
    }
    auto xml = juce::parseXML(GetExpectedFile());
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "PROPERTIES");
    auto* value = xml->getChildByAttribute("name", "LastUsedFolder");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getStringAttribute("val"), "/tmp/images");

    // Keys are case-sensitive: another spelling is another key.
    ProductContext reread;
    reread.Initialize("Vell Pelvana", "1.0.2");
    EXPECT_EQ(reread.GetUserSettings()->getValue("LastUsedFolder"), "/tmp/images");
    EXPECT_FALSE(reread.GetUserSettings()->containsKey("lastusedfolder"));
}

TEST_F(ApplicationContextSettings, ChangesReachTheDiskWithinThreeSeconds)
{
    ProductContext context;
    context.Initialize("Vell Pelvana", "1.0.2");
    context.GetUserSettings()->setValue(SettingsKeys::EnableTooltips, false);
    const auto started = juce::Time::getMillisecondCounter();
    while (!GetExpectedFile().existsAsFile() && juce::Time::getMillisecondCounter() - started < 4500)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    ASSERT_TRUE(GetExpectedFile().existsAsFile());
    EXPECT_LE(juce::Time::getMillisecondCounter() - started, 3500u);
    EXPECT_TRUE(GetExpectedFile().loadFileAsString().contains("name=\"EnableTooltips\" val=\"0\""));
}

TEST(ApplicationContextLookAndFeel, LastLiveContextReleasesTheSharedLookAndFeel)
{
    bool deleted = false;
    auto first = std::make_unique<ProductContext>();
    auto second = std::make_unique<ProductContext>();
    EXPECT_EQ(ApplicationContext::GetInstanceCount(), 2);
    auto lookAndFeel = std::make_unique<CountedLookAndFeel>(deleted);
    auto* installed = lookAndFeel.get();
    first->InstallLookAndFeel(std::move(lookAndFeel), juce::Font(15.0f));
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), installed);
    EXPECT_EQ(first->mDefaultFont.getHeight(), 15.0f);

    first.reset();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), installed);

    second.reset();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(ApplicationContext::GetSharedLookAndFeel(), nullptr);
    EXPECT_EQ(ApplicationContext::GetInstanceCount(), 0);
}

TEST(ApplicationContextLookAndFeel, InstallingAgainReplacesThePreviousOne)
{
    bool firstDeleted = false;
    bool secondDeleted = false;
    {
        ProductContext context;
        context.InstallLookAndFeel(std::make_unique<CountedLookAndFeel>(firstDeleted), juce::Font());
        context.InstallLookAndFeel(std::make_unique<CountedLookAndFeel>(secondDeleted), juce::Font());
        EXPECT_TRUE(firstDeleted);
        EXPECT_FALSE(secondDeleted);
    }
    EXPECT_TRUE(secondDeleted);
}
