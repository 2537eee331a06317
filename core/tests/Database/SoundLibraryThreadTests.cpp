// Tests of the sound library across threads: the first GetInstance from several threads at
// once, notifications sent from several threads while listeners join and leave, and preload
// requests racing with collection registration and the preferences store.
#include "SoundLibraryTestSupport.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace Calliven
{
namespace
{
using SoundLibraryTestSupport::SoundLibraryTest;
using SoundLibraryTestSupport::RecordingLibraryListener;

TEST(SoundLibraryThreadTests, TheFirstGetInstanceFromSeveralThreadsMakesOneLibrary)
{
    for (int round = 0; round < 20; ++round)
    {
        std::atomic<bool> go{false};
        std::vector<SoundLibrary*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                seen[i] = SoundLibrary::GetInstance();
            });
        go = true;
        for (auto& t : threads)
            t.join();
        ASSERT_NE(seen[0], nullptr);
        EXPECT_EQ(std::set<SoundLibrary*>(seen.begin(), seen.end()).size(), 1u);
        EXPECT_EQ(SoundLibrary::GetInstanceIfExists(), seen[0]);
        delete seen[0];
        EXPECT_EQ(SoundLibrary::GetInstanceIfExists(), nullptr);
    }
}

TEST_F(SoundLibraryTest, NotificationsFromSeveralThreadsReachEveryListenerWhileOthersComeAndGo)
{
    constexpr int kThreads = 4, kNotifications = 2000;
    RecordingLibraryListener steady;
    std::vector<RecordingLibraryListener> churning(8);
    mLibrary->mListeners.Add(&steady);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop; ++i)
        {
            RecordingLibraryListener& listener = churning[size_t(i) % churning.size()];
            mLibrary->mListeners.Add(&listener);
            mLibrary->mListeners.Remove(&listener);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kNotifications; ++i)
                (i % 2 == 0) ? mLibrary->NotifySoundAdded(t * kNotifications + i)
                             : mLibrary->NotifySoundChanged(t * kNotifications + i);
        });
    for (auto& t : senders)
        t.join();
    stop = true;
    churn.join();
    mLibrary->mListeners.Remove(&steady);
    EXPECT_EQ(steady.GetNumLines(), size_t(kThreads * kNotifications));
    EXPECT_TRUE(mLibrary->mListeners.IsEmpty());
    // A listener that is destroyed while still registered takes itself out.
    {
        RecordingLibraryListener temporary;
        mLibrary->mListeners.Add(&temporary);
    }
    EXPECT_TRUE(mLibrary->mListeners.IsEmpty());
}

TEST_F(SoundLibraryTest, AListenerLeavesWhileItsNoticeOnAnotherThreadLooksTheLibraryUp)
{
    // The notice is running when the listener is destroyed; it then asks for the library, as
    // the engine objects' notices do. The destruction waits for the notice and must not hold
    // anything the lookup needs; the notice ends with the listener still whole.
    struct LookingUp : SoundLibraryBase::Listener
    {
        void SoundLibrarySoundAdded(SoundLibraryBase*, const SoundLibraryBase::RowIds&) override
        {
            inside = true;
            while (!leaving.load())
                std::this_thread::yield();
            // Long enough for the leave to reach its wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            found = SoundLibrary::GetInstanceIfExists() != nullptr;
            ended = true;
        }
        std::atomic<bool> inside{false}, leaving{false}, ended{false};
        bool found = false;
    };
    auto listener = std::make_unique<LookingUp>();
    mLibrary->mListeners.Add(listener.get());
    std::thread notifier([&] { mLibrary->NotifySoundAdded(1); });
    while (!listener->inside.load())
        std::this_thread::yield();
    auto leave = std::async(std::launch::async, [&] {
        listener->leaving = true;
        SoundLibrary::RemoveListenerIfExists(listener.get());
        return listener->ended.load() && listener->found;
    });
    if (leave.wait_for(Calliven::Testing::PatientWaitLimit()) != std::future_status::ready)
    {
        ADD_FAILURE() << "the listener never left: a deadlock";
        std::abort();
    }
    EXPECT_TRUE(leave.get()); // the notice had ended, and found the library, before the leave returned
    listener.reset();
    notifier.join();
    EXPECT_TRUE(mLibrary->mListeners.IsEmpty());
}

// Sample collection UUIDs of the maker, one per index.
std::vector<Poco::UUID> CollectionUuids(int count)
{
    std::vector<Poco::UUID> uuids;
    for (int i = 0; i < count; ++i)
    {
        char text[37];
        std::snprintf(text, sizeof(text), "56656c6c-0200-0000-0004-%04xffffffff", unsigned(i) & 0xffffu);
        uuids.emplace_back(text);
    }
    return uuids;
}

TEST_F(SoundLibraryTest, PreloadRequestsRaceWithRegistrationAndStoreWithoutLosingEntries)
{
    constexpr int kCollections = 64;
    const std::vector<Poco::UUID> uuids = CollectionUuids(kCollections);
    std::atomic<bool> stop{false};
    std::thread registrar([&] {
        for (int i = 0; i < kCollections; ++i)
            mLibrary->SetSampleCollectionInfo(uuids[size_t(i)], {"Bank", "User", 0, 0, false});
    });
    std::thread storer([&] {
        while (!stop)
        {
            VellProtocolMessage::SoundLibraryPreferences preferences;
            mLibrary->Store(preferences);
            EXPECT_LE(preferences.preload_collection_size(), kCollections);
        }
    });
    std::vector<std::thread> requesters;
    for (int t = 0; t < 3; ++t)
        requesters.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (int i = t; i < kCollections; i += 3)
                    mLibrary->SetSampleCollectionPreload(uuids[size_t(i)], true);
        });
    registrar.join();
    for (auto& t : requesters)
        t.join();
    stop = true;
    storer.join();

    // Every request after registration set the flag; the last write holds every collection.
    for (int i = 0; i < kCollections; ++i)
        mLibrary->SetSampleCollectionPreload(uuids[size_t(i)], true);
    VellProtocolMessage::SoundLibraryPreferences stored;
    ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(Internal("SoundLibrary.preferences"), stored,
                                                       "SoundLibraryPreferences", 0, nullptr));
    ASSERT_EQ(stored.preload_collection_size(), kCollections);
    for (const auto& entry : stored.preload_collection())
        EXPECT_TRUE(entry.preload());
}

// Writers on several threads: whichever write lands last must hold every flag set before it,
// so the file never loses a change that another thread made meanwhile.
TEST_F(SoundLibraryTest, ConcurrentPreloadRequestsLeaveTheFileWithTheLatestFlags)
{
    constexpr int kThreads = 6;
    const std::vector<Poco::UUID> uuids = CollectionUuids(kThreads);
    for (const Poco::UUID& uuid : uuids)
        mLibrary->SetSampleCollectionInfo(uuid, {"Bank", "User", 0, 0, false});
    for (int attempt = 0; attempt < 6; ++attempt)
    {
        const bool expected = attempt % 2 == 1;
        std::atomic<int> ready{0};
        std::vector<std::thread> requesters;
        for (int t = 0; t < kThreads; ++t)
            requesters.emplace_back([&, t] {
                mLibrary->SetSampleCollectionPreload(uuids[size_t(t)], !expected);
                // Every thread's last request starts at once, so the writes overlap.
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                mLibrary->SetSampleCollectionPreload(uuids[size_t(t)], expected);
            });
        for (auto& t : requesters)
            t.join();
        VellProtocolMessage::SoundLibraryPreferences stored;
        ASSERT_TRUE(StorableObjectBase::ReadFromFileStatic(Internal("SoundLibrary.preferences"), stored,
                                                           "SoundLibraryPreferences", 0, nullptr));
        ASSERT_EQ(stored.preload_collection_size(), kThreads);
        for (const auto& entry : stored.preload_collection())
            ASSERT_EQ(entry.preload(), expected) << "attempt " << attempt;
    }
}
} // namespace
} // namespace Calliven
