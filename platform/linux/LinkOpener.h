// Opens a web address in the user's default browser (help centre, online manual, release
// notes). Only http and https addresses are opened; see LinkOpener_linux.cpp for how.
#pragma once

#include <string>

namespace Calliven::Platform
{
/** True when the address is one this opener hands to the browser: it starts with "http://"
    or "https://" (scheme in any letter case), names a host, and holds no blank or control
    character. */
bool IsOpenableLink(const std::string& url);

/** Starts the desktop's opener for the address and returns without waiting for it.
    Returns false, opening nothing, when the address is not openable (IsOpenableLink) or the
    opener could not be started. Any thread. */
bool OpenLinkInBrowser(const std::string& url);
} // namespace Calliven::Platform
