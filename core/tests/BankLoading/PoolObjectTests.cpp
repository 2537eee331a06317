// Pool objects: status changes and what listeners are told, progress, chunked file reads.
#include "LoadingTestKit.h"

#include "File/BinaryFileRead.h"
#include "Progress/ProgressItem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace Calliven;
using namespace LoadingTestKit;

namespace
{
// Gives each test a temporary directory of its own and removes it with the files written there.
class PoolObjectReadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the trailing X characters in place with the
        // name it chose.
        char dir[] = "/tmp/pool_object_readXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        mDirectory = dir;
    }
    void TearDown() override
    {
        // The files go first: rmdir removes a directory only when it is empty.
        for (const std::string& path : mFiles)
            std::remove(path.c_str());
        rmdir(mDirectory.c_str());
    }

    std::string WriteFile(int size)
    {
        // The number of files written so far makes the name unique within the test: data0, then
        // data1.
        std::string path = mDirectory + "/data" + std::to_string(mFiles.size());
        std::ofstream out(path, std::ios::binary);
        // Byte i is the low eight bits of i * 7, so a reader can work out the expected value at an
        // offset without keeping a copy. The stream closes on return, which flushes the data
        // before the test opens the file.
        for (int i = 0; i < size; ++i)
            out.put(char(i * 7));
        mFiles.push_back(path);
        return path;
    }

    std::string mDirectory;
    std::vector<std::string> mFiles;
};
} // namespace

// Reads go in chunks of up to 8192 bytes, and each complete chunk is reported: 20000 is 8192 +
// 8192 + 3616. A cancelled read fails but reports the bytes still outstanding in one last call, so
// the reports add up to the full size. A read that runs out of file fails without that last call.
TEST_F(PoolObjectReadTest, ReadsInChunksReportingProgressAndHonouringTheCancelFlag)
{
    const std::string path = WriteFile(20000);
    const std::string shortPath = WriteFile(100);
    const std::string midPath = WriteFile(10000);
    struct Case
    {
        const char* name;
        const std::string* file;
        int size;
        bool cancelBefore;
        // Compared with the number of calls so far, which is at least 1 inside the callback, so 0
        // does not match.
        int cancelAfterProgressCalls; // 0: never
        std::vector<int> progress;
        bool result;
    };
    // Cancelling at the second call leaves 20000 - 16384 = 3616 to report; cancelling at the third
    // leaves 0, which is still reported. The file of 10000 bytes fills one chunk and has 1808 left
    // for the second, so 8192 is its only report. A negative size acts like zero: nothing is read,
    // and on cancelling the report is 0, not a negative count that would move progress backwards.
    const Case cases[] = {
        {"whole", &path, 20000, false, 0, {8192, 8192, 3616}, true},
        {"cancelled before", &path, 20000, true, 0, {20000}, false},
        {"cancelled during the second chunk", &path, 20000, false, 2, {8192, 8192, 3616}, false},
        {"cancelled during the last chunk", &path, 20000, false, 3, {8192, 8192, 3616, 0}, false},
        {"short first chunk", &shortPath, 20000, false, 0, {}, false},
        {"nothing", &path, 0, false, 0, {}, true},
        {"nothing, cancelled", &path, 0, true, 0, {0}, false},
        {"file ends in the second chunk", &midPath, 20000, false, 0, {8192}, false},
        {"negative size", &path, -20000, false, 0, {}, true},
        {"negative size, cancelled: no bytes taken back", &path, -20000, true, 0, {0}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BinaryFileRead file;
        ASSERT_TRUE(file.Open(*c.file));
        // Zero-filled, so a last byte that was not read cannot pass for the expected one, which is
        // not zero.
        std::vector<char> destination(20000, 0);
        std::atomic<bool> cancel{c.cancelBefore};
        std::vector<int> progress;
        const bool result = PoolObject::ReadFileToSharedMemoryWithProgress(
            file, destination.data(), c.size,
            [&](int bytes) {
                // The flag is raised from within the callback, on the reading thread, so the
                // cancel falls at an exact chunk and not at a chance moment.
                progress.push_back(bytes);
                if (int(progress.size()) == c.cancelAfterProgressCalls)
                    cancel = true;
            },
            &cancel);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(progress, c.progress);
        if (c.result && c.size > 0)
        {
            // 19999 * 7 = 139993, whose low eight bits are 217. Checking the last byte shows that
            // the final, shorter chunk landed at the right offset.
            EXPECT_EQ(destination[19999], char(19999 * 7));
        }
    }
}

// Bytes read through the object reach the progress item by way of the listener. The listener's
// watch counter stays at the 1000 that TestPoolObject gives as its size, whatever the read itself
// transfers.
TEST_F(PoolObjectReadTest, ObjectReadFeedsTheProgressItemsOfItsListeners)
{
    const std::string path = WriteFile(20000);
    ProgressItem item("Loading", 20000);
    RecordingListener listener(&item);
    TestPoolObject object;
    listener.StartListeningToLoadingPoolObject(&object);
    BinaryFileRead file;
    ASSERT_TRUE(file.Open(path));
    std::vector<char> destination(20000);
    // No cancel flag is given, so the read runs to its end.
    EXPECT_TRUE(object.ReadFileWithProgress(file, destination.data(), 20000, nullptr));
    EXPECT_EQ(item.GetCurrentProgressValue(), 20000);
    EXPECT_EQ(listener.GetWatchCounter(), 1000);
}

// Loaded, failed and cancelled end the watch; unloaded and loading leave it in place. A failure is
// told before the finish, while a cancelled load is told only as finished.
TEST(PoolObjectStatusTests, OnlyTerminalStatusesTellAndDetachListeners)
{
    struct Case
    {
        PoolObject::Status status;
        bool detaches;
        std::vector<std::string> calls;
    };
    // The digits in the expected calls are the numeric values of the statuses, since
    // RecordingListener writes them as integers.
    const Case cases[] = {
        {PoolObject::kUnloaded, false, {}},
        {PoolObject::kLoading, false, {}},
        {PoolObject::kLoaded, true, {"finished"}},
        {PoolObject::kOutOfMemory, true, {"failed:3", "finished"}},
        {PoolObject::kReadFailed, true, {"failed:4", "finished"}},
        {PoolObject::kCancelled, true, {"finished"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        ProgressItem item("Loading", 1000);
        RecordingListener listener(&item);
        TestPoolObject object;
        listener.StartListeningToLoadingPoolObject(&object);
        object.SetStatus(c.status);
        EXPECT_EQ(object.GetStatus(), c.status);
        EXPECT_EQ(listener.GetCalls(), c.calls);
        EXPECT_EQ(object.HasListener(&listener), !c.detaches);
        EXPECT_EQ(listener.GetWatchedObjects().empty(), c.detaches);
        // The item's maximum and the object's size are both 1000, so ending the watch completes
        // the item at 100, for failures and cancellation as well, and brings the counter back to
        // 0.
        EXPECT_EQ(item.GetValue().GetInt(), c.detaches ? 100 : 0);
        EXPECT_EQ(listener.GetWatchCounter(), c.detaches ? 0 : 1000);
    }
}

// A failure is passed on at once, but the finish waits until the listener has no watched object
// left. So the failure of a gives just one call, and the end of b adds the finish.
TEST(PoolObjectStatusTests, AListenerOfTwoObjectsFinishesAfterTheSecondAndEveryListenerIsDetached)
{
    RecordingListener both, onlyB;
    TestPoolObject a, b;
    both.StartListeningToLoadingPoolObject(&a);
    both.StartListeningToLoadingPoolObject(&b);
    both.StartListeningToLoadingPoolObject(&b); // once only
    onlyB.StartListeningToLoadingPoolObject(&b);
    // The repeated start is not counted: the two are both and onlyB.
    EXPECT_EQ(b.GetNumListeners(), 2u);

    a.SetStatus(PoolObject::kReadFailed);
    EXPECT_EQ(both.GetCalls(), (std::vector<std::string>{"failed:4"}));
    EXPECT_EQ(both.GetWatchedObjects(), (std::vector<PoolObject*>{&b}));

    b.SetStatus(PoolObject::kLoaded);
    EXPECT_EQ(both.GetCalls(), (std::vector<std::string>{"failed:4", "finished"}));
    EXPECT_EQ(onlyB.GetCalls(), (std::vector<std::string>{"finished"}));
    // SetStatus detaches every listener of the object, including one that had other objects to
    // watch.
    EXPECT_EQ(b.GetNumListeners(), 0u);
}

// Destruction is not an end of loading: the object drops out of the watched lists, but listeners
// hear of neither a finish nor a failure.
TEST(PoolObjectStatusTests, DestroyingAWatchedObjectCallsNobodyAndLeavesTheWatchedLists)
{
    ProgressItem item("Loading", 1000);
    RecordingListener listener(&item);
    TestPoolObject kept;
    auto object = std::make_unique<TestPoolObject>();
    listener.StartListeningToLoadingPoolObject(object.get());
    listener.StartListeningToLoadingPoolObject(&kept);
    object.reset();
    EXPECT_TRUE(listener.GetCalls().empty());
    EXPECT_EQ(listener.GetWatchedObjects(), (std::vector<PoolObject*>{&kept}));

    // The same with a listener whose only object goes. Its list becomes empty, yet it gets no
    // finish, its counter is not cleared and the item's progress stays at 0.
    auto last = std::make_unique<TestPoolObject>();
    RecordingListener lone(&item);
    lone.StartListeningToLoadingPoolObject(last.get());
    last.reset();
    EXPECT_TRUE(lone.GetCalls().empty());
    EXPECT_EQ(lone.GetWatchCounter(), 1000) << "an emptied list keeps its counter";
    EXPECT_EQ(item.GetValue().GetInt(), 0);
}

TEST(PoolObjectStatusTests, ADestroyedListenerLeavesTheObjectsItWatched)
{
    TestPoolObject object;
    {
        RecordingListener listener;
        listener.StartListeningToLoadingPoolObject(&object);
        EXPECT_EQ(object.GetNumListeners(), 1u);
    }
    EXPECT_EQ(object.GetNumListeners(), 0u);
    // With the listener's lifetime over, this must find nobody to tell; an entry left behind would
    // mean a call into a destroyed object.
    object.SetStatus(PoolObject::kLoaded);
}

TEST(PoolObjectStatusTests, ListenersArrivingTogetherAtAnUnwatchedObjectAreAllToldOfItsLoad)
{
    // The first listeners of an object make its listener list between them: none may land in
    // a list the object does not keep.
    constexpr int kListeners = 4;
    // Many rounds, because the threads collide in a short window that a single run could miss. The
    // object is new in each, since only an object nobody has watched yet has its list still to
    // make.
    for (int round = 0; round < 200; ++round)
    {
        SCOPED_TRACE(round);
        TestPoolObject object;
        RecordingListener listeners[kListeners];
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        // The loop variable is a reference, so each thread's capture stays bound to its own array
        // element after the loop has moved on.
        for (RecordingListener& listener : listeners)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                // Holds each thread until all four have started, so that they reach the object as
                // nearly together as possible.
                while (ready.load() < kListeners)
                    std::this_thread::yield();
                listener.StartListeningToLoadingPoolObject(&object);
            });
        // All registrations must be complete before the status changes, or a listener could arrive
        // after the load and not be told.
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(object.GetNumListeners(), std::size_t{kListeners});
        object.SetStatus(PoolObject::kLoaded);
        for (const RecordingListener& listener : listeners)
        {
            EXPECT_EQ(listener.GetCalls(), (std::vector<std::string>{"finished"}));
            EXPECT_TRUE(listener.GetWatchedObjects().empty());
        }
        EXPECT_EQ(object.GetNumListeners(), 0u);
    }
}

TEST(PoolObjectStatusTests, AListenerAndTheObjectItWatchesDestroyedTogetherLeaveEachOtherCleanly)
{
    // Each side leaves the other's list under its own locks: whichever comes first, neither
    // touches the other (nor the object's listener list) after it is gone.
    for (int round = 0; round < 1000; ++round)
    {
        SCOPED_TRACE(round);
        auto object = std::make_unique<TestPoolObject>();
        // Watched too but not part of the race: it shows that the listener still leaves its other
        // objects while one of them is going away.
        TestPoolObject kept;
        auto listener = std::make_unique<RecordingListener>();
        listener->StartListeningToLoadingPoolObject(object.get());
        listener->StartListeningToLoadingPoolObject(&kept);
        std::atomic<int> ready{0};
        // A meeting point for the two threads: neither goes on before both have arrived, which
        // makes the two destructions overlap.
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
        };
        std::thread objectThread([&] {
            together();
            object.reset();
        });
        together();
        listener.reset();
        // Both sides are gone once the thread has ended, so the count below is final.
        objectThread.join();
        EXPECT_EQ(kept.GetNumListeners(), 0u);
    }
}

TEST(PoolObjectStatusTests, AListenerArrivingWhileTheLoadEndsIsToldOnceEitherWay)
{
    // One thread ends the load while another looks at the status, starts watching and checks
    // for a load it missed: the listener is told by one of them, never by both or neither.
    for (int round = 0; round < 1000; ++round)
    {
        SCOPED_TRACE(round);
        TestPoolObject object;
        RecordingListener listener;
        std::atomic<int> ready{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
        };
        std::thread loader([&] {
            together();
            object.SetStatus(PoolObject::kLoaded);
        });
        together();
        // An object found loaded is not watched at all; that round has nothing to check.
        if (object.GetStatus() != PoolObject::kLoaded)
        {
            listener.StartListeningToLoadingPoolObject(&object);
            // The order matters. The load may end between the look at the status and the start of
            // the watch, when SetStatus finds no listener. Asking after registering closes that
            // gap; asking before would leave it open.
            object.TellLateListenerOfLoad(&listener);
        }
        loader.join();
        // Read after the join, so the loader has finished. A recorded call or a remaining
        // registration shows that the listener did start to watch.
        const bool looked = !listener.GetCalls().empty() || object.HasListener(&listener);
        if (!looked)
            continue; // the load had ended before the look: nothing to watch
        EXPECT_EQ(listener.GetCalls(), (std::vector<std::string>{"finished"}));
        EXPECT_FALSE(object.HasListener(&listener));
        EXPECT_TRUE(listener.GetWatchedObjects().empty());
    }
}
