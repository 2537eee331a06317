// The product-information list: a worker thread ("VersionInfoDownloader") that fetches the
// maker's XML list once and turns it into the downloadable system versions of every product,
// newest first. The version selection page creates it, sets the finish callback, starts it,
// and reads the result on the message thread after the callback. Nothing here is specific to
// one instrument: address, root and entry element names are constructor arguments.
//
// Life cycle: constructed (Loading) -> startThread -> run fetches, parses, sets Loaded or
// Failed once, calls mOnLoadFinished on the worker -> the owner calls Stop (a stop request
// cancels a fetch in progress and ends a parse at its next element, and Stop waits for run to
// return, so nothing writes into the object once it returns) and deletes the object.
#pragma once

#include "Network/HttpDownload.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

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

    /** Stops the thread (Stop); the owner has normally done so already. */
    ~ProductVersionInfo() override;

    /** Asks the thread to stop and waits until run has returned, however long that takes: it
        never kills the thread, so nothing writes into this object afterwards. A stop cancels
        the fetch and ends the parse at its next element, so the wait is short. Any thread
        but the worker. */
    void Stop();

    /** Most records (product name and version pairs) one list may give; a longer list is
        refused as a whole. */
    static constexpr int kMaxRecords = 200000;

    /** Most bytes of a list. */
    static constexpr size_t kMaxDocumentBytes = size_t(16) << 20;

    /** Parses a product-information document (UTF-8, or UTF-16 with a byte-order mark) into
        products. Returns Loaded when at least one product resulted, otherwise Failed (text that
        is not well-formed XML or beyond the reader's limits, a root element named otherwise, no
        usable entry, more than kMaxRecords records, or abortFlag set while parsing); products is
        replaced, except when the text is no acceptable document (everything but a root named
        otherwise or no usable entry), which leaves it untouched. Each product's versions come
        newest first (VersionNumber order; equal versions in document order). Time grows with
        the records times the logarithm of their number. Pure; any thread. */
    static LoadStatus ParseDocument(std::string_view document, const juce::String& rootElementName,
                                    const juce::String& entryElementName, ProductMap& products,
                                    const std::atomic<bool>* abortFlag = nullptr);

    /** The fetch options of the list: GET, any status, any length, at most kMaxDocumentBytes, 5000 ms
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
    std::atomic<bool> mStopRequested{false}; // polled by the parse
};
} // namespace Calliven::Common
