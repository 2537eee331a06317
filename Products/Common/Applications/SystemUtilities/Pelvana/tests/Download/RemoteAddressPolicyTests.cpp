// Which addresses may be fetched: https anywhere, plain http only on loopback and only while
// the loopback allowance is on; hosts that could be read two ways are refused.
#include "Network/RemoteAddressPolicy.h"

#include <ProjectConfig.h>

#include <gtest/gtest.h>

using Calliven::Common::RemoteAddressPolicy;

// Checks the loopback allowance and the addresses it lets through. The allowance is static state
// shared by the whole process: this test reads its initial value, so it has to run before the
// table test, which switches the setting for every row and leaves it off. Google Test keeps the
// order of definition unless told to shuffle.
TEST(RemoteAddressPolicy, AllowanceStartsAsTheBuildOption)
{
    EXPECT_EQ(RemoteAddressPolicy::IsLoopbackHttpAllowed(), PELVANA_ALLOW_LOOPBACK_HTTP != 0);
}

TEST(RemoteAddressPolicy, TableOfAddresses)
{
    struct Case
    {
        const char* address;
        bool withAllowance;
        bool withoutAllowance;
    };
    const Case cases[] = {
        {"https://www.vell-instruments.example/pelvana/ProductPelvanaInfo.xml", true, true},
        {"HTTPS://Host.Example:443/a?b=c#d", true, true},
        {"http://127.0.0.1:8080/list.xml", true, false},
        {"http://127.9.8.7/x", true, false},
        {"http://localhost/x", true, false},
        {"http://LOCALHOST:1/x", true, false},
        {"http://[::1]:8080/x", true, false},
        {"http://www.vell-instruments.example/x", false, false},
        {"http://127.0.0.1.evil.example/x", false, false},
        {"http://127.0.0.1@evil.example/x", false, false},
        {"https://user:pw@host.example/x", false, false},
        {"http://evil.example\\@127.0.0.1/x", false, false},
        {"http://127.0.0.1:80x/x", false, false},
        {"http://127.1/x", false, false},
        {"http://0x7f.0.0.1/x", false, false},
        {"http://[::2]/x", false, false},
        {"ftp://127.0.0.1/x", false, false},
        {"file:///etc/passwd", false, false},
        {"https://", false, false},
        {"https:///path", false, false},
        {"https:/host/x", false, false},
        {"host.example/x", false, false},
        {"", false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        // Both settings are tried on one address: the localhost rows must flip from true to false,
        // the https rows must not change.
        RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
        EXPECT_EQ(RemoteAddressPolicy::IsAllowed(c.address), c.withAllowance);
        RemoteAddressPolicy::SetLoopbackHttpAllowed(false);
        EXPECT_EQ(RemoteAddressPolicy::IsAllowed(c.address), c.withoutAllowance);
    }
}
