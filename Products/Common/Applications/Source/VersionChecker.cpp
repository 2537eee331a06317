// The update check's worker and its reading of the appcast; see VersionChecker.h.
#include "VersionChecker.h"

#include "ApplicationContext.h"
#include "Network/WorkerThreadStop.h"
#include "ProjectConfig.h"
#include "Network/HttpDownload.h"
#include "Network/OutsideXmlReader.h"
#include "Network/VersionNumber.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <string>

namespace Calliven::Common
{
namespace
{
// What the checker posts to itself: a newer version with its address, or (manual check)
// an empty version with an empty url for "up to date" or the url "error".
class UpdateMessage : public juce::Message
{
public:
    // Both strings are const because the message is built on the worker thread and read on the
    // message thread.
    UpdateMessage(const juce::String& newVersion, const juce::String& newUrl) : version(newVersion), url(newUrl) {}

    const juce::String version;
    const juce::String url;
};

// Travels in the url of a message whose version is empty. handleMessage looks at the version
// first, so an offered version is never taken for the error.
const char* const ErrorUrl = "error";

// The appcast's elements are a few levels deep: root, channel, item, title.
constexpr int kMaxFeedDepth = 16;

bool IsNamed(const char* name, const char* expected)
{
    return juce::String::fromUTF8(name).equalsIgnoreCase(expected);
}

// Finds, while the parser runs, the first item of the first "channel" whose title and category
// match (element names without case). An element's text is all text inside it, nested
// elements included; of several children with one name the first counts.
class FeedReader : public OutsideXmlReader::Handler
{
public:
    FeedReader(const juce::String& applicationName, const juce::String& category)
        : mApplicationName(applicationName), mCategory(category)
    {
    }

    // Once the answer is known, later elements are ignored but true is still returned; Evaluate
    // uses the answer only if the whole document parsed.
    bool StartElement(int depth, const char* name, const XmlAttributes& attributes) override
    {
        if (found || channelDone)
            return true;
        // The root's name is not checked. A second channel is never entered, because the end of
        // the first one sets channelDone.
        if (depth == 1 && !inChannel)
            inChannel = IsNamed(name, "channel");
        else if (depth == 2 && inChannel && IsNamed(name, "item"))
            mItem = Item();
        else if (depth == 3 && mItem && mCapture == nullptr)
        {
            if (IsNamed(name, "title") && !mItem->hasTitle)
            {
                // Set when the element starts, so an empty first title still counts and a second
                // title cannot replace it.
                mItem->hasTitle = true;
                mCapture = &mItem->title;
            }
            else if (IsNamed(name, "category") && !mItem->hasCategory)
            {
                mItem->hasCategory = true;
                mCapture = &mItem->category;
            }
            else if (IsNamed(name, "enclosure") && !mItem->hasEnclosure)
            {
                mItem->hasEnclosure = true;
                mItem->version = attributes.Get("sparkle:version");
                mItem->url = attributes.Get("url");
            }
        }
        return true;
    }

    void EndElement(int depth, const char*) override
    {
        if (found || channelDone)
            return;
        // Only the end of the item's direct child stops the capture. Nested elements end at depth
        // 4 or deeper, so "Vell <b>Pelvana</b>" is gathered as "Vell Pelvana".
        if (depth == 3)
            mCapture = nullptr;
        else if (depth == 2 && mItem)
        {
            // The bytes are decoded only now that the text is complete, so a character split
            // between two Text calls is whole again. The comparison is exact: case and surrounding
            // blanks count.
            if (juce::String::fromUTF8(mItem->title.data(), int(mItem->title.size())) == mApplicationName
                && juce::String::fromUTF8(mItem->category.data(), int(mItem->category.size())) == mCategory)
            {
                found = true;
                hasEnclosure = mItem->hasEnclosure;
                version = mItem->version;
                url = mItem->url;
            }
            // mCapture points into mItem, but the end of the child at depth 3 has already cleared
            // it, so no pointer to the dropped item remains.
            mItem.reset();
        }
        else if (depth == 1 && inChannel)
            channelDone = true;
    }

    void Text(int, const char* text, int length) override
    {
        if (mCapture != nullptr && !found)
            mCapture->append(text, size_t(length));
    }

    bool found = false; // the deciding item
    bool hasEnclosure = false;
    juce::String version, url;

private:
    struct Item
    {
        std::string title, category;
        bool hasTitle = false, hasCategory = false, hasEnclosure = false;
        juce::String version, url;
    };

    const juce::String mApplicationName;
    const juce::String mCategory;
    bool inChannel = false;
    bool channelDone = false;
    // Holds a value only between the start and the end of an item inside the channel.
    std::optional<Item> mItem;
    // The title or category of mItem that Text appends to; null while neither is open.
    std::string* mCapture = nullptr;
};
} // namespace

VersionChecker::VersionChecker(ApplicationContext* context, bool isManualCheck, juce::String declinedVersion,
                               NewVersionCallback onNewVersion, juce::String feedAddress)
    : juce::Thread("VersionChecker"),
      mContext(context),
      mIsManualCheck(isManualCheck),
      mDeclinedVersion(std::move(declinedVersion)),
      mOnNewVersion(std::move(onNewVersion)),
      mFeedAddress(std::move(feedAddress)),
      mDownload(std::make_unique<HttpDownload>())
{
    // JUCE calls exitSignalSent on registered listeners when the thread is asked to exit; without
    // this a stop request could not interrupt the download.
    addListener(this);
}

VersionChecker::~VersionChecker()
{
    // The worker uses the download, the flag and the strings of this object, so it must have ended
    // before they are destroyed. The listener is removed only afterwards, since the stop request
    // has to reach exitSignalSent.
    Stop();
    removeListener(this);
}

void VersionChecker::Stop()
{
    StopThreadAndWait(*this);
}

juce::String VersionChecker::GetDefaultFeedAddress()
{
    return juce::URL(PELVANA_UPDATE_FEED_URL).withParameter("c", PELVANA_UPDATE_PRODUCT_CODE).toString(true);
}

VersionChecker::Result VersionChecker::Evaluate(std::string_view feed, const juce::String& applicationName,
                                                const juce::String& runningVersion,
                                                const juce::String& declinedVersion, const juce::String& category,
                                                const std::atomic<bool>* abortFlag)
{
    // Starts as NoUsableFeed, so the early return below reports exactly that.
    Result result;
    FeedReader reader(applicationName, category);
    const auto outcome = OutsideXmlReader::Parse(feed.data(), feed.size(), reader, {kMaxFeedBytes, kMaxFeedDepth}, abortFlag);
    if (outcome != OutsideXmlReader::Outcome::Parsed || !reader.found)
        return result;

    // The first matching item decides, whatever later items offer.
    result.finding = Finding::UpToDate;
    if (!reader.hasEnclosure)
        return result;
    const auto& version = reader.version;
    // With 1.0.2 running, 1.0.10 is newer, because 10 is compared with 2 as a number. The declined
    // version is compared as text, so only the identical spelling is held back.
    if (version.isNotEmpty() && VersionNumber::IsNewer(version, runningVersion) && version != declinedVersion)
    {
        result.finding = Finding::NewVersion;
        result.version = version;
        result.url = reader.url;
    }
    return result;
}

void VersionChecker::run()
{
    HttpDownload::Options options;
    options.requireStatus200 = false; // the body is read whatever the status
    options.requireLength = false;
    options.maxBytes = juce::int64(kMaxFeedBytes);
    options.numRedirectsToFollow = 5;

    juce::MemoryBlock body;
    const auto download = mDownload->Run(mFeedAddress, options, body);
    if (threadShouldExit())
        return;

    // A failed download is passed on as an empty feed; no item can be found in it, so Evaluate
    // answers NoUsableFeed and needs no separate error path. The view points into body, which
    // outlives it.
    const auto feed = download.IsSuccess()
                          ? std::string_view(static_cast<const char*>(body.getData()), body.getSize())
                          : std::string_view();
    const auto result = Evaluate(feed, mContext->mName, mContext->mVersion, mDeclinedVersion, PELVANA_UPDATE_CATEGORY,
                                 &mStopRequested);
    // Asked again because a stop during the reading also makes Evaluate answer NoUsableFeed, which
    // a manual check would otherwise post as a communication error.
    if (threadShouldExit())
        return;
    if (result.finding == Finding::NewVersion)
        Post(result.version, result.url);
    else if (mIsManualCheck)
        Post({}, result.finding == Finding::UpToDate ? juce::String() : juce::String(ErrorUrl));
}

void VersionChecker::Post(const juce::String& version, const juce::String& url)
{
    // JUCE takes ownership of the message and delivers it on the message thread; if the checker
    // has been deleted by then, the message is dropped.
    postMessage(new UpdateMessage(version, url));
}

void VersionChecker::exitSignalSent()
{
    // Atomic because the thread that asks for the stop writes it while the worker may be polling
    // it inside Evaluate.
    mStopRequested.store(true); // ends a feed being read at its next element
    mDownload->Cancel();
}

void VersionChecker::handleMessage(const juce::Message& message)
{
    const auto* update = dynamic_cast<const UpdateMessage*>(&message);
    if (update == nullptr)
        return;

    if (update->version.isNotEmpty())
    {
        // The callback may be empty; the newer version is then dropped without a message box.
        if (mOnNewVersion)
            mOnNewVersion(update->version, update->url);
    }
    else if (update->url == ErrorUrl)
    {
        juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, ErrorTitle,
                                               "Unable to communicate with server.", {}, nullptr, nullptr);
    }
    else
    {
        juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, UpToDateTitle,
                                               "This is the latest version of " + mContext->mName + ".", {},
                                               nullptr, nullptr);
    }
}
} // namespace Calliven::Common
