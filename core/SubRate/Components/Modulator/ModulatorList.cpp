// Modulator lists: ids and names kept in step, recall by position or stored id, undoable
// deletion, the release of removed common slots, and the descriptor updater.
#include "SubRate/Components/Modulator/ModulatorList.h"

#include "Engine/Context.h"
#include "Engine/SubratePauseScope.h"

namespace Calliven
{
// --- deletion --------------------------------------------------------------------------------

ChildModulatorDeleteAction::ChildModulatorDeleteAction(ServerObject& list, int index, int count)
    : ChildDeleteAction(list, index, count), mFirst(index)
{
}

ChildModulatorDeleteAction::~ChildModulatorDeleteAction() = default;

bool ChildModulatorDeleteAction::Perform()
{
    if (mRecords.empty())
    {
        boost::intrusive_ptr<ServerObject> parent = GetParentObject();
        auto* list = dynamic_cast<ModulatorListBase*>(parent.get());
        if (list == nullptr)
            return false;
        for (int i = mFirst; i < list->GetNumChildObjects(); ++i)
        {
            DynamicModulator* slot = list->GetModulator(i);
            if (slot == nullptr)
                return false;
            if (ModulationSourceSelectorRecord* record = slot->CreateSourceSelectorRecord())
                mRecords.emplace_back(record);
        }
    }
    return ChildDeleteAction::Perform();
}

bool ChildModulatorDeleteAction::Undo()
{
    if (!ChildDeleteAction::Undo() || GetParentObject() == nullptr)
        return false;
    bool restored = true;
    for (const auto& record : mRecords)
        restored = record->Restore() && restored;
    mRecords.clear();
    return restored;
}

// --- list ------------------------------------------------------------------------------------

ModulatorListBase::ModulatorListBase(const char* name, int idCount, const char* namePrefix, int firstSourceId)
    : DynamicSizeObjectGroupBase(name), mIdCount(idCount), mNamePrefix(namePrefix != nullptr ? namePrefix : ""),
      mFirstSourceId(firstSourceId)
{
}

int ModulatorListBase::GetNumCreatableChildObjects(int requested) const
{
    const int members = GetNumChildObjects();
    const int freePlaces = std::max(kMaxModulatorsPerList - members, 0);
    const int freeIds = std::max(mIdCount - members, 0);
    return std::max(std::min({requested, freePlaces, freeIds}), 0);
}

UndoableAction* ModulatorListBase::CreateChildDeleteAction(int index, int count)
{
    return new ChildModulatorDeleteAction(*this, index, count);
}

DynamicModulator* ModulatorListBase::GetModulator(int index) const
{
    if (index < 0 || index >= GetNumChildObjects())
        return nullptr;
    return dynamic_cast<DynamicModulator*>(GetMutableChildObject(index));
}

void ModulatorListBase::HandleChildAdded(int index, int count)
{
    for (int i = index; i < GetNumChildObjects(); ++i)
        if (DynamicModulator* slot = GetModulator(i))
        {
            slot->SetListPosition(i);
            if (i >= index + count)
                slot->FixUpReferencingSelectors(mFirstSourceId, i);
        }
    DynamicSizeObjectGroupBase::HandleChildAdded(index, count);
}

void ModulatorListBase::HandleChildAboutToBeRemoved(int index, int count)
{
    for (int i = index; i < index + count; ++i)
        if (DynamicModulator* slot = GetModulator(i))
            slot->ClearReferencingSelectors();
}

void ModulatorListBase::HandleChildRemoved(int index, int count)
{
    for (int i = index; i < GetNumChildObjects(); ++i)
        if (DynamicModulator* slot = GetModulator(i))
        {
            slot->SetListPosition(i);
            slot->FixUpReferencingSelectors(mFirstSourceId, i);
        }
    DynamicSizeObjectGroupBase::HandleChildRemoved(index, count);
}

void ModulatorListBase::HandleChildRearranged(const std::vector<int>& order)
{
    for (int i = 0; i < GetNumChildObjects(); ++i)
    {
        const bool moved = static_cast<std::size_t>(i) >= order.size() || order[static_cast<std::size_t>(i)] != i;
        if (DynamicModulator* slot = GetModulator(i); slot != nullptr && moved)
        {
            slot->SetListPosition(i);
            slot->FixUpReferencingSelectors(mFirstSourceId, i);
        }
    }
    DynamicSizeObjectGroupBase::HandleChildRearranged(order);
}

bool ModulatorListBase::CanPerformEditWithoutPausingSubrate() const
{
    return GetRecallPauseCount() > 0 || DynamicSizeObjectGroupBase::CanPerformEditWithoutPausingSubrate();
}

bool ModulatorListBase::IsRecallPausedOnThisThread() const
{
    return mRecallingThread.load() == std::this_thread::get_id();
}

bool ModulatorListBase::KeepReplacedKindUntilRecallEnds(ServerObject* old)
{
    if (old == nullptr || !IsRecallPausedOnThisThread())
        return false;
    mKeptUntilRecallEnds.push_back(old);
    return true;
}

void ModulatorListBase::Recall(const Messages& messages)
{
    // A list no tick reaches, and one this thread already holds paused, is recalled at once.
    if (!CanSubrateReachChildList() || IsRecallPausedOnThisThread())
    {
        RecallMembers(messages);
        return;
    }
    // Paused even where the parent would edit without a pause: each member's changes would
    // otherwise wait for ticks of their own.
    BeginRecallPause();
    mRecallingThread.store(std::this_thread::get_id());
    try
    {
        FreeMemberResourcesForRecall();
        const SubratePauseScope scope(this);
        RecallMembers(messages);
    }
    catch (...)
    {
        EndRecallPause();
        throw;
    }
    EndRecallPause();
}

void ModulatorListBase::BeginRecallPause()
{
    // Raised here; every tick that begins from now on sees it (the tick's readers load it
    // sequentially consistent) and leaves the list alone. A tick already under way may still
    // be inside the list: its end is awaited, never a tick to come.
    mRecallPauseCount.fetch_add(1, std::memory_order_seq_cst);
    HandleChildSubratePauseCountChange(+1);
    if (Context* context = GetContext())
        context->WaitForSubrateTicksInProgress();
    // No tick reaches the members now: their active periods end on this thread.
    EndMemberActivityForRecall();
}

void ModulatorListBase::EndRecallPause()
{
    mRecallingThread.store(std::thread::id());
    // From here on ticks walk the list again, as the recall left it.
    mRecallPauseCount.fetch_sub(1, std::memory_order_seq_cst);
    HandleChildSubratePauseCountChange(-1);
    std::vector<ServerObject*> kept;
    kept.swap(mKeptUntilRecallEnds);
    if (kept.empty())
        return;
    // What the recall took out of the tree no later tick reaches; one under way may still
    // hold a member through a selector that chose it before the recall let it go.
    if (Context* context = GetContext())
        context->WaitForSubrateTicksInProgress();
    for (ServerObject* object : kept)
    {
        object->CancelSmoothingOfSubtree();
        object->FinishQueuedWorkOfSubtree();
        object->BeginDeletionOutOfTree();
        delete object;
    }
}

void ModulatorListBase::SetNumMembers(int count)
{
    const int current = GetNumChildObjects();
    if (count >= current || !IsRecallPausedOnThisThread())
    {
        SetNumChildObjects(count);
        return;
    }
    std::vector<ServerObject*> removed;
    for (int i = count; i < current; ++i)
        if (auto* member = dynamic_cast<ServerObject*>(GetMutableChildObject(i)))
            removed.push_back(member);
    RemoveChildObject(count, current - count, false);
    mKeptUntilRecallEnds.insert(mKeptUntilRecallEnds.end(), removed.begin(), removed.end());
}

void ModulatorListBase::RecallMembers(const Messages& messages)
{
    const bool byStoredId = ProductBase::sInstance != nullptr && ProductBase::sInstance->RecallsModulatorsBySlotNumber();
    if (byStoredId && !messages.empty() && messages.Get(0).id() != 0)
    {
        RecallByStoredId(messages);
        return;
    }
    mStoredOrderMap.clear();
    SetNumMembers(std::min(messages.size(), GetMaxNumObjects()));
    for (int i = 0; i < messages.size() && i < GetNumChildObjects(); ++i)
        if (DynamicModulator* slot = GetModulator(i))
            slot->Recall(messages.Get(i));
}

void ModulatorListBase::RecallByStoredId(const Messages& messages)
{
    // Stored ids come from files and peers: one that names no member of the list (0, or
    // beyond its capacity) is skipped; the others are still placed.
    const auto capacity = static_cast<std::uint32_t>(std::min(kMaxModulatorsPerList, std::max(mIdCount, 0)));
    auto valid = [capacity](std::uint32_t id) { return id != 0 && id <= capacity; };
    std::uint32_t highest = 0;
    for (const VellProtocolMessage::Modulator& message : messages)
        if (valid(message.id()))
            highest = std::max(highest, message.id());

    mStoredOrderMap.clear();
    SetNumMembers(static_cast<int>(highest));
    const int members = GetNumChildObjects();
    mStoredOrderMap.assign(static_cast<std::size_t>(members), -1);

    bool inOrder = true;
    for (int p = 0; p < messages.size(); ++p)
    {
        const VellProtocolMessage::Modulator& message = messages.Get(p);
        if (!valid(message.id()))
        {
            inOrder = false;
            continue;
        }
        const int member = static_cast<int>(message.id()) - 1;
        if (member != p)
            inOrder = false;
        if (member >= members)
            continue;
        mStoredOrderMap[static_cast<std::size_t>(member)] = p;
        if (DynamicModulator* slot = GetModulator(member))
            slot->Recall(message);
    }
    if (inOrder && static_cast<int>(highest) == messages.size())
        mStoredOrderMap.clear();
}

// --- common list -------------------------------------------------------------------------------

ServerObject* CommonModulatorList::ConstructModulator(int index)
{
    return new DynamicCommonModulator(LiteralNumberStrings::GetIndexName(index), GetModulationContext(), this);
}

void CommonModulatorList::Deactivate()
{
    if (!IsActive())
        return;
    // One stop on the sub-rate thread, between two ticks: the tick no longer processes the
    // list, and every member's state block goes. The costs are then freed here.
    RunOnSubrateThread([this] {
        SetActiveData(nullptr);
        for (int i = 0; i < GetNumChildObjects(); ++i)
            if (auto* slot = static_cast<DynamicCommonModulator*>(GetMutableChildObject(i)))
                slot->ReleaseStateBlock();
    });
    for (int i = 0; i < GetNumChildObjects(); ++i)
        if (auto* slot = dynamic_cast<DynamicCommonModulator*>(GetModulator(i)))
            slot->Deactivate();
}

void CommonModulatorList::EndMemberActivityForRecall()
{
    // The tick no longer walks the list, but a routing, trigger or process may still reach a
    // member through a selector that chose it: every block is first put out of its reach,
    // and ended once a tick under way has let go of it.
    ModulatorBaseSubRateParams* blocks[kMaxModulatorsPerList] = {};
    const int members = std::min(GetNumChildObjects(), kMaxModulatorsPerList);
    bool detached = false;
    for (int i = 0; i < members; ++i)
        if (auto* slot = static_cast<DynamicCommonModulator*>(GetMutableChildObject(i)))
        {
            blocks[i] = slot->DetachStateBlock();
            detached = detached || blocks[i] != nullptr;
        }
    if (Context* context = GetContext(); detached && context != nullptr)
        context->WaitForSubrateTicksInProgress();
    for (int i = 0; i < members; ++i)
        if (auto* slot = static_cast<DynamicCommonModulator*>(GetMutableChildObject(i)))
            slot->EndDetachedActivePeriod(blocks[i]);
}

void CommonModulatorList::FreeMemberResourcesForRecall()
{
    for (int i = 0; i < GetNumChildObjects(); ++i)
        if (auto* slot = dynamic_cast<DynamicCommonModulator*>(GetModulator(i)))
            slot->FreeFixedCost();
}

void CommonModulatorList::ProcessSubRate()
{
    const ModulationSourceData* data = GetActiveData();
    if (data == nullptr || GetRecallPauseCount() > 0)
        return;
    for (int i = 0; i < GetNumChildObjects(); ++i)
        if (auto* slot = static_cast<DynamicCommonModulator*>(GetMutableChildObject(i)))
            slot->ProcessSubRate(data);
}

void CommonModulatorList::HandleChildAboutToBeRemoved(int index, int count)
{
    Context* context = GetContext();
    // Inside this thread's recall pause the members' active periods have ended already.
    if (IsActive() && context != nullptr && !IsRecallPausedOnThisThread())
    {
        // The removed slots end their active period between two ticks; their costs are
        // freed here afterwards, off the sub-rate thread.
        bool ended = false;
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks([this, index, count, &ended] {
            if (!IsActive())
                return;
            for (int i = index; i < index + count; ++i)
                if (auto* slot = dynamic_cast<DynamicCommonModulator*>(GetModulator(i)))
                    slot->EndActivePeriod();
            ended = true;
        });
        if (ended)
            for (int i = index; i < index + count; ++i)
                if (auto* slot = dynamic_cast<DynamicCommonModulator*>(GetModulator(i)))
                    slot->FreeFixedCost();
    }
    ModulatorListBase::HandleChildAboutToBeRemoved(index, count);
}

// --- descriptor updater ----------------------------------------------------------------------

void SourceDescriptorUpdater::ChildAdded(Object* parent, int index, int count)
{
    for (int i = index; parent != nullptr && i < index + count; ++i)
    {
        Object* member = parent->GetMutableChildObject(i);
        if (member == nullptr)
            continue;
        for (const char* name : {"Name", "Type"})
            if (Object* child = member->GetMutableChildObject(name))
                child->AddListener(this);
    }
    Refresh();
}

void SourceDescriptorUpdater::Refresh()
{
    mRefreshCount.fetch_add(1);
    mOwner.RefreshSourceDescriptors();
}
} // namespace Calliven
