// The product-information list: a worker thread ("VersionInfoDownloader") that fetches the
// maker's XML list once and turns it into the downloadable system versions of every product,
// newest first. The version selection page creates it, sets the finish callback, starts it,
// and reads the result on the message thread after the callback. Nothing here is specific to
// one instrument: address, root and entry element names are constructor arguments.
//
// Life cycle: constructed (Loading) -> startThread -> run fetches, parses, sets Loaded or
// Failed once, calls mOnLoadFinished on the worker -> the owner stops the thread (a stop
// request cancels a fetch in progress, so the thread ends promptly) and deletes the object.
#pragma once

#include "Network/HttpDownload.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <mutex>

namespace Calliven::Common
{
class ProductVersionInfo : public juce::Thread, private juce::Thread::Listener
{
public:
    /** One downloadable version of one product. All six strings empty stands for no row. */
    struct VersionInfo
    {
        juce::String product;
        juce::String version;
        juce::String architecture;
        juce::String url;
        juce::String releaseNotesUrl;
        juce::String incompatibleProducts; // raw attribute text, interpreted by the product page

        bool IsEmpty() const;
        bool operator==(const VersionInfo& other) const;
        bool operator!=(const VersionInfo& other) const { return !(*this == other); }
    };

    enum LoadStatus : int
    {
        Loading = 0,
        Failed = 1,
        Loaded = 2
    };

    /** Product name -> its versions, newest first (VersionNumber order; equal versions in
        document order). Names in ascending code-point order. */
    using ProductMap = std::map<juce::String, juce::Array<VersionInfo>>;

    /** Stores the address and the two element names; status Loading, map empty, no callback.
        Does not start the thread. */
    ProductVersionInfo(const juce::String& url, const juce::String& rootElementName,
                       const juce::String& entryElementName);

    /** The owner stops the thread first (stopThread); stopping it here too is a safety net. */
    ~ProductVersionInfo() override;

    /** Parses a product-information document's text into products. Returns Loaded when at
        least one product resulted, otherwise Failed (text that is not XML, a root element
        named otherwise, no usable entry); products is cleared first, except for text that is
        not XML, which leaves it untouched. Pure; any thread. */
    static LoadStatus ParseDocument(const juce::String& text, const juce::String& rootElementName,
                                    const juce::String& entryElementName, ProductMap& products);

    /** Inserts record into a newest-first array: after every record whose version is newer or
        equal (VersionNumber), so equal versions keep their insertion order. */
    static void InsertSorted(juce::Array<VersionInfo>& versions, const VersionInfo& record);

    /** The fetch options of the list: GET, any status, any length, at most 16 MiB, 5000 ms
        connection and stall time-out, up to 5 redirects. */
    static HttpDownload::Options GetFetchOptions();

    /** Called once at the end of run, on the worker thread, with true when Loaded. Set before
        startThread. */
    std::function<void(bool)> mOnLoadFinished;

    /** Written once by the worker before mOnLoadFinished; read on the message thread after it. */
    std::atomic<LoadStatus> mLoadStatus{Loading};

    const juce::String mUrl;
    const juce::String mRootElementName;
    const juce::String mEntryElementName;

    /** Written only by the worker, under mProductsLock; readers that may overlap a parse
        hold the lock, readers after the callback need not. */
    ProductMap mProducts;
    std::mutex mProductsLock;

    void run() override;

private:
    void exitSignalSent() override;

    HttpDownload mDownload;
};
} // namespace Calliven::Common
