// Change listener fan-out; see ChangeBroadcaster.h. Removal during a notification nulls the
// entry and compacts the vector when the outermost notification ends, so that a listener
// that detaches itself in its callback neither invalidates the loop nor is called again.
#include "Util/ChangeBroadcaster.h"

#include <algorithm>

namespace Calliven
{

void ChangeBroadcaster::AddChangeListener(ChangeListener* listener)
{
    if (listener == nullptr || HasChangeListener(listener))
        return;
    mChangeListeners.push_back(listener);
}

void ChangeBroadcaster::RemoveChangeListener(ChangeListener* listener)
{
    auto it = std::find(mChangeListeners.begin(), mChangeListeners.end(), listener);
    if (listener == nullptr || it == mChangeListeners.end())
        return;
    if (mNotificationDepth > 0)
    {
        *it = nullptr;
        mCleanUpPending = true;
    }
    else
    {
        mChangeListeners.erase(it);
    }
}

void ChangeBroadcaster::RemoveAllChangeListeners()
{
    if (mNotificationDepth > 0)
    {
        std::fill(mChangeListeners.begin(), mChangeListeners.end(), nullptr);
        mCleanUpPending = !mChangeListeners.empty();
    }
    else
    {
        mChangeListeners.clear();
    }
}

void ChangeBroadcaster::NotifyChangeListeners()
{
    ++mNotificationDepth;
    const size_t count = mChangeListeners.size();
    for (size_t i = 0; i < count; ++i)
    {
        if (ChangeListener* listener = mChangeListeners[i])
            listener->ChangeListenerCallback(this);
    }
    if (--mNotificationDepth == 0 && mCleanUpPending)
    {
        mChangeListeners.erase(
            std::remove(mChangeListeners.begin(), mChangeListeners.end(), nullptr),
            mChangeListeners.end());
        mCleanUpPending = false;
    }
}

bool ChangeBroadcaster::HasChangeListener(const ChangeListener* listener) const
{
    return listener != nullptr
           && std::find(mChangeListeners.begin(), mChangeListeners.end(), listener)
                  != mChangeListeners.end();
}

int ChangeBroadcaster::GetNumChangeListeners() const
{
    return int(std::count_if(mChangeListeners.begin(), mChangeListeners.end(),
                             [](const ChangeListener* l) { return l != nullptr; }));
}

} // namespace Calliven
