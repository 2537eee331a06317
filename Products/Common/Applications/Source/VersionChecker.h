// The update check: a worker thread ("VersionChecker") that fetches the maker's RSS appcast,
// finds the first item for this application and this build's platform, and posts what it
// found to the message thread, where a newer version goes to the application's new-version
// hook and a check the user asked for also reports "up to date" or a communication error.
//
// Life cycle: created by ApplicationBase::CheckForUpdate -> startThread -> run fetches and
// reads the feed, posts at most one message and returns -> the finished checker is kept until
// the next check replaces it. A stop request interrupts the fetch (connecting or reading) and
// ends the reading of the feed at its next element; nothing is posted then. Stop waits for the
// thread without a time limit and never kills it.
#pragma once

#include <juce_events/juce_events.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

namespace Calliven::Common
{
class ApplicationContext;
class HttpDownload;

class VersionChecker : public juce::Thread, public juce::MessageListener, private juce::Thread::Listener
{
public:
    /** What one check found. */
    enum class Finding
    {
        NewVersion,  // a newer version, not the declined one
        UpToDate,    // the first matching item is not newer, or is the declined version
        NoUsableFeed // no document, no "channel", or no item for this application
    };

    struct Result
    {
        Finding finding = Finding::NoUsableFeed;
        juce::String version; // the offered version (NewVersion only)
        juce::String url;     // its address (NewVersion only)
    };

    using NewVersionCallback = std::function<void(juce::String version, juce::String url)>;

    /** The checker of one check. context gives the application's name and version and must
        outlive the checker; onNewVersion is called on the message thread with a newer
        version. declinedVersion is not offered (pass it empty for a manual check). The feed
        is fetched from feedAddress (https only; loopback http where the address policy
        allows it). Does not start the thread. Message thread. */
    VersionChecker(ApplicationContext* context, bool isManualCheck, juce::String declinedVersion,
                   NewVersionCallback onNewVersion, juce::String feedAddress = GetDefaultFeedAddress());

    /** Stops the thread (Stop). */
    ~VersionChecker() override;

    /** Asks the thread to stop and waits until run has returned, however long that takes; the
        fetch and the reading of the feed end promptly when asked, so the wait is short. Any
        thread but the checker's own. */
    void Stop();

    /** Fetches and reads the feed, then posts the result (see Evaluate); a silent check posts
        only a newer version. "VersionChecker" thread. */
    void run() override;

    /** Message thread: a newer version goes to onNewVersion; on a manual check, "up to date"
        and "no usable feed" show their message boxes. */
    void handleMessage(const juce::Message& message) override;

    /** Most bytes of an appcast; it is a few kilobytes. */
    static constexpr size_t kMaxFeedBytes = size_t(4) << 20;

    /** Reads an appcast's text (UTF-8, or UTF-16 with a byte-order mark) with the reader of
        outside XML; text that is not a well-formed document within its limits, or that has a
        document type, is no usable feed. The first item of the first "channel"
        whose title equals applicationName exactly and whose category equals category
        exactly decides; element names match without case, attribute names exactly. Its
        enclosure's "sparkle:version" is newer when it compares greater than runningVersion
        as a version number (component by component); a newer version equal to
        declinedVersion, a missing enclosure or a missing version count as up to date.
        abortFlag, when given, is polled while the feed is read; set, the feed counts as not
        usable. Pure; any thread. */
    static Result Evaluate(std::string_view feed, const juce::String& applicationName,
                           const juce::String& runningVersion, const juce::String& declinedVersion,
                           const juce::String& category, const std::atomic<bool>* abortFlag = nullptr);

    /** The build's appcast address with the product's query key "c". */
    static juce::String GetDefaultFeedAddress();

    /** The titles of the boxes a manual check shows; shown as they stand, untranslated. */
    static constexpr const char* ErrorTitle = "Error";
    static constexpr const char* UpToDateTitle = "You are up to date!";

    ApplicationContext* mContext;
    const bool mIsManualCheck;
    const juce::String mDeclinedVersion;
    const NewVersionCallback mOnNewVersion;
    const juce::String mFeedAddress;

private:
    void Post(const juce::String& version, const juce::String& url);
    void exitSignalSent() override;

    std::unique_ptr<HttpDownload> mDownload;
    std::atomic<bool> mStopRequested{false}; // polled while the feed is read

    JUCE_DECLARE_NON_COPYABLE(VersionChecker)
};
} // namespace Calliven::Common
