// Calliven::BasicParameterDescriptor and ModulationIntensityParameterDescriptor.

#include "Parameter/BasicParameterDescriptor.h"

#include "Parameter/ModulationIntensityParameterDescriptor.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace Calliven
{
// Gives a parameter its integer range and, when it can be modulated, a second descriptor for the
// modulation intensity. The constructor creates that descriptor with a pointer back to this one
// and the destructor deletes it, so it must not be used after its target. Refresh reads the
// target's bounds into one atomic word, and ComputeRange derives from such a word a range
// symmetric around zero.
BasicParameterDescriptor::BasicParameterDescriptor(const char* name, int min, int max,
                                                   const ParameterTextConverter* text, ParameterType type,
                                                   const ParameterStorageConverter* storage, bool canModulate,
                                                   bool smooth)
    : IntParameterDescriptor(name, text, storage), mMinValue(min), mMaxValue(max), mShouldSmooth(smooth),
      mParameterType(type)
{
    if (canModulate)
        mModulationIntensityDescriptor = new ModulationIntensityParameterDescriptor(this, nullptr, nullptr, 0, 0);
}

BasicParameterDescriptor::~BasicParameterDescriptor()
{
    delete mModulationIntensityDescriptor;
}

bool BasicParameterDescriptor::ShouldSmooth() const
{
    return mShouldSmooth && mParameterType == TypeNumericInt;
}

const ModulationIntensityParameterDescriptor* BasicParameterDescriptor::GetModulationIntensityDescriptor() const
{
    return mModulationIntensityDescriptor;
}

ModulationIntensityParameterDescriptor::ModulationIntensityParameterDescriptor(
    const IntParameterDescriptor* target, const ParameterTextConverter* text, const ParameterStorageConverter* storage,
    int defaultValue, int rangeLimit)
    : IntParameterDescriptor("", text != nullptr ? text : target->GetTextConverter(),
                             storage != nullptr ? storage : target->GetStorageConverter()),
      mRangeLimit(rangeLimit), mDefaultValue(defaultValue), mTargetDescriptor(target),
      mNameStorage(std::string(target->GetName()) + " Modulation Intensity")
{
    // The base is built before mNameStorage, so it starts with an empty name and gets the real one
    // here.
    SetName(mNameStorage.c_str());
}

void ModulationIntensityParameterDescriptor::Refresh()
{
    LoadTargetBounds(); // a first reading, when none ran yet, is replaced here
    // Stored before the listeners are told, so that one asking for the range from its callback
    // gets the new bounds.
    mTargetBounds.store(ReadTargetBounds(), std::memory_order_release);
    Notify(&Listener::ParameterDescriptorChanged);
}

std::uint64_t ModulationIntensityParameterDescriptor::ReadTargetBounds() const
{
    // The unsigned casts keep a negative low bound from spreading its sign into the high half:
    // bounds -1 and 5 pack to 0x00000005FFFFFFFF.
    const auto lo = static_cast<std::uint32_t>(mTargetDescriptor->GetMinValueForModulation());
    const auto hi = static_cast<std::uint32_t>(mTargetDescriptor->GetMaxValueForModulation());
    return static_cast<std::uint64_t>(hi) << 32 | lo;
}

// Bounds -20 and 100 give a magnitude of 100, a span of 120 and a range of -120 to 120, with
// normalized ends -0.2 and 1. A limit of 50 narrows the range to -50 to 50; a limit of 0 or below,
// or one not under the span, is ignored.
ModulationIntensityParameterDescriptor::ComputedRange ModulationIntensityParameterDescriptor::ComputeRange(
    std::uint64_t bounds) const
{
    ComputedRange range;
    const auto lo = static_cast<std::int32_t>(static_cast<std::uint32_t>(bounds));
    const auto hi = static_cast<std::int32_t>(static_cast<std::uint32_t>(bounds >> 32));
    // In 64 bits: |INT_MIN| and the span of a full 32-bit range do not fit an int.
    const long long magnitude = std::max(std::llabs(static_cast<long long>(lo)), std::llabs(static_cast<long long>(hi)));
    range.mMagnitude = static_cast<int>(std::min<long long>(magnitude, 0x7FFFFFFF));
    // Uses the uncapped magnitude, so a low bound of INT_MIN normalizes to exactly -1; bounds of 0
    // and 0 give 0 instead of a division by zero.
    range.mScale = magnitude == 0 ? 0.0 : 1.0 / static_cast<double>(magnitude);
    const long long span = static_cast<long long>(hi) - lo;
    const long long bound = (0 < mRangeLimit && mRangeLimit < span) ? mRangeLimit : span;
    range.mMaxValue = static_cast<int>(std::min<long long>(bound, 0x7FFFFFFF));
    range.mMinValue = -range.mMaxValue;
    range.mNormalizedMin = static_cast<float>(lo * range.mScale);
    range.mNormalizedMax = static_cast<float>(hi * range.mScale);
    return range;
}
} // namespace Calliven
