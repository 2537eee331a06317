// Calliven::ModulationSourceSelector: the parameter through which a routing or a modulator
// input chooses its source, by dense source id.
//
// The selector caches the resolved source so that control-rate code reads it without
// resolving the id. The cache is written where the value is applied and by one sub-rate task
// that RequestUpdateSource posts (at most one in flight per selector); readers on the sub-rate
// thread see the old pointer, the new one or null, never a torn value.
// ModulationSourceSelectorList is a modulator's list of the selectors that point at it;
// ModulationSourceSelectorRecord keeps what undo needs to point them back.
#pragma once

#include "Parameter/ParameterBase.h"
#include "SubRate/Modulation/ModulationSource.h"
#include "SubRate/Modulation/ModulationSourceId.h"

#include <atomic>
#include <string>
#include <vector>

namespace VellProtocolMessage
{
class ModulationSource;
}

namespace Calliven
{
class Context;
class ModulationContext;
class ModulationSourceSelectorList;

class ModulationSourceSelector : public ParameterBaseWithValue<int>
{
public:
    /** A selector at id 0 over the context's all-sources descriptor (negative category) or
        the descriptor of one category. */
    ModulationSourceSelector(const char* name, ModulationContext* context, int category);
    /** Releases the cached source and leaves its list. */
    ~ModulationSourceSelector() override;

    /** The same binding for a selector built in place and bound later. */
    void Initialize(const char* name, ModulationContext* context, int category);

    ModulationContext* GetModulationContext() const override;

    ModulationSourceId GetSourceId() const { return GetRawValue(); }
    /** The cached source, or null. Any thread. */
    ModulationSource* GetCachedSource() const { return mSource.load(std::memory_order_acquire); }
    /** The cached source, else the id resolved now (without caching), else null. Sub-rate
        thread: no lock, no allocation. */
    ModulationSource* GetSourceForReading() const;

    /** Re-resolves the id and caches the result (null included), moving the reference. */
    void UpdateSource();
    /** Asks for the cache to be filled on the sub-rate thread when it is empty but the id
        resolves: posts one edit task (none while one is in flight; a dropped post is retried
        by the next call). Any thread; allocates nothing. */
    void RequestUpdateSource() const;
    bool IsUpdateRequested() const { return mUpdateRequested.load(std::memory_order_acquire); }

    /** type = the stored form of the id, output_index = its output index. */
    void StoreModulationSource(VellProtocolMessage::ModulationSource& message) const;
    /** Sets the id (at once, no undo) from the stored type and output index; a stored output
        index of 0 means the default output index, which applies only to four-output blocks. */
    void RecallModulationSource(const VellProtocolMessage::ModulationSource& message, int defaultOutputIndex);
    /** Switches the selector off when its descriptor no longer accepts the id. */
    void Validate();

    // Used by ModulationSourceSelectorList only.
    ModulationSourceSelectorList* GetList() const { return mList; }

protected:
    void SetParameterValueInternal(const ParameterValue& value) override;

private:
    friend class ModulationSourceSelectorList;

    ModulationSource* Resolve(ModulationSourceId id) const;

    ModulationContext* mContext = nullptr;
    std::atomic<ModulationSource*> mSource{nullptr};
    mutable std::atomic<bool> mUpdateRequested{false};
    // Intrusive link of the list the selector is on.
    ModulationSourceSelector* mNext = nullptr;
    ModulationSourceSelector** mPreviousNext = nullptr;
    ModulationSourceSelectorList* mList = nullptr;
};

class ModulationSourceSelectorRecord;

/** The selectors pointing at one modulator, in the order they were added (not owned). */
class ModulationSourceSelectorList
{
public:
    ModulationSourceSelectorList() = default;
    /** Unlinks every selector still on the list. */
    virtual ~ModulationSourceSelectorList();

    ModulationSourceSelectorList(const ModulationSourceSelectorList&) = delete;
    ModulationSourceSelectorList& operator=(const ModulationSourceSelectorList&) = delete;

    /** Appends the selector (taking it off any other list first). */
    void Add(ModulationSourceSelector* selector);
    /** Unlinks the selector when it is on this list. */
    void Remove(ModulationSourceSelector* selector);
    int GetCount() const { return mCount; }

    /** Every selector to 0, at once. The caller holds the context's shared lock. */
    void SelectOff();
    void Validate();
    /** Re-points every selector after its modulator moved to newIndex of its list. */
    void HandleSourceIndexChanged(int firstId, int newIndex, int outputsPerModulator);
    /** What undo needs to point the selectors back; null for an empty list. */
    ModulationSourceSelectorRecord* CreateRecord(Context* context) const;

private:
    template <typename F>
    void ForEach(F&& function);

    ModulationSourceSelector* mHead = nullptr;
    ModulationSourceSelector** mTailNext = &mHead;
    int mCount = 0;
};

class ModulationSourceSelectorRecord
{
public:
    ModulationSourceSelectorRecord(Context* context, ModulationSourceId id, std::vector<std::string> paths)
        : mContext(context), mId(id), mPaths(std::move(paths))
    {
    }

    /** Sets every recorded selector that still exists (and is a source selector) back to the
        id; false when any was missing. */
    bool Restore();

    ModulationSourceId GetId() const { return mId; }
    const std::vector<std::string>& GetPaths() const { return mPaths; }

private:
    Context* mContext;
    ModulationSourceId mId;
    std::vector<std::string> mPaths;
};
} // namespace Calliven
