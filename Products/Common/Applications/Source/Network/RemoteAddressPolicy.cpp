// The https-only rule for outside addresses, with the loopback allowance for test servers.
#include "Network/RemoteAddressPolicy.h"

#include <ProjectConfig.h>

#include <atomic>

namespace Calliven::Common
{
namespace
{
// Judges an address by its text alone, without looking up any name: it is cut into scheme,
// authority, host and port, a malformed piece returns false early, and the scheme is weighed last.
// The loopback switch is the only shared state; it is atomic, so one thread may change it while
// others check addresses.
std::atomic<bool> sLoopbackHttpAllowed{PELVANA_ALLOW_LOOPBACK_HTTP != 0};

bool IsDottedQuadIn127(const juce::String& host)
{
    juce::StringArray parts;
    parts.addTokens(host, ".", "");
    if (parts.size() != 4 || parts[0] != "127")
        return false;
    for (const auto& part : parts)
        if (part.isEmpty() || part.length() > 3 || !part.containsOnly("0123456789") || part.getIntValue() > 255)
            return false;
    return true;
}
} // namespace

bool RemoteAddressPolicy::IsAllowed(const juce::String& address)
{
    const int schemeEnd = address.indexOf("://");
    // -1 means there is no separator, 0 an empty scheme as in "://host".
    if (schemeEnd <= 0)
        return false;

    const auto scheme = address.substring(0, schemeEnd).toLowerCase();
    const auto rest = address.substring(schemeEnd + 3);
    const int authorityEnd = rest.indexOfAnyOf("/?#");
    const auto authority = authorityEnd < 0 ? rest : rest.substring(0, authorityEnd);

    // The authority decides which host the transfer goes to, so nothing in it may be read
    // two ways (user information, escapes, separators that other parsers treat as "/").
    for (auto p = authority.getCharPointer(); !p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c <= ' ' || c == 0x7f || c == '@' || c == '\\' || c == '%')
            return false;
    }

    juce::String host;
    // An IPv6 host has colons of its own, so the port is sought only after the bracket:
    // "[::1]:8080" splits into "[::1]" and ":8080".
    if (authority.startsWithChar('['))
    {
        const int close = authority.indexOfChar(']');
        if (close < 0)
            return false;
        host = authority.substring(0, close + 1);
        const auto afterHost = authority.substring(close + 1);
        if (afterHost.isNotEmpty() && !(afterHost.startsWithChar(':') && afterHost.substring(1).containsOnly("0123456789")))
            return false;
    }
    else
    {
        host = authority.upToFirstOccurrenceOf(":", false, false);
        const auto port = authority.fromFirstOccurrenceOf(":", false, false);
        // A second colon lands in port and fails here, which refuses IPv6 without brackets. An
        // address without a port passes, as containsOnly is true for an empty text.
        if (!port.containsOnly("0123456789"))
            return false;
    }

    if (host.isEmpty())
        return false;
    if (scheme == "https")
        return true;
    return scheme == "http" && IsLoopbackHttpAllowed() && IsLoopbackHost(host);
}

bool RemoteAddressPolicy::IsLoopbackHttpAllowed()
{
    return sLoopbackHttpAllowed.load();
}

void RemoteAddressPolicy::SetLoopbackHttpAllowed(bool allowed)
{
    sLoopbackHttpAllowed.store(allowed);
}

bool RemoteAddressPolicy::IsLoopbackHost(const juce::String& host)
{
    const auto lower = host.toLowerCase();
    return lower == "localhost" || lower == "[::1]" || IsDottedQuadIn127(lower);
}
} // namespace Calliven::Common
