// Calliven::PatchSlotManager: the engine's patch slots (at most 320) and, per slot, the
// record that binds an active patch's audio-rate parameters (PatchAudioRateParams) and its
// patch DSP (DynamicPatchDsp).
//
// A program patch takes the lowest free slot when it activates and gives it back when it
// deactivates, whether or not its voice model has a patch audio-rate process; only then are
// the slot's record and DSP filled. The memory the models construct those objects in is
// reserved per slot when the manager is built, sized by VoiceModelManager's largest patch
// object sizes at that time (register the models first); a model asking for more gets none.
// The count of slots awaiting release is the context's (Context::GetPatchSlotsAwaitingRelease).
//
// Threads: slot allocation and release run with DelayedActivationBase::
// sRealTimeResourceAllocationMutex held; the records and DSPs are written outside it by the
// patch that holds the slot. The counts may be read from any thread.
#pragma once

#include "Util/BitSetWords.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Calliven
{
class Context;
class PatchAudioRateParamsBase;
class PatchDspBase;

/** One slot's audio-rate binding. */
struct PatchAudioRateParams
{
    /** Inactive: both bytes 0xFF (with the two after them: the first 32 bits all ones),
        model index 0, no parameters. */
    std::uint8_t mVdqPerformanceIndex = 0xFF;
    std::uint8_t mSlotRecordByte = 0xFF;
    std::uint16_t mUnused = 0xFFFF;
    std::int32_t mVoiceModelIndex = 0;
    PatchAudioRateParamsBase* mParams = nullptr;
    /** Where the model constructs its parameters; mMemorySize bytes, 16-byte aligned. */
    void* mMemory = nullptr;
    std::size_t mMemorySize = 0;
};

/** One slot's patch DSP. */
class DynamicPatchDsp
{
public:
    /** The DSP of the record's model, constructed in this slot's memory (null when the
        model has none or needs more memory than the slot has); a DSP built by an earlier
        Activate is destroyed first. Throws std::out_of_range (changing nothing) when the
        record's model index is not registered. */
    void Activate(const PatchAudioRateParams& record);
    /** Destroys the DSP object; model index 0, no object. */
    void Deactivate();

    /** Set at construction and by Deactivate, cleared by Activate. */
    bool IsResetPending() const { return mResetPending; }
    int GetVoiceModelIndex() const { return mVoiceModelIndex; }
    PatchDspBase* GetPatchDsp() const { return mPatchDsp; }

private:
    friend class PatchSlotManager;

    bool mResetPending = true;
    std::int32_t mVoiceModelIndex = 0;
    PatchDspBase* mPatchDsp = nullptr;
    void* mMemory = nullptr;
    std::size_t mMemorySize = 0;
};

class PatchSlotManager
{
public:
    static constexpr int kMaxNumSlots = 320;

    /** numSlots: the slots in use, clamped into 0..320. Throws std::bad_array_new_length
        when the registered models' sizes give slot memory beyond what one block can hold. */
    explicit PatchSlotManager(Context& context, int numSlots = kMaxNumSlots);
    virtual ~PatchSlotManager();

    PatchSlotManager(const PatchSlotManager&) = delete;
    PatchSlotManager& operator=(const PatchSlotManager&) = delete;

    int GetNumSlots() const { return mNumSlots; }

    // --- slots (allocation mutex held) ---------------------------------------------------------
    /** Takes the lowest free slot: sets it, counts it, lowers the reserved count when above
        0 and notifies. -1 when every slot is taken. */
    int AllocateSlot();
    /** Gives back a taken slot: clears it, counts it off, lowers the count awaiting release
        when above 0 and notifies. False (nothing changed) for a slot that is not taken. */
    bool ReleaseSlot(int slot);
    /** Ends a reservation: lowers the count awaiting release when above 0 and the reserved
        count. */
    void CancelReservation();
    void AddReservation() { mNumReservedSlots.fetch_add(1); }
    bool IsSlotAllocated(int slot) const;
    int GetNumAllocatedSlots() const { return mNumAllocatedSlots.load(); }
    int GetNumReservedSlots() const { return mNumReservedSlots.load(); }
    int GetNumSlotsAwaitingRelease() const;
    /** How often the change notification ran. */
    int GetNumChangeNotifications() const { return mNumChangeNotifications.load(); }

    // --- records (the slot's holder) -----------------------------------------------------------
    /** Fills the slot's record (both bytes taken modulo 256). params must have been
        constructed in the record's memory (or be null): the record destroys it. Ignored for a
        slot outside the records. */
    void ActivatePatchAudioRateParams(int slot, int voiceModelIndex, PatchAudioRateParamsBase* params,
                                      int vdqPerformanceIndex, int slotRecordByte);
    /** Destroys the record's parameters and makes it inactive. Ignored for a slot outside the
        records (-1 included). */
    void DeactivatePatchAudioRateParams(int slot);
    /** The slot's record or DSP; null outside 0..GetNumSlots() - 1. */
    PatchAudioRateParams* GetPatchAudioRateParams(int slot);
    DynamicPatchDsp* GetPatchDsp(int slot);

protected:
    /** Called after every allocation and every release of a slot. */
    virtual void HandleSlotsChanged() { mNumChangeNotifications.fetch_add(1); }

private:
    bool IsValidSlot(int slot) const { return slot >= 0 && slot < mNumSlots; }
    /** The context's count of slots awaiting release, lowered by 1 while above 0. */
    void LowerSlotsAwaitingRelease();

    Context& mContext;
    const int mNumSlots;
    BitSetWords<(kMaxNumSlots + 63) / 64> mAllocated;
    std::atomic<int> mNumAllocatedSlots{0};
    std::atomic<int> mNumReservedSlots{0};
    std::atomic<int> mNumChangeNotifications{0};
    std::vector<PatchAudioRateParams> mRecords;
    std::vector<DynamicPatchDsp> mDsps;
    std::unique_ptr<unsigned char[]> mMemory;
};
} // namespace Calliven
