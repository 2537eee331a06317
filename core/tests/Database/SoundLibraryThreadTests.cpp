// Tests of the sound library across threads: the first GetInstance from several threads at
// once, notifications sent from several threads while listeners join and leave, and preload
// requests racing with collection registration and the preferences store.
#include "SoundLibraryTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

TEST_F(SoundLibraryTest, PreloadRequestsRaceWithRegistrationAndStoreWithoutLosingEntries)
{
    constexpr int kCollections = 64;
    std::vector<Poco::UUID> uuids;
    for (int i = 0; i < kCollections; ++i)
    {
        char text[37];
        std::snprintf(text, sizeof(text), "56656c6c-0200-0000-0004-%04xffffffff", i);
        uuids.emplace_back(text);
    }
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
    constexpr int kRounds = 6;
    std::vector<Poco::UUID> uuids;
    for (int i = 0; i < kThreads; ++i)
    {
        char text[37];
        std::snprintf(text, sizeof(text), "56656c6c-0200-0000-0004-%04xffffffff", i);
        uuids.emplace_back(text);
        mLibrary->SetSampleCollectionInfo(uuids.back(), {"Bank", "User", 0, 0, false});
    }
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        std::vector<std::thread> requesters;
        for (int t = 0; t < kThreads; ++t)
            requesters.emplace_back([&, t] {
                // Ends on the attempt's flag, odd attempts true.
                for (int round = 0; round <= kRounds; ++round)
                    mLibrary->SetSampleCollectionPreload(uuids[size_t(t)], ((round + attempt + kRounds) % 2) == 1);
            });
        for (auto& t : requesters)
            t.join();
        const bool expected = attempt % 2 == 1;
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
