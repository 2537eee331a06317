// Listener fan-out, child and path lookups and structural helpers shared by every object.
#include "Object/Object.h"

#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterValue.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace Calliven
{
// Implements what objects share whatever their kind: lookups by name and path, structural changes,
// value helpers that go through the descriptor, and listener notification. PreSetValue and
// PostSetValue bracket a value change, each telling the parent first and the listeners second. The
// Notify... methods all go through Notify, which calls listeners with the mutex released. A
// removal made meanwhile only nulls its entry, and EndNotification compacts the vectors once the
// last notification of the shared state ends. That mutex, count and waiting set come from
// GetListenerState, not from the object, and may change when the object moves to another context.
void intrusive_ptr_add_ref(Object* object)
{
    object->AddObjectReference();
}

void intrusive_ptr_release(Object* object)
{
    object->ReleaseObjectReference();
}

Object::~Object()
{
    // Frees the vector alone; the listeners it points to are not owned.
    delete mListeners;
}

boost::intrusive_ptr<Object> Object::ResolveAlias()
{
    return boost::intrusive_ptr<Object>(this);
}

// --- children ---------------------------------------------------------------------------

Object* Object::GetMutableChildObject(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    const int n = GetNumChildObjects();
    for (int i = 0; i < n; ++i)
    {
        Object* child = GetMutableChildObject(i);
        if (child != nullptr && std::strcmp(child->GetName(), name) == 0)
            return child;
    }
    return nullptr;
}

Object* Object::GetMutableChildObjectByPath(const char* path) const
{
    Object* current = const_cast<Object*>(this);
    // A null path gives this object, as the empty path does, while a null name finds nothing.
    if (path == nullptr)
        return current;
    // Walked in place (undo actions find their object this way on every perform); empty
    // parts are skipped.
    std::string part;
    // From an object B whose parent is A, the path "..||C" goes up to A, skips the empty part and
    // ends at A's child C.
    for (const char* start = path; current != nullptr && *start != '\0';)
    {
        const char* end = std::strchr(start, '|');
        if (end == nullptr)
            end = start + std::strlen(start);
        if (end != start)
        {
            part.assign(start, end);
            current = part == ".." ? current->GetParentObject() : current->GetMutableChildObject(part.c_str());
        }
        // Steps over a separator but stays on the terminator, so the loop condition ends the walk
        // instead of reading past the text.
        start = *end == '|' ? end + 1 : end;
    }
    return current;
}

int Object::GetIndexOfChildObject(const Object* child) const
{
    const int n = GetNumChildObjects();
    for (int i = 0; i < n; ++i)
        if (GetMutableChildObject(i) == child)
            return i;
    return -1;
}

int Object::GetIndexOfChildObject(const char* name) const
{
    if (name == nullptr)
        return -1;
    const int n = GetNumChildObjects();
    for (int i = 0; i < n; ++i)
    {
        const Object* child = GetMutableChildObject(i);
        if (child != nullptr && std::strcmp(child->GetName(), name) == 0)
            return i;
    }
    return -1;
}

bool Object::RemoveChildObject(int index, int count, bool deleteChildren)
{
    if (index < 0 || count < 1 || index >= GetNumChildObjects())
        return false;
    // The order matters to the hooks: the first still finds the children in place, while the
    // second and the listeners run after the removal.
    HandleChildAboutToBeRemoved(index, count);
    DoRemoveChildObject(index, count, deleteChildren);
    HandleChildRemoved(index, count);
    NotifyChildRemoved(index, count);
    return true;
}

void Object::SetNumChildObjects(int n)
{
    // With 5 children and n = 3, two are deleted from index 3 on; with n = 8, three are created,
    // and the index -1 puts them at the end.
    const int current = GetNumChildObjects();
    if (current < n)
        CreateChildObjectsAt(-1, n - current, InternalImmediate);
    else if (current > n)
        DeleteChildObjects(n, current - n, InternalImmediate);
}

// --- identity helpers ---------------------------------------------------------------------

void Object::SetName(const char* name)
{
    if (name == nullptr)
        name = "";
    if (std::strcmp(GetName(), name) == 0)
        return;
    SetNameInternal(name);
    NotifyObjectRenamed();
}

Object* Object::FindStorableAncestor()
{
    // The search begins with the object itself, so a storable object is its own answer.
    for (Object* o = this; o != nullptr; o = o->GetParentObject())
        if (o->IsStorable())
            return o;
    return nullptr;
}

bool Object::IsDescendantOf(const Object* other) const
{
    for (const Object* o = GetParentObject(); o != nullptr; o = o->GetParentObject())
        if (o == other)
            return true;
    return false;
}

bool Object::HasValidDatabaseUuid() const
{
    return GetDatabaseUuid() != Poco::UUID::null();
}

bool Object::ShouldIgnoreForHumanReadableLocation(const char* name)
{
    return name != nullptr && (std::strcmp(name, "Object") == 0 || std::strcmp(name, "Filter Matrix") == 0);
}

const std::string& Object::GetSeparatorForHumanReadableLocation()
{
    static const std::string Separator(": ");
    return Separator;
}

// --- listeners ----------------------------------------------------------------------------

void Object::AddListener(Listener* listener) const
{
    std::lock_guard<std::mutex> lock(GetListenersMutex());
    if (mListeners == nullptr)
        mListeners = new std::vector<Listener*>();
    // Cleared entries are not reused: a listener removed and added again during a notification
    // gets a new entry at the end, beyond the count which that notification took at its start.
    if (std::find(mListeners->begin(), mListeners->end(), listener) == mListeners->end())
        mListeners->push_back(listener);
}

void Object::RemoveListener(Listener* listener) const
{
    std::lock_guard<std::mutex> lock(GetListenersMutex());
    if (mListeners == nullptr)
        return;
    auto found = std::find(mListeners->begin(), mListeners->end(), listener);
    // A null listener would match an entry cleared earlier, so it is turned away even when found.
    if (found == mListeners->end() || listener == nullptr)
        return;
    // Erasing would shift later entries under a walk by index and make it skip one. The object's
    // own count is tested beside the shared one because the object may have moved to another state
    // while its notification still runs.
    if (GetNumActiveNotifications() < 1 && mNumOwnNotifications.load() == 0)
        mListeners->erase(found);
    else
    {
        // A notification may be walking the vector by index: keep its size until the
        // outermost notification of the context ends.
        *found = nullptr;
        mHasDeferredRemovals.store(true);
        GetObjectsWaitingForListenerCleanup().insert(this);
    }
}

void Object::RemoveAllListeners() const
{
    std::lock_guard<std::mutex> lock(GetListenersMutex());
    if (mListeners == nullptr)
        return;
    if (GetNumActiveNotifications() < 1 && mNumOwnNotifications.load() == 0)
        mListeners->clear();
    else
    {
        // Listeners that a running notification has not reached yet are no longer called, since
        // its walk passes over null entries.
        std::fill(mListeners->begin(), mListeners->end(), nullptr);
        mHasDeferredRemovals.store(true);
        GetObjectsWaitingForListenerCleanup().insert(this);
    }
}

void Object::LeaveListenerCleanupOfSubtree(std::mutex& listenersMutex, std::set<const Object*>& waiting) const
{
    {
        // The inner scope releases the lock before the recursion: each child locks the same mutex,
        // and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(listenersMutex);
        waiting.erase(this);
    }
    const int n = GetNumChildObjects();
    for (int i = 0; i < n; ++i)
        if (const Object* child = GetMutableChildObject(i))
            child->LeaveListenerCleanupOfSubtree(listenersMutex, waiting);
}

int Object::GetNumListenerEntries() const
{
    std::lock_guard<std::mutex> lock(GetListenersMutex());
    return mListeners == nullptr ? 0 : static_cast<int>(mListeners->size());
}

// Calls the object's listeners in the order they were added, then the global listener if the
// object asks for it. The mutex is held for the bookkeeping but released around each call, so a
// listener may add or remove listeners or start a nested notification without deadlock.
template <typename Call>
void Object::Notify(const Call& call)
{
    // Taken once: a listener may move this object out of its context, and the count must
    // come down where it went up.
    const ListenerState state = GetListenerState();
    std::unique_lock<std::mutex> lock(state.mutex);
    ++state.numActiveNotifications;
    mNumOwnNotifications.fetch_add(1);
    try
    {
        // Listeners added from here on are not called by this notification.
        const std::size_t n = mListeners == nullptr ? 0 : mListeners->size();
        for (std::size_t i = 0; i < n && mListeners != nullptr && i < mListeners->size(); ++i)
        {
            // The vector may have been reallocated by an AddListener meanwhile, never shrunk.
            Listener* listener = (*mListeners)[i];
            if (listener == nullptr)
                continue;
            lock.unlock();
            call(listener);
            lock.lock();
        }

        // Read after the object's own listeners have run, so a change they make to the flag
        // already counts for this notification.
        if (mNotifyGlobalListener)
            if (Listener* global = GetGlobalListener())
            {
                lock.unlock();
                call(global);
                lock.lock();
            }
    }
    catch (...)
    {
        // The listener's exception goes on to the caller; the bookkeeping is finished first.
        if (!lock.owns_lock())
            lock.lock();
        EndNotification(state, lock);
        throw;
    }
    EndNotification(state, lock);
}

// Works in two stages. Under the mutex the notification began with, the last one to end compacts
// the waiting objects; then, if this object has moved to another state since, its own deferred
// removals are settled under the new mutex.
void Object::EndNotification(const ListenerState& state, std::unique_lock<std::mutex>& lock)
{
    mNumOwnNotifications.fetch_sub(1);
    if (--state.numActiveNotifications == 0)
    {
        // The set may hold other objects than this one, because a notification of one object
        // defers removals on every object that shares the state.
        for (const Object* object : state.waiting)
            object->CompactListeners();
        state.waiting.clear();
    }
    // Released before the new state's mutex is taken, so this method does not hold both and cannot
    // deadlock with a move in the opposite direction.
    lock.unlock();

    // Moved to another state during the notification: the removals deferred for it are
    // finished there once nothing notifies.
    if (mNumOwnNotifications.load() != 0 || !mHasDeferredRemovals.load())
        return;
    const ListenerState now = GetListenerState();
    // The same mutex means the object is back in, or never left, the state handled above, where
    // the last notification to end does the compaction.
    if (&now.mutex == &state.mutex)
        return;
    std::lock_guard<std::mutex> nowLock(now.mutex);
    if (now.numActiveNotifications == 0)
    {
        now.waiting.erase(this);
        CompactListeners();
    }
}

void Object::CompactListeners() const
{
    mHasDeferredRemovals.store(false);
    // std::remove keeps the order of the remaining entries, and with it the order in which
    // listeners are called.
    if (mListeners != nullptr)
        mListeners->erase(std::remove(mListeners->begin(), mListeners->end(), nullptr), mListeners->end());
}

void Object::NotifyObjectDeleted()
{
    // Listeners are told while still registered and dropped afterwards, so they need not remove
    // themselves in the call.
    Notify([this](Listener* l) { l->ObjectDeleted(this); });
    RemoveAllListeners();
}

void Object::NotifyObjectEnablementChanged()
{
    Notify([this](Listener* l) { l->ObjectEnablementChanged(this); });
}

void Object::NotifyObjectRenamed()
{
    Notify([this](Listener* l) { l->ObjectRenamed(this); });
}

void Object::NotifyObjectValueAboutToChange()
{
    Notify([this](Listener* l) { l->ObjectValueAboutToChange(this); });
}

void Object::NotifyObjectValueChanged(ChangeType changeType)
{
    Notify([this, changeType](Listener* l) { l->ObjectValueChanged(this, changeType); });
}

void Object::NotifyObjectValueDescriptorReassigned()
{
    Notify([this](Listener* l) { l->ObjectValueDescriptorReassigned(this); });
}

void Object::NotifyObjectInfoChanged()
{
    Notify([this](Listener* l) { l->ObjectInfoChanged(this); });
}

void Object::NotifyObjectDatabaseIdChanged(bool changedByWrite)
{
    Notify([this, changedByWrite](Listener* l) { l->ObjectDatabaseIdChanged(this, changedByWrite); });
}

void Object::NotifyObjectRecallStarted()
{
    Notify([this](Listener* l) { l->ObjectRecallStarted(this); });
}

void Object::NotifyObjectRecallCompleted()
{
    Notify([this](Listener* l) { l->ObjectRecallCompleted(this); });
}

void Object::NotifyChildAboutToChange(int index, Object* child)
{
    Notify([this, index, child](Listener* l) { l->ChildAboutToChange(this, index, child); });
}

void Object::NotifyChildChanged(int index, Object* oldChild)
{
    Notify([this, index, oldChild](Listener* l) { l->ChildChanged(this, index, oldChild); });
}

void Object::NotifyChildAdded(int index, int count)
{
    Notify([this, index, count](Listener* l) { l->ChildAdded(this, index, count); });
}

void Object::NotifyChildRemoved(int index, int count)
{
    Notify([this, index, count](Listener* l) { l->ChildRemoved(this, index, count); });
}

void Object::NotifyChildRearranged(const std::vector<int>& order)
{
    // A copy: a listener may change the caller's vector.
    const std::vector<int> copy(order);
    // Capturing the local copy by reference is enough, because Notify returns only after the last
    // listener has been called.
    Notify([this, &copy](Listener* l) { l->ChildRearranged(this, copy); });
}

void Object::HandleObjectDestruction()
{
    // Must come before the lock, since notifying takes the same mutex. It must also come before
    // the erase: dropping the listeners can put this object into the waiting set while another
    // notification runs, and erasing last leaves no pointer to it there.
    NotifyObjectDeleted();
    std::lock_guard<std::mutex> lock(GetListenersMutex());
    GetObjectsWaitingForListenerCleanup().erase(this);
}
} // namespace Calliven

// --- value helpers ----------------------------------------------------------------------------

namespace Calliven
{
// Needs a descriptor, as do the helpers below that use it without a null check. The stored form is
// converted first, then set as an internal change applied at once, so it is neither smoothed nor
// treated as a user's edit.
void Object::SetValueFromStorage(const ParameterValue& stored)
{
    SetValue(GetParameterDescriptor()->ConvertValueFromStorage(stored), InternalImmediate);
}

ParameterValue Object::GetValueForStorage() const
{
    return GetParameterDescriptor()->ConvertValueToStorage(GetValue());
}

ParameterValue Object::GetMinValue() const
{
    return GetParameterDescriptor()->GetMinValueAsParameterValue();
}

ParameterValue Object::GetMaxValue() const
{
    return GetParameterDescriptor()->GetMaxValueAsParameterValue();
}

bool Object::IsValidValue(const ParameterValue& value) const
{
    return GetParameterDescriptor()->IsValidValue(value);
}

bool Object::CanModulateValue() const
{
    return GetParameterDescriptor()->CanModulate();
}

std::string Object::ConvertValueToTextWithUnit(const ParameterValue& value) const
{
    const std::string text = ConvertValueToText(value);
    const std::string unit = GetParameterDescriptor()->GetUnitText();
    if (unit.empty())
        return text;
    // The text "50" with the unit "%" becomes "50%", while "3" with the unit "dB" becomes "3 dB".
    if (unit == "%")
        return text + unit;
    return text + " " + unit;
}

std::string Object::ValueToString(bool withUnit) const
{
    const ParameterValue value = GetValue();
    return withUnit ? ConvertValueToTextWithUnit(value) : ConvertValueToText(value);
}

void Object::PreSetValue(ParameterValue& newValue)
{
    // The parent goes first and gets the value by reference, so any adjustment is made before
    // listeners hear of the change. With a LinkedValueGroup as parent, its linking rule acts here.
    if (mParent != nullptr)
        mParent->HandleChildValueAboutToChange(this, newValue);
    NotifyObjectValueAboutToChange();
}

void Object::PostSetValue(ChangeType changeType)
{
    // The parent may set other children from this hook, so listeners of a sibling can be notified
    // before the listeners of this object.
    if (mParent != nullptr)
        mParent->HandleChildValueChanged(this, changeType);
    NotifyObjectValueChanged(changeType);
}
} // namespace Calliven
