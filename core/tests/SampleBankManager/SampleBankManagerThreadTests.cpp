// Lookups of multisamples racing the replacement of their bank, voices using and releasing
// start caches while the loader loads them, banks deleted while voices load their caches at
// once or the loader thread loads one, and voices finding caches while the bank's preload adds
// them, banks replaced and deleted while lanes on the sub-rate thread take and let go of
// them, and a bank's last hold given back on one thread while another frees it (also run under
// the sanitizers).
#include "SampleBankManagerKit.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/MultiSamplePcmViews.h"
#include "Bank/PCM/SampleBase.h"
#include "SubRate/Components/PcmOsc/PcmOsc.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace SampleBankManagerKit
{
// A bank of one sample added to the manager as 0x020005, whose PCM file is a FIFO: a load of
// its start cache blocks in the open until AnswerSlowFile opens the other end.
struct SlowFileBank
{
    std::string pcmPath;
    SampleDataSourceBase* source = nullptr;
    SampleStartCache* cache = nullptr;
};

class SampleBankManagerThreadTest : public BankWorld
{
protected:
    SlowFileBank AddSlowFileBank(const std::string& name)
    {
        SlowFileBank slow;
        const std::string path = WriteBank(name, OneSampleBank({StereoSample({{0, 1000, 2047}})}));
        slow.pcmPath = mRoot.GetPath() + "/" + name + "/" + PcmName(2, 5, 0);
        if (::unlink(slow.pcmPath.c_str()) != 0 || ::mkfifo(slow.pcmPath.c_str(), 0600) != 0)
        {
            ADD_FAILURE() << "no FIFO at " << slow.pcmPath;
            return slow;
        }
        auto bank = OpenBank(path);
        if (bank == nullptr)
        {
            ADD_FAILURE() << "the bank did not open";
            return slow;
        }
        slow.source = bank->GetSample(0)->GetMutableSampleDataSource();
        slow.cache = slow.source->GetStartCaches()[0];
        mContext->GetSampleBankManager().AddBank(0x020005, std::move(bank));
        return slow;
    }

    /** The slow file answers: the blocked open returns and its load ends. */
    static bool AnswerSlowFile(const SlowFileBank& slow)
    {
        int writer = -1;
        const bool opened = WaitFor([&] {
            writer = ::open(slow.pcmPath.c_str(), O_WRONLY | O_NONBLOCK);
            return writer >= 0;
        });
        if (writer >= 0)
            ::close(writer);
        return opened;
    }
};

TEST_F(SampleBankManagerThreadTest, LookupsRacingBankReplacementSeeAWholeBankOrNone)
{
    const std::string path = WriteBank("bank", OneSampleBank({StereoSample({{0, 0, 1023}})}));
    SampleBankManager& manager = mContext->GetSampleBankManager();
    const Poco::UUID uuid = VellUuid(2, 1, 5, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            // Only the lookup races: a multisample may go with its bank right after it.
            while (!stop)
                found += manager.GetMultiSample(uuid) != nullptr ? 1 : 0;
        });
    for (int i = 0; i < 200; ++i)
    {
        auto bank = manager.OpenBankForImport(path);
        ASSERT_NE(bank, nullptr);
        manager.AddBank(0x020005, std::move(bank));
        if (i % 3 == 0)
            manager.DeleteBank(0x020005);
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_NE(manager.GetMultiSample(uuid), nullptr); // the last bank added stays
}

TEST_F(SampleBankManagerThreadTest, VoicesUsingAndReleasingCachesWhileTheLoaderLoadsLeaveNothingBehind)
{
    mProduct.keepCaches = false;
    std::vector<StartCacheRecipe> ranges;
    for (std::uint32_t i = 0; i < 8; ++i)
        ranges.push_back({0, 1000 + i * 256, 1000 + i * 256 + 255});
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample(ranges)})));
    ASSERT_NE(bank, nullptr);
    SampleBase* sample = bank->GetSample(0);
    const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
    std::vector<std::thread> voices;
    for (int t = 0; t < 3; ++t)
        voices.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
            {
                SampleDataSourceBase* source = sample->GetMutableSampleDataSource();
                const std::uint32_t frame = std::uint32_t((i * 7 + t * 13) % 512);
                source->UsePcmForStartOffset(mContext.get(), frame, false,
                                             i % 2 == 0 ? BackgroundLoader::kUrgent : BackgroundLoader::kBackground,
                                             nullptr);
                source->ReleasePcmForStartOffset(mContext.get(), frame, false, i % 5 == 0);
            }
        });
    for (auto& voice : voices)
        voice.join();
    for (SampleStartCache* cache : sample->GetMutableSampleDataSource()->GetStartCaches())
        EXPECT_EQ(cache->GetUseCount().load(), 0);
    bank.reset();
    EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
}

TEST_F(SampleBankManagerThreadTest, AVoiceReadingALoadedCacheKeepsItsBytesWhileAnotherVoiceLetsGo)
{
    // Two voices share one cache without keeping released data: each uses it, reads its bytes
    // when it is loaded and lets go. One voice's last release must never free the bytes the
    // other has just been given. The context has no pool, so freed bytes go back to the system
    // allocator (where the address sanitizer sees every read of them).
    mProduct.keepCaches = false;
    Context plain;
    ASSERT_FALSE(plain.GetDynamicHeap().HasPool());
    plain.GetBackgroundLoader().Start();
    auto bank = plain.GetSampleBankManager().OpenBankForImport(
        WriteBank("bank", OneSampleBank({StereoSample({{0, 1000, 2047}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    std::string expected;
    for (std::int64_t p = 1040; p < 2048; ++p)
        expected.push_back(PayloadByte(p, 'a'));

    std::atomic<int> wrong{0};
    std::vector<std::thread> voices;
    for (int t = 0; t < 2; ++t)
        voices.emplace_back([&] {
            for (int i = 0; i < 3000; ++i)
            {
                source->UsePcmForStartOffset(&plain, 10, false, BackgroundLoader::kImmediate, nullptr);
                if (source->IsDataLoadedForStartOffset(10, false))
                {
                    SampleStartCache* cache = source->GetStartCacheContainingStartOffsetSampleFrames(10, false);
                    int frames = 0;
                    const char* data = source->GetSampleDataForStartOffsetImpl(cache, 10, &frames);
                    if (data == nullptr || frames != 252 || std::memcmp(data, expected.data(), expected.size()) != 0)
                        ++wrong;
                }
                source->ReleasePcmForStartOffset(&plain, 10, false, false);
            }
        });
    for (auto& voice : voices)
        voice.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(source->GetStartCaches()[0]->GetUseCount().load(), 0);
    bank.reset();
}
} // namespace SampleBankManagerKit

namespace SampleBankManagerKit
{
namespace
{
class AboutToDelete : public SampleBankManager::Listener
{
public:
    void SampleBankAboutToBeDeleted(SampleBankManager*, const VellUuid&) override { told = true; }
    std::atomic<bool> told{false};
};
} // namespace

TEST_F(SampleBankManagerThreadTest, ALookupUnderTheContextLockDoesNotWaitForABankBeingDestroyed)
{
    // The bank's cache is being loaded while this thread holds the context's lock, so the load
    // waits for the lock, the bank's destruction waits for the load, and a lookup from here
    // must not wait for the destruction.
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 0, 1023}})})));
    ASSERT_NE(bank, nullptr);
    SampleStartCache* cache = bank->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches()[0];
    SampleBankManager& manager = mContext->GetSampleBankManager();
    manager.AddBank(0x020005, std::move(bank));
    AboutToDelete listener;
    manager.AddListener(&listener);

    std::thread deleter;
    std::atomic<bool> lookedUp{false};
    {
        std::lock_guard<SharedRecursiveMutex> lock(mContext->GetLock());
        mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kUrgent);
        ASSERT_TRUE(WaitFor([&] { return mContext->GetBackgroundLoader().GetCurrentObject() == cache; }));
        deleter = std::thread([&] { manager.DeleteBank(0x020005); });
        ASSERT_TRUE(WaitFor([&] { return listener.told.load(); }));
        std::thread lookup([&] {
            EXPECT_EQ(manager.GetMultiSample(VellUuid(2, 1, 5, 0)), nullptr);
            lookedUp = true;
        });
        const bool done = WaitFor([&] { return lookedUp.load(); });
        if (!done)
        {
            ADD_FAILURE() << "the lookup waits for the bank's destruction: deadlock";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        lookup.join();
    }
    deleter.join();
    EXPECT_EQ(manager.GetNumBanks(), 0u);
    manager.RemoveListener(&listener);
}
} // namespace SampleBankManagerKit

namespace SampleBankManagerKit
{
namespace
{
/** A voice's listener for the start it asked for. */
class StartListener : public PoolObject::LoadStatusListener
{
public:
    void HandleLoadingFinished() override {}
    void HandleLoadFailed(PoolObject*, PoolObject::Status) override {}
};
} // namespace

TEST_F(SampleBankManagerThreadTest, DeletingABankWaitsForTheImmediateLoadsOfItsCachesOnVoiceThreads)
{
    // PCM file 0 is a FIFO: a voice's immediate load of the cache blocks opening it until the
    // test opens the other end. The bank is deleted on an edit thread meanwhile; it may go
    // only after the load (and a second voice waiting for it) has left the cache, and the
    // voices, once their cancelled load or wait is over, must not look at the cache again
    // (their listeners would have them read its status). The rounds give the address
    // sanitizer that last window more than one chance.
    mProduct.keepCaches = false;
    for (int round = 0; round < 16; ++round)
    {
        const bool secondVoiceWaits = round % 2 == 1;
        SCOPED_TRACE((secondVoiceWaits ? "a second voice waits for the load, round " : "one voice loads, round ") +
                     std::to_string(round));
        const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
        const SlowFileBank slow = AddSlowFileBank("bank" + std::to_string(round));
        ASSERT_NE(slow.cache, nullptr);
        SampleDataSourceBase* source = slow.source;
        SampleStartCache* cache = slow.cache;
        SampleBankManager& manager = mContext->GetSampleBankManager();
        BackgroundLoader& loader = mContext->GetBackgroundLoader();

        StartListener listeners[2];
        auto useAtOnce = [&](int voiceIndex) {
            source->UsePcmForStartOffset(mContext.get(), 10, false, BackgroundLoader::kImmediate,
                                         &listeners[voiceIndex]);
        };
        std::thread voice(useAtOnce, 0);
        ASSERT_TRUE(WaitFor([&] { return loader.GetCallerLoads().size() == 1; }));
        std::thread secondVoice;
        if (secondVoiceWaits)
        {
            secondVoice = std::thread(useAtOnce, 1);
            ASSERT_TRUE(WaitFor([&] { return loader.GetCallerLoads().size() == 2; }));
        }

        std::atomic<bool> deleted{false};
        std::thread editor([&] {
            manager.DeleteBank(0x020005);
            deleted = true;
        });
        // Either the deletion is waiting for the cancelled loads or (the fault) it is over.
        auto allCancelled = [&] {
            const auto loads = loader.GetCallerLoads();
            for (const BackgroundLoader::CallerLoad& load : loads)
                if (load.mObject != cache || !load.mCancelRequested)
                    return false;
            return !loads.empty();
        };
        EXPECT_TRUE(WaitFor([&] { return deleted.load() || allCancelled(); }));
        EXPECT_FALSE(deleted.load()) << "the bank went while a voice still loaded its cache";

        ASSERT_TRUE(AnswerSlowFile(slow));
        voice.join();
        if (secondVoice.joinable())
            secondVoice.join();
        editor.join();
        EXPECT_EQ(manager.GetNumBanks(), 0u);
        EXPECT_TRUE(loader.GetCallerLoads().empty());
        EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
    }
}

TEST_F(SampleBankManagerThreadTest, DeletingABankWaitsForTheLoaderThreadsLoadOfOneOfItsCaches)
{
    // As above, but the load runs on the loader thread: the cache reaches its context through
    // its data source's bank, which an edit thread deletes while the load is blocked in the
    // open of the FIFO.
    mProduct.keepCaches = false;
    const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
    const SlowFileBank slow = AddSlowFileBank("loader");
    ASSERT_NE(slow.cache, nullptr);
    SampleDataSourceBase* source = slow.source;
    SampleStartCache* cache = slow.cache;
    SampleBankManager& manager = mContext->GetSampleBankManager();
    BackgroundLoader& loader = mContext->GetBackgroundLoader();

    ASSERT_TRUE(source->UsePcmForStartOffset(mContext.get(), 10, false, BackgroundLoader::kUrgent, nullptr));
    ASSERT_TRUE(WaitFor([&] { return loader.GetCurrentObject() == cache; }));

    std::atomic<bool> deleted{false};
    std::thread editor([&] {
        manager.DeleteBank(0x020005);
        deleted = true;
    });
    // The deletion has begun once the bank is no longer listed; it must still wait for the load.
    ASSERT_TRUE(WaitFor([&] { return deleted.load() || manager.GetNumBanks() == 0; }));
    EXPECT_EQ(loader.GetCurrentObject(), cache);

    ASSERT_TRUE(AnswerSlowFile(slow));
    editor.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(WaitFor([&] { return loader.GetCurrentObject() == nullptr; }));
    EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
}

TEST_F(SampleBankManagerThreadTest, VoicesFindingStartCachesWhileThePreloadAddsThemSeeWholeCaches)
{
    // A registered bank that preloads has no caches until its preload has read the preload
    // file; voices look starts up meanwhile. Every cache they find must hold its start and
    // point into the preload buffer at the start's bytes.
    constexpr int kSamples = 4;
    constexpr std::uint32_t kRanges = 32;
    constexpr std::uint32_t kRangeBytes = 64;
    std::vector<SampleRecipe> samples;
    for (int s = 0; s < kSamples; ++s)
    {
        std::vector<StartCacheRecipe> ranges;
        for (std::uint32_t i = 0; i < kRanges; ++i)
            ranges.push_back({(std::uint32_t(s) * kRanges + i) * kRangeBytes, 1000 + i * kRangeBytes,
                              1000 + i * kRangeBytes + kRangeBytes - 1});
        samples.push_back(StereoSample(ranges));
    }
    const std::uint32_t preloadBytes = kSamples * kRanges * kRangeBytes;
    SetCollectionPreload(VellUuid(2, 1, 5, -1), true);
    SampleBankManager& manager = mContext->GetSampleBankManager();
    const std::uint32_t kFrames = kRanges * kRangeBytes / 4; // stereo 16-bit

    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = WriteBank("bank" + std::to_string(round), OneSampleBank(samples), 4096, preloadBytes);
        auto bank = OpenBank(path);
        ASSERT_NE(bank, nullptr);
        ASSERT_TRUE(bank->ShouldPreloadSampleCache());
        SampleBankFlat* flat = bank.get();
        ASSERT_TRUE(flat->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches().empty());
        manager.AddBank(0x020005, std::move(bank));

        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::atomic<int> found{0};
        std::vector<std::thread> voices;
        for (int t = 0; t < 3; ++t)
            voices.emplace_back([&, t] {
                for (std::uint32_t i = 0; !stop.load(); ++i)
                {
                    const int s = int(i + t) % kSamples;
                    const std::uint32_t frame = (i * 37 + std::uint32_t(t) * 11) % kFrames;
                    SampleDataSourceBase* source = flat->GetSample(s)->GetMutableSampleDataSource();
                    SampleStartCache* cache = source->GetStartCacheContainingStartOffsetSampleFrames(frame, false);
                    if (cache == nullptr)
                        continue;
                    ++found;
                    const std::int64_t position = 1000 + std::int64_t(frame) * 4;
                    int frames = 0;
                    const char* data = source->GetSampleDataForStartOffsetImpl(cache, frame, &frames);
                    const std::int64_t preloadPosition =
                        std::int64_t(s) * kRanges * kRangeBytes + (position - 1000);
                    if (!cache->Contains(position) || cache->IsStreamed() || data == nullptr ||
                        *data != PayloadByte(preloadPosition, 'p'))
                        ++wrong;
                }
            });
        std::thread editor([&] { EXPECT_TRUE(flat->PreloadSampleCache(nullptr, nullptr)); });
        editor.join();
        // The voices go on until they have found caches after the preload too.
        const int foundAfterPreload = found.load();
        EXPECT_TRUE(WaitFor([&] { return found.load() > foundAfterPreload + 100; }));
        stop = true;
        for (auto& voice : voices)
            voice.join();
        EXPECT_EQ(wrong.load(), 0);
        for (int s = 0; s < kSamples; ++s)
            EXPECT_EQ(flat->GetSample(s)->GetMutableSampleDataSource()->GetStartCaches().size(), kRanges);
        manager.DeleteBank(0x020005);
    }
}
} // namespace SampleBankManagerKit

namespace SampleBankManagerKit
{
namespace
{
/** Every velocity plays at level 1 from the first start; whether a lane queues a use of the
    start cache is the zone's choice. */
class PlainVelocityZone : public PcmVelocityZoneView
{
public:
    explicit PlainVelocityZone(bool mustUsePcm) : mMustUsePcm(mustUsePcm) {}
    int GetTuneCents() const override { return 0; }
    FloatVectorBase CalcLevelCoeff(int, FloatVectorBase) const override { return FloatVectorBase(1.0f); }
    bool RefusesToStart() const override { return false; }
    int MapStartOffset(int) const override { return 0; }
    int GetStereoChoice() const override { return 0; }
    bool MustUsePcm() const override { return mMustUsePcm; }

private:
    const bool mMustUsePcm;
};

/** Hands the multisample of the bank under the key to the lanes: it drops it when told a bank
    is about to go, and lets the sub-rate thread pass before it returns, or (waits false) returns
    at once, leaving that to the manager. */
class LaneSource : public SampleBankManager::Listener
{
public:
    LaneSource(Context& context, bool waits) : mContext(context), mWaits(waits) {}
    void Publish(const MultiSamplePcmViews* views) { mViews.store(views, std::memory_order_release); }
    const MultiSamplePcmViews* Get() const { return mViews.load(std::memory_order_acquire); }
    void SampleBankAboutToBeDeleted(SampleBankManager*, const VellUuid&) override
    {
        mViews.store(nullptr, std::memory_order_release);
        if (mWaits)
            mContext.GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks([] {});
    }

private:
    Context& mContext;
    const bool mWaits;
    std::atomic<const MultiSamplePcmViews*> mViews{nullptr};
};
} // namespace

/** Whether the bank listener waits for the sub-rate thread itself before it returns. */
class SampleBankManagerLaneListenerTest : public SampleBankManagerThreadTest, public testing::WithParamInterface<bool>
{
};

INSTANTIATE_TEST_SUITE_P(Listeners, SampleBankManagerLaneListenerTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ListenerWaits" : "ListenerDropsWithoutWaiting");
                         });

TEST_P(SampleBankManagerLaneListenerTest, BanksReplacedAndDeletedWhileSubrateLanesTakeAndLetGoOfThemGoOnlyOnceLetGo)
{
    // The sub-rate thread sets four lanes up from the published multisample and frees each on
    // its next tick; lanes 0 and 1 queue a use and a release of the start cache for the edit
    // thread, lanes 2 and 3 queue nothing. Meanwhile banks are replaced and deleted. A bank may
    // go only once no lane plays it and those tasks have run.
    const std::string path = WriteBank("bank", OneSampleBank({SampleInMemory()}));
    SampleBankManager& manager = mContext->GetSampleBankManager();
    constexpr std::uint32_t kKey = 0x020005;
    const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
    // Kept to the end: a multisample's views must outlive the tasks its lanes queued.
    std::vector<std::unique_ptr<MultiSamplePcmViews>> views;
    LaneSource lanes(*mContext, GetParam());
    manager.AddListener(&lanes);

    PcmOsc osc;
    PcmOscSubRateParams sub;
    PcmOscAudioRateParams audio;
    const PlainVelocityZone usesPcm(true);
    const PlainVelocityZone queuesNothing(false);
    const float levels[2] = {1.0f, 1.0f};
    std::atomic<int> setUps{0};
    std::atomic<bool> letGo{false};
    std::atomic<bool> allFree{false};
    Context* context = mContext.get();
    mContext->SetSubrateTickHandler([&] {
        bool anyPlays = false;
        for (int lane = 0; lane < 4; ++lane)
        {
            if (sub.mDataSource[lane] != nullptr)
                PcmOsc::Free(context, sub, audio, lane);
            else if (const MultiSamplePcmViews* playing = letGo.load() ? nullptr : lanes.Get())
            {
                if (osc.InitializeCommon({context, lane, 60}, sub, audio, 60.0f, 100.0f, playing,
                                         lane < 2 ? &usesPcm : &queuesNothing, levels, nullptr))
                    ++setUps;
            }
            anyPlays = anyPlays || sub.mDataSource[lane] != nullptr;
        }
        allFree = letGo.load() && !anyPlays;
    });
    mContext->StartThreads();
    // However the test ends, no tick or listener call reaches what is declared above.
    struct StopLanes
    {
        Context& context;
        LaneSource& lanes;
        ~StopLanes()
        {
            context.StopThreads();
            context.GetSampleBankManager().RemoveListener(&lanes);
        }
    } stopLanes{*mContext, lanes};

    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        auto bank = manager.OpenBankForImport(path);
        ASSERT_NE(bank, nullptr);
        SampleStartCache* cache = bank->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches()[0];
        mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
        views.push_back(std::make_unique<MultiSamplePcmViews>(*bank->GetMultiSample(0)));
        // Replaces the bank of the round before, unless that one was deleted.
        manager.AddBank(kKey, std::move(bank));
        lanes.Publish(views.back().get());
        const int before = setUps.load();
        ASSERT_TRUE(WaitFor([&] { return setUps.load() >= before + 8; }));
        if (round % 3 == 2)
            manager.DeleteBank(kKey);
    }
    letGo = true;
    ASSERT_TRUE(WaitFor([&] { return allFree.load(); }));
    manager.DeleteBank(kKey);
    // The edit thread runs the last uses and releases, then frees what they held. A bank leaves
    // the taken-away list before it is freed, outside the list's lock: the heap's bytes come back
    // a moment later, so they are waited for too (a bank never freed fails at the guard).
    EXPECT_TRUE(WaitFor([&] { return manager.GetNumTakenAwayBanks() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return mContext->GetDynamicHeap().GetBytesAvailable() == heapBefore; }))
        << mContext->GetDynamicHeap().GetBytesAvailable() << " bytes available, " << heapBefore << " before";
}

namespace
{
/** Publishes the bank under the key for ticks to read; when told it is about to go it drops it
    and returns at once, leaving the wait for the sub-rate thread to the manager. Notes when
    the manager reports the bank gone. */
class DroppingBankSource : public SampleBankManager::Listener
{
public:
    /** Publishes bank, not yet reported gone. */
    void Reset(SampleBankBase* bank)
    {
        mDeleted.store(false, std::memory_order_release);
        mBank.store(bank, std::memory_order_release);
    }
    SampleBankBase* Get() const { return mBank.load(std::memory_order_acquire); }
    bool IsDeleted() const { return mDeleted.load(std::memory_order_acquire); }
    void SampleBankAboutToBeDeleted(SampleBankManager*, const VellUuid&) override
    {
        mBank.store(nullptr, std::memory_order_release);
    }
    void SampleBankDeleted(SampleBankManager*, const VellUuid&) override
    {
        mDeleted.store(true, std::memory_order_release);
    }

private:
    std::atomic<SampleBankBase*> mBank{nullptr};
    std::atomic<bool> mDeleted{false};
};
} // namespace

TEST_F(SampleBankManagerThreadTest, ADeletionEndsOnlyAfterATickThatReadTheBankBeforeItsListenerDroppedIt)
{
    // A tick reads the published bank and is held up before it would take its hold, until the
    // deletion (or the replacement) has either queued its wait for the sub-rate thread or ended.
    // The listener drops the bank without waiting itself. The bank must not be reported gone
    // while that tick, which may still take a hold on it, runs.
    SampleBankManager& manager = mContext->GetSampleBankManager();
    constexpr std::uint32_t kKey = 0x020005;
    DroppingBankSource source;
    manager.AddListener(&source);

    SubrateTransactionFifo& fifo = *mContext->GetSubrateTransactionFifo();
    std::atomic<bool> readInTick{true};
    std::atomic<bool> heldUp{false};
    std::atomic<bool> goneDuringTick{false};
    std::atomic<bool> tickDone{false};
    mContext->SetSubrateTickHandler([&] {
        if (readInTick.load() || source.Get() == nullptr)
            return;
        readInTick.store(true);
        // Here a lane would take its hold on the bank it read. A shorter guard than the
        // default: the two rows' held-up ticks together stay below the runner's limit.
        heldUp.store(WaitFor([&] { return !fifo.IsEmpty() || source.IsDeleted(); }, 30000));
        goneDuringTick.store(source.IsDeleted());
        tickDone.store(true);
    });
    mContext->StartThreads();
    struct StopEngine
    {
        Context& context;
        SampleBankManager& manager;
        DroppingBankSource& source;
        ~StopEngine()
        {
            context.StopThreads();
            manager.RemoveListener(&source);
        }
    } stopEngine{*mContext, manager, source};

    for (const bool replaced : {false, true})
    {
        SCOPED_TRACE(replaced ? "replaced by AddBank" : "deleted by DeleteBank");
        auto bank = OpenBank(WriteBank(replaced ? "replaced" : "deleted", OneSampleBank({SampleInMemory()})));
        ASSERT_NE(bank, nullptr);
        source.Reset(bank.get());
        manager.AddBank(kKey, std::move(bank));
        heldUp.store(false);
        goneDuringTick.store(false);
        tickDone.store(false);
        readInTick.store(false);
        ASSERT_TRUE(WaitFor([&] { return readInTick.load(); }));
        if (replaced)
            manager.AddBank(kKey, OpenBank(WriteBank("replacement", OneSampleBank({SampleInMemory()}))));
        else
            manager.DeleteBank(kKey);
        ASSERT_TRUE(WaitFor([&] { return tickDone.load(); }));
        EXPECT_TRUE(heldUp.load());
        EXPECT_FALSE(goneDuringTick.load()) << "the bank was reported gone while a tick that had read it ran";
        EXPECT_TRUE(source.IsDeleted());
        EXPECT_EQ(manager.GetNumTakenAwayBanks(), 0u);
    }
    manager.DeleteBank(kKey);
}

TEST_F(SampleBankManagerThreadTest, ABanksLastHoldGivenBackOnOneThreadIsDoneWithTheBankBeforeAnotherSweepFreesIt)
{
    // A lane's thread gives back the last hold of a bank taken away, and another thread's
    // sweep frees the bank without waiting for anything else from the lane's thread (it only
    // sees the count at zero). Nothing the give-back reads of the bank may come after the count
    // went down: the thread sanitizer reports such a read against the free.
    SampleBankManager& manager = mContext->GetSampleBankManager();
    constexpr std::uint32_t kKey = 0x020005;
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        auto bank = OpenBank(WriteBank("bank" + std::to_string(round), OneSampleBank({SampleInMemory()})));
        ASSERT_NE(bank, nullptr);
        SampleBankBase* held = bank.get();
        manager.AddBank(kKey, std::move(bank));
        held->TakeHold();
        manager.DeleteBank(kKey);
        ASSERT_EQ(manager.GetNumTakenAwayBanks(), 1u);

        // Told apart only through a relaxed flag: no ordering but the hold count's own.
        std::atomic<bool> givenBack{false};
        std::thread lane([&] {
            EXPECT_EQ(held->GiveBackHold(), &manager);
            givenBack.store(true, std::memory_order_relaxed);
        });
        while (!givenBack.load(std::memory_order_relaxed))
            std::this_thread::yield();
        manager.FreeUnheldBanks();
        EXPECT_EQ(manager.GetNumTakenAwayBanks(), 0u);
        lane.join();
    }
}
} // namespace SampleBankManagerKit
