// One HTTP(S) GET into memory through the framework's web streams (libcurl on Linux), with
// the guards every fetch of outside data needs: the address policy (https, or loopback http
// in tests) on the first address and on every redirect, a connection time-out that also ends
// a transfer that stalls, a cancel that interrupts a blocked read from any thread, a block
// reserved (not touched) for the announced length with large pages asked for, and a size
// limit past which the download fails instead of exhausting memory. The product list, the
// update feed and the restore-image download all run on it.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Calliven::Common
{
class HttpDownload
{
public:
    enum class Status
    {
        Succeeded,
        AddressRefused,   // not https (or not loopback http while that is allowed), the first
                          // address or one a redirect leads to
        ConnectionFailed, // no response: unreachable, refused, time-out before the headers, or
                          // more redirects than allowed
        BadStatus,        // a status code other than 200 where 200 is required
        Incomplete,       // the body ended early, stalled, or came without a length where one is required
        TooLarge,         // announced or received length over the limit, or memory ran out
        Canceled          // Cancel() was called
    };

    struct Options
    {
        /** Extra request header lines, "Name: value", separated by "\r\n". */
        juce::String extraHeaders;
        /** Connection time-out; the same span without progress (under 100 bytes per second)
            ends a transfer that has started (the framework's stall rule). At least 1000. */
        int connectionTimeoutMs = 5000;
        /** Redirects (301, 302, 303, 307, 308 with a Location) followed one by one; every
            address on the way must pass the address policy. */
        int numRedirectsToFollow = 1;
        bool requireStatus200 = true;
        /** Success only when the server announced a length and exactly that many bytes came. */
        bool requireLength = true;
        /** Largest body accepted. */
        juce::int64 maxBytes = juce::int64(8) << 30;
        /** Most address space reserved ahead of the data from an announced length (never more
            than maxBytes allows). Pages are only touched as data arrives, so a length that no
            data follows costs address space, not memory; reserving the whole block at once,
            with large pages asked for, spares the moves and page faults of a growing block. */
        size_t maxPreallocation = size_t(4) << 30;
        /** Smallest number of bytes asked of the stream per read; progress is reported once
            per read. While reads return at once the size doubles, up to 4 MiB, and it halves
            again when a read waits long, so a fast link is not slowed by small reads (the
            stream moves its buffered rest on every read) and a slow one still reports often. */
        int chunkSize = 8192;
    };

    struct Result
    {
        Status status = Status::ConnectionFailed;
        int statusCode = 0;                // the server's status code, 0 when none came
        juce::int64 reportedLength = -1;   // the announced length, -1 when none
        juce::int64 bytesReceived = 0;

        bool IsSuccess() const { return status == Status::Succeeded; }
    };

    /** Called on the downloading thread after every read that returned data. */
    using ProgressCallback = std::function<void(juce::int64 bytesReceived, juce::int64 reportedLength)>;

    HttpDownload() = default;
    ~HttpDownload();

    /** Fetches address with GET and puts the body into destination (its previous content is
        dropped; on failure or cancel it holds what arrived, cut to size). Redirects are followed
        here, one request per address, each address checked before it is requested. Blocks the calling
        thread until the transfer ends, fails, times out or is canceled. One Run at a time
        per object. */
    Result Run(const juce::String& address, const Options& options, juce::MemoryBlock& destination,
               const ProgressCallback& progress = {});

    /** Makes a running Run return Canceled at once (a blocked connect or read is interrupted:
        the stream is canceled and the downloading thread woken out of its wait), and every
        later Run return Canceled at once. Any thread, never blocks for long. */
    void Cancel();

    /** True once Cancel() has been called. Any thread. */
    bool IsCanceled() const { return mCanceled.load(); }

    HttpDownload(const HttpDownload&) = delete;
    HttpDownload& operator=(const HttpDownload&) = delete;

    /** The address a redirect's Location leads to from base: absolute, scheme-relative
        ("//host/..."), absolute path ("/...") or relative to base's folder. Pure. */
    static juce::String ResolveRedirect(const juce::String& base, const juce::String& location);

private:
    // One request; redirectTo is set (and nothing read) when the answer is a redirect that
    // followRedirect allows.
    Result Transfer(juce::WebInputStream& stream, const Options& options, juce::MemoryBlock& destination,
                    const ProgressCallback& progress, bool followRedirect, juce::String& redirectTo);

    // Canceled when Cancel() was called, Incomplete when the stream failed, else Succeeded;
    // asked under mStreamLock.
    Status CanceledOrFailed(const juce::WebInputStream& stream);

    std::atomic<bool> mCanceled{false};
    std::mutex mStreamLock;                  // guards mStream against Cancel() from other threads
    juce::WebInputStream* mStream = nullptr; // the open stream while Run is inside a transfer
    uintptr_t mRunThread = 0;                // the thread inside Run while mStream is set
};

/** Readable name of a status, for logs and test output. */
const char* GetStatusName(HttpDownload::Status status);
} // namespace Calliven::Common
