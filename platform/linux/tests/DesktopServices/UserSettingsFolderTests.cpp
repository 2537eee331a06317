/*
 * Checks the choice of settings folder: an absolute XDG_CONFIG_HOME, else .config below HOME, else
 * below the account's home. The variables come from a lookup over each case's map, so the results
 * do not depend on who runs the tests.
 */
#include "UserSettingsFolder.h"

#include <gtest/gtest.h>

#include <map>

using Calliven::Platform::GetUserSettingsFolder;

TEST(UserSettingsFolder, XdgConfigHomeWhenAbsoluteElseDotConfigInHome)
{
    struct Case
    {
        std::map<std::string, std::string> environment;
        const char* expected;
    };
    const Case cases[] = {
        {{{"HOME", "/home/ann"}}, "/home/ann/.config"},
        {{{"HOME", "/home/ann/"}, {"XDG_CONFIG_HOME", ""}}, "/home/ann/.config"},
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/var/cfg/"}}, "/var/cfg"},
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "relative/cfg"}}, "/home/ann/.config"},
        {{{"HOME", "/"}}, "/.config"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        const auto folder = GetUserSettingsFolder([&c](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(folder, c.expected);
    }
}

TEST(UserSettingsFolder, FallsBackToTheAccountsHomeWithoutHome)
{
    const auto folder = GetUserSettingsFolder([](const char*) -> const char* { return nullptr; });
    // Must stop here when empty: front() needs a character. The substr below takes the last 8
    // characters, the length of "/.config".
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.substr(folder.size() - 8), "/.config");
}
