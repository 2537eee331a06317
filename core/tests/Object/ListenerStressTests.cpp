// Notifications on one thread while another thread adds and removes listeners: every
// listener that stays registered hears every notification exactly once, and none hears one
// twice. Run under the sanitizer builds.
#include "Object/ServerObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Calliven;

namespace
{
class SequenceListener : public Object::Listener
{
public:
    void ObjectValueChanged(Object*, Object::ChangeType) override
    {
        const int current = mSequence->load(std::memory_order_acquire);
        if (current <= mLastSeen)
            mDoubled.fetch_add(1);
        mLastSeen = current;
        mCalls.fetch_add(1);
    }

    const std::atomic<int>* mSequence = nullptr;
    int mLastSeen = -1; // only the notifying thread touches it
    std::atomic<int> mCalls{0};
    std::atomic<int> mDoubled{0};
};
} // namespace

TEST(ObjectListenerStress, NotifyWhileAnotherThreadAddsAndRemoves)
{
    constexpr int kNotifications = 100000;
    std::atomic<int> sequence{0};
    // Listeners first: they must outlive the object, which tells them it is deleted.
    SequenceListener permanent[2];
    SequenceListener transient[6];
    ServerObject object("stressed");
    for (auto& l : permanent)
        l.mSequence = &sequence;
    for (auto& l : transient)
        l.mSequence = &sequence;
    object.AddListener(&permanent[0]);

    std::atomic<bool> done{false};
    std::thread churn([&] {
        unsigned step = 0;
        while (!done.load(std::memory_order_acquire))
        {
            SequenceListener& l = transient[step % 6];
            if ((step / 6) % 2 == 0)
                object.AddListener(&l);
            else
                object.RemoveListener(&l);
            if (step % 97 == 0)
                object.AddListener(&permanent[0]); // already there: no second entry
            ++step;
        }
    });

    object.AddListener(&permanent[1]);
    for (int i = 0; i < kNotifications; ++i)
    {
        sequence.store(i, std::memory_order_release);
        object.NotifyObjectValueChanged(Object::InternalImmediate);
    }
    done = true;
    churn.join();

    EXPECT_EQ(permanent[0].mCalls.load(), kNotifications);
    EXPECT_EQ(permanent[1].mCalls.load(), kNotifications);
    for (const auto& l : permanent)
        EXPECT_EQ(l.mDoubled.load(), 0);
    for (const auto& l : transient)
    {
        EXPECT_EQ(l.mDoubled.load(), 0);
        EXPECT_LE(l.mCalls.load(), kNotifications);
    }

    // Afterwards the list holds no cleared entries and no duplicates.
    for (auto& l : transient)
        object.RemoveListener(&l);
    EXPECT_EQ(object.GetNumListenerEntries(), 2);
}
