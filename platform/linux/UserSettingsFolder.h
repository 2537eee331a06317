// The folder below which desktop applications keep their per-user settings files.
//
// Other desktops keep them in the user's library folder ("Application Support"); on Linux it
// is the XDG configuration folder (UserSettingsFolder_linux.cpp).
#pragma once

#include <functional>
#include <string>

namespace Calliven::Platform
{
/** The user's settings folder as an absolute path without a trailing slash; it may not exist
    yet (the settings file's writer creates it). Any thread; reads the environment only. */
std::string GetUserSettingsFolder();

/** The same, read through the given lookup instead of the process environment (for tests);
    the lookup returns null for a variable that is not set. When it names no home folder, the
    account database's home folder is used. */
std::string GetUserSettingsFolder(const std::function<const char*(const char* name)>& lookup);
} // namespace Calliven::Platform
