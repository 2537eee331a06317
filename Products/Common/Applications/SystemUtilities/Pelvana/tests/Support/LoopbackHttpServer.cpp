// The loopback test server; see LoopbackHttpServer.h.
#include "LoopbackHttpServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/String.h>

#include <algorithm>

namespace Calliven::Testing
{
namespace
{
// Plays back one scripted answer on the connection's thread. Every deliberate delay goes through
// the server's WaitForStop rather than a plain sleep, so the destructor can cut it short.
class FixedAnswerHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit FixedAnswerHandler(LoopbackHttpServer& server) : mServer(server) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        // Names are lowercased because HTTP header names ignore case; GetLastRequestHeader
        // lowercases its argument to match. If a header is repeated, the last value wins.
        std::map<std::string, std::string> headers;
        for (const auto& [name, value] : request)
            headers[Poco::toLower(name)] = value;
        // Without a '?', find() gives npos and substr keeps the whole URI. Answers and counts are
        // thus keyed by path alone: "/a?x=1" counts as "/a".
        const auto path = request.getURI().substr(0, request.getURI().find('?'));
        // Noted before the lookup, so requests that end in 404 or a stall are counted too.
        mServer.NoteRequest(path, headers);

        LoopbackHttpServer::Response answer;
        if (!mServer.Find(path, answer))
        {
            answer.status = 404;
            answer.body = "not found";
            answer.contentType = "text/plain";
        }

        if (answer.stallBeforeHeaders)
        {
            // Returning without send() means this handler never writes a status line; the client
            // sees an open connection and silence.
            mServer.WaitForStop(60000);
            return;
        }

        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
        response.setContentType(answer.contentType);
        if (!answer.location.empty())
            response.set("Location", answer.location);
        // An announced length of 0 or more overrides the real size, so a test can promise more
        // than the body holds. With no length sent, closing the connection is what marks the end
        // of the body.
        if (answer.sendLength)
            response.setContentLength64(answer.announcedLength >= 0 ? answer.announcedLength
                                                                    : int64_t(answer.body.size()));
        else
            response.setKeepAlive(false);

        try
        {
            auto& out = response.send();
            const size_t chunk = answer.chunkBytes == 0 ? answer.body.size() : answer.chunkBytes;
            size_t sent = 0;
            while (sent < answer.body.size() && out.good() && !mServer.IsStopping())
            {
                // With a 1000-byte body, chunks of 300 and a stall after 500, the pieces are 300
                // and 200, then this holds the connection. The flush comes first so the client
                // really has those 500 bytes while it waits.
                if (answer.stallAfterBytes >= 0 && int64_t(sent) >= answer.stallAfterBytes)
                {
                    out.flush();
                    mServer.WaitForStop(60000);
                    return;
                }
                size_t piece = std::min(chunk, answer.body.size() - sent);
                // Cuts the piece to end exactly at the stall point; the check above has already
                // ensured the difference is positive.
                if (answer.stallAfterBytes >= 0)
                    piece = std::min(piece, size_t(answer.stallAfterBytes - int64_t(sent)));
                out.write(answer.body.data() + sent, std::streamsize(piece));
                sent += piece;
                if (answer.pauseMs > 0)
                {
                    out.flush();
                    if (mServer.WaitForStop(answer.pauseMs))
                        return;
                }
            }
            // Catches a stall point equal to the body size, where the loop ends before its own
            // check can run; an empty body with a stall after 0 lands here as well.
            if (answer.stallAfterBytes >= 0 && int64_t(sent) >= answer.stallAfterBytes)
            {
                out.flush();
                mServer.WaitForStop(60000);
            }
            else if (answer.closeDelayMs > 0)
            {
                out.flush();
                mServer.WaitForStop(answer.closeDelayMs);
            }
        }
        catch (const Poco::Exception&)
        {
            // The client went away (a canceled download): nothing to answer to.
        }
    }

private:
    LoopbackHttpServer& mServer;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit HandlerFactory(LoopbackHttpServer& server) : mServer(server) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Poco deletes the handler once the request is done.
        return new FixedAnswerHandler(mServer);
    }

private:
    LoopbackHttpServer& mServer;
};
} // namespace

LoopbackHttpServer::LoopbackHttpServer()
{
    // Port 0 lets the system pick a free port, so parallel test runs don't collide; the real one
    // is read back for GetUrl.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    mPort = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(kMaxConnections);
    params->setKeepAlive(false);
    // The HTTPServer takes ownership of the factory and params, but only borrows the thread pool.
    mServer = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this), mConnectionThreads, socket, params);
    mServer->start();
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Handlers must be told to stop before the join below, or a stalled one could hold the
    // destructor for up to 60 seconds.
    mStoppingFlag.store(true);
    mStopping.set();
    mServer->stopAll(true);
    // stopAll() returns while aborted connections may still be ending on their threads, and a
    // connection's end still reaches into the server (its stop event) and into this object.
    mConnectionThreads.joinAll();
    mServer.reset();
}

void LoopbackHttpServer::Set(const std::string& path, Response response)
{
    std::lock_guard<std::mutex> lock(mLock);
    mResponses[path] = std::move(response);
}

std::string LoopbackHttpServer::GetUrl(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

int LoopbackHttpServer::GetRequestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mLock);
    const auto found = mRequestCounts.find(path);
    return found == mRequestCounts.end() ? 0 : found->second;
}

std::string LoopbackHttpServer::GetLastRequestHeader(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mLock);
    const auto found = mLastHeaders.find(Poco::toLower(name));
    // An absent header and an empty one both give an empty string.
    return found == mLastHeaders.end() ? std::string() : found->second;
}

std::string LoopbackHttpServer::MakeBody(size_t size, uint32_t seed)
{
    std::string body(size, '\0');
    uint32_t x = seed;
    for (auto& c : body)
    {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat quickly. Seed 0 gives
        // x = 1013904223 first, hence byte 60. The same seed always yields the same body.
        c = char(x >> 24);
    }
    return body;
}

bool LoopbackHttpServer::Find(const std::string& path, Response& response)
{
    std::lock_guard<std::mutex> lock(mLock);
    const auto found = mResponses.find(path);
    if (found == mResponses.end())
        return false;
    // Copied under the lock, so a slow answer is sent without holding it and a later Set() doesn't
    // disturb it.
    response = found->second;
    return true;
}

void LoopbackHttpServer::NoteRequest(const std::string& path, const std::map<std::string, std::string>& headers)
{
    std::lock_guard<std::mutex> lock(mLock);
    ++mRequestCounts[path];
    // Replaces the whole map, so headers of an earlier request, whatever its path, don't linger.
    mLastHeaders = headers;
}
} // namespace Calliven::Testing
