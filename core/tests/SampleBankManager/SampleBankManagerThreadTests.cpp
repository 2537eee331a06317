// Lookups of multisamples racing the replacement of their bank, and voices using and releasing
// start caches while the loader loads them (also run under the sanitizers).
#include "SampleBankManagerKit.h"

#include "Bank/PCM/MultiSampleBase.h"
#include "Bank/PCM/SampleBase.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace SampleBankManagerKit
{
using SampleBankManagerThreadTest = BankWorld;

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
        const bool done = WaitFor([&] { return lookedUp.load(); }, 3000);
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
