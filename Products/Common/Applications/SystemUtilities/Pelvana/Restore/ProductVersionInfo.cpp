// The product-information list worker and its parser; see ProductVersionInfo.h.
#include "Restore/ProductVersionInfo.h"

#include "Network/OutsideXmlReader.h"
#include "Network/WorkerThreadStop.h"
#include "Network/VersionNumber.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Calliven::Common
{
namespace
{
// The list is flat (entries are children of the root); anything much deeper is no list.
constexpr int kMaxDepth = 16;

// public is true when it starts (after leading white space) with 1, t, y, T or Y; a missing
// attribute counts as true.
bool IsPublic(const XmlAttributes& entry)
{
    if (!entry.Has("public"))
        return true;
    const auto value = entry.Get("public").trimStart();
    return value.isNotEmpty() && juce::String("1tyTY").containsChar(value[0]);
}

// Entries of one list, gathered per product in document order while the parser runs.
class ListReader : public OutsideXmlReader::Handler
{
public:
    ListReader(const juce::String& rootElementName, const juce::String& entryElementName)
        : mRootName(rootElementName.toStdString()), mEntryName(entryElementName.toStdString())
    {
    }

    bool StartElement(int depth, const char* name, const XmlAttributes& attributes) override
    {
        if (depth == 0)
            rootMatches = mRootName == name;
        if (depth != 1 || !rootMatches || mEntryName != name)
            return true;

        // Non-empty is judged on the raw values, before any trimming.
        const auto productList = attributes.Get("product");
        const auto version = attributes.Get("version");
        const auto architecture = attributes.Get("architecture");
        const auto url = attributes.Get("url");
        if (!IsPublic(attributes) || productList.isEmpty() || version.isEmpty() || architecture.isEmpty()
            || url.isEmpty())
            return true;
        const auto releaseNotesUrl = attributes.Get("releaseNotesUrl");
        const auto incompatibleProducts = attributes.Get("incompatibleProducts");

        // Every comma ends a token, so "A," names A and the empty product. The tokens are cut
        // one by one so that a list of commas stops at the record limit.
        auto tokenStart = productList.getCharPointer();
        for (;;)
        {
            if (++records > ProductVersionInfo::kMaxRecords)
            {
                tooManyRecords = true;
                return false;
            }
            auto tokenEnd = tokenStart;
            while (!tokenEnd.isEmpty() && *tokenEnd != ',')
                ++tokenEnd;
            const auto name = juce::String(tokenStart, tokenEnd).trim();
            products[name].push_back({entryVersions.size(), {name, version, architecture, url, releaseNotesUrl,
                                                             incompatibleProducts}});
            if (tokenEnd.isEmpty())
                break;
            tokenStart = tokenEnd + 1;
        }
        entryVersions.push_back(version);
        return true;
    }

    struct Record
    {
        size_t entry; // index into entryVersions
        ProductVersionInfo::VersionInfo info;
    };

    bool rootMatches = false;
    bool tooManyRecords = false;
    int records = 0;
    std::map<juce::String, std::vector<Record>> products;
    std::vector<juce::String> entryVersions; // of every entry that gave records, in document order

private:
    const std::string mRootName;
    const std::string mEntryName;
};
} // namespace

bool ProductVersionInfo::VersionInfo::IsEmpty() const
{
    return product.isEmpty() && version.isEmpty() && architecture.isEmpty() && url.isEmpty()
           && releaseNotesUrl.isEmpty() && incompatibleProducts.isEmpty();
}

bool ProductVersionInfo::VersionInfo::operator==(const VersionInfo& other) const
{
    return product == other.product && version == other.version && architecture == other.architecture
           && url == other.url && releaseNotesUrl == other.releaseNotesUrl
           && incompatibleProducts == other.incompatibleProducts;
}

ProductVersionInfo::ProductVersionInfo(const juce::String& url, const juce::String& rootElementName,
                                       const juce::String& entryElementName)
    : juce::Thread("VersionInfoDownloader"), mUrl(url), mRootElementName(rootElementName),
      mEntryElementName(entryElementName)
{
    addListener(this);
}

ProductVersionInfo::~ProductVersionInfo()
{
    Stop();
    removeListener(this);
}

void ProductVersionInfo::Stop()
{
    StopThreadAndWait(*this);
}

HttpDownload::Options ProductVersionInfo::GetFetchOptions()
{
    HttpDownload::Options options;
    options.connectionTimeoutMs = 5000;
    options.numRedirectsToFollow = 5;
    options.requireStatus200 = false;
    options.requireLength = false;
    options.maxBytes = juce::int64(kMaxDocumentBytes);
    return options;
}

ProductVersionInfo::LoadStatus ProductVersionInfo::ParseDocument(std::string_view document,
                                                                 const juce::String& rootElementName,
                                                                 const juce::String& entryElementName,
                                                                 ProductMap& products,
                                                                 const std::atomic<bool>* abortFlag)
{
    ListReader reader(rootElementName, entryElementName);
    const auto outcome = OutsideXmlReader::Parse(document.data(), document.size(), reader,
                                                 {kMaxDocumentBytes, kMaxDepth}, abortFlag);
    if (outcome != OutsideXmlReader::Outcome::Parsed || reader.tooManyRecords)
        return Failed;

    // Each entry's version is ranked once among all entries (0 = newest, equal versions share
    // a rank): a version can be long and shared by many products' records, so versions are
    // never compared again per record or per product.
    const size_t entryCount = reader.entryVersions.size();
    std::vector<VersionNumber::Key> keys;
    keys.reserve(entryCount);
    for (const auto& version : reader.entryVersions)
        keys.emplace_back(version);
    std::vector<size_t> newestFirst(entryCount);
    for (size_t i = 0; i < entryCount; ++i)
        newestFirst[i] = i;
    std::stable_sort(newestFirst.begin(), newestFirst.end(),
                     [&keys](size_t a, size_t b) { return VersionNumber::Key::Compare(keys[a], keys[b]) > 0; });
    std::vector<size_t> rank(entryCount);
    for (size_t i = 0, current = 0; i < entryCount; ++i)
    {
        if (i > 0 && VersionNumber::Key::Compare(keys[newestFirst[i - 1]], keys[newestFirst[i]]) != 0)
            ++current;
        rank[newestFirst[i]] = current;
    }

    products.clear();
    for (auto& [name, records] : reader.products)
    {
        // Newest first; a stable sort keeps equal versions in document order.
        std::stable_sort(records.begin(), records.end(),
                         [&rank](const auto& a, const auto& b) { return rank[a.entry] < rank[b.entry]; });
        auto& array = products[name];
        array.ensureStorageAllocated(int(records.size()));
        for (auto& record : records)
            array.add(std::move(record.info));
    }
    return products.empty() ? Failed : Loaded;
}

void ProductVersionInfo::run()
{
    juce::MemoryBlock body;
    const auto fetched = mDownload.Run(mUrl, GetFetchOptions(), body);

    LoadStatus status = Failed;
    if (fetched.IsSuccess() && !threadShouldExit())
    {
        std::lock_guard<std::mutex> lock(mProductsLock);
        status = ParseDocument(std::string_view(static_cast<const char*>(body.getData()), body.getSize()),
                               mRootElementName, mEntryElementName, mProducts, &mStopRequested);
    }

    mLoadStatus.store(status);
    if (mOnLoadFinished)
        mOnLoadFinished(status == Loaded);
}

void ProductVersionInfo::exitSignalSent()
{
    mStopRequested.store(true);
    mDownload.Cancel();
}
} // namespace Calliven::Common
