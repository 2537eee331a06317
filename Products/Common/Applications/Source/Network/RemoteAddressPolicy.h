// Which outside addresses the program may fetch: the product list and restore images come
// from addresses that the network (and the list itself) supplies, so only https is accepted,
// with the library's certificate checks left on. Plain http is accepted only for loopback
// hosts, and only when the loopback allowance is on: the build option's value by default
// (off in the product), switched on at run time by tests that serve from 127.0.0.1.
#pragma once

#include <juce_core/juce_core.h>

namespace Calliven::Common
{
class RemoteAddressPolicy
{
public:
    /** True when address may be fetched: an "https://" address with a host, or, while the
        loopback allowance is on, an "http://" address whose host is 127.x.x.x, "localhost"
        or "[::1]". Scheme and host compare without case. Addresses with user information
        ("user@host"), white space, control characters or backslashes before the path are
        refused. Any thread. */
    static bool IsAllowed(const juce::String& address);

    /** The loopback allowance; starts as the build's PELVANA_ALLOW_LOOPBACK_HTTP. Any thread. */
    static bool IsLoopbackHttpAllowed();

    /** Switches the loopback allowance (tests that serve from 127.0.0.1 switch it on). Any
        thread; takes effect for the next IsAllowed call. */
    static void SetLoopbackHttpAllowed(bool allowed);

    /** True when host (without port, IPv6 in brackets) names this machine: 127.x.x.x,
        "localhost" or "[::1]". */
    static bool IsLoopbackHost(const juce::String& host);
};
} // namespace Calliven::Common
