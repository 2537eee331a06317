// The product-information list worker and its parser; see ProductVersionInfo.h.
#include "Restore/ProductVersionInfo.h"

#include "Network/VersionNumber.h"

namespace Calliven::Common
{
namespace
{
// public is true when it starts (after leading white space) with 1, t, y, T or Y; a missing
// attribute counts as true.
bool IsPublic(const juce::XmlElement& entry)
{
    if (!entry.hasAttribute("public"))
        return true;
    const auto value = entry.getStringAttribute("public").trimStart();
    return value.isNotEmpty() && juce::String("1tyTY").containsChar(value[0]);
}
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
    stopThread(3000);
    removeListener(this);
}

HttpDownload::Options ProductVersionInfo::GetFetchOptions()
{
    HttpDownload::Options options;
    options.connectionTimeoutMs = 5000;
    options.numRedirectsToFollow = 5;
    options.requireStatus200 = false;
    options.requireLength = false;
    options.maxBytes = juce::int64(16) << 20;
    return options;
}

void ProductVersionInfo::InsertSorted(juce::Array<VersionInfo>& versions, const VersionInfo& record)
{
    // Upper bound in descending order: the first position whose version is older.
    int first = 0;
    int last = versions.size();
    while (first < last)
    {
        const int half = first + (last - first) / 2;
        if (VersionNumber::Compare(versions.getReference(half).version, record.version) >= 0)
            first = half + 1;
        else
            last = half;
    }
    versions.insert(first, record);
}

ProductVersionInfo::LoadStatus ProductVersionInfo::ParseDocument(const juce::String& text,
                                                                 const juce::String& rootElementName,
                                                                 const juce::String& entryElementName,
                                                                 ProductMap& products)
{
    const auto document = juce::parseXML(text);
    if (document == nullptr)
        return Failed;

    products.clear();
    if (document->getTagName() != rootElementName)
        return Failed;

    for (const auto* entry : document->getChildWithTagNameIterator(entryElementName))
    {
        // Non-empty is judged on the raw values, before any trimming.
        const auto productList = entry->getStringAttribute("product");
        const auto version = entry->getStringAttribute("version");
        const auto architecture = entry->getStringAttribute("architecture");
        const auto url = entry->getStringAttribute("url");
        if (!IsPublic(*entry) || productList.isEmpty() || version.isEmpty() || architecture.isEmpty()
            || url.isEmpty())
            continue;

        // Every comma ends a token, so "A," names A and the empty product.
        juce::StringArray names;
        names.addTokens(productList, ",", "");

        for (const auto& token : names)
        {
            VersionInfo record{token.trim(),
                               version,
                               architecture,
                               url,
                               entry->getStringAttribute("releaseNotesUrl"),
                               entry->getStringAttribute("incompatibleProducts")};
            InsertSorted(products[record.product], record);
        }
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
        // The framework's text reading: UTF-8, or UTF-16 with a byte-order mark.
        juce::MemoryInputStream in(body, false);
        const auto text = in.readEntireStreamAsString();

        std::lock_guard<std::mutex> lock(mProductsLock);
        status = ParseDocument(text, mRootElementName, mEntryElementName, mProducts);
    }

    mLoadStatus.store(status);
    if (mOnLoadFinished)
        mOnLoadFinished(status == Loaded);
}

void ProductVersionInfo::exitSignalSent()
{
    mDownload.Cancel();
}
} // namespace Calliven::Common
