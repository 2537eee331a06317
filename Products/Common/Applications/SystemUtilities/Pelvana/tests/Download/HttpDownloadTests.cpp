// The guarded GET against a loopback server: status codes, bodies with and without a length,
// short and oversized bodies, time-outs, and Cancel from another thread during a slow body.
#include "Network/HttpDownload.h"
#include "Network/RemoteAddressPolicy.h"

#include "LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using Calliven::Common::HttpDownload;
using Calliven::Common::RemoteAddressPolicy;
using Calliven::Testing::LoopbackHttpServer;
using Status = HttpDownload::Status;

namespace
{
std::string ToString(const juce::MemoryBlock& block)
{
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

class HttpDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override { RemoteAddressPolicy::SetLoopbackHttpAllowed(true); }
    void TearDown() override { RemoteAddressPolicy::SetLoopbackHttpAllowed(false); }

    LoopbackHttpServer mServer;
};
} // namespace

TEST_F(HttpDownloadTest, TableOfServerAnswers)
{
    const auto body = LoopbackHttpServer::MakeBody(300000);
    struct Case
    {
        const char* name;
        LoopbackHttpServer::Response response;
        HttpDownload::Options options;
        Status status;
        int statusCode;
        std::string received; // what the block holds afterwards
    };
    HttpDownload::Options exact;
    HttpDownload::Options lenient;
    lenient.requireLength = false;
    lenient.requireStatus200 = false;
    HttpDownload::Options small;
    small.maxBytes = 100000;
    HttpDownload::Options smallLenient = small;
    smallLenient.requireLength = false;

    // A body cut short ends with the server closing the connection; it waits a moment first,
    // so that the close never overtakes the headers and the bytes that were sent.
    const auto shortBody = [](std::string bytes, int64_t announced) {
        LoopbackHttpServer::Response response{200, std::move(bytes)};
        response.announcedLength = announced;
        response.closeDelayMs = 200;
        return response;
    };
    const Case cases[] = {
        {"200 with length", {200, body}, exact, Status::Succeeded, 200, body},
        {"200 with length 0", {200, ""}, exact, Status::Succeeded, 200, ""},
        // Nothing of it is read: such a body could run to the size limit before failing.
        {"200 without length is not complete", {200, body, false}, exact, Status::Incomplete, 200, ""},
        {"200 without length, length not required", {200, body, false}, lenient, Status::Succeeded, 200, body},
        {"404", {404, "missing"}, exact, Status::BadStatus, 404, ""},
        {"500 when any status will do", {500, "error page"}, lenient, Status::Succeeded, 500, "error page"},
        {"body shorter than its length", shortBody(body.substr(0, 1000), int64_t(body.size())),
         exact, Status::Incomplete, 200, body.substr(0, 1000)},
        {"announced length over the limit", {200, body}, small, Status::TooLarge, 200, ""},
        {"unannounced body over the limit", {200, body, false}, smallLenient, Status::TooLarge, 200,
         body.substr(0, 100001)},
        {"length of 1 TiB announced, a few bytes sent",
         shortBody("tiny", int64_t(1) << 40), exact, Status::TooLarge, 200, ""},
        {"length of 6 GiB announced, a few bytes sent",
         shortBody("tiny", int64_t(6) << 30), exact, Status::Incomplete, 200, "tiny"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mServer.Set("/file", c.response);
        HttpDownload download;
        juce::MemoryBlock block("stale", 5);
        const auto result = download.Run(mServer.GetUrl("/file"), c.options, block);
        EXPECT_STREQ(GetStatusName(result.status), GetStatusName(c.status));
        EXPECT_EQ(result.statusCode, c.statusCode);
        EXPECT_EQ(result.bytesReceived, juce::int64(c.received.size()));
        EXPECT_TRUE(ToString(block) == c.received) << "block holds " << block.getSize() << " bytes";
    }
}

TEST_F(HttpDownloadTest, ReportsProgressPerChunkAndSendsTheExtraHeaders)
{
    const auto body = LoopbackHttpServer::MakeBody(100000);
    mServer.Set("/image.zip", {200, body});
    HttpDownload::Options options;
    options.extraHeaders = "Accept: application/octet-stream";

    std::vector<std::pair<juce::int64, juce::int64>> reports;
    HttpDownload download;
    juce::MemoryBlock block;
    const auto result = download.Run(mServer.GetUrl("/image.zip"), options, block,
                                     [&](juce::int64 received, juce::int64 total) { reports.emplace_back(received, total); });

    ASSERT_TRUE(result.IsSuccess());
    EXPECT_EQ(mServer.GetLastRequestHeader("Accept"), "application/octet-stream");
    ASSERT_FALSE(reports.empty());
    juce::int64 previous = 0;
    for (const auto& [received, total] : reports)
    {
        EXPECT_EQ(total, juce::int64(body.size()));
        EXPECT_GT(received, previous);
        EXPECT_LE(received - previous, 4 << 20);
        previous = received;
    }
    EXPECT_EQ(previous, juce::int64(body.size()));
}

TEST_F(HttpDownloadTest, RefusedAndUnreachableAddressesFailWithoutATransfer)
{
    const auto closedPort = [] {
        LoopbackHttpServer gone;
        return gone.GetUrl("/x");
    }();
    struct Case
    {
        std::string address;
        Status status;
    };
    const Case cases[] = {
        {"http://www.vell-instruments.example/x", Status::AddressRefused},
        {"file:///etc/passwd", Status::AddressRefused},
        {"", Status::AddressRefused},
        {closedPort, Status::ConnectionFailed},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        HttpDownload download;
        juce::MemoryBlock block;
        // Refused before any look-up or connection (which would end as a failed connection).
        EXPECT_STREQ(GetStatusName(download.Run(c.address, {}, block).status), GetStatusName(c.status));
        EXPECT_EQ(block.getSize(), 0u);
    }
}

TEST_F(HttpDownloadTest, SilentServerTimesOutBeforeAndDuringTheBody)
{
    LoopbackHttpServer::Response silent{200, std::string(50000, 'x')};
    silent.stallBeforeHeaders = true;
    LoopbackHttpServer::Response stalling{200, std::string(50000, 'x')};
    // Few bytes before the stall: the stall rule looks at the speed over the last seconds, so
    // a large burst first would only delay the end by those seconds.
    stalling.stallAfterBytes = 50;

    HttpDownload::Options options;
    options.connectionTimeoutMs = 1000;
    for (const auto& [name, response, status] :
         {std::tuple{"no headers", silent, Status::ConnectionFailed}, std::tuple{"stalled body", stalling, Status::Incomplete}})
    {
        SCOPED_TRACE(name);
        mServer.Set("/slow", response);
        HttpDownload download;
        juce::MemoryBlock block;
        // The download gives up on the server, which never sends more; it waited at least the
        // time-out first (a lower bound no load can break).
        const auto start = std::chrono::steady_clock::now();
        EXPECT_STREQ(GetStatusName(download.Run(mServer.GetUrl("/slow"), options, block).status),
                     GetStatusName(status));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(options.connectionTimeoutMs - 50));
    }
}

TEST_F(HttpDownloadTest, CancelFromAnotherThreadInterruptsASlowBody)
{
    LoopbackHttpServer::Response slow{200, LoopbackHttpServer::MakeBody(2 << 20)};
    slow.chunkBytes = 1000; // about 20 KB a second: a blocked 8192-byte read waits several chunks
    slow.pauseMs = 50;
    mServer.Set("/slow.zip", slow);

    HttpDownload download;
    juce::MemoryBlock block;
    std::atomic<bool> gotData{false};
    std::thread worker([&] {
        const auto result = download.Run(mServer.GetUrl("/slow.zip"), {}, block,
                                         [&](juce::int64, juce::int64) { gotData = true; });
        EXPECT_STREQ(GetStatusName(result.status), "Canceled");
    });

    // Cancelled while the body comes, however late the worker starts; a worker that never
    // gets data is cancelled all the same, so that the test ends.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!gotData && std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gotData) << "no data arrived";
    // The worker ends with the cancel seen, the body cut short. How soon after the cancel:
    // DownloadCancelBenchmark.
    download.Cancel();
    worker.join();
    EXPECT_LT(block.getSize(), size_t(2 << 20));
    EXPECT_TRUE(download.IsCanceled());
}

TEST_F(HttpDownloadTest, CancelBeforeRunMakesNoRequest)
{
    mServer.Set("/image.zip", {200, "bytes"});
    HttpDownload download;
    download.Cancel();
    juce::MemoryBlock block;
    EXPECT_EQ(download.Run(mServer.GetUrl("/image.zip"), {}, block).status, Status::Canceled);
    EXPECT_EQ(mServer.GetRequestCount("/image.zip"), 0);
}

// Every address a redirect leads to passes the address policy before it is requested (the
// library's redirect following checked only the first one and went on to ftp, user@host and
// plain http addresses); the server behind a refused address sees no request.
TEST_F(HttpDownloadTest, RedirectsAreCheckedAtEveryHop)
{
    LoopbackHttpServer second;
    second.Set("/file", {200, "second"});
    const auto secondPort = second.GetUrl("").substr(std::string("http://127.0.0.1:").size());
    const auto redirect = [](int status, std::string location) {
        LoopbackHttpServer::Response response{status, "moved"};
        response.location = std::move(location);
        return response;
    };
    mServer.Set("/dir/here", {200, "here"});
    mServer.Set("/loop", redirect(302, "/loop"));

    HttpDownload::Options options;
    options.numRedirectsToFollow = 3;
    const struct
    {
        const char* name;
        LoopbackHttpServer::Response response;
        Status status;
        std::string body;
        int secondRequests;
    } cases[] = {
        {"to ftp", redirect(302, "ftp://127.0.0.1:" + secondPort + "/file"), Status::AddressRefused, "", 0},
        {"to user information", redirect(301, "http://user@127.0.0.1:" + secondPort + "/file"), Status::AddressRefused,
         "", 0},
        {"to plain http outside loopback", redirect(307, "http://example.org/file"), Status::AddressRefused, "", 0},
        {"to a file address", redirect(308, "file:///etc/passwd"), Status::AddressRefused, "", 0},
        {"to an allowed address", redirect(303, second.GetUrl("/file")), Status::Succeeded, "second", 1},
        {"relative to the folder", redirect(302, "here"), Status::Succeeded, "here", 0},
        {"more redirects than allowed", redirect(302, "/loop"), Status::ConnectionFailed, "", 0},
    };
    int secondBefore = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mServer.Set("/dir/start", c.response);
        HttpDownload download;
        juce::MemoryBlock block;
        const auto result = download.Run(mServer.GetUrl("/dir/start"), options, block);
        EXPECT_STREQ(GetStatusName(result.status), GetStatusName(c.status));
        EXPECT_EQ(ToString(block), c.body);
        EXPECT_EQ(second.GetRequestCount("/file") - secondBefore, c.secondRequests);
        secondBefore = second.GetRequestCount("/file");
    }
    EXPECT_EQ(mServer.GetRequestCount("/loop"), 3);

    // Without redirects allowed, the redirect is the answer.
    HttpDownload::Options none;
    none.numRedirectsToFollow = 0;
    none.requireStatus200 = false;
    mServer.Set("/dir/start", redirect(302, second.GetUrl("/file")));
    HttpDownload download;
    juce::MemoryBlock block;
    const auto result = download.Run(mServer.GetUrl("/dir/start"), none, block);
    EXPECT_EQ(result.statusCode, 302);
    EXPECT_EQ(ToString(block), "moved");
    EXPECT_EQ(second.GetRequestCount("/file"), secondBefore);
}

TEST(HttpDownloadRedirect, LocationsResolveAgainstTheCurrentAddress)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://other.test/x", "https://other.test/x"},
        {"FTP://other.test/x", "FTP://other.test/x"},
        {"//other.test/x", "https://other.test/x"},
        {"/root?q=1", "https://h.test:8443/root?q=1"},
        {"sibling", "https://h.test:8443/a/sibling"},
        {"  sibling  ", "https://h.test:8443/a/sibling"},
        {"x:y/z", "x:y/z"},
        {"./a:b", "https://h.test:8443/a/./a:b"},
    };
    for (const auto& [location, expected] : cases)
    {
        SCOPED_TRACE(location);
        EXPECT_EQ(HttpDownload::ResolveRedirect("https://h.test:8443/a/b?c=d/e", location), juce::String(expected));
    }
    EXPECT_EQ(HttpDownload::ResolveRedirect("https://h.test", "p"), "https://h.test/p");
}
