// Identity, paths and the sub-rate-safe child list of server objects.
#include "Object/ServerObject.h"

#include "Engine/Context.h"
#include "Engine/SubratePauseScope.h"
#include "Object/ObjectMap.h"
#include "Object/UndoManager.h"
#include "Object/ValueChangeAction.h"
#include "Parameter/DummyParameterDescriptor.h"
#include "Parameter/ParameterValue.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Calliven
{
std::mutex ServerObject::sGlobalObjectListenersMutex;
int ServerObject::sGlobalumActiveNotifications = 0;
std::set<const Object*> ServerObject::sGlobalObjectsWaitingForListenerCleanup;

ServerObject::ServerObject(const char* name) : mName(name != nullptr ? name : "")
{
    mIsServerObject = true;
    if (CurrentObjectMap* map = CurrentObjectMap::GetInstance())
        mObjectID = map->Add(this);
}

ServerObject::~ServerObject()
{
    if (mContextWhileDestroyed == nullptr)
        mContextWhileDestroyed = GetContext();

    CurrentObjectMap* map = CurrentObjectMap::GetExistingInstance();
    std::unique_lock<std::recursive_mutex> mapLock;
    if (map != nullptr)
        mapLock = std::unique_lock<std::recursive_mutex>(map->GetMutex());
    std::lock_guard<std::mutex> own(mMutex);

    if (mPendingSmootherEntry != nullptr)
        *mPendingSmootherEntry = nullptr;
    if (map != nullptr)
        map->Remove(mObjectID);

    RemoveChildObject(0, GetNumChildObjects(), false);
    delete mChildren.exchange(nullptr);

    if (mParent != nullptr)
        mParent->RemoveChildObject(mParent->GetIndexOfChildObject(this), 1, false);

    HandleObjectDestruction();
    mIsServerObject = false;
}

void ServerObject::FinishQueuedWorkOfSubtree()
{
    CurrentObjectMap* map = CurrentObjectMap::GetExistingInstance();
    if (map == nullptr)
        return;
    std::vector<std::uint64_t> ids;
    {
        // Under the map's lock: an edit task for one of the ids either started before (and
        // is waited for below) or finds its object withdrawn. The ids stay in the map: what
        // is deleted with the subtree (a matrix row, say) still looks its neighbours up to
        // let go of them.
        std::lock_guard<std::recursive_mutex> lock(map->GetMutex());
        // The objects' own child lists, not GetNumChildObjects: an alias forwards the children
        // of an object elsewhere, which this delete leaves alone.
        std::vector<ServerObject*> pending{this};
        while (!pending.empty())
        {
            ServerObject* object = pending.back();
            pending.pop_back();
            ids.push_back(object->mObjectID);
            object->mWithdrawnFromEditTasks.store(true, std::memory_order_release);
            if (const std::vector<Object*>* children = object->mChildren.load(std::memory_order_acquire))
                for (Object* child : *children)
                    if (auto* serverChild = dynamic_cast<ServerObject*>(child))
                        pending.push_back(serverChild);
        }
    }
    // The sub-rate thread must not wait: the running task may be waiting for it.
    Context* context = GetContext();
    if (context != nullptr && !context->IsSubrateThread())
        context->GetEditTransactionFifo()->WaitUntilNoTaskRunsFor(ids);
}

// --- identity -------------------------------------------------------------------------------

void ServerObject::SetNameInternal(const char* name)
{
    mName = name != nullptr ? name : "";
}

std::string ServerObject::GetFullPath() const
{
    // Every undoable change and every lookup by path builds one, so it is built in a single
    // allocation: the chain's length first, then each name copied into its place from the end.
    // A root's empty name adds nothing; an ancestor that is no server object starts the path
    // with its own full path.
    std::size_t length = 0;
    const ServerObject* top = this;
    for (;;)
    {
        if (top->mParent != nullptr || !top->mName.empty())
            length += 1 + top->mName.size();
        if (top->mParent == nullptr || !top->mParent->IsServerObject())
            break;
        top = static_cast<const ServerObject*>(top->mParent);
    }
    const std::string start = top->mParent != nullptr ? top->mParent->GetFullPath() : std::string();
    std::string path(start.size() + length, '|');
    start.copy(path.data(), start.size());
    char* end = path.data() + path.size();
    for (const ServerObject* object = this; length > 0;)
    {
        end -= object->mName.size();
        object->mName.copy(end, object->mName.size());
        --end; // the separator before the name
        length -= 1 + object->mName.size();
        // Only an object below top has names left above it: its parent is a server object.
        if (length > 0)
            object = static_cast<const ServerObject*>(object->mParent);
    }
    return path;
}

std::string ServerObject::GetHumanReadableRelativeLocation(const Object* relativeTo) const
{
    const std::string& separator = GetSeparatorForHumanReadableLocation();
    std::string result;
    for (const Object* o = this; o != nullptr && o != relativeTo; o = o->GetParentObject())
    {
        const char* name = o->GetName();
        if (ShouldIgnoreForHumanReadableLocation(name))
            continue;
        const std::size_t length = std::strlen(name);
        const bool isIndexName = length <= 18 && std::all_of(name, name + length, [](char ch) { return ch >= '0' && ch <= '9'; });
        std::string segment;
        if (isIndexName)
        {
            // Index names count from 0; people count from 1.
            segment = std::to_string(length == 0 ? 1ULL : std::strtoull(name, nullptr, 10) + 1);
            std::string label;
            if (const Object* nameChild = o->GetMutableChildObject("Name"))
            {
                const ParameterValue value = nameChild->GetValue();
                if (value.IsString())
                    label = value.GetString();
            }
            if (label.empty())
                if (const Object* typeChild = o->GetMutableChildObject("Type"))
                    label = typeChild->ValueToString(false);
            if (!label.empty())
                segment += separator + label;
        }
        else
            segment = name;
        result = segment + separator + result;
    }
    if (result.size() >= separator.size())
        result.erase(result.size() - separator.size());
    return result;
}

// --- structure --------------------------------------------------------------------------------

int ServerObject::GetNumChildObjects() const
{
    const std::vector<Object*>* children = mChildren.load(std::memory_order_acquire);
    return children == nullptr ? 0 : static_cast<int>(children->size());
}

Object* ServerObject::GetMutableChildObject(int index) const
{
    const std::vector<Object*>* children = mChildren.load(std::memory_order_acquire);
    if (children == nullptr || index < 0 || index >= static_cast<int>(children->size()))
        return nullptr;
    return (*children)[static_cast<std::size_t>(index)];
}

Object* ServerObject::GetChildObjectUnchecked(int index) const
{
    const std::vector<Object*>* children = mChildren.load(std::memory_order_acquire);
    if (children == nullptr)
        throw std::out_of_range("ServerObject has no children");
    return children->at(static_cast<std::size_t>(index));
}

void ServerObject::RunOnSubrateThread(const std::function<void()>& task) const
{
    Context* context = GetContext();
    // On the sub-rate thread itself (the tick handler) there is no tick to wait for.
    if (context != nullptr && !context->IsSubrateThread())
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks(task);
    else
        task();
}

void ServerObject::RunValueEditOnSubrateThread(const std::function<void()>& task) const
{
    Context* context = GetContext();
    if (context != nullptr && !context->IsSubrateThread())
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitForCompletion(task);
    else
        task();
}

bool ServerObject::AddChildObjects(Object** children, int count, int index)
{
    if (children == nullptr || count < 1)
        return false;
    for (int i = 0; i < count; ++i)
        children[i]->SetParentObject(this);

    std::vector<Object*>* old = mChildren.load(std::memory_order_acquire);
    auto* list = old != nullptr ? new std::vector<Object*>(*old) : new std::vector<Object*>();
    if (index < 0 || index >= static_cast<int>(list->size()))
        index = static_cast<int>(list->size());
    list->insert(list->begin() + index, children, children + count);

    auto activate = [this, index, count] {
        for (int i = 0; i < count; ++i)
            ActivateNewlyAddedChild(index + i);
    };
    // Swapped as ReplaceChildList does: at once inside this thread's pause or out of every
    // tick's reach, else between two ticks, where an object that would need a pause has its new
    // children activated too.
    if (!CanSubrateReachChildList() || SubratePauseScope::IsPausedOnThisThread(this))
    {
        mChildren.store(list, std::memory_order_release);
        if (IsSounding() && ActivatesNewlyAddedChildren())
            RunOnSubrateThread(activate);
    }
    else
    {
        const bool activateWithSwap =
            ActivatesNewlyAddedChildren() && (!CanPerformEditWithoutPausingSubrate() || IsSounding());
        RunOnSubrateThread([this, list, activateWithSwap, &activate] {
            mChildren.store(list, std::memory_order_release);
            if (activateWithSwap)
                activate();
        });
    }
    delete old;

    HandleChildAdded(index, count);
    NotifyChildAdded(index, count);
    return true;
}

void ServerObject::ReplaceChildList(std::vector<Object*>* list)
{
    // Unless this thread has paused the subtree, a running tick may be walking the current
    // list, even when the object answers that it can be edited without a pause (engine roots
    // do). The swap then happens on the sub-rate thread between two ticks: when it returns,
    // no tick holds the old list or a child that left with it, and the caller may free both.
    // An object being destroyed (the context it used is noted by then), and every object
    // below it (members leaving a deleted child one by one), is out of the tick's reach: its
    // parent let go of it first. Nor does a tick walk a tree whose root says so (the progress
    // items, added and removed under the context's lock, which a tick may be waiting for).
    ReplaceChildList(list, nullptr);
}

bool ServerObject::ReplaceChildList(std::vector<Object*>* list, const std::function<void()>& alsoBetweenTicks)
{
    if (!CanSubrateReachChildList() || SubratePauseScope::IsPausedOnThisThread(this))
    {
        mChildren.store(list, std::memory_order_release);
        return false;
    }
    RunOnSubrateThread([this, list, &alsoBetweenTicks] {
        mChildren.store(list, std::memory_order_release);
        if (alsoBetweenTicks)
            alsoBetweenTicks();
    });
    return true;
}

void ServerObject::DoRemoveChildObject(int index, int count, bool deleteChildren)
{
    std::vector<Object*>* old = mChildren.load(std::memory_order_acquire);
    if (old == nullptr)
        return;
    const int size = static_cast<int>(old->size());
    const int k = std::min(count, size - index);
    if (index < 0 || k < 1)
        return;

    auto* list = new std::vector<Object*>();
    list->reserve(static_cast<std::size_t>(size - k));
    list->insert(list->end(), old->begin(), old->begin() + index);
    list->insert(list->end(), old->begin() + index + k, old->end());
    ReplaceChildList(list);

    for (int i = index; i < index + k; ++i)
    {
        Object* child = (*old)[static_cast<std::size_t>(i)];
        if (deleteChildren)
        {
            // The smoother must be done with the child's subtree before the first of its
            // destructors runs (they may free what the smoother writes into).
            if (auto* serverChild = dynamic_cast<ServerObject*>(child))
            {
                serverChild->CancelSmoothingOfSubtree();
                serverChild->FinishQueuedWorkOfSubtree();
                serverChild->BeginDeletionOutOfTree();
            }
            // Deleted while its parent pointer still leads to the context, so its listener
            // clean-up happens in the right place; it is no longer in our list, so it does
            // not try to remove itself again.
            delete child;
        }
        else
        {
            // Detached, the child no longer reaches this context's clean-up list: take it
            // (and what hangs below it) off that list while it still can.
            if (Context* context = GetListenerContext())
                child->LeaveListenerCleanupOfSubtree(context->GetListenersMutex(),
                                                     context->GetObjectsWaitingForListenerCleanup());
            child->SetParentObject(nullptr);
        }
    }
    delete old;
}

int ServerObject::CreateChildObjectsAt(int index, int count, ChangeType changeType)
{
    if (count < 1)
        return 0;
    const int before = GetNumChildObjects();
    if (index < 0 || index > before)
        index = before;
    if (changeType == UserAction)
    {
        UndoManagerBase* manager = GetUndoManager();
        if (manager != nullptr && manager->Perform(CreateChildCreateAction(index, count), std::string()))
            return GetNumChildObjects() - before;
        return 0;
    }
    return DoCreateChildObjects(index, count);
}

bool ServerObject::DeleteChildObjects(int index, int count, ChangeType changeType)
{
    if (index < 0 || count < 1 || index >= GetNumChildObjects())
        return false;
    if (changeType == UserAction)
    {
        UndoManagerBase* manager = GetUndoManager();
        return manager != nullptr && manager->Perform(CreateChildDeleteAction(index, count), std::string());
    }
    return RemoveChildObject(index, count, true);
}

void ServerObject::RearrangeChildObjects(const std::vector<int>& order, ChangeType)
{
    std::vector<Object*>* old = mChildren.load(std::memory_order_acquire);
    if (old == nullptr || order.size() != old->size())
        return;
    const int size = static_cast<int>(old->size());
    std::vector<bool> seen(old->size(), false);
    for (int position : order)
    {
        if (position < 0 || position >= size || seen[static_cast<std::size_t>(position)])
            return;
        seen[static_cast<std::size_t>(position)] = true;
    }
    auto* list = new std::vector<Object*>(old->size());
    for (std::size_t i = 0; i < old->size(); ++i)
        (*list)[static_cast<std::size_t>(order[i])] = (*old)[i];
    ReplaceChildList(list);
    delete old;
    HandleChildRearranged(order);
    NotifyChildRearranged(order);
}

void ServerObject::SetEnabled(bool enabled)
{
    if (enabled == mEnabled)
        return;
    mEnabled = enabled;
    NotifyObjectEnablementChanged();
}

void ServerObject::TransferParameterValuesWithModulations(const Object* source)
{
    if (source == nullptr)
        return;
    const int n = source->GetNumChildObjects();
    for (int i = 0; i < n; ++i)
    {
        const Object* theirs = source->GetMutableChildObject(i);
        if (theirs == nullptr)
            continue;
        if (auto* mine = dynamic_cast<ServerObject*>(GetMutableChildObject(theirs->GetName())))
            mine->TransferParameterValuesWithModulations(theirs);
    }
}

// --- values -------------------------------------------------------------------------------------

const ParameterDescriptor* ServerObject::GetParameterDescriptor() const
{
    return &DummyParameterDescriptor::sInstance;
}

bool ServerObject::HasValue() const
{
    return GetParameterDescriptor() != &DummyParameterDescriptor::sInstance;
}

ParameterValue ServerObject::GetValue() const
{
    return ParameterValue();
}

std::string ServerObject::ConvertValueToText(const ParameterValue& value) const
{
    return GetParameterDescriptor()->ConvertValueToText(value);
}

bool ServerObject::ClampAndCheckNewValue(ParameterValue& value) const
{
    const ParameterDescriptor* descriptor = GetParameterDescriptor();
    ParameterValue clipped(value);
    descriptor->ClipValue(clipped);
    if (!descriptor->IsValidValue(clipped) || clipped == GetValue())
        return false;
    value = clipped;
    return true;
}

void ServerObject::SetValue(const ParameterValue& value, ChangeType changeType)
{
    ParameterValue checked(value);
    if (!ClampAndCheckNewValue(checked))
        return;
    if (changeType == UserAction)
    {
        UndoManagerBase* manager = GetUndoManager();
        if (GetParameterDescriptor()->AllowUndo() && manager != &UndoManager::defaultInstance)
        {
            if (IsValueEditable() && IsSounding())
            {
                std::unique_ptr<UndoableAction> action(CreateValueChangeAction(checked));
                // Set again to the value it already glides to: nothing changes, so no step
                // for an undo to take back.
                const auto* change = dynamic_cast<const ValueChangeAction*>(action.get());
                if (change == nullptr || change->GetOldValue() != change->GetNewValue())
                    manager->Perform(action.release(), std::string());
            }
            return;
        }
        changeType = InternalImmediate;
    }
    if (changeType != Internal)
        changeType = InternalImmediate;
    else if (StartSmoothingValue(checked))
        return;
    SetValueInternal(checked, changeType);
}

void ServerObject::SetValueInternal(ParameterValue& value, ChangeType changeType)
{
    PreSetValue(value);
    if (!CanPerformEditWithoutPausingSubrate() && IsSynthesisParameter())
        RunValueEditOnSubrateThread([this, &value] { SetParameterValueInternal(value); });
    else
        SetParameterValueInternal(value);
    PostSetValue(changeType);
}

void ServerObject::SetValueAsEditTransaction(const ParameterValue& value, ChangeType changeType)
{
    if (GetValue() == value)
        return;
    // Only ever queued: run here, the change would happen on a thread that may not edit.
    Context* context = GetContext();
    if (context == nullptr)
        return;
    EditTransactionFifo* fifo = context->GetEditTransactionFifo();
    // A whole number or a float travels in a task small enough for the function object to
    // keep in place (no allocation): engine threads post their values this way.
    const auto post = [this, fifo, changeType](auto number)
    {
        fifo->AddWriteTransaction(
            this, [this, number, changeType] { ServerObject::SetValue(ParameterValue(number), changeType); });
    };
    if (value.GetType() == ParameterValue::Int32Type)
        post(static_cast<std::int32_t>(value.GetInt()));
    else if (value.GetType() == ParameterValue::FloatType)
        post(value.GetFloat());
    else
        fifo->AddWriteTransaction(this, [this, value, changeType] { ServerObject::SetValue(value, changeType); });
}

void ServerObject::SetValueByRelativeSteps(int steps, bool coarse, ChangeType changeType)
{
    ServerObject::SetValue(GetParameterDescriptor()->GetValueWithRelativeSteps(GetValue(), steps, coarse), changeType);
}

void ServerObject::SuggestValue(const ParameterValue& value)
{
    ParameterValue checked(value);
    if (!ClampAndCheckNewValue(checked))
        return;
    DoSuggestValue(checked);
    if (ServerObject* parent = GetServerParent())
        parent->HandleChildValueSuggested(this, checked);
}

bool ServerObject::UndoableReadFromBuffer(const std::string& buffer)
{
    if (!IsStorable())
        return false;
    return GetUndoManager()->Perform(CreateReadFromBufferAction(buffer), std::string());
}

bool ServerObject::UndoableRecallDefaultSettings()
{
    if (!IsStorable())
        return false;
    return GetUndoManager()->Perform(CreateRecallDefaultSettingsAction(), std::string());
}

void ServerObject::CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>& targets) const
{
    const int n = GetNumChildObjects();
    for (int i = 0; i < n; ++i)
    {
        Object* child = GetMutableChildObject(i);
        if (child != nullptr && child->CanModulateValue())
            targets.emplace_back(child);
    }
    for (int i = 0; i < n; ++i)
    {
        auto* child = dynamic_cast<ServerObject*>(GetMutableChildObject(i));
        if (child != nullptr && !child->HasValue() && child->GetModulationContext() == GetModulationContext())
            child->ServerObject::CollectModulationTargets(targets);
    }
}

// --- questions passed up the tree ---------------------------------------------------------------

ServerObject* ServerObject::GetServerParent() const
{
    // Parents are walked on every value change (context, listener state, pausing): a flag
    // test instead of a dynamic_cast per level.
    return mParent != nullptr && mParent->IsServerObject() ? static_cast<ServerObject*>(mParent) : nullptr;
}

Context* ServerObject::GetContext() const
{
    const ServerObject* parent = GetServerParent();
    return parent != nullptr ? parent->GetContext() : nullptr;
}

ServerObject* ServerObject::FindParentPatch()
{
    ServerObject* parent = GetServerParent();
    return parent != nullptr ? parent->FindParentPatch() : nullptr;
}

ServerObject* ServerObject::FindParentPerformance()
{
    ServerObject* parent = GetServerParent();
    return parent != nullptr ? parent->FindParentPerformance() : nullptr;
}

const ServerObject* ServerObject::FindParentPerformance() const
{
    const ServerObject* parent = GetServerParent();
    return parent != nullptr ? parent->FindParentPerformance() : nullptr;
}

void ServerObject::UpdateShouldManagePcmReferenceCounts()
{
    if (ServerObject* parent = GetServerParent())
        parent->UpdateShouldManagePcmReferenceCounts();
}

void ServerObject::PauseSubrateWhileRunningTask(const std::function<void()>& task)
{
    if (ServerObject* parent = GetServerParent())
        parent->PauseSubrateWhileRunningTask(task);
    else
        task();
}

bool ServerObject::IsSounding() const
{
    const ServerObject* parent = GetServerParent();
    return parent != nullptr && parent->IsSounding();
}

bool ServerObject::IsWalkedBySubrate() const
{
    const ServerObject* parent = GetServerParent();
    return parent == nullptr || parent->IsWalkedBySubrate();
}

void ServerObject::BeginDeletionOutOfTree()
{
    if (mContextWhileDestroyed == nullptr)
        mContextWhileDestroyed = GetContext();
}

bool ServerObject::CanSubrateReachChildList() const
{
    // An object being deleted (or below one) is out of the tick's reach: its parent let go of
    // it first, and that swap waited for the tick.
    const ServerObject* object = this;
    for (const ServerObject* parent = this; parent != nullptr; parent = parent->GetServerParent())
    {
        if (parent->mContextWhileDestroyed != nullptr)
            return false;
        object = parent;
    }
    return object->IsWalkedBySubrate();
}

bool ServerObject::CanPerformEditWithoutPausingSubrate() const
{
    const ServerObject* parent = GetServerParent();
    return parent == nullptr || parent->CanPerformEditWithoutPausingSubrate();
}

void ServerObject::HandleChildSubratePauseCountChange(int delta)
{
    if (ServerObject* parent = GetServerParent())
        parent->HandleChildSubratePauseCountChange(delta);
}

ModulationContext* ServerObject::GetModulationContext() const
{
    const ServerObject* parent = GetServerParent();
    return parent != nullptr ? parent->GetModulationContext() : nullptr;
}

UndoManagerBase* ServerObject::GetUndoManager() const
{
    if (mParent != nullptr)
        return mParent->GetUndoManager();
    return &UndoManager::defaultInstance;
}

// The undo-action factories live with their actions (ValueChangeAction, ChildCreateAction,
// ChildDeleteAction, RecallActionBase).

// --- listener state -------------------------------------------------------------------------------

Context* ServerObject::GetListenerContext() const
{
    return mContextWhileDestroyed != nullptr ? mContextWhileDestroyed : GetContext();
}

Object::ListenerState ServerObject::GetListenerState() const
{
    if (Context* context = GetListenerContext())
        return {context->GetListenersMutex(), context->GetNumActiveNotificationsRef(),
                context->GetObjectsWaitingForListenerCleanup()};
    return {sGlobalObjectListenersMutex, sGlobalumActiveNotifications, sGlobalObjectsWaitingForListenerCleanup};
}

Object::Listener* ServerObject::GetGlobalListener() const
{
    Context* context = GetListenerContext();
    return context != nullptr ? context->GetGlobalListener() : nullptr;
}
} // namespace Calliven
