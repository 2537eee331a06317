// Per-voice state blocks of modulators: construction with fresh seeds and lane copies.

#include "SubRate/Components/Modulator/ModulatorSubRateParams.h"

#include "Util/CycleCounter.h"

#include <cstring>

namespace Calliven
{
namespace
{
/** The low 32 bits of (address >> 4) + counter. */
std::uint32_t MixSeed(const void* field, std::uint64_t counter)
{
    // The seed array is 16-byte aligned, so the low four bits of its address are zero and carry
    // nothing; the shift drops them. The sum is cut to 32 bits and may wrap.
    return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(field) >> 4) + counter);
}

template <typename Lanes>
void CopyLaneOf(Lanes& destination, int toLane, const Lanes& source, int fromLane)
{
    destination.SetLane(toLane, source.GetLane(fromLane));
}
} // namespace

BoolVectorBase CopyNormalizedMaskLane(BoolVectorBase destination, int toLane, BoolVectorBase source, int fromLane)
{
    // A lane counts as set when any of its bits is (not only its sign bit).
    alignas(16) std::uint32_t lanes[4];
    // The aligned store relies on the alignas(16) above. The lanes are tested as integers because
    // a bit pattern of only the sign bit would compare equal to zero as a float.
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_castps_si128(source.GetNative()));
    destination.SetLane(toLane, lanes[fromLane & 3] != 0);
    return destination;
}

ModulatorBaseSubRateParams::ModulatorBaseSubRateParams()
{
    mLaneSeeds[0] = MixSeed(mLaneSeeds, ReadCycleCounter());
    // Unsigned arithmetic wraps, so a first seed of 1 gives 0xFFFFFFFA, then 29, then 0xFFFFFF6E.
    // No start value makes two of the four seeds equal.
    for (int k = 1; k < 4; ++k)
        mLaneSeeds[k] = ~(mLaneSeeds[k - 1] * 5u);
    mRandomState = MixSeed(&mRandomState, ReadCycleCounter());
}

void ModulatorBaseSubRateParams::CopyLane(int toLane, int fromLane, const ModulatorBaseSubRateParams& source)
{
    mActiveLanes = CopyNormalizedMaskLane(mActiveLanes, toLane, source.mActiveLanes, fromLane);
    for (int i = 0; i < kNumModulatorOutputs; ++i)
    {
        CopyLaneOf(mOutputs[i].mValue, toLane, source.mOutputs[i].mValue, fromLane);
        CopyLaneOf(mOutputs[i].mSecondValue, toLane, source.mOutputs[i].mSecondValue, fromLane);
    }
    // Only the seed moves with the lane. mRandomState stays as it is because the other lanes of
    // this block draw from it too, and mStartTrigger applies to the whole block.
    mLaneSeeds[toLane & 3] = source.mLaneSeeds[fromLane & 3];
}

void ModulatorBaseSubRateParams::ClearOutputLane(int lane)
{
    for (ModulationValue& output : mOutputs)
    {
        output.mValue.SetLane(lane, 0.0f);
        output.mSecondValue.SetLane(lane, 0.0f);
    }
}

void ModulatorTriggerSubRateParams::ClearLane(int lane)
{
    mFired.SetLane(lane, false);
    mPreviousValue.SetLane(lane, 0.0f);
    mPreviousNoteOnFlag.SetLane(lane, false);
}

void ModulatorTriggerSubRateParams::CopyLane(int toLane, int fromLane, const ModulatorTriggerSubRateParams& source)
{
    mFired = CopyNormalizedMaskLane(mFired, toLane, source.mFired, fromLane);
    CopyLaneOf(mPreviousValue, toLane, source.mPreviousValue, fromLane);
    mPreviousNoteOnFlag = CopyNormalizedMaskLane(mPreviousNoteOnFlag, toLane, source.mPreviousNoteOnFlag, fromLane);
}

void ModulatorWithTriggerBaseSubRateParams::CopyLane(int toLane, int fromLane,
                                                     const ModulatorBaseSubRateParams& source)
{
    ModulatorBaseSubRateParams::CopyLane(toLane, fromLane, source);
    // The source arrives as the base type, so its kind is checked at run time; a block without a
    // trigger leaves this lane's trigger state as it was.
    if (const auto* withTrigger = dynamic_cast<const ModulatorWithTriggerBaseSubRateParams*>(&source))
        mTrigger.CopyLane(toLane, fromLane, withTrigger->mTrigger);
}
} // namespace Calliven
