// How soon a download that the server holds ends once it is cancelled: HttpDownload::Run
// against a loopback listener that takes the request and never answers, cancelled from another
// thread at a random point of the client's wait for the socket, timed from Cancel() until Run
// has returned. The framework's stream waits for its socket up to a second at a time and looks
// at its cancel only between those waits; the cancel wakes the waiting thread, so the stop
// takes milliseconds. Every stop of a download, a product-list fetch or an update check whose
// server holds it goes this way. Goal (scripts/run-benchmarks.sh): median under 50 ms.
#include "Network/HttpDownload.h"
#include "Network/RemoteAddressPolicy.h"

#include "BenchmarkTiming.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
/** A loopback listener that takes connections and reads their requests, never answering. */
class SilentListener
{
public:
    SilentListener() : mListener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (mListener < 0 || ::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(mListener, 16) != 0 || ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mPort = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        for (const int connection : mConnections)
            ::close(connection);
        if (mListener >= 0)
            ::close(mListener);
    }

    int GetPort() const { return mPort; }

    /** Takes the next connection and reads its request to the end of its headers: the client
        then waits for an answer. False when none comes. */
    bool TakeRequest()
    {
        const int connection = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return false;
        mConnections.push_back(connection);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos)
        {
            const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
            if (got <= 0)
                return false;
            request.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

private:
    int mListener;
    int mPort = 0;
    std::vector<int> mConnections;
};

void BM_CancelOfAHeldDownload(benchmark::State& state)
{
    Calliven::Common::RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
    SilentListener listener;
    if (listener.GetPort() == 0)
        return state.SkipWithError("no loopback listener");
    const juce::String address = "http://127.0.0.1:" + juce::String(listener.GetPort()) + "/held.zip";
    const int stops = BenchmarkTiming::QuickMode() ? 3 : 15;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delayMs(0, 999);
    std::vector<double> stopMs;
    bool allCanceled = true;
    for (auto _ : state)
    {
        for (int i = 0; i < stops; ++i)
        {
            Calliven::Common::HttpDownload download;
            juce::MemoryBlock block;
            Calliven::Common::HttpDownload::Status status{};
            std::thread worker([&] { status = download.Run(address, {}, block).status; });
            if (!listener.TakeRequest())
            {
                download.Cancel();
                worker.join();
                return state.SkipWithError("the download sent no request");
            }
            // Somewhere in the stream's wait for the socket (up to a second).
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
            const auto start = std::chrono::steady_clock::now();
            download.Cancel();
            worker.join();
            stopMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            allCanceled = allCanceled && status == Calliven::Common::HttpDownload::Status::Canceled;
        }
    }
    std::sort(stopMs.begin(), stopMs.end());
    state.counters["median ms"] = stopMs[stopMs.size() / 2];
    state.counters["max ms"] = stopMs.back();
    state.counters["all canceled"] = allCanceled ? 1 : 0;
}
BENCHMARK(BM_CancelOfAHeldDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
