/*
 * Tests the update check on three levels, from text to whole application. The first group hands
 * appcast text straight to VersionChecker::Evaluate and compares the finding, with no thread or
 * network. The second runs a checker thread against a loopback server; the result comes back as a
 * posted message, so a test must turn the message loop before it looks at the hook or for an alert
 * box. The last group drives an ApplicationBase subclass and watches its checker, its offers and
 * the server's request count. Permission for loopback HTTP, open modal boxes and an environment
 * variable outlive a single test, so the fixtures undo them.
 */
#include "ApplicationBase.h"
#include "ProjectConfig.h"
#include "Network/RemoteAddressPolicy.h"
#include "TestContext.h"
#include "VersionChecker.h"

#include "LoopbackHttpServer.h"
#include "../ApplicationShell/ShellTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdlib.h>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

using namespace Calliven::Common;
using Calliven::Testing::LoopbackHttpServer;

namespace
{
const juce::String AppName = "Vell Pelvana";

// Joins the parts without escaping, so a caller can pass raw markup. An empty enclosure gives an
// item that matches but offers no version.
std::string Item(const std::string& title, const std::string& category, const std::string& enclosure)
{
    return "<item><title>" + title + "</title><category>" + category + "</category>" + enclosure + "</item>";
}

std::string Enclosure(const std::string& version, const std::string& url = "https://example.test/new.zip")
{
    return "<enclosure sparkle:version=\"" + version + "\" url=\"" + url + "\"/>";
}

// The closing tags "</channel></rss>" are 16 characters long (10 + 6). HostileFeedsAreNoUsableFeed
// cuts exactly that many off the end to open a valid feed again, so a change to the ending must be
// made there too.
std::string Feed(const std::string& items)
{
    return "<?xml version=\"1.0\"?><rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><title>Updates</title>" + items + "</channel></rss>";
}

// Findings are compared as text so that a failed expectation prints a readable name. The switch
// has no default, which lets compilers warn when an enumerator is added and not handled.
const char* Name(VersionChecker::Finding finding)
{
    switch (finding)
    {
    case VersionChecker::Finding::NewVersion: return "NewVersion";
    case VersionChecker::Finding::UpToDate: return "UpToDate";
    case VersionChecker::Finding::NoUsableFeed: return "NoUsableFeed";
    }
    return "?";
}

// Runs the message loop until done() or the time (stretched in the sanitizer trees, never past
// four minutes: below CTest's 300 s limit, so a hang fails with the test's own message) is up;
// true when done. Generous: the limit is only reached when something is wrong, and a starved
// machine may hold the checker's thread back for many seconds.
template <typename Condition>
bool PumpUntil(Condition done, int timeoutMs = 120000)
{
    // With a factor of 1 the default stays 120000 ms; a factor of 3 would give 360000 and is cut
    // to 240000. std::min needs both arguments of one type, so the factor has to keep the product
    // an int.
    const auto end = juce::Time::getMillisecondCounter()
                     + juce::uint32(std::min(timeoutMs * PELVANA_TEST_TIME_FACTOR, 240000));
    // The condition is tested before the first dispatch, so one that already holds returns without
    // handling a message. The slices of 10 ms bound how late a change is noticed.
    while (!done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    // Asked once more, because the last slice may have fulfilled the condition just as the time
    // ran out. The condition must therefore bear repeated calls.
    return done();
}

// Passes over modal components of other kinds; null means that no alert box is open.
juce::AlertWindow* GetOpenAlert()
{
    auto* manager = juce::ModalComponentManager::getInstance();
    for (int i = 0; i < manager->getNumModalComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*>(manager->getModalComponent(i)))
            return alert;
    return nullptr;
}

// Runs the message loop until every message posted before the call has been handled (a marker
// posted last comes out last), then until an alert box is open or for `ms` more: the time in
// which a box opened by those messages shows, where none may come.
void PumpPostedThenAwaitAlert(int ms)
{
    // The flag is shared with the posted lambda, not captured by reference: if the first wait
    // times out, the marker may still run after this function has returned.
    auto handled = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([handled] { *handled = true; });
    PumpUntil([&] { return handled->load(); });
    // The result is dropped on purpose, since no box is a valid outcome here. The caller looks
    // with GetOpenAlert afterwards.
    PumpUntil([] { return GetOpenAlert() != nullptr; }, ms);
}

void CloseOpenAlerts()
{
    while (auto* alert = GetOpenAlert())
    {
        // The modal manager completes a dismissed box from the message loop, so the loop is turned
        // for a moment after each one before the next is looked up.
        alert->exitModalState(0);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
}
} // namespace

// Reading of the appcast: which item decides and when its version counts as newer.
TEST(VersionCheckerEvaluate, FirstMatchingItemDecidesByNumericVersion)
{
    const std::string category = PELVANA_UPDATE_CATEGORY;
    // One row per rule: the document, the running version, the version the user declined (empty
    // for none), and the expected finding with its version. The version is expected to be empty
    // unless the finding is NewVersion.
    struct Case
    {
        const char* name;
        std::string document;
        const char* running;
        const char* declined;
        VersionChecker::Finding expected;
        const char* version;
    };
    using F = VersionChecker::Finding;
    // The rows separate two kinds of "nothing to offer". A matching item without an enclosure or
    // version is UpToDate, while no matching item at all is NoUsableFeed. Versions compare number
    // by number: 1.0.10 beats 1.0.2 because 10 > 2, although it sorts lower as text. In the row
    // with skipped items, 9.0 fails on the title, 8.0 on the category and 7.0 on the case of the
    // title, so 2.0 decides. Case is ignored for element names but not for the title text.
    const Case cases[] = {
        {"newer", Feed(Item("Vell Pelvana", category, Enclosure("1.1"))), "1.0.2", "", F::NewVersion, "1.1"},
        {"equal", Feed(Item("Vell Pelvana", category, Enclosure("1.0.2"))), "1.0.2", "", F::UpToDate, ""},
        {"older", Feed(Item("Vell Pelvana", category, Enclosure("1.0.1"))), "1.0.2", "", F::UpToDate, ""},
        {"1.0.10 is newer than 1.0.2", Feed(Item("Vell Pelvana", category, Enclosure("1.0.10"))), "1.0.2", "",
         F::NewVersion, "1.0.10"},
        {"1.0.9 is older than 1.0.10", Feed(Item("Vell Pelvana", category, Enclosure("1.0.9"))), "1.0.10", "",
         F::UpToDate, ""},
        {"first matching item only",
         Feed(Item("Vell Pelvana", category, Enclosure("1.0.0")) + Item("Vell Pelvana", category, Enclosure("9.0"))),
         "1.0.2", "", F::UpToDate, ""},
        {"other titles and categories are skipped",
         Feed(Item("Vell Other", category, Enclosure("9.0")) + Item("Vell Pelvana", "Mac", Enclosure("8.0"))
              + Item("vell pelvana", category, Enclosure("7.0")) + Item("Vell Pelvana", category, Enclosure("2.0"))),
         "1.0.2", "", F::NewVersion, "2.0"},
        {"element names without case",
         "<RSS><CHANNEL><Item><TITLE>Vell Pelvana</TITLE><Category>" + category
             + "</Category><ENCLOSURE sparkle:version=\"3.0\" url=\"u\"/></Item></CHANNEL></RSS>",
         "1.0.2", "", F::NewVersion, "3.0"},
        {"title text is not trimmed", Feed(Item(" Vell Pelvana", category, Enclosure("9.0"))), "1.0.2", "",
         F::NoUsableFeed, ""},
        {"declined version", Feed(Item("Vell Pelvana", category, Enclosure("1.1"))), "1.0.2", "1.1", F::UpToDate, ""},
        {"declined differs", Feed(Item("Vell Pelvana", category, Enclosure("1.2"))), "1.0.2", "1.1", F::NewVersion,
         "1.2"},
        {"item without enclosure", Feed(Item("Vell Pelvana", category, "")), "1.0.2", "", F::UpToDate, ""},
        {"enclosure without version", Feed(Item("Vell Pelvana", category, "<enclosure url=\"u\"/>")), "1.0.2", "",
         F::UpToDate, ""},
        {"no matching item", Feed(Item("Vell Other", category, Enclosure("9.0"))), "1.0.2", "", F::NoUsableFeed, ""},
        {"no channel", "<rss><item><title>Vell Pelvana</title></item></rss>", "1.0.2", "", F::NoUsableFeed, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = VersionChecker::Evaluate(c.document, AppName, c.running, c.declined, category);
        EXPECT_STREQ(Name(result.finding), Name(c.expected));
        EXPECT_EQ(result.version, juce::String(c.version));
    }
    // An empty document is handled like a broken one, not as up to date.
    EXPECT_EQ(VersionChecker::Evaluate("", AppName, "1.0", "", category).finding, F::NoUsableFeed);
}

// Feeds built to crash or hang the check at every start (the framework's parser overflowed
// its stack on deep nesting and looped for ever on a processing instruction without target),
// or to expand entities: each is no usable feed, at once.
TEST(VersionCheckerEvaluate, HostileFeedsAreNoUsableFeed)
{
    const std::string category = PELVANA_UPDATE_CATEGORY;
    // 40,000 open tags of 6 characters make 240,000 characters that are never closed, so a reader
    // that recurses per element would go 40,000 levels down.
    std::string deep;
    for (int i = 0; i < 40000; ++i)
        deep += "<item>";
    // On its own this feed would offer 9.0. The rows built from it thus show that the added part
    // causes the rejection, even where it follows the deciding item.
    const std::string valid = Feed(Item("Vell Pelvana", category, Enclosure("9.0")));
    const struct
    {
        const char* name;
        std::string document;
    } cases[] = {
        {"40,000 nested elements", "<rss><channel>" + deep},
        {"nesting inside a valid feed", valid.substr(0, valid.size() - 16) + deep + "</channel></rss>"},
        {"processing instructions without a target", "<?" "?><P><?" "?>y"},
        {"entities", "<!DOCTYPE rss [<!ENTITY a \"Vell Pelvana\">]><rss><channel><item><title>&a;</title><category>"
                         + category + "</category>" + Enclosure("9.0") + "</item></channel></rss>"},
        {"broken after the deciding item", valid + "<"},
        {"over the size limit", valid + std::string(VersionChecker::kMaxFeedBytes, ' ')},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Guarded against a hang only; how fast: HostileTextBenchmark.
        const auto start = std::chrono::steady_clock::now();
        const auto result = VersionChecker::Evaluate(c.document, AppName, "1.0.2", "", category);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1) * PELVANA_TEST_TIME_FACTOR);
        EXPECT_STREQ(Name(result.finding), "NoUsableFeed");
    }
}

// The checker's stop request reaches the reading of the feed: a stopped check reads no further.
TEST(VersionCheckerEvaluate, StopRequestEndsTheReadingOfTheFeed)
{
    const std::string category = PELVANA_UPDATE_CATEGORY;
    const std::string feed = Feed(Item("Vell Pelvana", category, Enclosure("9.0")));
    // The flag goes in by address and the same feed is read twice, so the flag alone makes the
    // difference. A stopped reading gives NoUsableFeed, the same finding as a broken feed; the
    // finding by itself does not tell the two apart.
    std::atomic<bool> stop{false};
    EXPECT_STREQ(Name(VersionChecker::Evaluate(feed, AppName, "1.0", "", category, &stop).finding), "NewVersion");
    stop = true;
    EXPECT_STREQ(Name(VersionChecker::Evaluate(feed, AppName, "1.0", "", category, &stop).finding), "NoUsableFeed");
}

TEST(VersionCheckerEvaluate, TextOfNestedElementsAndOnlyTheFirstChildCount)
{
    const std::string category = PELVANA_UPDATE_CATEGORY;
    // The title's pieces join to "Vell Pelvana" across the nested element, and the second title is
    // ignored. Of the two enclosures the first (2.0) counts, although 3.0 is higher, and the 4.0
    // in the second channel is not looked at.
    const auto result = VersionChecker::Evaluate(
        "<rss><channel><item><title>Vell <b>Pel</b>vana</title><title>Other</title><category>" + category
            + "</category>" + Enclosure("2.0", "https://e.test/first") + Enclosure("3.0")
            + "</item></channel><channel><item><title>Vell Pelvana</title><category>" + category + "</category>"
            + Enclosure("4.0") + "</item></channel></rss>",
        AppName, "1.0", "", category);
    EXPECT_STREQ(Name(result.finding), "NewVersion");
    EXPECT_EQ(result.version, "2.0");
    EXPECT_EQ(result.url, "https://e.test/first");
}

TEST(VersionCheckerEvaluate, NewVersionCarriesTheEnclosureAddress)
{
    const auto result = VersionChecker::Evaluate(
        Feed(Item("Vell Pelvana", PELVANA_UPDATE_CATEGORY, Enclosure("2.0", "https://example.test/p-2.0.zip"))), AppName,
        "1.0", "", PELVANA_UPDATE_CATEGORY);
    EXPECT_EQ(result.url, "https://example.test/p-2.0.zip");
}

TEST(VersionCheckerAddress, FeedAddressCarriesTheProductCode)
{
    // Needs no server: only the composed text is checked, its start against the configured address
    // and its end against the query with the product code.
    const auto address = VersionChecker::GetDefaultFeedAddress();
    EXPECT_TRUE(address.startsWith(PELVANA_UPDATE_FEED_URL)) << address;
    EXPECT_TRUE(address.endsWith(juce::String("?c=") + PELVANA_UPDATE_PRODUCT_CODE)) << address;
}

// The whole check against a served appcast: what reaches the new-version hook and which box a
// manual check shows.
class VersionCheckerServed : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test server speaks plain HTTP on the loopback address, which the address policy must
        // be told to accept. The setting is static, so TearDown has to take it back for the tests
        // that follow.
        RemoteAddressPolicy::SetLoopbackHttpAllowed(true);
        mContext.mName = AppName;
        // The running version the served feeds are measured against: 1.0.10 is newer, 1.0.2 is the
        // same.
        mContext.mVersion = "1.0.2";
    }
    void TearDown() override
    {
        // A test that ends early through an ASSERT, or leaves its box open, would otherwise hand
        // that box to the next test's GetOpenAlert.
        CloseOpenAlerts();
        RemoteAddressPolicy::SetLoopbackHttpAllowed(false);
    }

    // Empty strings mean that the hook was not called or that no box was open.
    struct Outcome
    {
        juce::String offeredVersion;
        juce::String offeredUrl;
        juce::String alertTitle;
    };

    // Runs one check to its end and lets its message arrive.
    Outcome Check(const std::string& body, bool manual, const juce::String& declined, const std::string& path = "/feed")
    {
        // The body is served at /feed whatever path is asked for, so another path such as /missing
        // meets an address with no content.
        mServer.Set("/feed", {200, body, true, "application/rss+xml"});
        // The hook writes into this object by reference. It is declared before the checker, so it
        // is destroyed after it.
        Outcome outcome;
        VersionChecker checker(
            &mContext, manual, declined,
            [&outcome](juce::String version, juce::String url) {
                outcome.offeredVersion = version;
                outcome.offeredUrl = url;
            },
            mServer.GetUrl(path) + "?c=VP");
        checker.startThread();
        // This blocks the message thread, so no message is handled meanwhile. The checker may post
        // its result but must not wait for the message thread, or the wait would run into its
        // limit.
        EXPECT_TRUE(checker.waitForThreadToExit(45000 * PELVANA_TEST_TIME_FACTOR));
        // The posted message (if any) is queued by now: it is handled, and a box it opens arrives.
        PumpPostedThenAwaitAlert(300);
        if (auto* alert = GetOpenAlert())
            outcome.alertTitle = alert->getName();
        CloseOpenAlerts();
        return outcome;
    }

    TestSupport::TestContext mContext;
    LoopbackHttpServer mServer;
};

// An automatic check speaks up only for a new version that was not declined; a manual one always
// answers, with an offer or a box.
TEST_F(VersionCheckerServed, ResultsReachHookOrBoxByKindOfCheck)
{
    const auto newer = Feed(Item("Vell Pelvana", PELVANA_UPDATE_CATEGORY, Enclosure("1.0.10", "https://e.test/n")));
    const auto same = Feed(Item("Vell Pelvana", PELVANA_UPDATE_CATEGORY, Enclosure("1.0.2")));
    // Each row leads to an offer, a box or silence, so offered and alert are not both filled. In
    // the row where a declined version is offered again, the checker itself is given an empty
    // declined version; how the application treats a stored one is tested further down.
    struct Case
    {
        const char* name;
        std::string body;
        bool manual;
        const char* declined;
        const char* offered;
        const char* alert;
    };
    const Case cases[] = {
        {"automatic, newer", newer, false, "", "1.0.10", ""},
        {"automatic, newer but declined", newer, false, "1.0.10", "", ""},
        {"manual, declined version is offered again", newer, true, "", "1.0.10", ""},
        {"automatic, up to date", same, false, "", "", ""},
        {"manual, up to date", same, true, "", "", VersionChecker::UpToDateTitle},
        {"automatic, not XML", "this is not xml", false, "", "", ""},
        {"manual, not XML", "this is not xml", true, "", "", VersionChecker::ErrorTitle},
        {"manual, no item for this application", Feed(Item("Other", "Linux", Enclosure("9"))), true, "", "",
         VersionChecker::ErrorTitle},
        {"manual, item without enclosure", Feed(Item("Vell Pelvana", PELVANA_UPDATE_CATEGORY, "")), true, "", "",
         VersionChecker::UpToDateTitle},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto outcome = Check(c.body, c.manual, c.declined);
        EXPECT_EQ(outcome.offeredVersion, juce::String(c.offered));
        EXPECT_EQ(outcome.alertTitle, juce::String(c.alert));
        if (outcome.offeredVersion.isNotEmpty())
        {
            // The address is compared only when something was offered; of the feeds served here,
            // only the newer one leads to that.
            EXPECT_EQ(outcome.offeredUrl, "https://e.test/n");
        }
    }
}

TEST_F(VersionCheckerServed, UnreachableServerIsAnErrorOnlyForManualCheck)
{
    EXPECT_EQ(Check("", true, "", "/missing").alertTitle, VersionChecker::ErrorTitle); // 404 page is not XML
    // The second way to fail: the missing page still delivers a body to parse, whereas a refused
    // connection delivers none.
    const auto closedPort = juce::String("http://127.0.0.1:1/feed");
    for (bool manual : {false, true})
    {
        SCOPED_TRACE(manual);
        bool offered = false;
        VersionChecker checker(&mContext, manual, {}, [&offered](juce::String, juce::String) { offered = true; },
                               closedPort);
        checker.startThread();
        ASSERT_TRUE(checker.waitForThreadToExit(45000 * PELVANA_TEST_TIME_FACTOR));
        PumpPostedThenAwaitAlert(300);
        // One expectation covers both rounds: a box must be open for the manual check and none for
        // the automatic one.
        EXPECT_EQ(GetOpenAlert() != nullptr, manual);
        EXPECT_FALSE(offered);
        CloseOpenAlerts();
    }
}

// The permission given in SetUp covers loopback addresses and must not open plain HTTP to other
// hosts.
TEST_F(VersionCheckerServed, PlainHttpFeedOutsideLoopbackIsRefused)
{
    bool offered = false;
    VersionChecker checker(&mContext, true, {}, [&offered](juce::String, juce::String) { offered = true; },
                           "http://update.example.test/feed");
    checker.startThread();
    ASSERT_TRUE(checker.waitForThreadToExit(45000 * PELVANA_TEST_TIME_FACTOR));
    // A box is certain to be expected here, so the wait may use the full limit instead of a short
    // grace period. TearDown closes the box.
    ASSERT_TRUE(PumpUntil([] { return GetOpenAlert() != nullptr; }));
    EXPECT_EQ(GetOpenAlert()->getName(), VersionChecker::ErrorTitle);
    EXPECT_FALSE(offered);
}

TEST_F(VersionCheckerServed, StoppingAStalledCheckPostsNothing)
{
    LoopbackHttpServer::Response stalled;
    stalled.stallBeforeHeaders = true;
    mServer.Set("/slow", stalled);
    bool offered = false;
    // Held by pointer so that the checker can be destroyed before the message loop runs again. A
    // message it had left behind would then still show up as a box or an offer.
    auto checker = std::make_unique<VersionChecker>(&mContext, true, juce::String(),
                                                    [&offered](juce::String, juce::String) { offered = true; },
                                                    mServer.GetUrl("/slow"));
    checker->startThread();
    // Stopping before the request has arrived would end a check that never stalled, and the test
    // would prove nothing.
    ASSERT_TRUE(PumpUntil([&] { return mServer.GetRequestCount("/slow") > 0; })); // held by the server
    checker->Stop();
    // Read right after Stop, without a wait: Stop must not return before the thread has ended.
    EXPECT_FALSE(checker->isThreadRunning());
    checker.reset();
    PumpPostedThenAwaitAlert(300);
    EXPECT_EQ(GetOpenAlert(), nullptr);
    EXPECT_FALSE(offered);
}

// The application's side: the silent check at start-up, the Help menu's manual check and one
// check at a time.
namespace
{
// An application with an empty window whose feed address is chosen by the test and whose
// new-version dialog only records the version. The base is constructed before mFeed, and virtual
// calls made during that time do not reach these overrides, so a check can use the address only
// once construction is complete.
class FeedApplication : public ApplicationBase
{
public:
    explicit FeedApplication(juce::String feed)
        : ApplicationBase(std::make_unique<TestSupport::TestContext>()), mFeed(std::move(feed))
    {
    }

    juce::Component* CreateMainComponent() override
    {
        auto* component = new juce::Component();
        component->setSize(320, 200);
        return component;
    }
    juce::StringArray GetMenuNames() override { return {"Help"}; }
    juce::String GetUpdateFeedAddress() override { return mFeed; }
    void ShowNewVersionDialog(juce::String version, juce::String) override { mOffers.add(version); }

    // Null until a first check has been started. The application keeps ownership, so the pointer
    // must not be used after the application is gone or the checker has been replaced.
    juce::Thread* GetChecker() const { return mVersionChecker.get(); }

    juce::String mFeed;
    juce::StringArray mOffers;
};

class ApplicationUpdateCheck : public VersionCheckerServed
{
protected:
    ApplicationUpdateCheck()
    {
        // Set in the constructor, before a test body can build an application, so that settings
        // are looked up in this test's folder. Members are initialised before the constructor
        // body, so mConfig already exists.
        setenv("XDG_CONFIG_HOME", mConfig.getFullPathName().toRawUTF8(), 1);
    }
    ~ApplicationUpdateCheck() override
    {
        mConfig.deleteRecursively();
        unsetenv("XDG_CONFIG_HOME");
    }

    // Offers 999.0, chosen to be above the versions the applications here run with. A pause makes
    // the answer arrive in pieces.
    void ServeNewer(int pauseMs = 0)
    {
        LoopbackHttpServer::Response response{
            200, Feed(Item(PELVANA_APPLICATION_NAME, PELVANA_UPDATE_CATEGORY, Enclosure("999.0")))};
        // Even without name and category the feed has more than 256 bytes, so pieces of 64 bytes
        // make at least five; with 40 ms each that is roughly 200 ms.
        response.chunkBytes = pauseMs > 0 ? 64 : 0;
        response.pauseMs = pauseMs;
        mServer.Set("/feed", response);
    }

    // Says that the thread has ended, not that its message has been handled. Callers therefore
    // also wait for the offer, or pump a little longer to show that none comes.
    static bool Finished(FeedApplication& application)
    {
        return application.GetChecker() != nullptr && !application.GetChecker()->isThreadRunning();
    }

    // A settings folder of this test's own: another tree may run this test at the same moment.
    juce::File mConfig = ShellTest::MakeOwnTemporaryFolder("update-check-settings");
};
} // namespace

TEST_F(ApplicationUpdateCheck, DeclinedVersionSilentAtStartButOfferedByTheHelpMenu)
{
    ServeNewer();
    {
        // The block ends the first application before the second is built. The second has a
        // context of its own, so it can know of the declined version only through the stored
        // settings.
        FeedApplication first(mServer.GetUrl("/feed"));
        first.initialise({});
        ASSERT_TRUE(PumpUntil([&] { return Finished(first) && first.mOffers.size() == 1; }));
        EXPECT_EQ(first.mOffers, juce::StringArray("999.0"));
        // The user declines it for good (what the new-version dialog writes).
        first.GetContext()->GetUserSettings()->setValue(SettingsKeys::DontAskAgainForUpdateToVersion, "999.0");
        first.shutdown();
    }

    FeedApplication second(mServer.GetUrl("/feed"));
    second.initialise({});
    ASSERT_TRUE(PumpUntil([&] { return Finished(second); }));
    // The condition never holds, so this simply runs the message loop for 200 ms and gives an
    // unwanted offer time to appear.
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(second.mOffers.isEmpty());
    // One request from each start: the second application did check and kept quiet, rather than
    // not checking at all.
    EXPECT_EQ(mServer.GetRequestCount("/feed"), 2);

    ASSERT_TRUE(second.perform(juce::ApplicationCommandTarget::InvocationInfo(ApplicationBase::CheckForUpdates)));
    ASSERT_TRUE(PumpUntil([&] { return second.mOffers.size() == 1; }));
    EXPECT_EQ(second.mOffers, juce::StringArray("999.0"));
    second.shutdown();
}

TEST_F(ApplicationUpdateCheck, RequestWhileACheckRunsIsDropped)
{
    ServeNewer(40); // the feed arrives over a few hundred milliseconds
    FeedApplication application(mServer.GetUrl("/feed"));
    // Initialises the context alone. Going through initialise() would start the check made at
    // start-up and upset the count of requests.
    application.GetContext()->Initialize(PELVANA_APPLICATION_NAME, "1.0");
    application.CheckForUpdate({}, false);
    auto* running = application.GetChecker();
    ASSERT_NE(running, nullptr);
    // The second request has to meet a running thread; the slow feed is what keeps it running
    // until then.
    ASSERT_TRUE(running->isThreadRunning());
    application.CheckForUpdate({}, true);
    EXPECT_EQ(application.GetChecker(), running);
    ASSERT_TRUE(PumpUntil([&] { return application.mOffers.size() == 1; }));
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(application.mOffers.size(), 1);
    EXPECT_EQ(mServer.GetRequestCount("/feed"), 1);

    // A finished check is replaced by the next one.
    application.CheckForUpdate({}, true);
    // Checks only that there is a checker. Comparing with the old pointer would be unreliable,
    // because a new object may get the address of the freed one. The second request and offer
    // prove the replacement.
    EXPECT_NE(application.GetChecker(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return application.mOffers.size() == 2; }));
    EXPECT_EQ(mServer.GetRequestCount("/feed"), 2);
}

// A check held by the server (accepted and never answered, or fed a byte a second) ends when
// it is asked to, by the checker's Stop or by the application's shutdown: the thread is waited
// for, never killed, and the stopped check reports nothing. How soon it ends (woken out of the
// stream's wait for the socket): DownloadCancelBenchmark.
TEST_F(ApplicationUpdateCheck, StopWhileTheServerHoldsTheCheckEndsItQuietly)
{
    const std::pair<const char*, LoopbackHttpServer::Response> servers[] = {
        {"accepts and never answers", LoopbackHttpServer::NeverAnswers()},
        {"one byte a second", LoopbackHttpServer::OneBytePerSecond()},
    };
    for (const auto& [serverName, response] : servers)
        for (const bool byShutdown : {false, true})
        {
            SCOPED_TRACE(std::string(serverName) + (byShutdown ? ", application shutdown" : ", checker Stop"));
            mServer.Set("/feed", response);
            const auto stopOnce = [&, byShutdown = byShutdown] {
                // The server is shared by the four rounds (two behaviours, two ways to stop) and
                // its count keeps growing, so each round waits for a rise above its own starting
                // value.
                const int requestsBefore = mServer.GetRequestCount("/feed");
                FeedApplication application(mServer.GetUrl("/feed"));
                application.GetContext()->Initialize(PELVANA_APPLICATION_NAME, "1.0");
                // A manual check is used because it would report a failure with a box; an
                // automatic one would be silent even if stopping went wrong.
                application.CheckForUpdate({}, true);
                auto* checker = dynamic_cast<VersionChecker*>(application.GetChecker());
                EXPECT_NE(checker, nullptr);
                if (checker == nullptr)
                    return;
                EXPECT_TRUE(PumpUntil([&] { return mServer.GetRequestCount("/feed") > requestsBefore; }));
                EXPECT_TRUE(checker->isThreadRunning());

                if (byShutdown)
                    application.shutdown();
                else
                    checker->Stop();
                // The checker is read after shutdown as well, so shutdown must end the thread but
                // leave the object in place until the application is destroyed.
                EXPECT_FALSE(checker->isThreadRunning());
                if (!byShutdown)
                    application.shutdown();
                PumpPostedThenAwaitAlert(100);
                EXPECT_EQ(GetOpenAlert(), nullptr); // a stopped check reports nothing
                EXPECT_TRUE(application.mOffers.isEmpty());
            };
            stopOnce();
        }
}
