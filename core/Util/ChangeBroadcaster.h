// Calliven::ChangeBroadcaster: a list of change listeners told, synchronously and in order,
// that the broadcaster changed. The undo manager is one. Not synchronised: the owner calls
// it from one thread at a time. A listener may remove itself (or another) from inside its
// callback; removed listeners are not called afterwards.
#pragma once

#include <vector>

namespace Calliven
{

class ChangeBroadcaster;

class ChangeListener
{
public:
    virtual ~ChangeListener() = default;

    // Called by the broadcaster on the thread that sent the change.
    virtual void ChangeListenerCallback(ChangeBroadcaster* source) = 0;
};

class ChangeBroadcaster
{
public:
    ChangeBroadcaster() = default;
    ChangeBroadcaster(const ChangeBroadcaster&) = delete;
    ChangeBroadcaster& operator=(const ChangeBroadcaster&) = delete;
    virtual ~ChangeBroadcaster() = default;

    // Appends the listener unless it is already registered (null is ignored).
    void AddChangeListener(ChangeListener* listener);

    // Removes the listener; unknown listeners are ignored. Safe inside a callback.
    void RemoveChangeListener(ChangeListener* listener);

    // Removes every listener. Safe inside a callback.
    void RemoveAllChangeListeners();

    // Calls ChangeListenerCallback(this) on every listener, in order, on the calling thread.
    // Listeners added during the call are not called by it.
    void NotifyChangeListeners();

    bool HasChangeListener(const ChangeListener* listener) const;
    int GetNumChangeListeners() const;

private:
    std::vector<ChangeListener*> mChangeListeners;
    int mNotificationDepth = 0;
    bool mCleanUpPending = false;
};

} // namespace Calliven
