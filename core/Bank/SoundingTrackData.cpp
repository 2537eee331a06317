// The sounding data of a track: its answers to the voice side and the dying-sound manager.
#include "Bank/SoundingTrackData.h"

#include "Engine/Context.h"
#include "SubRate/VoiceModels/ProgramPatchBase.h"

#include <mutex>

namespace Calliven
{
SoundingTrackData::~SoundingTrackData()
{
    Retire();
}

void SoundingTrackData::Retire()
{
    if (Track* track = mTrack.exchange(nullptr, std::memory_order_acq_rel))
        track->DropSoundingTrackData(this);
    if (Context* context = GetContext())
    {
        std::lock_guard<std::recursive_mutex> lock(DelayedActivationBase::sRealTimeResourceAllocationMutex);
        context->GetVdqManager().RemoveDyingObject(this);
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

SoundingInstrumentTrackData::SoundingInstrumentTrackData(Context* context, InstrumentTrack& track)
    : SoundingTrackData(context, track)
{
}

SoundingInstrumentTrackData::~SoundingInstrumentTrackData()
{
    Retire();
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
