// Source selectors: the cached source, its update on the sub-rate thread, the stored form,
// and the lists and records that modulators keep of the selectors pointing at them.

#include "SubRate/Modulation/ModulationSourceSelector.h"

#include "Engine/Context.h"
#include "SubRate/Modulation/GlobalModulationSources.h"
#include "SubRate/Modulation/ModulationContext.h"
#include "SubRate/Modulation/ModulationSource.pb.h"

namespace Calliven
{
namespace
{
// A negative category stands for the unfiltered list of all sources; without a context there is no
// descriptor.
const ParameterDescriptor* SourceDescriptorOf(ModulationContext* context, int category)
{
    if (context == nullptr)
        return nullptr;
    if (category < 0)
        return context->GetAllSourcesDescriptor();
    return context->GetFilteredSourceDescriptor(category);
}
} // namespace

ModulationSourceSelector::ModulationSourceSelector(const char* name, ModulationContext* context, int category)
    : ParameterBaseWithValue<int>(name, SourceDescriptorOf(context, category), 0), mContext(context)
{
}

ModulationSourceSelector::~ModulationSourceSelector()
{
    // The cached pointer is cleared before the source is told, so code reached from that call
    // already finds no cached source here.
    if (ModulationSource* source = mSource.exchange(nullptr))
        source->DecrementModulatorReferenceCount(this);
    if (mList != nullptr)
        mList->Remove(this);
}

void ModulationSourceSelector::Initialize(const char* name, ModulationContext* context, int category)
{
    mContext = context;
    InitializeValue(name, SourceDescriptorOf(context, category), ParameterValue(0), Enabled);
}

ModulationContext* ModulationSourceSelector::GetModulationContext() const
{
    // A context given to the selector itself takes precedence over the one the base class finds.
    return mContext != nullptr ? mContext : ParameterBaseWithValue<int>::GetModulationContext();
}

ModulationSource* ModulationSourceSelector::Resolve(ModulationSourceId id) const
{
    // Off needs no context, so a selector at id 0 always has a source and null is left to mean an
    // id that does not resolve.
    if (id == 0)
        return ModulationSourceOff::GetInstance();
    ModulationContext* context = GetModulationContext();
    return context != nullptr ? context->GetModulationSource(id) : nullptr;
}

ModulationSource* ModulationSourceSelector::GetSourceForReading() const
{
    if (ModulationSource* source = GetCachedSource())
        return source;
    // The lookup result is returned but not cached, since caching it would also require counting
    // the reference.
    return Resolve(GetSourceId());
}

void ModulationSourceSelector::SetParameterValueInternal(const ParameterValue& value)
{
    // The id must be stored first, because UpdateSource resolves whatever id the selector holds at
    // that moment.
    StoreRawValue(value.GetType() == ParameterValue::Int32Type ? value.GetInt() : 0);
    UpdateSource();
}

// Drops the reference on the old source, then resolves the current id, publishes the result and
// counts the new reference. An unchanged source is released and taken again. An id that does not
// resolve leaves null in the cache, which RequestUpdateSource can repair later.
void ModulationSourceSelector::UpdateSource()
{
    if (ModulationSource* old = mSource.load(std::memory_order_acquire))
        old->DecrementModulatorReferenceCount(this);
    ModulationSource* source = Resolve(GetSourceId());
    mSource.store(source, std::memory_order_release);
    if (source != nullptr)
        source->IncrementModulatorReferenceCount(this);
}

void ModulationSourceSelector::RequestUpdateSource() const
{
    // There is work only when the cache is empty although the id now resolves, as when a source
    // appears after its selector was set.
    if (GetCachedSource() != nullptr || Resolve(GetSourceId()) == nullptr)
        return;
    // The exchange returns the earlier flag, so of several simultaneous callers just one sees
    // false and goes on to post.
    if (mUpdateRequested.exchange(true, std::memory_order_acq_rel))
        return; // one request in flight
    Context* context = GetContext();
    if (context == nullptr)
    {
        // The flag is lowered again, or no later call could ever post a request.
        mUpdateRequested.store(false, std::memory_order_release);
        return;
    }
    // The cast is needed because the task calls the non-const UpdateSource.
    auto* self = const_cast<ModulationSourceSelector*>(this);
    // The task runs only while the selector still exists (looked up by its id); capturing one
    // pointer keeps the task inside the function object, so posting allocates nothing.
    const bool queued = context->GetEditTransactionFifo()->AddWriteTransactionForObjectID(GetObjectID(), [self] {
        Context* ctx = self->GetContext();
        auto update = [self] {
            // The cache is tested again because an ordinary value change may have filled it
            // between posting and running.
            if (self->GetCachedSource() == nullptr)
                self->UpdateSource();
            self->mUpdateRequested.store(false, std::memory_order_release);
        };
        // The cache is swapped between two sub-rate ticks, so a tick does not see the source
        // change halfway. The wait also keeps this task from finishing before the update has run.
        if (ctx != nullptr)
            ctx->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks(update);
        else
            update();
    });
    if (!queued)
        mUpdateRequested.store(false, std::memory_order_release); // the next call posts again
}

void ModulationSourceSelector::StoreModulationSource(VellProtocolMessage::ModulationSource& message) const
{
    // A dense id is split into type and output. For example, 460 lies in the block starting at
    // 458, so it stores that block's first type and output index (0 + 2) AND 3 = 2.
    const ModulationSourceId id = GetSourceId();
    const ParameterValue stored = GetParameterDescriptor()->ConvertValueToStorage(ParameterValue(id));
    message.set_type(stored.GetType() == ParameterValue::Int32Type ? stored.GetInt() : 0);
    message.set_output_index(GetModulationSourceOutputIndex(id));
}

void ModulationSourceSelector::RecallModulationSource(const VellProtocolMessage::ModulationSource& message,
                                                      int defaultOutputIndex)
{
    const ParameterValue converted = GetParameterDescriptor()->ConvertValueFromStorage(ParameterValue(message.type()));
    const ModulationSourceId base = converted.GetType() == ParameterValue::Int32Type ? converted.GetInt() : 0;
    ModulationSourceId id = base;
    // Only a base that starts a four-output block takes an output index; single-output
    // sources keep their id whatever index was stored or asked for.
    if (base >= 318 && GetModulationSourceOutputIndex(base) == 0)
    {
        // A stored index of 0 gives way to the caller's default. With base 458, index 3 selects
        // 461; an index outside 0..3 selects Off, as adding it would land on another modulator's
        // outputs.
        const int outputIndex = message.output_index() != 0 ? message.output_index() : defaultOutputIndex;
        id = (0 <= outputIndex && outputIndex <= 3) ? base + outputIndex : 0;
    }
    SetValue(ParameterValue(id), InternalImmediate);
}

void ModulationSourceSelector::Validate()
{
    // An id the descriptor no longer accepts falls back to Off.
    if (!GetParameterDescriptor()->IsValidValue(GetValue()))
        SetValue(ParameterValue(0), InternalImmediate);
}

// --- list ----------------------------------------------------------------------------------

ModulationSourceSelectorList::~ModulationSourceSelectorList()
{
    // Removing the head moves mHead on, so the loop ends with the list empty. The selectors are
    // only unlinked, not deleted.
    while (mHead != nullptr)
        Remove(mHead);
}

void ModulationSourceSelectorList::Add(ModulationSourceSelector* selector)
{
    if (selector == nullptr || selector->mList == this)
        return;
    // A selector has one set of links and can be in one list at a time, so it leaves its old list
    // first.
    if (selector->mList != nullptr)
        selector->mList->Remove(selector);
    selector->mNext = nullptr;
    // mPreviousNext holds the address of the pointer that leads to this selector, either the head
    // or the previous selector's mNext. Removal can therefore relink without walking the list or
    // treating the head specially.
    selector->mPreviousNext = mTailNext;
    *mTailNext = selector;
    mTailNext = &selector->mNext;
    selector->mList = this;
    ++mCount;
}

void ModulationSourceSelectorList::Remove(ModulationSourceSelector* selector)
{
    if (selector == nullptr || selector->mList != this)
        return;
    *selector->mPreviousNext = selector->mNext;
    // With no successor the removed selector was the tail, so the next Add must write into the
    // link that led to it.
    if (selector->mNext != nullptr)
        selector->mNext->mPreviousNext = selector->mPreviousNext;
    else
        mTailNext = selector->mPreviousNext;
    selector->mNext = nullptr;
    selector->mPreviousNext = nullptr;
    // Add and Remove decide by this pointer, so it must be null before the selector can join a
    // list again.
    selector->mList = nullptr;
    --mCount;
}

// The function may unlink the selector it is given, but it must not destroy the following one,
// whose address is already held.
template <typename F>
void ModulationSourceSelectorList::ForEach(F&& function)
{
    // The next link is read first: the call may take the selector off this list.
    for (ModulationSourceSelector* selector = mHead; selector != nullptr;)
    {
        ModulationSourceSelector* next = selector->mNext;
        function(selector);
        selector = next;
    }
}

void ModulationSourceSelectorList::SelectOff()
{
    ForEach([](ModulationSourceSelector* s) { s->SetValue(ParameterValue(0), Object::InternalImmediate); });
}

void ModulationSourceSelectorList::Validate()
{
    ForEach([](ModulationSourceSelector* s) { s->Validate(); });
}

void ModulationSourceSelectorList::HandleSourceIndexChanged(int firstId, int newIndex, int outputsPerModulator)
{
    // This also keeps the remainder below from dividing by zero.
    if (outputsPerModulator < 1)
        return;
    ForEach([&](ModulationSourceSelector* s) {
        const int v = s->GetSourceId();
        // The output within the modulator is kept while its block moves. With firstId 458, four
        // outputs, v = 463 and newIndex 3, this is 458 + 12 + 5 % 4 = 471. It relies on v not
        // lying below firstId, where the remainder could be negative.
        const int moved = firstId + newIndex * outputsPerModulator + (v - firstId) % outputsPerModulator;
        // The id stays the same here, so only an empty cache may need refreshing.
        if (moved == v)
            s->RequestUpdateSource();
        else
            s->SetValue(ParameterValue(moved), Object::InternalImmediate);
    });
}

// Returns a new record that the caller owns, or null for an empty list. Paths are kept instead of
// pointers, so the record stays usable when selectors are destroyed and created again.
ModulationSourceSelectorRecord* ModulationSourceSelectorList::CreateRecord(Context* context) const
{
    if (mHead == nullptr)
        return nullptr;
    std::vector<std::string> paths;
    for (const ModulationSourceSelector* s = mHead; s != nullptr; s = s->mNext)
        paths.push_back(s->GetFullPath());
    return new ModulationSourceSelectorRecord(context, mHead->GetSourceId(), std::move(paths));
}

// Sets the recorded id on each selector still found. A missing one makes the result false but does
// not stop the rest, and without a context each path counts as missing.
bool ModulationSourceSelectorRecord::Restore()
{
    bool result = true;
    for (const std::string& path : mPaths)
    {
        // The counted pointer keeps the object alive until its value has been set.
        boost::intrusive_ptr<Object> object = mContext != nullptr ? mContext->GetObjectByPath(path) : nullptr;
        // Another kind of object may now sit at a recorded path: that counts as missing.
        auto* selector = dynamic_cast<ModulationSourceSelector*>(object.get());
        if (selector == nullptr)
        {
            result = false;
            continue;
        }
        selector->SetValue(ParameterValue(mId), Object::Internal);
    }
    return result;
}
} // namespace Calliven
