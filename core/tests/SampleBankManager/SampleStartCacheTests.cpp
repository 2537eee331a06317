// Start caches of sample data over real bank folders: which cache holds a start and how many
// bytes lie after it, what a streamed range reads, use counting with the loader and the pool
// manager's suggestions, and the preload of a whole bank.
#include "SampleBankManagerKit.h"

#include "Bank/PCM/SampleBase.h"
#include "Progress/ProgressItem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>

#include <Poco/Path.h>

#include <unistd.h>

namespace SampleBankManagerKit
{
namespace
{
/** The cache of sample 0's start frame, loaded at once; null when no cache holds it. */
SampleStartCache* LoadedCacheOfFrame(SampleBankFlat& bank, Context& context, std::uint32_t frame)
{
    SampleDataSourceBase* source = bank.GetSample(0)->GetMutableSampleDataSource();
    SampleStartCache* cache = source->GetStartCacheContainingStartOffsetSampleFrames(frame, false);
    if (cache != nullptr && cache->GetStatus() != PoolObject::kLoaded)
        context.GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
    return cache;
}

std::string PayloadBytes(std::int64_t from, std::int64_t count, char salt)
{
    std::string bytes;
    for (std::int64_t p = from; p < from + count; ++p)
        bytes.push_back(PayloadByte(p, salt));
    return bytes;
}

/** "od" of count bytes of path from byte skip, as the bytes themselves. */
std::string BytesByOd(const std::string& path, int skip, int count)
{
    const std::string command =
        "od -A n -v -t u1 -j " + std::to_string(skip) + " -N " + std::to_string(count) + " '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char chunk[4096];
    size_t got;
    while (pipe != nullptr && (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, got);
    if (pipe != nullptr)
        ::pclose(pipe);
    std::istringstream in(text);
    std::string bytes;
    int value;
    while (in >> value)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

class Listener : public PoolObject::LoadStatusListener
{
public:
    void HandleLoadingFinished() override { ++finished; }
    void HandleLoadFailed(PoolObject*, PoolObject::Status) override { ++failed; }
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
};

/** Arrives just after the cache's load ended: the load another user asked for finishes
    between the use's look at the status and this listener's arrival. */
class LateListener : public Listener
{
public:
    explicit LateListener(Context& context) : mContext(context) {}
    void StartListeningToLoadingPoolObject(PoolObject* object) override
    {
        mContext.GetBackgroundLoader().AddLoadRequest(object, BackgroundLoader::kImmediate);
        Listener::StartListeningToLoadingPoolObject(object);
    }

private:
    Context& mContext;
};

/** Asks for the next cache from its notice that the first one loaded, as a user loading one
    range after another would. */
class ChainingListener : public Listener
{
public:
    ChainingListener(Context& context, SampleStartCache& next) : mContext(context), mNext(next) {}
    void HandleLoadingFinished() override
    {
        if (finished++ == 0)
            mNext.UsePcm(&mContext, BackgroundLoader::kUrgent, this);
    }

private:
    Context& mContext;
    SampleStartCache& mNext;
};

/** Keeps the loader thread busy until released, so that queued requests stay queued. */
class LoaderBlocker : public PoolObject
{
public:
    explicit LoaderBlocker(Context& context) : mContext(context) {}
    ~LoaderBlocker() override
    {
        mRelease = true;
        mContext.GetBackgroundLoader().CancelAllLoadRequestsForDestructingObject(this);
    }
    Status DoBackgroundLoad(std::atomic<bool>*) override
    {
        mRunning = true;
        while (!mRelease)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kLoaded;
    }
    Context& mContext;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mRelease{false};
};

bool IsSuggested(Context& context, PoolObject* object)
{
    for (PoolObject* suggestion : context.GetDynamicObjectPoolManager().GetSuggestions())
        if (suggestion == object)
            return true;
    return false;
}
} // namespace

using StartCacheTest = BankWorld;

TEST_F(StartCacheTest, AStartFindsTheFirstCacheHoldingItsPositionComputedWithoutOverflow)
{
    // Ranges in list order: 1000..2047 comes before 0..1023, which also holds 1000..1023.
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 1000, 2047}, {0, 0, 1023}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();

    struct Case
    {
        std::uint32_t frame;
        bool reverse;
        int cacheStart; // -1: no cache
        int frames;
    };
    const Case cases[] = {
        {10, false, 1000, 252},         // position 1040, 1008 bytes to 2047
        {0, false, 1000, 262},          // position 1000: the first range in the list wins
        {261, false, 1000, 1},          // position 2044: the last whole frame
        {262, false, -1, 0},            // position 2048: past both ranges
        {10, true, -1, 0},              // reverse playback has no cache
        {536870662, false, -1, 0},      // position 2^31
        {0x40000000u, false, -1, 0},    // 1000 + 2^32: wraps to 1000 in 32 bits
        {0xFFFFFFFFu, false, -1, 0},    // largest frame
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame << " reverse " << c.reverse);
        SampleStartCache* cache = source->GetStartCacheContainingStartOffsetSampleFrames(c.frame, c.reverse);
        if (c.cacheStart < 0)
        {
            EXPECT_EQ(cache, nullptr);
            EXPECT_FALSE(source->IsDataLoadedForStartOffset(c.frame, c.reverse));
            continue;
        }
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->GetStart(), c.cacheStart);
        mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
        ASSERT_TRUE(source->IsDataLoadedForStartOffset(c.frame, c.reverse));
        int frames = -1;
        const char* data = source->GetSampleDataForStartOffsetImpl(cache, c.frame, &frames);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(frames, c.frames);
        const std::int64_t position = 1000 + std::int64_t(c.frame) * 4;
        EXPECT_EQ(std::string(data, 4), PayloadBytes(position, 4, 'a'));
    }
}

TEST_F(StartCacheTest, AStreamedRangeReadsItsBytesAndTheGuardBytesTheFileHas)
{
    // PCM file 0 has a payload of 4096 bytes; file 3 does not exist.
    SampleRecipe sample = StereoSample({{0, 0, 1023}, {0, 3000, 4095}, {0, 3500, 4100}});
    SampleRecipe missing = StereoSample({{0, 0, 1023}});
    missing.pcmFileIndex = 3;
    const std::string path = WriteBank("bank", OneSampleBank({sample, missing}));
    auto bank = OpenBank(path);
    ASSERT_NE(bank, nullptr);
    const std::string pcmPath = mRoot.GetPath() + "/bank/" + PcmName(2, 5, 0);

    struct Case
    {
        int sample;
        int cacheIndex;
        PoolObject::Status status;
        int guardFromFile; // guard bytes the file still has
    };
    const Case cases[] = {
        {0, 0, PoolObject::kLoaded, 32},     // 1056 bytes from file byte 64
        {0, 1, PoolObject::kLoaded, 0},      // ends with the file: loads, guard bytes zero
        {0, 2, PoolObject::kReadFailed, 0},  // its own bytes pass the end of the file
        {1, 0, PoolObject::kReadFailed, 0},  // no such PCM file
    };
    const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "sample " << c.sample << " cache " << c.cacheIndex);
        SampleStartCache* cache = bank->GetSample(c.sample)->GetMutableSampleDataSource()->GetStartCaches()[size_t(c.cacheIndex)];
        mContext->GetBackgroundLoader().AddLoadRequest(cache, BackgroundLoader::kImmediate);
        ASSERT_EQ(cache->GetStatus(), c.status);
        if (c.status != PoolObject::kLoaded)
        {
            EXPECT_FALSE(cache->HasData());
            continue;
        }
        int available = 0;
        const char* data = cache->GetDataPointerWithinCache(cache->GetStart(), &available);
        ASSERT_NE(data, nullptr);
        const int length = cache->GetEnd() - cache->GetStart() + 1;
        EXPECT_EQ(available, length);
        EXPECT_EQ(std::string(data, size_t(length)), BytesByOd(pcmPath, 64 + cache->GetStart(), length));
        const std::string guard(data + length, SampleStartCache::kGuardBytes);
        EXPECT_EQ(guard.substr(0, size_t(c.guardFromFile)),
                  PayloadBytes(cache->GetEnd() + 1, c.guardFromFile, 'a'));
        EXPECT_EQ(guard.substr(size_t(c.guardFromFile)), std::string(size_t(32 - c.guardFromFile), '\0'));
    }
    // Failed loads gave their blocks back; the two loaded ones hold theirs until the bank goes.
    EXPECT_LT(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
    bank.reset();
    EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
}

TEST_F(StartCacheTest, SamplesUseEachStartCacheOncePerDistinctStartAndReleaseDownToZero)
{
    SampleRecipe sample = StereoSample({{0, 1000, 2047}});
    sample.additionalStartOffsets = {5, 400}; // start 1 in the cache, start 2 (position 2600) in none
    auto recipe = OneSampleBank({sample});
    const std::string path = WriteBank("bank", recipe);
    auto bank = OpenBank(path);
    ASSERT_NE(bank, nullptr);
    SampleBase* s = bank->GetSample(0);
    SampleStartCache* cache = s->GetMutableSampleDataSource()->GetStartCaches()[0];
    auto uses = [cache] { return cache->GetUseCount().load(); };
    Context* context = mContext.get();

    EXPECT_TRUE(s->UsePcmForStart(context, 0, 0, false, nullptr)); // the same start counts once
    EXPECT_EQ(uses(), 1);
    EXPECT_TRUE(s->UsePcmForStart(context, 0, 1, false, nullptr)); // two starts, one cache
    EXPECT_EQ(uses(), 3);
    EXPECT_FALSE(s->UsePcmForStart(context, 0, 2, false, nullptr)); // start 2 lies in no cache
    EXPECT_EQ(uses(), 4);
    EXPECT_FALSE(s->UsePcmForStart(context, 0, 1, true, nullptr)); // reverse one-shot: nothing
    EXPECT_EQ(uses(), 4);
    s->SuggestPcmForStart(0, 1, true);
    EXPECT_FALSE(IsSuggested(*mContext, cache));

    s->ReleasePcmForStart(context, 0, 2, false, false);
    EXPECT_EQ(uses(), 3);
    s->ReleasePcmForStart(context, 0, 1, false, false);
    EXPECT_EQ(uses(), 1);
    s->ReleasePcmForStart(context, 0, 1, true, false); // reverse: nothing released
    EXPECT_EQ(uses(), 1);
    s->ReleasePcmForStart(context, 0, 0, false, false);
    EXPECT_EQ(uses(), 0);
    s->ReleasePcmForStart(context, 0, 0, false, false); // not in use: stays 0
    EXPECT_EQ(uses(), 0);
}

TEST_F(StartCacheTest, UseWhileQueuedRequeuesWithTheNewPriorityAndTheListenerWatches)
{
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 1000, 2047}, {0, 0, 999}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    SampleStartCache* first = source->GetStartCaches()[0];
    SampleStartCache* second = source->GetStartCaches()[1];
    BackgroundLoader& loader = mContext->GetBackgroundLoader();

    LoaderBlocker blocker(*mContext);
    loader.AddLoadRequest(&blocker, BackgroundLoader::kBackground);
    ASSERT_TRUE(WaitFor([&] { return blocker.mRunning.load(); }));

    // Suggested: queued in the background and on the suggestion list.
    second->Suggest();
    first->Suggest();
    EXPECT_TRUE(IsSuggested(*mContext, first));
    ASSERT_EQ(loader.GetQueue().size(), 2u);
    EXPECT_EQ(loader.GetQueue().front().mObject, second);

    Listener listener;
    ASSERT_TRUE(source->UsePcmForStartOffset(mContext.get(), 0, false, BackgroundLoader::kUrgent, &listener));
    EXPECT_EQ(first->GetUseCount().load(), 1);
    EXPECT_FALSE(IsSuggested(*mContext, first));
    EXPECT_TRUE(first->HasListener(&listener));
    const auto queue = loader.GetQueue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.front().mObject, first);
    EXPECT_EQ(queue.front().mPriority, BackgroundLoader::kUrgent);

    blocker.mRelease = true;
    ASSERT_TRUE(WaitFor([&] { return first->GetStatus() == PoolObject::kLoaded && listener.finished > 0; }));
    EXPECT_EQ(listener.failed.load(), 0);
    // A use of a loaded cache neither queues nor watches.
    Listener later;
    first->UsePcm(mContext.get(), BackgroundLoader::kUrgent, &later);
    EXPECT_FALSE(first->HasListener(&later));
    EXPECT_EQ(first->GetUseCount().load(), 2);
}

TEST_F(StartCacheTest, AListenerArrivingJustAfterTheLoadEndedIsToldItFinishedAndLeft)
{
    // A loaded cache is not requested again, so nothing else would ever tell this listener.
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 1000, 2047}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    SampleStartCache* cache = source->GetStartCaches()[0];
    LateListener listener(*mContext);
    ASSERT_TRUE(source->UsePcmForStartOffset(mContext.get(), 0, false, BackgroundLoader::kUrgent, &listener));
    ASSERT_EQ(cache->GetStatus(), PoolObject::kLoaded);
    EXPECT_EQ(listener.finished.load(), 1);
    EXPECT_EQ(listener.failed.load(), 0);
    EXPECT_FALSE(cache->HasListener(&listener));
    EXPECT_TRUE(listener.GetWatchedObjects().empty());
    EXPECT_EQ(cache->GetUseCount().load(), 1);
}

TEST_F(StartCacheTest, AListenerUsingTheNextCacheFromItsLoadNoticeHearsOfThatLoadToo)
{
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 1000, 2047}, {0, 0, 999}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    SampleStartCache* first = source->GetStartCaches()[0];
    SampleStartCache* second = source->GetStartCaches()[1];
    ChainingListener listener(*mContext, *second);
    // The first load runs in this thread and tells the listener here, inside the notification.
    std::promise<void> used;
    std::thread user([&] {
        first->UsePcm(mContext.get(), BackgroundLoader::kImmediate, &listener);
        used.set_value();
    });
    if (used.get_future().wait_for(std::chrono::seconds(45 * PELVANA_TEST_TIME_FACTOR)) != std::future_status::ready)
        std::abort(); // the notice's use of the next cache waits for the notification it runs in
    user.join();
    ASSERT_TRUE(WaitFor([&] { return second->GetStatus() == PoolObject::kLoaded && listener.finished == 2; }));
    EXPECT_EQ(listener.failed.load(), 0);
    EXPECT_TRUE(listener.GetWatchedObjects().empty());
    EXPECT_EQ(second->GetUseCount().load(), 1);
}

TEST_F(StartCacheTest, TheLastReleaseKeepsOrDropsTheDataAsTheProductSays)
{
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 1000, 2047}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    SampleStartCache* cache = source->GetStartCaches()[0];
    DynamicHeap& heap = mContext->GetDynamicHeap();
    const int heapBefore = heap.GetBytesAvailable();

    struct Case
    {
        bool keep;
        bool force;
        bool kept;
    };
    const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "keep " << c.keep << " force " << c.force);
        mProduct.keepCaches = c.keep;
        ASSERT_TRUE(source->UsePcmForStartOffset(mContext.get(), 10, false, BackgroundLoader::kImmediate, nullptr));
        ASSERT_TRUE(cache->HasData());
        source->ReleasePcmForStartOffset(mContext.get(), 10, false, c.force);
        EXPECT_EQ(cache->GetUseCount().load(), 0);
        EXPECT_EQ(cache->HasData(), c.kept);
        EXPECT_EQ(IsSuggested(*mContext, cache), c.kept);
        EXPECT_EQ(cache->GetStatus(), c.kept ? PoolObject::kLoaded : PoolObject::kUnloaded);
        if (!c.kept)
        {
            EXPECT_EQ(heap.GetBytesAvailable(), heapBefore);
        }
    }

    // Without keeping, many uses and releases leave the heap as it was.
    mProduct.keepCaches = false;
    for (int i = 0; i < 10000; ++i)
    {
        source->UsePcmForStartOffset(mContext.get(), 10, false, BackgroundLoader::kImmediate, nullptr);
        source->ReleasePcmForStartOffset(mContext.get(), 10, false, false);
    }
    EXPECT_EQ(cache->GetUseCount().load(), 0);
    EXPECT_FALSE(cache->HasData());
    EXPECT_EQ(heap.GetBytesAvailable(), heapBefore);
}

TEST_F(StartCacheTest, TheBankNamesItsPcmAndPreloadFilesByTheirUuidText)
{
    BankRecipe recipe = OneSampleBank({StereoSample({})});
    recipe.vendor = "QAV";
    recipe.bankNumber = 1;
    auto bank = OpenBank(WriteBank("qav", recipe));
    ASSERT_NE(bank, nullptr);
    const std::string folder = mRoot.GetPath() + "/qav/";
    EXPECT_EQ(bank->GetPcmFilePath(SampleBankBase::kPreloadCacheFileIndex), folder + "56656c6c-0100-0000-0004-0100feffffff");
    EXPECT_EQ(bank->GetPcmFilePath(0), folder + "56656c6c-0100-0000-0004-010000000000");

    // Handles: opened on first use, kept, -1 (and tried again) while a file is missing.
    EXPECT_EQ(bank->GetPcmFileHandles(), (std::vector<int>{-1}));
    const int fd = bank->GetPcmFileHandle(0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bank->GetPcmFileHandle(0), fd);
    EXPECT_EQ(bank->GetPcmFileHandle(7), -1);
    EXPECT_EQ(bank->GetPcmFileHandles().size(), 8u);
    WriteFileBytes(folder + PcmName(1, 1, 7), PcmFileBytes(16, 'x'));
    EXPECT_GE(bank->GetPcmFileHandle(7), 0);
    EXPECT_EQ(bank->GetPcmFileHandle(-1), -1);
    EXPECT_EQ(bank->GetPcmFileHandle(SampleBankBase::kMaxPcmFiles), -1);
}

TEST_F(StartCacheTest, PreloadReadsThePreloadFileOnceAndPlacesTheCachesInsideIt)
{
    // Three ranges at preload offsets 0, 1048 and 20000 - 100; the last passes the payload size
    // in the "offset past the size" case and then stays streamed.
    const std::uint32_t kPreloadBytes = 20000;
    const auto recipe = OneSampleBank({StereoSample({{0, 1000, 2047}, {1048, 0, 999}, {kPreloadBytes - 100, 2048, 2147}})});
    struct Case
    {
        const char* name;
        std::int64_t fileBytes;   // payload written; -1: no preload file
        std::int64_t sizeField;   // header bytes 60-63; -1: the payload written
        bool cancel;
        bool result;
        int preloadedCaches;
    };
    const Case cases[] = {
        {"whole", kPreloadBytes, -1, false, true, 3},
        {"cancelled", kPreloadBytes, -1, true, false, 0},
        {"size beyond the file", kPreloadBytes, kPreloadBytes + 1, false, false, 0},
        {"huge size", kPreloadBytes, 0xFFFFFFF0, false, false, 0},
        {"offset past the size", kPreloadBytes, kPreloadBytes - 1, false, true, 2},
        {"no file", -1, -1, false, false, 0},
    };
    const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = WriteBank(c.name, recipe, 4096, c.fileBytes, c.sizeField);
        auto bank = OpenBank(path);
        ASSERT_NE(bank, nullptr);
        SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
        // Built without the preload setting: its streamed caches come first.
        ASSERT_EQ(source->GetStartCaches().size(), 3u);

        ProgressItem progress("Preload", int(kPreloadBytes));
        std::atomic<bool> cancel{false};
        if (c.cancel)
            cancel = true; // found before the first chunk: the read ends there
        const bool result = bank->PreloadSampleCache(&progress, &cancel);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(bank->IsSampleCachePreloaded(), c.result);
        const auto& caches = source->GetStartCaches();
        int preloaded = 0;
        for (size_t i = 3; i < caches.size(); ++i)
            preloaded += caches[i]->IsStreamed() ? 0 : 1;
        EXPECT_EQ(preloaded, c.preloadedCaches);
        if (c.result)
        {
            EXPECT_EQ(progress.GetCurrentProgressValue(), c.sizeField >= 0 ? int(c.sizeField) : int(kPreloadBytes));
            ASSERT_EQ(caches.size(), 6u);
            const SampleStartCache* inside = caches[3];
            EXPECT_EQ(inside->GetStatus(), PoolObject::kLoaded);
            // Only the streamed caches are the loader's and the pool manager's to handle.
            EXPECT_EQ(inside->GetContext(), nullptr);
            EXPECT_EQ(caches[0]->GetContext(), mContext.get());
            // Each cache, streamed or inside the buffer, is known by its own address.
            for (const SampleStartCache* cache : caches)
                EXPECT_EQ(cache->GetID(), reinterpret_cast<std::intptr_t>(cache));
            EXPECT_EQ(const_cast<SampleStartCache*>(inside)->GetUseCount().load(), 1);
            int available = 0;
            const char* data = inside->GetDataPointerWithinCache(1040, &available);
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(available, 1008);
            EXPECT_EQ(std::string(data, 16), PayloadBytes(40, 16, 'p'));
            EXPECT_EQ(std::string(caches[4]->GetDataPointerWithinCache(0, &available), 16), PayloadBytes(1048, 16, 'p'));
            EXPECT_EQ(caches[5]->IsStreamed(), c.preloadedCaches == 2);
            EXPECT_FALSE(bank->PreloadSampleCache(nullptr, nullptr)); // once per bank
        }
        bank.reset();
        EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
    }
}
} // namespace SampleBankManagerKit

namespace SampleBankManagerKit
{
TEST_F(StartCacheTest, ASingleFileBankFindsEachPartAtItsOffsetInTheOneFile)
{
    // One file: 500 bytes of something else, PCM file 0 (header and payload) at 500, the
    // preload cache file at 500 + 64 + 4096 + 100.
    const std::string pcm = PcmFileBytes(4096, 'a');
    const std::string preload = PcmFileBytes(8192, 'p');
    const std::int64_t pcmOffset = 500;
    const std::int64_t preloadOffset = pcmOffset + std::int64_t(pcm.size()) + 100;
    const std::string path = mRoot.GetPath() + "/single";
    WriteFileBytes(path, std::string(500, 'z') + pcm + std::string(100, 'y') + preload);

    const std::string bytes = BuildBankBuffer(OneSampleBank({StereoSample({{0, 1000, 2047}, {4096, 0, 999}})}));
    SampleBankFileBuffer buffer;
    buffer.data.reset(std::malloc(bytes.size()));
    std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
    buffer.size = bytes.size();
    auto bank = SampleBankFlat::Create(mContext.get(), std::move(buffer), path, true, nullptr);
    ASSERT_NE(bank, nullptr);
    bank->SetSingleFileLayout({pcmOffset}, preloadOffset);
    EXPECT_EQ(bank->GetPcmFilePath(0), path);
    EXPECT_EQ(bank->GetPcmFilePath(SampleBankBase::kPreloadCacheFileIndex), path);

    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    SampleStartCache* streamed = LoadedCacheOfFrame(*bank, *mContext, 10);
    ASSERT_NE(streamed, nullptr);
    ASSERT_EQ(streamed->GetStatus(), PoolObject::kLoaded);
    int frames = 0;
    const char* data = source->GetSampleDataForStartOffsetImpl(streamed, 10, &frames);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(frames, 252);
    EXPECT_EQ(std::string(data, 8), PayloadBytes(1040, 8, 'a'));

    ASSERT_TRUE(bank->PreloadSampleCache(nullptr, nullptr));
    ASSERT_EQ(source->GetStartCaches().size(), 4u);
    int available = 0;
    data = source->GetStartCaches()[3]->GetDataPointerWithinCache(0, &available);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(available, 1000);
    EXPECT_EQ(std::string(data, 8), PayloadBytes(4096, 8, 'p'));
}
} // namespace SampleBankManagerKit

namespace SampleBankManagerKit
{
TEST_F(StartCacheTest, APreloadSizeBeyondWhatOneReadTakesIsRefusedBeforeAnythingIsRead)
{
    // Sparse preload files big enough to hold the payload size they claim. The context has no
    // pool, so the heap would hand out even 2 GiB: the size must be refused before that.
    struct Case
    {
        const char* name;
        std::uint32_t sizeField;
    };
    const Case cases[] = {{"2^31", 0x80000000u}, {"4 GiB - 16", 0xFFFFFFF0u}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path =
            WriteBank(c.name, OneSampleBank({StereoSample({{0, 1000, 2047}})}), 4096, 0, c.sizeField);
        const std::string preloadPath = Poco::Path(path).parent().toString() + PcmName(2, 5, -2);
        ASSERT_EQ(::truncate(preloadPath.c_str(), off_t(64) + off_t(c.sizeField)), 0);

        Context plain;
        ASSERT_FALSE(plain.GetDynamicHeap().HasPool());
        auto bank = plain.GetSampleBankManager().OpenBankForImport(path);
        ASSERT_NE(bank, nullptr);
        EXPECT_FALSE(bank->PreloadSampleCache(nullptr, nullptr));
        EXPECT_FALSE(bank->IsSampleCachePreloaded());
        EXPECT_EQ(bank->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches().size(), 1u);
        // Not a size this system can read: reported as none, never as a negative count.
        EXPECT_EQ(SampleBankFlat::GetPreloadSampleCacheSizeBytes(preloadPath), 0);
    }
}

TEST_F(StartCacheTest, ALoadOfACacheThatStillHoldsItsDataKeepsThatData)
{
    // A cancel that comes after the read has finished leaves the data in the cache while its
    // status says it is not loaded; the next load must not lose that block.
    mProduct.keepCaches = false;
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 1000, 2047}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    SampleStartCache* cache = source->GetStartCaches()[0];
    const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();

    ASSERT_EQ(cache->DoBackgroundLoad(nullptr), PoolObject::kLoaded);
    ASSERT_TRUE(cache->HasData());
    ASSERT_NE(cache->GetStatus(), PoolObject::kLoaded);
    ASSERT_TRUE(source->UsePcmForStartOffset(mContext.get(), 10, false, BackgroundLoader::kImmediate, nullptr));
    ASSERT_EQ(cache->GetStatus(), PoolObject::kLoaded);
    int frames = 0;
    const char* data = source->GetSampleDataForStartOffsetImpl(cache, 10, &frames);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, 8), PayloadBytes(1040, 8, 'a'));
    source->ReleasePcmForStartOffset(mContext.get(), 10, false, false);
    EXPECT_FALSE(cache->HasData());
    EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
}

TEST_F(StartCacheTest, ARangeOfTwoGibibytesFailsToLoadWithoutOverflow)
{
    // 0 .. 2^31 - 1 passes the bank's checks (both ends below 2^31) yet has 2^31 bytes.
    auto bank = OpenBank(WriteBank("bank", OneSampleBank({StereoSample({{0, 0, 0x7FFFFFFFu}})})));
    ASSERT_NE(bank, nullptr);
    SampleDataSourceBase* source = bank->GetSample(0)->GetMutableSampleDataSource();
    SampleStartCache* cache = source->GetStartCaches()[0];
    const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
    EXPECT_GT(cache->GetSizeToLoadBytes(), 0);
    ASSERT_TRUE(source->UsePcmForStartOffset(mContext.get(), 10, false, BackgroundLoader::kImmediate, nullptr));
    EXPECT_EQ(cache->GetStatus(), PoolObject::kReadFailed);
    EXPECT_FALSE(cache->HasData());
    source->ReleasePcmForStartOffset(mContext.get(), 10, false, true);
    EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
}
} // namespace SampleBankManagerKit

namespace SampleBankManagerKit
{
namespace
{
/** Sets the cancel flag when the progress it watches first moves (after the first chunk) and
    notes the progress of every change. */
class CancelOnFirstProgress : public Object::Listener
{
public:
    explicit CancelOnFirstProgress(std::atomic<bool>& cancel) : mCancel(cancel) {}
    void ObjectValueChanged(Object* object, Object::ChangeType) override
    {
        mCancel = true;
        seen.push_back(static_cast<ProgressItem*>(object)->GetCurrentProgressValue());
    }
    std::atomic<bool>& mCancel;
    std::vector<int> seen;
};
} // namespace

TEST_F(StartCacheTest, APreloadCancelledBetweenChunksReturnsFalseAndBuildsNoCaches)
{
    const std::uint32_t kPreloadBytes = 5 * PoolObject::kReadChunkBytes;
    auto bank = OpenBank(
        WriteBank("bank", OneSampleBank({StereoSample({{0, 1000, 2047}, {1048, 0, 999}})}), 4096, kPreloadBytes));
    ASSERT_NE(bank, nullptr);
    const int heapBefore = mContext->GetDynamicHeap().GetBytesAvailable();
    ProgressItem progress("Preload", int(kPreloadBytes));
    std::atomic<bool> cancel{false};
    CancelOnFirstProgress canceller(cancel);
    progress.AddListener(&canceller);

    EXPECT_FALSE(bank->PreloadSampleCache(&progress, &cancel));
    progress.RemoveListener(&canceller);
    EXPECT_TRUE(cancel.load());
    // The first chunk was read; the rest was not, and is counted at once when the read ends.
    EXPECT_EQ(canceller.seen, (std::vector<int>{PoolObject::kReadChunkBytes, int(kPreloadBytes)}));
    EXPECT_FALSE(bank->IsSampleCachePreloaded());
    EXPECT_EQ(bank->GetSample(0)->GetMutableSampleDataSource()->GetStartCaches().size(), 2u); // streamed only
    bank.reset();
    EXPECT_EQ(mContext->GetDynamicHeap().GetBytesAvailable(), heapBefore);
}
} // namespace SampleBankManagerKit
