// The product-information list: parsing the XML into products (table of documents), and the
// "VersionInfoDownloader" thread against a loopback server, including that a stop request
// ends a fetch that hangs without the thread being killed.
#include "Restore/ProductVersionInfo.h"
#include "Network/RemoteAddressPolicy.h"

#include "LoopbackHttpServer.h"
#include "PeakMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using Calliven::Common::ProductVersionInfo;
using Calliven::Common::RemoteAddressPolicy;
using Calliven::Testing::LoopbackHttpServer;
using Calliven::Testing::ReadPeakMemory;
using Calliven::Testing::ResetPeakMemory;

namespace
{
// Bound on parsing the large and hostile lists below, against a hang only: the faults these
// tests guard against (quadratic splitting and comparing) took minutes. How fast a correct
// parse is: HostileTextBenchmark.
constexpr std::chrono::minutes kHangGuard{2};

// One line per record, products in map order: "product|version|architecture|url|notes|incompatible".
std::string Dump(const ProductVersionInfo::ProductMap& products)
{
    // The map key is not printed, only the record's own product name. Optional attributes that are
    // absent leave their place between the bars empty.
    std::string text;
    for (const auto& [name, versions] : products)
        for (const auto& v : versions)
            text += (v.product + "|" + v.version + "|" + v.architecture + "|" + v.url + "|" + v.releaseNotesUrl
                     + "|" + v.incompatibleProducts + "\n")
                        .toStdString();
    return text;
}

// The attributes go in as they are, without escaping, so callers must pass text that is already
// valid inside a tag.
std::string Entry(const std::string& attributes)
{
    return "<UsbBootVersionInfo " + attributes + "/>";
}

std::string Document(const std::string& entries)
{
    return "<?xml version=\"1.0\"?><ProductVersionInfo>" + entries + "</ProductVersionInfo>";
}

// Two of the four required attributes; a case adds product and version itself, or leaves one out
// to have the entry skipped.
const std::string kComplete = "architecture=\"arm64\" url=\"https://h/x.zip\"";
} // namespace

TEST(ProductVersionInfoParse, TableOfDocuments)
{
    // The dump is the whole expected content of the map after the call, for failing documents too,
    // where it is empty.
    struct Case
    {
        const char* name;
        std::string text;
        ProductVersionInfo::LoadStatus status;
        std::string dump;
    };
    // In the first case "no", "false", "0" and an empty value hide an entry, while "Yes", "
    // true", "1" and a missing attribute show it. Names are split at commas and trimmed, so "A, B"
    // gives A and B, and "A," gives A and an empty name, which sorts first. Versions and
    // architectures keep their blanks. Versions compare number by number, which puts 1.10 above
    // 1.9, and capitals sort before small letters.
    const Case cases[] = {
        {"public values",
         Document(Entry("product=\"no\" public=\"no\" version=\"1\" " + kComplete)
                  + Entry("product=\"false\" public=\"false\" version=\"1\" " + kComplete)
                  + Entry("product=\"zero\" public=\"0\" version=\"1\" " + kComplete)
                  + Entry("product=\"empty\" public=\"\" version=\"1\" " + kComplete)
                  + Entry("product=\"Yes\" public=\"Yes\" version=\"1\" " + kComplete)
                  + Entry("product=\"blanks\" public=\"  true\" version=\"1\" " + kComplete)
                  + Entry("product=\"one\" public=\"1\" version=\"1\" " + kComplete)
                  + Entry("product=\"missing\" version=\"1\" " + kComplete)),
         ProductVersionInfo::Loaded,
         "Yes|1|arm64|https://h/x.zip||\n"
         "blanks|1|arm64|https://h/x.zip||\n"
         "missing|1|arm64|https://h/x.zip||\n"
         "one|1|arm64|https://h/x.zip||\n"},
        {"product list A, B",
         Document(Entry("product=\"A, B\" version=\"2.0\" releaseNotesUrl=\"https://h/n\" "
                        "incompatibleProducts=\"C,D\" "
                        + kComplete)),
         ProductVersionInfo::Loaded,
         "A|2.0|arm64|https://h/x.zip|https://h/n|C,D\n"
         "B|2.0|arm64|https://h/x.zip|https://h/n|C,D\n"},
        {"product list A, names the empty product",
         Document(Entry("product=\"A,\" version=\"1.0\" " + kComplete)), ProductVersionInfo::Loaded,
         "|1.0|arm64|https://h/x.zip||\n"
         "A|1.0|arm64|https://h/x.zip||\n"},
        {"missing or empty required attribute skips the entry",
         Document(Entry("product=\"NoUrl\" version=\"1\" architecture=\"arm64\"")
                  + Entry("product=\"EmptyUrl\" version=\"1\" architecture=\"arm64\" url=\"\"")
                  + Entry("product=\"NoVersion\" " + kComplete)
                  + Entry("product=\"NoArch\" version=\"1\" url=\"https://h/x.zip\"")
                  + Entry("version=\"1\" " + kComplete)
                  + Entry("product=\"Kept\" version=\" 1 \" architecture=\" arm64 \" url=\"https://h/x.zip\"")),
         ProductVersionInfo::Loaded, "Kept| 1 | arm64 |https://h/x.zip||\n"},
        {"newest first by number, equal versions in document order",
         Document(Entry("product=\"P\" version=\"1.9\" architecture=\"a\" url=\"u1\"")
                  + Entry("product=\"P\" version=\"1.0\" architecture=\"a\" url=\"first\"")
                  + Entry("product=\"P\" version=\"2.0\" architecture=\"a\" url=\"u3\"")
                  + Entry("product=\"P\" version=\"1.0\" architecture=\"a\" url=\"second\"")
                  + Entry("product=\"P\" version=\"1.10\" architecture=\"a\" url=\"u5\"")
                  + Entry("product=\"P\" version=\"1.0\" architecture=\"a\" url=\"third\"")),
         ProductVersionInfo::Loaded,
         "P|2.0|a|u3||\nP|1.10|a|u5||\nP|1.9|a|u1||\nP|1.0|a|first||\nP|1.0|a|second||\nP|1.0|a|third||\n"},
        {"products in code-point order; other children and deeper entries ignored",
         Document(Entry("product=\"b\" version=\"1\" " + kComplete) + "<Other product=\"x\"/>text"
                  + "<Group>" + Entry("product=\"deep\" version=\"1\" " + kComplete) + "</Group>"
                  + Entry("product=\"B\" version=\"1\" " + kComplete)),
         ProductVersionInfo::Loaded, "B|1|arm64|https://h/x.zip||\nb|1|arm64|https://h/x.zip||\n"},
        {"root element named otherwise",
         "<ProductVersionInfos>" + Entry("product=\"A\" version=\"1\" " + kComplete) + "</ProductVersionInfos>",
         ProductVersionInfo::Failed, ""},
        {"nothing usable", Document(Entry("product=\"A\" public=\"no\" version=\"1\" " + kComplete)),
         ProductVersionInfo::Failed, ""},
        {"empty list", Document(""), ProductVersionInfo::Failed, ""},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProductVersionInfo::ProductMap products;
        // The record put in beforehand must be gone in every case: a document that is well-formed
        // XML replaces the map even when its status is Failed, as with a wrong root name or no
        // usable entry.
        products["stale"].add({"stale", "1", "a", "u", "", ""});
        EXPECT_EQ(ProductVersionInfo::ParseDocument(c.text, "ProductVersionInfo", "UsbBootVersionInfo", products),
                  c.status);
        EXPECT_EQ(Dump(products), c.dump);
    }
}

// The counterpart to the table above: here the text cannot be read as XML at all, so the map must
// keep its earlier record instead of being emptied.
TEST(ProductVersionInfoParse, TextThatIsNotXmlFailsAndLeavesTheListAsItWas)
{
    for (const char* text : {"", "not xml at all", "<ProductVersionInfo><UsbBootVersionInfo", "{\"json\": 1}"})
    {
        SCOPED_TRACE(text);
        ProductVersionInfo::ProductMap products;
        products["kept"].add({"kept", "1", "a", "u", "", ""});
        EXPECT_EQ(ProductVersionInfo::ParseDocument(text, "ProductVersionInfo", "UsbBootVersionInfo", products),
                  ProductVersionInfo::Failed);
        EXPECT_EQ(Dump(products), "kept|1|a|u||\n");
    }
}

// Lists built to exhaust the parse: every entry went to the front of its array (100,000
// versions took 91 s) and a product attribute of commas made one record per comma (16 MiB of
// them, 2.2 GB), and the framework's parser crashed on deep nesting.
TEST(ProductVersionInfoParse, LargeOrHostileListsEndWithTheirStatus)
{
    // Versions 1.0 to 1.99999, each newer than all before it, which is the worst order for a list
    // kept newest first by inserting.
    std::string ascending;
    for (int i = 0; i < 100000; ++i)
        ascending += Entry("product=\"P\" version=\"1." + std::to_string(i) + "\" " + kComplete);
    // The 200 bytes held back leave room for the tags and the other attributes, so the document
    // stays within the size limit and it is the number of names that gets it refused.
    const std::string commas = Document(Entry("product=\"" + std::string(ProductVersionInfo::kMaxDocumentBytes - 200, ',')
                                              + "\" version=\"1\" " + kComplete));
    // Start tags only, none of them closed, so the depth grows with each one.
    std::string deep;
    for (int i = 0; i < 40000; ++i)
        deep += "<UsbBootVersionInfo>";

    // A count of 1 stands for the record placed in the map beforehand: these failures leave the
    // list alone. The 100,000 of the first case no longer include it, as a loaded list replaces
    // the old one.
    const struct
    {
        const char* name;
        std::string text;
        ProductVersionInfo::LoadStatus status;
        size_t records;
    } cases[] = {
        {"100,000 versions in ascending order", Document(ascending), ProductVersionInfo::Loaded, 100000},
        {"a product attribute of 16 MiB of commas", commas, ProductVersionInfo::Failed, 1},
        {"40,000 nested elements", Document(deep), ProductVersionInfo::Failed, 1},
        {"a list one byte over the limit", std::string(ProductVersionInfo::kMaxDocumentBytes + 1, ' ') + Document(""),
         ProductVersionInfo::Failed, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProductVersionInfo::ProductMap products;
        products["kept"].add({"kept", "1", "a", "u", "", ""});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ProductVersionInfo::ParseDocument(c.text, "ProductVersionInfo", "UsbBootVersionInfo", products),
                  c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard * PELVANA_TEST_TIME_FACTOR);
        size_t records = 0;
        // Counts records over all products, since the size of the map would give only the number
        // of names.
        for (const auto& [name, versions] : products)
            records += size_t(versions.size());
        EXPECT_EQ(records, c.records);
    }
}

TEST(ProductVersionInfoParse, EntryWithMillionsOfAttributesIsRefusedBeforeTheyAreCollected)
{
    // 1.4 million distinct four-letter attribute names in one entry: the parser collected them
    // all (seconds, hundreds of megabytes) before the abort flag or the record limit was seen.
    std::string attributes;
    // Each attribute takes 8 bytes: a blank, four letters and =''. 1.4 million of them make 11.2
    // million bytes, which fits the 12 MiB reserved.
    attributes.reserve(size_t(12) << 20);
    for (int i = 0; i < 1400000; ++i)
    {
        attributes += ' ';
        // Writes i as four base-52 digits, lowest first: 53 gives 1, 1, 0, 0 and so "bbaa". Four
        // letters allow 7,311,616 names, so none repeats, and a repeated name would make the XML
        // malformed for another reason.
        for (int n = i, letter = 0; letter < 4; ++letter, n /= 52)
            attributes += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 52];
        attributes += "=''";
    }
    const std::string list = Document(Entry("product=\"P\" version=\"1\" " + kComplete + attributes));
    // The list has to be within the size limit, or the parse would refuse it by length and the
    // attributes would never be tested.
    ASSERT_LE(list.size(), ProductVersionInfo::kMaxDocumentBytes);

    ProductVersionInfo::ProductMap products;
    products["kept"].add({"kept", "1", "a", "u", "", ""});
    // Refused before the attributes are collected: the parse holds little beyond the document.
    ResetPeakMemory();
    // Read after the reset and after the list is built, so the document itself is part of the
    // baseline and the difference shows only what the parse adds.
    const int64_t before = ReadPeakMemory();
    EXPECT_EQ(ProductVersionInfo::ParseDocument(list, "ProductVersionInfo", "UsbBootVersionInfo", products),
              ProductVersionInfo::Failed);
    // The growth allowed is 64 MiB.
    EXPECT_LT(ReadPeakMemory() - before, int64_t(64) << 20);
    EXPECT_EQ(Dump(products), "kept|1|a|u||\n"); // no acceptable document: the list stays
}

// Every record of an entry carries the entry's version, and versions are compared while each
// product's records are sorted: long versions shared by many products must not be split or
// compared again for every record.
TEST(ProductVersionInfoParse, LongVersionsSharedByManyProductsSort)
{
    // Names p0 to p49999 in one attribute, so each entry stands for 50,000 records; the four
    // entries below make 200,000.
    std::string products;
    for (int i = 0; i < 50000; ++i)
        products += (i == 0 ? "p" : ",p") + std::to_string(i);
    // "1" followed by 1,048,576 times ".1" is a version of about 2 MiB, with 1,048,577 numbers to
    // compare before two equal ones are known to be equal.
    std::string longVersion = "1";
    for (int i = 0; i < (1 << 20); ++i)
        longVersion += ".1";
    const auto entry = [&](const std::string& version, const char* url) {
        return Entry("product=\"" + products + "\" version=\"" + version + "\" architecture=\"arm64\" url=\"" + url
                     + "\"");
    };
    // The entries are neither in ascending nor in descending order. The third differs from the
    // first two only by one more number at the very end, and a longer version with the same
    // beginning counts as newer; the plain "1" is the oldest for the same reason.
    const auto document = Document(entry(longVersion, "https://h/first.zip") + entry(longVersion, "https://h/second.zip")
                                   + entry(longVersion + ".1", "https://h/newest.zip") + entry("1", "https://h/oldest.zip"));

    ProductVersionInfo::ProductMap map;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ProductVersionInfo::ParseDocument(document, "ProductVersionInfo", "UsbBootVersionInfo", map),
              ProductVersionInfo::Loaded);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard * PELVANA_TEST_TIME_FACTOR);
    ASSERT_EQ(map.size(), size_t(50000));
    // The first and last names of the attribute stand for the rest; the size check above covers
    // the number of products.
    for (const char* name : {"p0", "p49999"})
    {
        SCOPED_TRACE(name);
        const auto& versions = map[name];
        ASSERT_EQ(versions.size(), 4);
        // Newest first; equal versions in document order.
        EXPECT_EQ(versions[0].url, "https://h/newest.zip");
        EXPECT_EQ(versions[1].url, "https://h/first.zip");
        EXPECT_EQ(versions[2].url, "https://h/second.zip");
        EXPECT_EQ(versions[3].url, "https://h/oldest.zip");
    }
}

TEST(ProductVersionInfoParse, RecordLimitCountsProductNamesOfEveryEntry)
{
    // Every entry names two products, so records / 2 entries give the requested number of records.
    // The argument must be even, or the last one is lost in the division.
    const auto listOf = [](int records) {
        std::string entries;
        for (int i = 0; i < records / 2; ++i)
            entries += Entry("product=\"A,B\" version=\"" + std::to_string(i) + "\" " + kComplete);
        return Document(entries);
    };
    ProductVersionInfo::ProductMap products;
    // Exactly the limit is still accepted.
    EXPECT_EQ(ProductVersionInfo::ParseDocument(listOf(ProductVersionInfo::kMaxRecords), "ProductVersionInfo",
                                                "UsbBootVersionInfo", products),
              ProductVersionInfo::Loaded);
    EXPECT_EQ(products["B"].size(), ProductVersionInfo::kMaxRecords / 2);
    // Versions run from 0 to kMaxRecords / 2 - 1, and the highest comes first.
    EXPECT_EQ(products["B"].getFirst().version, juce::String(ProductVersionInfo::kMaxRecords / 2 - 1));
    // One entry more adds two records, the smallest step over the limit that this list can make.
    // Counting entries instead of names would let it through, as there are only half as many.
    EXPECT_EQ(ProductVersionInfo::ParseDocument(listOf(ProductVersionInfo::kMaxRecords + 2), "ProductVersionInfo",
                                                "UsbBootVersionInfo", products),
              ProductVersionInfo::Failed);
}

// Runs the list thread against a loopback server that speaks plain HTTP. The permission for that
// is a static setting shared by the whole process, so it is granted before each test and withdrawn
// afterwards, which keeps it from leaking into other tests.
class ProductVersionInfoThread : public ::testing::Test
{
protected:
    void SetUp() override { RemoteAddressPolicy::SetLoopbackHttpAllowed(true); }
    void TearDown() override { RemoteAddressPolicy::SetLoopbackHttpAllowed(false); }

    // What the callback reported: how often it ran, the flag it was given, and whether it ran on a
    // thread other than the test's.
    struct Outcome
    {
        int calls = 0;
        bool argument = false;
        bool onWorker = false;
    };

    // Runs the list thread on url until its callback; returns what the callback saw.
    static Outcome Load(ProductVersionInfo& info)
    {
        // Atomic because the callback writes them on the worker while they belong to the test
        // thread.
        std::atomic<int> calls{0};
        std::atomic<bool> argument{false}, onWorker{false};
        const auto testThread = std::this_thread::get_id();
        // The callback stays set on info after the return and refers to locals of this function,
        // so info must not be started again without a new callback.
        info.mOnLoadFinished = [&](bool loaded) {
            argument = loaded;
            onWorker = std::this_thread::get_id() != testThread;
            ++calls;
        };
        info.startThread();
        // The results are read only after this wait of up to 20 seconds, so a second call of the
        // callback before the thread ends would be counted too.
        EXPECT_TRUE(info.waitForThreadToExit(20000));
        return {calls.load(), argument.load(), onWorker.load()};
    }

    LoopbackHttpServer mServer;
};

TEST_F(ProductVersionInfoThread, LoadsTheServedListAndCallsBackOnceOnTheWorker)
{
    mServer.Set("/ProductPelvanaInfo.xml",
                {200, Document(Entry("product=\"Vell XY-1\" version=\"1.0\" " + kComplete)), true, "text/xml"});
    ProductVersionInfo info(mServer.GetUrl("/ProductPelvanaInfo.xml"), "ProductVersionInfo", "UsbBootVersionInfo");
    // The status is already Loading before the thread starts, so anyone who looks early sees a
    // pending list and not a failed one.
    EXPECT_EQ(info.mLoadStatus.load(), ProductVersionInfo::Loading);

    const auto outcome = Load(info);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.argument);
    EXPECT_TRUE(outcome.onWorker);
    EXPECT_EQ(info.mLoadStatus.load(), ProductVersionInfo::Loaded);
    // The products are read without a lock, which is in order here because Load has waited for the
    // worker to end.
    EXPECT_EQ(Dump(info.mProducts), "Vell XY-1|1.0|arm64|https://h/x.zip||\n");
}

TEST_F(ProductVersionInfoThread, FailuresOfTheFetchGiveFailed)
{
    struct Case
    {
        const char* name;
        LoopbackHttpServer::Response response;
        ProductVersionInfo::LoadStatus status;
    };
    const std::string list = Document(Entry("product=\"A\" version=\"1\" " + kComplete));
    // In the last case the server sends 40 bytes but is given the full list's length as well. The
    // cut falls just before the ">" of the root's start tag, so the part received is no XML
    // either.
    const Case cases[] = {
        // The status code is not looked at: an XML body counts whatever the code.
        {"404 with a list body", {404, list, true, "text/xml"}, ProductVersionInfo::Loaded},
        {"list without a length", {200, list, false, "text/xml"}, ProductVersionInfo::Loaded},
        {"body that is not XML", {200, "<html>oops", true, "text/html"}, ProductVersionInfo::Failed},
        {"empty body", {200, "", true, "text/xml"}, ProductVersionInfo::Failed},
        {"list cut short", {200, list.substr(0, 40), true, "text/xml", 0, 0, -1, int64_t(list.size())},
         ProductVersionInfo::Failed},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mServer.Set("/list.xml", c.response);
        // A new object for each case, so no status or product is carried over from the one before.
        ProductVersionInfo info(mServer.GetUrl("/list.xml"), "ProductVersionInfo", "UsbBootVersionInfo");
        const auto outcome = Load(info);
        EXPECT_EQ(outcome.calls, 1);
        // The flag passed to the callback and the final status must tell the same story.
        EXPECT_EQ(outcome.argument, c.status == ProductVersionInfo::Loaded);
        EXPECT_EQ(info.mLoadStatus.load(), c.status);
    }
}

TEST_F(ProductVersionInfoThread, UnreachableServerAndRefusedAddressesGiveFailed)
{
    // The server lives only inside this lambda: its address is kept, but by the time it is used
    // nothing listens there any more.
    const auto closedPort = [] {
        LoopbackHttpServer gone;
        return gone.GetUrl("/list.xml");
    }();
    // The second address is plain HTTP to a host that is not loopback, under a top-level name
    // reserved never to resolve; the third has a scheme other than HTTP. All three must end like
    // an ordinary failure, with one callback.
    for (const auto& url : {closedPort, std::string("http://example.invalid/list.xml"), std::string("ftp://127.0.0.1/x")})
    {
        SCOPED_TRACE(url);
        ProductVersionInfo info(url, "ProductVersionInfo", "UsbBootVersionInfo");
        const auto outcome = Load(info);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.argument);
        EXPECT_EQ(info.mLoadStatus.load(), ProductVersionInfo::Failed);
    }
}

TEST_F(ProductVersionInfoThread, PlainHttpIsRefusedWithoutTheLoopbackAllowance)
{
    mServer.Set("/list.xml", {200, Document(Entry("product=\"A\" version=\"1\" " + kComplete)), true, "text/xml"});
    // Takes back what SetUp granted. The server and its list are good, so the missing permission
    // is the only thing that can make this load fail.
    RemoteAddressPolicy::SetLoopbackHttpAllowed(false);
    ProductVersionInfo info(mServer.GetUrl("/list.xml"), "ProductVersionInfo", "UsbBootVersionInfo");
    const auto outcome = Load(info);
    EXPECT_FALSE(outcome.argument);
    // No request may arrive at all: the address has to be refused before anything is sent, not
    // after an answer came back.
    EXPECT_EQ(mServer.GetRequestCount("/list.xml"), 0);
}

TEST_F(ProductVersionInfoThread, StopRequestEndsAHangingFetchWithoutKillingTheThread)
{
    // The two places where a fetch can hang: waiting for the headers, and waiting for the rest of
    // a body that has begun.
    for (const bool beforeHeaders : {true, false})
    {
        SCOPED_TRACE(beforeHeaders ? "server never answers" : "server stalls in the body");
        LoopbackHttpServer::Response hang{200, std::string(100000, 'x'), true, "text/xml"};
        hang.stallBeforeHeaders = beforeHeaders;
        // The body stops after 1000 of its 100,000 bytes, so the reader knows that more is due and
        // keeps waiting.
        hang.stallAfterBytes = 1000;
        mServer.Set("/hang.xml", hang);

        const auto stopOnce = [&] {
            // The server keeps counting across both rounds of the loop, so a new request shows
            // only as a rise above this number.
            const int requestsBefore = mServer.GetRequestCount("/hang.xml");
            std::atomic<int> calls{0};
            // Declared after the counter that its callback refers to, so it is destroyed first.
            ProductVersionInfo info(mServer.GetUrl("/hang.xml"), "ProductVersionInfo", "UsbBootVersionInfo");
            info.mOnLoadFinished = [&](bool) { ++calls; };
            info.startThread();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            // Stop is to meet a fetch in progress. Called right after startThread it could come
            // before the worker had sent anything, and the test would pass without a hang. The
            // deadline only keeps a request that never arrives from blocking the test; the check
            // below then reports it.
            while (mServer.GetRequestCount("/hang.xml") == requestsBefore && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_GT(mServer.GetRequestCount("/hang.xml"), requestsBefore);
            EXPECT_TRUE(info.isThreadRunning());

            info.Stop(); // waits without a limit: the thread is never killed
            EXPECT_FALSE(info.isThreadRunning());
            // A stopped load still calls back, once, and has done so by the time Stop returns.
            EXPECT_EQ(calls.load(), 1);
            EXPECT_EQ(info.mLoadStatus.load(), ProductVersionInfo::Failed);
        };
        stopOnce();
    }
}

// The page deletes the list once Stop returns, so Stop must outwait the worker however long it
// still runs (a stop that gave up after 3 s left it writing into freed memory).
TEST_F(ProductVersionInfoThread, StopWaitsForTheWorkerBeyondThreeSeconds)
{
    // The fetch and the parse are quick here; the time is spent in the callback, which runs on the
    // worker and so keeps the thread alive.
    mServer.Set("/list.xml", {200, Document(Entry("product=\"A\" version=\"1\" " + kComplete)), true, "text/xml"});
    // Declared before info, so both flags outlive the thread that writes them.
    std::atomic<bool> inCallback{false}, callbackDone{false};
    ProductVersionInfo info(mServer.GetUrl("/list.xml"), "ProductVersionInfo", "UsbBootVersionInfo");
    info.mOnLoadFinished = [&](bool) {
        inCallback = true;
        // 300 ms beyond the three seconds, so a Stop that gave up at that point would return with
        // callbackDone still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(3300));
        callbackDone = true;
    };
    info.startThread();
    // Makes sure the worker is already in its callback, so that Stop has nearly the whole sleep
    // ahead of it.
    while (!inCallback)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    info.Stop();
    EXPECT_TRUE(callbackDone.load());
    EXPECT_FALSE(info.isThreadRunning());
}

// A stop request reaches a parse in progress: it ends at the next element and the list stays
// as it was.
TEST(ProductVersionInfoParse, AbortFlagEndsTheParse)
{
    // A thousand valid entries, far fewer than the 100,000 records loaded in an earlier test, so
    // without the flag this list would load and replace the kept record.
    std::string entries;
    for (int i = 0; i < 1000; ++i)
        entries += Entry("product=\"P\" version=\"" + std::to_string(i) + "\" " + kComplete);
    // Set before the call, which makes the result independent of timing: the parse finds the
    // request at its first look.
    std::atomic<bool> abort{true};
    ProductVersionInfo::ProductMap products;
    products["kept"].add({"kept", "1", "a", "u", "", ""});
    EXPECT_EQ(ProductVersionInfo::ParseDocument(Document(entries), "ProductVersionInfo", "UsbBootVersionInfo",
                                                products, &abort),
              ProductVersionInfo::Failed);
    EXPECT_EQ(Dump(products), "kept|1|a|u||\n");
}
