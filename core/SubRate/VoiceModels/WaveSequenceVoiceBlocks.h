// What a voice model that hosts a wave sequencer gives the sample lane of its step generator,
// per voice, through its program patch (ProgramPatchBase::Access...): the voice's reinitialise
// flags, its filter blocks and its first dynamic filter; and the filter types a dynamic
// filter may hold. The wave-sequence amplitude block is
// WaveSeqVoiceAmpSubRateParams beside the step generator's state.
//
// Threads: everything here is read and written by the sub-rate thread, for one voice at a time.
#pragma once

#include <cstdint>
#include <set>

namespace Calliven
{
class BoolVectorBase;
class ModulationSourceData;

/** One mask word per voice lane: all ones asks the voice model to restart the lane's
    processing from the new step on its next tick. */
struct WaveSeqReInitializeVoiceFlags
{
    std::uint32_t mLaneMask[4] = {};
};

/** A voice's filter blocks; what they hold belongs to the filter of the voice model. */
struct FilterBaseSubRateParams
{
};
struct FilterBaseAudioRateParams
{
};

/** The filter object a dynamic filter slot holds. */
class DynamicFilterObject
{
public:
    /** Restarts the filter's state for the lanes of the mask. */
    virtual void RestartLanes(const ModulationSourceData* data, const BoolVectorBase& laneMask,
                              FilterBaseSubRateParams* sub, FilterBaseAudioRateParams* audio) = 0;

protected:
    ~DynamicFilterObject() = default;
};

/** What every dynamic filter shares: the filter types a dynamic filter may hold, in order.
    Empty until a voice model adds the types of its filters (on the edit side, before any
    patch of the model is built); read on any thread after that. */
class DynamicFilter
{
public:
    static std::set<int> sValidFilterTypes;

    static bool IsValidFilterType(int type) { return sValidFilterTypes.count(type) != 0; }
};

/** One dynamic filter slot of a patch. */
class DynamicFilterSlot
{
public:
    virtual bool IsFilterEnabled() const = 0;
    /** Non-zero while the filter is active. */
    virtual std::int32_t GetActiveState() const = 0;
    /** The filter it holds, or null. */
    virtual DynamicFilterObject* GetFilterObject() const = 0;

protected:
    ~DynamicFilterSlot() = default;
};
} // namespace Calliven
