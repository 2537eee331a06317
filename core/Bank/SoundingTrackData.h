// Calliven::SoundingTrackData: the record the engine keeps while a track sounds. It is a
// dying-sound state machine (it outlives a sound change as a dying sound until its voices
// end) bound to its track, and it answers what the voice side asks while the track sounds:
// the voices it sounds, the index of the performance that owns the track, and (for an
// instrument track, Calliven::SoundingInstrumentTrackData) the instrument track and the end
// of its last voice.
//
// The voice side reaches the record only through narrow seams: it reports the number of
// voices it sounds for the track (SetNumSoundingVoices; for an instrument track the track's
// voice allocator reports its count at every change), hands over the modulation source
// data against which the program's parameters are evaluated, and serves the voice releases
// (SoundingVoiceSide). The record holds the track's channel state (ChannelValues), which the
// track's voices read for the channel sources. Without a voice side nothing is released and no
// modulation applies.
//
// The record and its track forget each other, whichever is deleted first: a deleted record
// leaves its track (and the track's program), a deleted track leaves every record made for it,
// bound or dying, which then answers as a record of no track (a dying sound whose track was
// replaced holds nothing). Either deletion then waits for the sub-rate thread to end the tick
// that may still read what goes, so a reader that loaded the pointer before it was cleared
// finishes first.
//
// An instrument record owns its track's voice allocator. Before the record goes, its voices
// and clusters are freed on the sub-rate thread between two ticks (the same sub-rate task is
// the wait for the tick), so nothing in the voice pool leads to the allocator or the record
// afterwards.
//
// Threads: created, bound and deleted on the edit side (never on the sub-rate thread: a
// deletion waits for it); the voice side writes the count, changes the allocator's lists and
// calls NotifyLastVoiceFreed on the sub-rate thread; every read is an atomic load (no lock, no
// allocation). Once the sub-rate queue has stalled, the voices are freed in the deleting
// thread while the sub-rate thread may still tick.
#pragma once

#include "Bank/Loading/VdqManager.h"
#include "Bank/TrackKinds.h"
#include "SubRate/Modulation/ChannelValues.h"
#include "SubRate/VoiceModels/ProgramPatchViews.h"
#include "Voice/VoicePool.h"

#include <atomic>
#include <cstdint>

namespace Calliven
{
class ModulationSourceData;

/** What the record asks of the voices that play its track. */
class SoundingVoiceSide
{
public:
    /** Releases every voice of the track through the request. */
    virtual void StealVoices(VoiceStealingContext& request) = 0;
    /** Quick-releases every voice of the patch. */
    virtual void QuickReleaseAllVoicesForPatch(ProgramPatchBase* patch) = 0;

protected:
    ~SoundingVoiceSide() = default;
};

class SoundingTrackData : public VdqStateMachine, public PatchSoundingTrackData
{
public:
    /** A record of the track, known to it until either goes. Edit side. */
    SoundingTrackData(Context* context, Track& track);
    /** Leaves its track and takes the record off its context's dying list, where a deleted
        record must not stay; then waits for the tick that may still read it. */
    ~SoundingTrackData() override;

    /** The track, or null once it has been deleted or forgotten. Any thread. */
    Track* GetTrack() const { return mTrack.load(std::memory_order_acquire); }
    /** Stops pointing at the track (when it still does), unbinds itself from it (and its
        program) when bound, and leaves its list. Edit side. */
    void ForgetTrack(Track& track);

    /** Returns once the sub-rate thread of the context has ended the tick it may be in (at
        once without a context, on the sub-rate thread itself, or while the context's threads
        are stopped). What an engine thread loaded before the call is no longer read after it.
        Not so once the queue has stalled (a task unanswered for its time-out): it then returns
        at once too, while the sub-rate thread may still be in a tick. */
    static void WaitForTickToPass(Context* context);

    /** The voices the voice side last reported; the flag is accepted unchanged (its only
        caller passes false, and the count is the same either way). */
    std::int32_t GetNumSoundingVoices(bool flag) const;
    /** The same count, as the voices of the track ask for it. */
    std::int32_t GetNumSoundingVoices() const override { return GetNumSoundingVoices(false); }
    /** Reported by the voice side whenever its count for the track changes. */
    void SetNumSoundingVoices(std::int32_t count) { mNumSoundingVoices.store(count, std::memory_order_relaxed); }

    void SetVoiceSide(SoundingVoiceSide* voices) { mVoiceSide.store(voices, std::memory_order_release); }
    void SetModulationSourceData(const ModulationSourceData* data)
    {
        mModulationSourceData.store(data, std::memory_order_release);
    }

    // --- what the patches ask ---------------------------------------------------------------------
    /** The signed 8-bit index of the track's performance, widened; 0 when the track belongs
        to no performance or is gone. */
    int GetVdqPerformanceIndex() const override;
    /** 0: no slot record value is defined for tracks yet. */
    std::int32_t GetSlotRecordByte() const override { return 0; }
    /** Null: not an instrument track. */
    const PatchInstrumentTrack* GetInstrumentTrack() const override { return nullptr; }
    void QuickReleaseAllVoicesForPatch(ProgramPatchBase* patch) override;
    const ModulationSourceData* GetModulationSourceData() const override
    {
        return mModulationSourceData.load(std::memory_order_acquire);
    }
    /** The performance whose track list holds the track; null when the track is gone or in
        no performance. */
    const PerformanceModulationData* GetPerformanceModulationData() const override;

    // --- the track's channel -----------------------------------------------------------------
    /** The channel state of the track, which the track's voices read as their channel values:
        channel-level modulation source data whose performance and voice count are the
        track's. The MIDI side writes it on the sub-rate thread. */
    const ChannelValues* GetChannelValues() const override { return &mChannelValues; }
    ChannelValues& GetMutableChannelValues() { return mChannelValues; }

    // --- what the dying-sound manager asks ---------------------------------------------------
    void StealVoices(VoiceStealingContext& request) override;
    AllocatedCost GetAllocatedCost() const override { return {}; }
    std::int32_t GetHeldAmountA() const override { return 0; }
    std::int32_t GetHeldAmountB() const override { return 0; }
    std::int32_t GetHeldPatchSlots() const override { return 0; }

protected:
    /** Leaves the track and the dying list, then lets its voices go on the sub-rate thread
        between two ticks (FreeVoicesOnSubrateThread), which also waits for the tick that may
        still read the record (again: nothing). The task frees them holding the real-time
        allocation mutex, which this thread never holds while it waits for the task (the
        sub-rate thread may wait for it). A derived record calls it first in its
        destructor, so no steal or tick sees it half destroyed. */
    void Retire();
    /** Frees whatever voices of the pool still lead to the record; nothing here. Called once
        by Retire: on the sub-rate thread between two ticks, or in the calling thread without
        a context, on the sub-rate thread itself or while the threads are stopped; never
        beside a tick. */
    virtual void FreeVoicesOnSubrateThread() {}

private:
    friend class Track;

    /** Channel values that answer for the record's performance and voices. */
    class TrackChannelValues : public ChannelValues
    {
    public:
        TrackChannelValues(Context* context, const SoundingTrackData& record) : ChannelValues(context), mRecord(record) {}
        const PerformanceModulationData* GetPerformance() const override
        {
            return mRecord.GetPerformanceModulationData();
        }
        std::int32_t GetNumSoundingVoices() const override { return mRecord.GetNumSoundingVoices(); }

    private:
        const SoundingTrackData& mRecord;
    };

    std::atomic<Track*> mTrack;
    bool mRetired = false;
    std::atomic<std::int32_t> mNumSoundingVoices{0};
    std::atomic<SoundingVoiceSide*> mVoiceSide{nullptr};
    std::atomic<const ModulationSourceData*> mModulationSourceData{nullptr};
    TrackChannelValues mChannelValues;
};

class SoundingInstrumentTrackData : public SoundingTrackData, public VoiceAllocatorTrackData
{
public:
    /** Per-patch entries of the allocator at least: patches of a larger index that the program
        holds when the record is made get theirs too; a patch added later beyond them plays
        without per-patch lists. */
    static constexpr int kMinPatchEntries = 4;

    /** The record and its voice allocator (over the context's voice pool; none without a
        context). Edit side: the allocator's lists are built here. */
    SoundingInstrumentTrackData(Context* context, InstrumentTrack& track);
    /** Retires the record and frees every voice and cluster of its allocator on the sub-rate
        thread before the allocator goes. */
    ~SoundingInstrumentTrackData() override;

    /** The track's voice allocator: it lives exactly as long as the record. Its lists are
        changed on the sub-rate thread only. */
    TimbreVoiceAllocator& GetVoiceAllocator() { return mVoiceAllocator; }
    const TimbreVoiceAllocator& GetVoiceAllocator() const { return mVoiceAllocator; }

    /** Called by the track's voice allocator when its last voice is freed or stolen: in
        state 2 (dying) the dying hold starts; in any other state nothing happens. */
    void NotifyLastVoiceFreed() override;
    /** The track's voice allocator counts its voices not yet freed: that is the record's
        count of sounding voices. Sub-rate thread. */
    void NotifyNumVoicesChanged(std::int32_t count) override { SetNumSoundingVoices(count); }

    // --- what the track's voice allocator asks ----------------------------------------------
    /** The program's unison and chord summary (the default summary once the track is gone). */
    ProgramUnisonAndChordInfo GetUnisonAndChordInfo() const override;
    /** The program's "Stealing Priority" switch (off once the track is gone). */
    bool GetStealingPriority() const override;
    /** 1: the track scales its clusters' level estimates by nothing of its own yet. */
    float GetLevelFactor() const override { return 1.0f; }

    /** Null once the track is gone. */
    const InstrumentTrack* GetInstrumentTrack() const override;
    /** The track's "Tune" in semitones (0 once the track is gone). */
    float GetTune() const override;

    /** The summed fixed cost of the program's patches (none once the track is gone). */
    AllocatedCost GetAllocatedCost() const override;
    /** The patch slots the program's patches hold (none once the track is gone). */
    std::int32_t GetHeldPatchSlots() const override;

protected:
    /** Frees every voice and cluster of the allocator, as stolen or not, and makes the
        pool's clusters forget it. */
    void FreeVoicesOnSubrateThread() override;

private:
    TimbreVoiceAllocator mVoiceAllocator;
};
} // namespace Calliven
