// An HTTP server on 127.0.0.1 that a test starts itself and fills with fixed answers: a status
// code and a body per path, sent with or without a Content-Length, at full speed, slowly (for
// Cancel), or stalling after a number of bytes (for time-outs). Requests are counted per path
// and the last request's headers are kept, so tests can check what the client sent.
#pragma once

#include <Poco/Event.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Calliven::Testing
{
class LoopbackHttpServer
{
public:
    struct Response
    {
        int status = 200;
        std::string body;
        bool sendLength = true;       // Content-Length header; without it the body ends at close
        std::string contentType = "application/octet-stream";
        size_t chunkBytes = 0;        // 0: all at once; else write this many bytes per pause
        int pauseMs = 0;              // pause between chunks
        int64_t stallAfterBytes = -1; // >= 0: stop sending after this many bytes until the server stops
        int64_t announcedLength = -1; // >= 0: Content-Length to announce instead of the body's size
        bool stallBeforeHeaders = false; // accept the request, then send nothing until the server stops
        int closeDelayMs = 0;         // wait this long after the last byte before closing
        std::string location{};       // non-empty: sent as the Location header (redirects)
    };

    /** Listens on 127.0.0.1 at a free port and serves until destroyed. */
    LoopbackHttpServer();
    ~LoopbackHttpServer();

    /** Answers GET path (e.g. "/image.zip") with response; replaces an earlier answer. Paths
        without an answer get 404 with a short body. */
    void Set(const std::string& path, Response response);

    /** "http://127.0.0.1:<port>" + path. */
    std::string GetUrl(const std::string& path) const;

    int GetRequestCount(const std::string& path) const;
    std::string GetLastRequestHeader(const std::string& name) const;

    /** Accepts the request, then sends nothing until the server stops. */
    static Response NeverAnswers()
    {
        Response response;
        response.stallBeforeHeaders = true;
        return response;
    }

    /** Sends the headers of a 100 KB body, then one byte a second. */
    static Response OneBytePerSecond()
    {
        Response response;
        response.body = std::string(100000, 'x');
        response.chunkBytes = 1;
        response.pauseMs = 1000;
        return response;
    }

    /** Bytes of a fixed pseudo-random pattern, the same for the same size and seed. */
    static std::string MakeBody(size_t size, uint32_t seed = 1);

    // Used by the request handlers.
    bool Find(const std::string& path, Response& response);
    void NoteRequest(const std::string& path, const std::map<std::string, std::string>& headers);
    /** Waits up to ms; true when the server is stopping. */
    bool WaitForStop(int ms) { return mStopping.tryWait(ms); }
    bool IsStopping() const { return mStoppingFlag.load(); }

private:
    mutable std::mutex mLock;
    std::map<std::string, Response> mResponses;
    std::map<std::string, int> mRequestCounts;
    std::map<std::string, std::string> mLastHeaders;
    Poco::Event mStopping{false};
    std::atomic<bool> mStoppingFlag{false};
    // The connections' threads: the server's own, so that the destructor can wait for every
    // connection to finish before the server and this object go.
    static constexpr int kMaxConnections = 32;
    Poco::ThreadPool mConnectionThreads{1, kMaxConnections};
    std::unique_ptr<Poco::Net::HTTPServer> mServer;
    int mPort = 0;
};
} // namespace Calliven::Testing
