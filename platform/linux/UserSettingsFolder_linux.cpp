// Replaces "~/Library/Application Support" with the XDG base directory for configuration:
// $XDG_CONFIG_HOME when it is set to an absolute path, else ~/.config. That is where every
// Linux desktop keeps per-user settings, so the settings file lands where users look for it.
#include "UserSettingsFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace Calliven::Platform
{
namespace
{
std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string GetHomeFolder(const std::function<const char*(const char*)>& lookup)
{
    if (const char* home = lookup("HOME"); home != nullptr && home[0] == '/')
        return WithoutTrailingSlashes(home);
    if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr)
        return WithoutTrailingSlashes(account->pw_dir);
    return "/tmp";
}
} // namespace

std::string GetUserSettingsFolder(const std::function<const char*(const char* name)>& lookup)
{
    // The XDG rules say a relative value is invalid and must be ignored.
    if (const char* configHome = lookup("XDG_CONFIG_HOME"); configHome != nullptr && configHome[0] == '/')
        return WithoutTrailingSlashes(configHome);
    const std::string home = GetHomeFolder(lookup);
    return (home == "/" ? std::string() : home) + "/.config";
}

std::string GetUserSettingsFolder()
{
    return GetUserSettingsFolder([](const char* name) { return std::getenv(name); });
}
} // namespace Calliven::Platform
