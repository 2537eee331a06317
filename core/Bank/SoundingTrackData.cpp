// The sounding data of a track: its answers to the voice side and the dying-sound manager.
#include "Bank/SoundingTrackData.h"

#include "Engine/Context.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace Calliven
{
SoundingTrackData::SoundingTrackData(Context* context, Track& track)
    : VdqStateMachine(context), mTrack(&track), mChannelValues(context, *this)
{
    std::lock_guard<std::mutex> lock(Track::GetRecordsMutex());
    track.mRecords.push_back(this);
}

SoundingTrackData::~SoundingTrackData()
{
    Retire();
}

void SoundingTrackData::ForgetTrack(Track& track)
{
    std::lock_guard<std::mutex> lock(Track::GetRecordsMutex());
    Track* expected = &track;
    if (mTrack.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
    {
        // Still bound, the track and its program would keep the record after it is gone.
        track.DropSoundingTrackData(this);
        track.mRecords.erase(std::remove(track.mRecords.begin(), track.mRecords.end(), this), track.mRecords.end());
    }
}

void SoundingTrackData::WaitForTickToPass(Context* context)
{
    if (context == nullptr || context->IsSubrateThread())
        return;
    context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks([] {});
}

void SoundingTrackData::Retire()
{
    if (mRetired)
        return;
    mRetired = true;
    {
        std::lock_guard<std::mutex> lock(Track::GetRecordsMutex());
        if (Track* track = mTrack.exchange(nullptr, std::memory_order_acq_rel))
        {
            track->DropSoundingTrackData(this);
            track->mRecords.erase(std::remove(track->mRecords.begin(), track->mRecords.end(), this),
                                  track->mRecords.end());
        }
    }
    Context* context = GetContext();
    if (context == nullptr)
    {
        FreeVoicesOnSubrateThread();
        return;
    }
    if (context->IsSubrateThread())
    {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        context->GetVdqManager().RemoveDyingObject(this);
        FreeVoicesOnSubrateThread();
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        context->GetVdqManager().RemoveDyingObject(this);
    }
    // A tick that loaded the record (from its track, the program or a list of the voice side)
    // before it was unbound may still be reading it; the record's voices are let go between
    // two ticks, so the next tick no longer finds them. A fixed-cost reservation on another
    // thread steals from the voice pool under the real-time allocation mutex, so the task frees
    // them holding it; the sub-rate thread may also wait for that mutex in a task of its own,
    // so this thread never holds it while it waits: the task only tries it, and when another
    // thread holds it the task is queued again.
    bool freed = false;
    while (!freed)
    {
        context->GetSubrateTransactionFifo()->AddTransactionAndWaitBetweenTicks([this, &freed] {
            std::unique_lock<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex,
                                                        std::try_to_lock);
            if (!lock.owns_lock())
                return;
            FreeVoicesOnSubrateThread();
            freed = true;
        });
        if (!freed)
            std::this_thread::yield();
    }
}

std::int32_t SoundingTrackData::GetNumSoundingVoices(bool /*flag*/) const
{
    return mNumSoundingVoices.load(std::memory_order_relaxed);
}

int SoundingTrackData::GetVdqPerformanceIndex() const
{
    const Track* track = GetTrack();
    const Performance* performance = track != nullptr ? track->GetPerformance() : nullptr;
    return performance != nullptr ? int(performance->GetPerformanceIndex()) : 0;
}

const PerformanceModulationData* SoundingTrackData::GetPerformanceModulationData() const
{
    const Track* track = GetTrack();
    return track != nullptr ? track->GetPerformance() : nullptr;
}

void SoundingTrackData::QuickReleaseAllVoicesForPatch(ProgramPatchBase* patch)
{
    if (SoundingVoiceSide* voices = mVoiceSide.load(std::memory_order_acquire))
        voices->QuickReleaseAllVoicesForPatch(patch);
}

void SoundingTrackData::StealVoices(VoiceStealingContext& request)
{
    if (SoundingVoiceSide* voices = mVoiceSide.load(std::memory_order_acquire))
        voices->StealVoices(request);
}

namespace
{
int NumPatchEntriesFor(const InstrumentTrack& track)
{
    return std::max(SoundingInstrumentTrackData::kMinPatchEntries, track.mProgram.GetNumPatches());
}
} // namespace

SoundingInstrumentTrackData::SoundingInstrumentTrackData(Context* context, InstrumentTrack& track)
    : SoundingTrackData(context, track),
      mVoiceAllocator(context != nullptr ? &context->GetVoicePool() : nullptr, this,
                      NumPatchEntriesFor(track))
{
}

SoundingInstrumentTrackData::~SoundingInstrumentTrackData()
{
    Retire();
}

void SoundingInstrumentTrackData::FreeVoicesOnSubrateThread()
{
    Context* context = GetContext();
    if (context == nullptr)
        return;
    // The caller holds the real-time allocation mutex (Retire), which keeps out the fixed-cost
    // reservations that steal from the pool.
    context->GetVoicePool().FreeAllocatorVoices(&mVoiceAllocator);
}

void SoundingInstrumentTrackData::NotifyLastVoiceFreed()
{
    if (GetState() == kDying)
        StartDyingHold();
}

ProgramUnisonAndChordInfo SoundingInstrumentTrackData::GetUnisonAndChordInfo() const
{
    const InstrumentTrack* track = GetInstrumentTrack();
    return track != nullptr ? track->mProgram.GetUnisonAndChordInfo() : ProgramUnisonAndChordInfo{};
}

bool SoundingInstrumentTrackData::GetStealingPriority() const
{
    const InstrumentTrack* track = GetInstrumentTrack();
    if (track == nullptr)
        return false;
    return track->mProgram.mVoiceAssignmentSettings.mStealingPriority.GetValueWithModulationsInteger(
               GetModulationSourceData())[0] != 0;
}

const InstrumentTrack* SoundingInstrumentTrackData::GetInstrumentTrack() const
{
    return static_cast<const InstrumentTrack*>(GetTrack());
}

float SoundingInstrumentTrackData::GetTune() const
{
    const InstrumentTrack* track = GetInstrumentTrack();
    return track != nullptr ? static_cast<float>(track->mTune.GetRawValue()) / 100.0f : 0.0f;
}

AllocatedCost SoundingInstrumentTrackData::GetAllocatedCost() const
{
    AllocatedCost cost;
    const InstrumentTrack* track = GetInstrumentTrack();
    if (track == nullptr)
        return cost;
    const Program& program = track->mProgram;
    for (int i = 0; i < program.GetNumPatches(); ++i)
        cost += program.GetPatch(i)->GetTotalAllocatedAndReservedFixedCost();
    return cost;
}

std::int32_t SoundingInstrumentTrackData::GetHeldPatchSlots() const
{
    std::int32_t slots = 0;
    const InstrumentTrack* track = GetInstrumentTrack();
    if (track == nullptr)
        return slots;
    const Program& program = track->mProgram;
    for (int i = 0; i < program.GetNumPatches(); ++i)
        slots += program.GetPatch(i)->GetPatchSlotIndex() >= 0 ? 1 : 0;
    return slots;
}
} // namespace Calliven
