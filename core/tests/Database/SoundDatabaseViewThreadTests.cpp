// A view read by two threads while a third edits its sound list and sends library
// notifications; and an unbound view read while the table changes.
#include "Database/SoundDatabaseView.h"
#include "SoundViewTestSupport.h"
#include "../Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

using namespace Calliven;
using namespace SoundViewTestSupport;

namespace
{
class SoundViewThreadTest : public SoundLibraryTestSupport::SoundLibraryTest
{
protected:
    void SetUp() override
    {
        SoundLibraryTest::SetUp();
        WriteFixtureRows(mLibrary->GetSoundDatabase(), 60);
    }
};

// Pages through the view until told to stop; every record read must be a whole row of the
// fixture or a cleared record (an id past the table).
void PageThrough(SoundDatabaseViewBase& view, const std::atomic<bool>& stop, std::atomic<int>& bad,
                 std::atomic<int>& pages)
{
    SoundDatabaseViewBase::Records records;
    while (!stop.load())
    {
        const int count = view.CountResults();
        for (int first = 0; first < count; first += 4)
        {
            view.ReadRecords(records, 4, first);
            for (const auto& record : records)
                if (record.id() != 0 && record.info().name() != MakeFixtureRow(int(record.id())).info().name())
                    ++bad;
            ++pages;
        }
        SparseSet<long long> ids;
        view.GetAllRowIDs(ids);
        view.GetIndexOfRowID(ids, *std::make_unique<SparseSet<int>>());
    }
}

// Two threads paging through one view (PageThrough) from construction until Stop().
class TwoReaders
{
public:
    explicit TwoReaders(SoundDatabaseViewBase& view)
        : mFirst(PageThrough, std::ref(view), std::cref(mStop), std::ref(mBad), std::ref(mPages[0]))
        , mSecond(PageThrough, std::ref(view), std::cref(mStop), std::ref(mBad), std::ref(mPages[1]))
    {
    }
    ~TwoReaders() { Stop(); }

    /** Waits until each reader has read a page since the previous call (or since it started),
        so that changes made between two calls meet reads of both threads however the threads
        are scheduled; false if a reader read none within the patient limit. */
    bool EachReadAnotherPage()
    {
        const bool read = Testing::WaitUntil([&] { return mPages[0].load() > mSeen[0] && mPages[1].load() > mSeen[1]; });
        mSeen[0] = mPages[0].load();
        mSeen[1] = mPages[1].load();
        return read;
    }

    void Stop()
    {
        mStop = true;
        if (mFirst.joinable())
            mFirst.join();
        if (mSecond.joinable())
            mSecond.join();
    }

    int GetBad() const { return mBad.load(); }
    int GetPages(int reader) const { return mPages[reader].load(); }

private:
    std::atomic<bool> mStop{false};
    std::atomic<int> mBad{0};
    std::atomic<int> mPages[2]{};
    int mSeen[2]{};
    std::thread mFirst;
    std::thread mSecond;
};
} // namespace

TEST_F(SoundViewThreadTest, BoundViewReadWhileItsListChanges)
{
    ListTree list({1, 2, 3, 4, 5});
    SoundDatabaseView view(mLibrary->GetSoundDatabase(), list.GetList(), {}, {}, {});
    CountingViewListener listener;
    view.mListeners.Add(&listener);
    TwoReaders readers(view);

    // Both readers read all through the edits: every tenth of them waits until each reader
    // has read another page (the first before any edit).
    constexpr int kRounds = 300;
    bool readAllThrough = true;
    std::thread editor([&] {
        for (int round = 0; round < kRounds; ++round)
        {
            if (round % (kRounds / 10) == 0 && !readers.EachReadAnotherPage())
            {
                readAllThrough = false;
                return;
            }
            list.Append(1 + round % 60, round % 3);
            list.GetItem(0)->SetValue(ParameterValue((long long)(1 + (round * 7) % 60)), Object::InternalImmediate);
            if (list.GetItems()->GetNumChildObjects() > 12)
                list.GetItems()->DeleteChildObjects(2, 6, Object::InternalImmediate);
            const int n = list.GetItems()->GetNumChildObjects();
            std::vector<int> order(size_t(n), 0);
            for (int i = 0; i < n; ++i)
                order[size_t(i)] = (i + 1) % n;
            list.GetItems()->RearrangeChildObjects(order, Object::InternalImmediate);
            mLibrary->NotifySoundAdded(1 + round % 60);
            mLibrary->NotifySoundChanged(1 + round % 60);
        }
    });
    editor.join();
    readers.Stop();

    ASSERT_TRUE(readAllThrough) << "a reader read no page while the list changed";
    EXPECT_EQ(readers.GetBad(), 0);
    EXPECT_GE(readers.GetPages(0), 10);
    EXPECT_GE(readers.GetPages(1), 10);
    // The view ends as a copy of the items.
    std::vector<long long> items;
    for (int i = 0; i < list.GetItems()->GetNumChildObjects(); ++i)
        items.push_back(list.GetItem(i)->GetValue().GetInt64());
    EXPECT_EQ(ViewRows(view), items);
    EXPECT_GT(listener.mCount, kRounds);
    view.mListeners.Remove(&listener);
}

TEST_F(SoundViewThreadTest, UnboundViewReadWhileTheTableChanges)
{
    VellProtocolMessage::SoundDatabase::SearchCondition search;
    search.set_product("alpha");
    std::unique_ptr<SoundDatabaseViewBase> view(mLibrary->CreateView({}, {}, search));
    TwoReaders readers(*view);
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round)
    {
        // Both readers read all through the changes, as above.
        ASSERT_TRUE(round % (kRounds / 10) != 0 || readers.EachReadAnotherPage())
            << "a reader read no page while the table changed";
        SparseSet<long long> row;
        row.AddRange({1 + round % 60, 2 + round % 60});
        mLibrary->GetSoundDatabase().DeleteRecords(row);
        mLibrary->NotifySoundAdded(1 + round % 60); // stands for a removal the view must follow
        mLibrary->GetSoundDatabase().WriteRecord(MakeFixtureRow(1 + round % 60));
        mLibrary->NotifySoundChanged(1 + round % 60);
    }
    readers.Stop();
    EXPECT_EQ(readers.GetBad(), 0);
    EXPECT_EQ(view->CountResults(), 40);
}

TEST_F(SoundViewThreadTest, PagesReadWhileTheReadColumnsChange)
{
    // A page is read either with the old columns and their handlers or with the new ones,
    // never with the handlers of one and the selected columns of the other.
    std::unique_ptr<SoundDatabaseViewBase> view(mLibrary->CreateView({}, {}, {}));
    std::set<std::string> names;
    for (int i = 1; i <= 60; ++i)
        names.insert(MakeFixtureRow(i).info().name());
    SoundDatabaseViewBase::ReadColumns nameOnly;
    nameOnly.Add(VellProtocolMessage::SoundDatabase::COLUMN_NAME);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> pages{0};
    auto reader = [&] {
        SoundDatabaseViewBase::Records records;
        while (!stop.load())
        {
            view->ReadRecords(records, 8, pages.load() % 52);
            for (const auto& record : records)
            {
                const bool whole = record.id() != 0 && record.info().name() == MakeFixtureRow(int(record.id())).info().name();
                const bool nameAlone = record.id() == 0 && names.count(record.info().name()) == 1;
                if (!whole && !nameAlone)
                    ++bad;
            }
            ++pages;
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    // Switches until the readers have read a good number of pages (within the patient limit,
    // so that readers that stopped reading end the test instead of hanging it).
    const auto deadline = std::chrono::steady_clock::now() + Testing::PatientWaitLimit();
    for (int round = 0; (round < 2000 || pages.load() < 200) && bad.load() == 0
                        && std::chrono::steady_clock::now() < deadline;
         ++round)
        view->SetReadColumns(round % 2 == 0 ? nameOnly : SoundDatabaseViewBase::ReadColumns());
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(pages, 0);
}

TEST_F(SoundViewThreadTest, ViewsDestroyedWhileTheLibraryNotifiesAreNotCalledAfterwards)
{
    // One thread keeps announcing a new sound; this one makes and destroys views, each of which
    // listens to the library. A destroyed view must not be told anything any more.
    const size_t listenersBefore = mLibrary->mListeners.GetNumListeners();
    std::atomic<bool> stop{false};
    std::atomic<int> notices{0};
    std::thread notifier([&] {
        while (!stop.load())
        {
            mLibrary->NotifySoundAdded(1);
            ++notices;
        }
    });
    // The views come and go while the notices run: before the first view and after every
    // thirtieth this thread waits for another notice.
    bool noticesAllThrough = true;
    for (int i = 0; i < 300 && noticesAllThrough; ++i)
    {
        if (i % 30 == 0)
        {
            const int seen = notices.load();
            noticesAllThrough = Testing::WaitUntil([&] { return notices.load() > seen; });
        }
        auto view = std::make_unique<SoundDatabaseView>(mLibrary->GetSoundDatabase());
        std::this_thread::yield();
        view.reset();
    }
    stop = true;
    notifier.join();
    EXPECT_TRUE(noticesAllThrough) << "the library sent no notice while views came and went";
    EXPECT_EQ(mLibrary->mListeners.GetNumListeners(), listenersBefore);
}
