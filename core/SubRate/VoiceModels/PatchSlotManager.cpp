// The engine's patch slots, their records and DSPs.
#include "SubRate/VoiceModels/PatchSlotManager.h"

#include "Engine/Context.h"
#include "SubRate/VoiceModels/VoiceModelManager.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

namespace Calliven
{
namespace
{
/** The size rounded up to a multiple of 16; throws std::bad_array_new_length when that
    multiple is beyond what one block can hold (as new[] does for such a length). */
std::size_t RoundUpTo16(std::uint64_t size)
{
    constexpr std::uint64_t kLargest = std::numeric_limits<std::size_t>::max() & ~std::uint64_t{15};
    if (size > kLargest)
        throw std::bad_array_new_length();
    return static_cast<std::size_t>((size + 15) & ~std::uint64_t{15});
}
} // namespace

void DynamicPatchDsp::Activate(const PatchAudioRateParams& record)
{
    const VoiceModelManager* manager = VoiceModelManager::GetInstance();
    const VoiceModelBase* model = manager != nullptr ? manager->GetVoiceModelAt(record.mVoiceModelIndex) : nullptr;
    if (model == nullptr)
        throw std::out_of_range("DynamicPatchDsp::Activate: voice model index out of range");
    Deactivate(); // a DSP still built in our memory goes first; never build over it
    PatchDspBase* dsp = nullptr;
    if (mMemory != nullptr && model->GetPatchObjectSizes().mSizes[1] <= mMemorySize)
        dsp = model->CreatePatchDsp(mMemory);
    mVoiceModelIndex = record.mVoiceModelIndex;
    mPatchDsp = dsp;
    mResetPending = false;
}

void DynamicPatchDsp::Deactivate()
{
    // The model constructed the object in our memory; it is ours to destroy.
    if (mPatchDsp != nullptr)
        mPatchDsp->~PatchDspBase();
    mVoiceModelIndex = 0;
    mPatchDsp = nullptr;
    mResetPending = true;
}

PatchSlotManager::PatchSlotManager(Context& context, int numSlots)
    : mContext(context), mNumSlots(std::clamp(numSlots, 0, kMaxNumSlots)),
      mRecords(static_cast<std::size_t>(mNumSlots)), mDsps(static_cast<std::size_t>(mNumSlots))
{
    const VoiceModelManager* manager = VoiceModelManager::GetInstance();
    const PatchObjectSizes sizes = manager != nullptr ? manager->GetMaxPatchObjectSizes() : PatchObjectSizes{};
    const std::size_t paramsSize = RoundUpTo16(sizes.mSizes[0]);
    const std::size_t dspSize = RoundUpTo16(sizes.mSizes[1]);
    // Every slot's memory lies in one block: its size must not wrap.
    const std::size_t slotCount = static_cast<std::size_t>(mNumSlots);
    const std::size_t largest = std::numeric_limits<std::size_t>::max();
    if (paramsSize > largest - dspSize)
        throw std::bad_array_new_length();
    const std::size_t perSlot = paramsSize + dspSize;
    if (perSlot == 0 || mNumSlots == 0)
        return;
    if (perSlot > largest / slotCount)
        throw std::bad_array_new_length();
    // new[] aligns to 16 bytes on this platform; every part is a multiple of 16.
    mMemory.reset(new unsigned char[perSlot * slotCount]);
    for (int slot = 0; slot < mNumSlots; ++slot)
    {
        unsigned char* base = mMemory.get() + perSlot * static_cast<std::size_t>(slot);
        PatchAudioRateParams& record = mRecords[static_cast<std::size_t>(slot)];
        record.mMemory = paramsSize != 0 ? base : nullptr;
        record.mMemorySize = paramsSize;
        DynamicPatchDsp& dsp = mDsps[static_cast<std::size_t>(slot)];
        dsp.mMemory = dspSize != 0 ? base + paramsSize : nullptr;
        dsp.mMemorySize = dspSize;
    }
}

PatchSlotManager::~PatchSlotManager()
{
    for (int slot = 0; slot < mNumSlots; ++slot)
    {
        DeactivatePatchAudioRateParams(slot);
        mDsps[static_cast<std::size_t>(slot)].Deactivate();
    }
}

int PatchSlotManager::AllocateSlot()
{
    const int slot = mAllocated.TakeLowestClear(mNumSlots);
    if (slot == -1)
        return -1;
    mNumAllocatedSlots.fetch_add(1);
    if (mNumReservedSlots.load() > 0)
        mNumReservedSlots.fetch_sub(1);
    HandleSlotsChanged();
    return slot;
}

bool PatchSlotManager::ReleaseSlot(int slot)
{
    if (!IsSlotAllocated(slot))
        return false;
    mAllocated.Clear(slot);
    mNumAllocatedSlots.fetch_sub(1);
    LowerSlotsAwaitingRelease();
    HandleSlotsChanged();
    return true;
}

void PatchSlotManager::CancelReservation()
{
    LowerSlotsAwaitingRelease();
    mNumReservedSlots.fetch_sub(1);
}

void PatchSlotManager::LowerSlotsAwaitingRelease()
{
    std::atomic<std::int32_t>& awaiting = mContext.GetPatchSlotsAwaitingRelease();
    if (awaiting.load() > 0)
        awaiting.fetch_sub(1);
}

bool PatchSlotManager::IsSlotAllocated(int slot) const
{
    return IsValidSlot(slot) && mAllocated.Test(slot);
}

int PatchSlotManager::GetNumSlotsAwaitingRelease() const
{
    return mContext.GetPatchSlotsAwaitingRelease().load();
}

void PatchSlotManager::ActivatePatchAudioRateParams(int slot, int voiceModelIndex, PatchAudioRateParamsBase* params,
                                                    int vdqPerformanceIndex, int slotRecordByte)
{
    if (!IsValidSlot(slot))
        return;
    PatchAudioRateParams& record = mRecords[static_cast<std::size_t>(slot)];
    record.mVdqPerformanceIndex = static_cast<std::uint8_t>(vdqPerformanceIndex & 0xFF);
    record.mSlotRecordByte = static_cast<std::uint8_t>(slotRecordByte & 0xFF);
    record.mVoiceModelIndex = voiceModelIndex;
    record.mParams = params;
}

void PatchSlotManager::DeactivatePatchAudioRateParams(int slot)
{
    // A slot outside the records is ignored whatever its value: the caller's slot may be
    // stale, and writing past the records would damage memory.
    if (!IsValidSlot(slot))
        return;
    PatchAudioRateParams& record = mRecords[static_cast<std::size_t>(slot)];
    if (record.mParams != nullptr)
        record.mParams->~PatchAudioRateParamsBase();
    record.mVdqPerformanceIndex = 0xFF;
    record.mSlotRecordByte = 0xFF;
    record.mUnused = 0xFFFF;
    record.mVoiceModelIndex = 0;
    record.mParams = nullptr;
}

PatchAudioRateParams* PatchSlotManager::GetPatchAudioRateParams(int slot)
{
    return IsValidSlot(slot) ? &mRecords[static_cast<std::size_t>(slot)] : nullptr;
}

DynamicPatchDsp* PatchSlotManager::GetPatchDsp(int slot)
{
    return IsValidSlot(slot) ? &mDsps[static_cast<std::size_t>(slot)] : nullptr;
}
} // namespace Calliven
