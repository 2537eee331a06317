// The update check's worker and its reading of the appcast; see VersionChecker.h.
#include "VersionChecker.h"

#include "ApplicationContext.h"
#include "ProjectConfig.h"
#include "Network/HttpDownload.h"
#include "Network/VersionNumber.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Calliven::Common
{
namespace
{
// What the checker posts to itself: a newer version with its address, or (manual check)
// an empty version with an empty url for "up to date" or the url "error".
class UpdateMessage : public juce::Message
{
public:
    UpdateMessage(const juce::String& newVersion, const juce::String& newUrl) : version(newVersion), url(newUrl) {}

    const juce::String version;
    const juce::String url;
};

const char* const ErrorUrl = "error";

// The appcast is a few kilobytes; anything far larger is not an appcast.
constexpr juce::int64 MaxFeedBytes = juce::int64(4) << 20;

const juce::XmlElement* FindChild(const juce::XmlElement& parent, const juce::String& name)
{
    for (auto* child : parent.getChildIterator())
        if (child->getTagName().equalsIgnoreCase(name))
            return child;
    return nullptr;
}

juce::String GetChildText(const juce::XmlElement& parent, const juce::String& name)
{
    const auto* child = FindChild(parent, name);
    return child != nullptr ? child->getAllSubText() : juce::String();
}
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
    addListener(this);
}

VersionChecker::~VersionChecker()
{
    stopThread(3000);
    removeListener(this);
}

juce::String VersionChecker::GetDefaultFeedAddress()
{
    return juce::URL(PELVANA_UPDATE_FEED_URL).withParameter("c", PELVANA_UPDATE_PRODUCT_CODE).toString(true);
}

VersionChecker::Result VersionChecker::Evaluate(const juce::XmlElement* feed, const juce::String& applicationName,
                                                const juce::String& runningVersion,
                                                const juce::String& declinedVersion, const juce::String& category)
{
    Result result;
    const auto* channel = feed != nullptr ? FindChild(*feed, "channel") : nullptr;
    if (channel == nullptr)
        return result;

    for (auto* item : channel->getChildIterator())
    {
        if (!item->getTagName().equalsIgnoreCase("item"))
            continue;
        if (GetChildText(*item, "title") != applicationName || GetChildText(*item, "category") != category)
            continue;

        // The first matching item decides, whatever later items offer.
        result.finding = Finding::UpToDate;
        const auto* enclosure = FindChild(*item, "enclosure");
        if (enclosure == nullptr)
            return result;
        const auto version = enclosure->getStringAttribute("sparkle:version");
        if (version.isNotEmpty() && VersionNumber::IsNewer(version, runningVersion) && version != declinedVersion)
        {
            result.finding = Finding::NewVersion;
            result.version = version;
            result.url = enclosure->getStringAttribute("url");
        }
        return result;
    }
    return result;
}

void VersionChecker::run()
{
    HttpDownload::Options options;
    options.requireStatus200 = false; // the body is read whatever the status
    options.requireLength = false;
    options.maxBytes = MaxFeedBytes;
    options.numRedirectsToFollow = 5;

    juce::MemoryBlock body;
    const auto download = mDownload->Run(mFeedAddress, options, body);
    if (threadShouldExit())
        return;

    std::unique_ptr<juce::XmlElement> feed;
    if (download.IsSuccess())
        feed = juce::XmlDocument::parse(juce::String::createStringFromData(body.getData(), int(body.getSize())));

    const auto result = Evaluate(feed.get(), mContext->mName, mContext->mVersion, mDeclinedVersion,
                                 PELVANA_UPDATE_CATEGORY);
    if (threadShouldExit())
        return;
    if (result.finding == Finding::NewVersion)
        Post(result.version, result.url);
    else if (mIsManualCheck)
        Post({}, result.finding == Finding::UpToDate ? juce::String() : juce::String(ErrorUrl));
}

void VersionChecker::Post(const juce::String& version, const juce::String& url)
{
    postMessage(new UpdateMessage(version, url));
}

void VersionChecker::exitSignalSent()
{
    mDownload->Cancel();
}

void VersionChecker::handleMessage(const juce::Message& message)
{
    const auto* update = dynamic_cast<const UpdateMessage*>(&message);
    if (update == nullptr)
        return;

    if (update->version.isNotEmpty())
    {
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
