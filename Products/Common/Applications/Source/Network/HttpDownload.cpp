// The guarded GET into memory; see HttpDownload.h.
#include "Network/HttpDownload.h"

#include "Network/RemoteAddressPolicy.h"

#include "MemoryAdvice.h"
#include "ThreadWake.h"

#include <new>

#if defined(__SANITIZE_THREAD__)
// Checked builds only. Cancel() closes the framework's stream from another thread, as the
// framework means its cancel() to be used: the stream clears its handle under its own lock. But
// each read() (and each look at the status or length) first asks isError(), which reads that
// handle without the lock, and ignores the answer; the read then takes the lock and checks the
// handle again before it uses it. A cancel landing between the two is a race on one aligned
// pointer inside the framework that changes nothing, and not ours to mend: the detector is told
// to leave reports that pass through isError(). Our own looks at isError() are made under
// mStreamLock, which Cancel() holds around the close (CanceledOrFailed), so they never meet it.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:juce::WebInputStream::isError\n";
}
#endif

namespace Calliven::Common
{
namespace
{
constexpr size_t kMinimumGrowth = size_t(1) << 20;
constexpr int kLargestChunk = 4 << 20;
constexpr double kQuickReadMs = 20.0; // a read this fast found its bytes waiting: ask for more
constexpr double kSlowReadMs = 200.0; // a read this slow waited for the network: ask for less

// Size for a block that is full: doubling (at least 1 MiB more), but never past the announced
// length while the data has not passed it, so an honest length costs one allocation.
size_t GetGrownCapacity(size_t capacity, size_t needed, juce::int64 reportedLength, juce::int64 limit)
{
    size_t grown = capacity + juce::jmax(capacity, kMinimumGrowth);
    if (reportedLength >= 0 && size_t(reportedLength) + 1 >= needed)
        grown = juce::jmin(grown, size_t(reportedLength) + 1);
    grown = juce::jmax(grown, needed);
    return juce::jmin(grown, size_t(limit) + 1);
}
} // namespace

HttpDownload::~HttpDownload() = default;

HttpDownload::Result HttpDownload::Run(const juce::String& address, const Options& options,
                                       juce::MemoryBlock& destination, const ProgressCallback& progress)
{
    destination.setSize(0);
    Result result;

    // The library's own redirect following would check only the first address, so every hop
    // is a request of its own, checked first.
    juce::String current = address;
    for (int hop = 0;; ++hop)
    {
        if (!RemoteAddressPolicy::IsAllowed(current))
        {
            result.status = Status::AddressRefused;
            return result;
        }

        juce::WebInputStream stream(juce::URL::createWithoutParsing(current), false);
        stream.withExtraHeaders(options.extraHeaders)
            .withConnectionTimeout(juce::jmax(1000, options.connectionTimeoutMs))
            .withNumRedirectsToFollow(0);

        {
            std::lock_guard<std::mutex> lock(mStreamLock);
            if (mCanceled.load())
            {
                result.status = Status::Canceled;
                return result;
            }
            mStream = &stream;
            mRunThread = Platform::GetCurrentThreadToken();
        }

        juce::String redirectTo;
        result = Transfer(stream, options, destination, progress, options.numRedirectsToFollow > 0, redirectTo);

        {
            std::lock_guard<std::mutex> lock(mStreamLock);
            mStream = nullptr;
        }
        if (redirectTo.isEmpty())
            return result;
        if (hop >= options.numRedirectsToFollow)
        {
            result = {};
            result.status = Status::ConnectionFailed; // too many redirects
            return result;
        }
        current = ResolveRedirect(current, redirectTo);
    }
}

juce::String HttpDownload::ResolveRedirect(const juce::String& base, const juce::String& location)
{
    const auto target = location.trim();
    // A scheme: letters, digits, "+", "-", "." up to the first ":", before any "/", "?" or "#".
    const int colon = target.indexOfChar(':');
    const int firstSeparator = target.indexOfAnyOf("/?#");
    if (colon > 0 && (firstSeparator < 0 || colon < firstSeparator)
        && target.substring(0, colon).containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")
        && juce::CharacterFunctions::isLetter(target[0]))
        return target;

    const int schemeEnd = base.indexOf("://");
    const auto scheme = base.substring(0, schemeEnd);
    if (target.startsWith("//"))
        return scheme + ":" + target;

    const auto rest = base.substring(schemeEnd + 3);
    const int authorityEnd = rest.indexOfAnyOf("/?#");
    const auto origin = base.substring(0, schemeEnd + 3) + (authorityEnd < 0 ? rest : rest.substring(0, authorityEnd));
    if (target.startsWithChar('/'))
        return origin + target;

    auto path = authorityEnd < 0 ? juce::String("/") : rest.substring(authorityEnd);
    path = path.upToFirstOccurrenceOf("?", false, false).upToFirstOccurrenceOf("#", false, false);
    const auto folder = path.startsWithChar('/') ? path.upToLastOccurrenceOf("/", true, false) : juce::String("/");
    return origin + folder + target;
}

HttpDownload::Result HttpDownload::Transfer(juce::WebInputStream& stream, const Options& options,
                                            juce::MemoryBlock& destination, const ProgressCallback& progress,
                                            bool followRedirect, juce::String& redirectTo)
{
    Result result;
    const bool connected = stream.connect(nullptr);

    if (mCanceled.load())
    {
        result.status = Status::Canceled;
        return result;
    }
    if (!connected)
    {
        result.status = Status::ConnectionFailed;
        return result;
    }

    // A short answer can arrive and end (even with an error, such as a body cut short) while
    // connecting; it still has a status and buffered bytes, and the read loop judges it.
    result.statusCode = stream.getStatusCode();
    if (const auto failed = CanceledOrFailed(stream); failed == Status::Canceled)
    {
        result.status = Status::Canceled;
        return result;
    }
    else if (failed == Status::Incomplete && result.statusCode <= 0)
    {
        result.status = Status::ConnectionFailed;
        return result;
    }
    result.reportedLength = stream.getTotalLength();

    const int code = result.statusCode;
    if (followRedirect && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308))
    {
        redirectTo = stream.getResponseHeaders()["Location"];
        if (redirectTo.isNotEmpty())
            return result;
    }

    if (options.requireStatus200 && result.statusCode != 200)
    {
        result.status = Status::BadStatus;
        return result;
    }
    if (result.reportedLength > options.maxBytes)
    {
        result.status = Status::TooLarge;
        return result;
    }
    // Nothing without a length can succeed, so nothing of it is read.
    if (options.requireLength && result.reportedLength < 0)
    {
        result.status = Status::Incomplete;
        return result;
    }

    size_t capacity = 0;
    size_t received = 0;
    const int smallestChunk = juce::jlimit(1, kLargestChunk, options.chunkSize);
    int chunkSize = smallestChunk;

    try
    {
        if (result.reportedLength >= 0)
        {
            capacity = juce::jmin(size_t(result.reportedLength) + 1, options.maxPreallocation);
            destination.setSize(capacity, false);
            Platform::AdviseLargePages(destination.getData(), capacity);
        }

        for (;;)
        {
            if (mCanceled.load())
            {
                result.status = Status::Canceled;
                break;
            }
            if (juce::int64(received) > options.maxBytes)
            {
                result.status = Status::TooLarge;
                break;
            }
            if (received == capacity)
            {
                capacity = GetGrownCapacity(capacity, received + 1, result.reportedLength, options.maxBytes);
                destination.setSize(capacity, false);
                // Most of a large download's time goes to mapping in fresh pages; large pages
                // need far fewer faults. The block may have moved, so the hint is renewed.
                Platform::AdviseLargePages(destination.getData(), capacity);
            }

            const int toRead = int(juce::jmin(size_t(chunkSize), capacity - received));
            const double readStart = juce::Time::getMillisecondCounterHiRes();
            const int got = stream.read(static_cast<char*>(destination.getData()) + received, toRead);
            const double readMs = juce::Time::getMillisecondCounterHiRes() - readStart;
            if (got == toRead && toRead == chunkSize && readMs < kQuickReadMs)
                chunkSize = juce::jmin(chunkSize * 2, kLargestChunk);
            else if (readMs > kSlowReadMs)
                chunkSize = juce::jmax(chunkSize / 2, smallestChunk);

            if (got <= 0)
            {
                if (const auto failed = CanceledOrFailed(stream); failed != Status::Succeeded)
                    result.status = failed;
                else if (options.requireLength && juce::int64(received) != result.reportedLength)
                    result.status = Status::Incomplete;
                else
                    result.status = Status::Succeeded;
                break;
            }

            received += size_t(got);
            result.bytesReceived = juce::int64(received);
            if (progress)
                progress(result.bytesReceived, result.reportedLength);
        }
    }
    catch (const std::bad_alloc&)
    {
        result.status = Status::TooLarge;
    }

    destination.setSize(received, false);
    return result;
}

HttpDownload::Status HttpDownload::CanceledOrFailed(const juce::WebInputStream& stream)
{
    // Under the lock Cancel() takes: a cancel that closed the stream meanwhile is seen as the
    // cancel it is, never as the stream's failure, and this look never meets the close.
    std::lock_guard<std::mutex> lock(mStreamLock);
    if (mCanceled.load())
        return Status::Canceled;
    return stream.isError() ? Status::Incomplete : Status::Succeeded;
}

void HttpDownload::Cancel()
{
    mCanceled.store(true);
    std::lock_guard<std::mutex> lock(mStreamLock);
    if (mStream != nullptr)
    {
        // The stream notices its cancel only after its wait for the socket, which lasts up to
        // a second; the wake ends that wait now. The stream is canceled first, so the wait
        // that the wake interrupts, or any that would follow it, finds the stream closed.
        mStream->cancel();
        Platform::WakeThread(mRunThread);
    }
}

const char* GetStatusName(HttpDownload::Status status)
{
    switch (status)
    {
    case HttpDownload::Status::Succeeded:
        return "Succeeded";
    case HttpDownload::Status::AddressRefused:
        return "AddressRefused";
    case HttpDownload::Status::ConnectionFailed:
        return "ConnectionFailed";
    case HttpDownload::Status::BadStatus:
        return "BadStatus";
    case HttpDownload::Status::Incomplete:
        return "Incomplete";
    case HttpDownload::Status::TooLarge:
        return "TooLarge";
    case HttpDownload::Status::Canceled:
        return "Canceled";
    }
    return "Unknown";
}
} // namespace Calliven::Common
