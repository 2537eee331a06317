// Calliven::ModulationIntensityParameterDescriptor: the range of modulation intensities of a
// modulatable parameter, derived from the modulation range of its target descriptor.
//
// A modulatable parameter keeps its value also in a normalised unit (value times the scale)
// and adds modulations in that unit, clamped to the normalised bounds given here.
// The range is computed on first use, not when built: the descriptor that owns it builds it
// in its own constructor, when the target's overrides of the modulation range are not yet
// in place. Refresh may change it on the edit side while the tick reads it: the target's two
// bounds sit in one atomic word, and every field is derived from one reading of it, so a
// reader that takes GetRange sees one whole range, never half of the old one.
#pragma once

#include "Parameter/IntParameterDescriptor.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Calliven
{
class ModulationIntensityParameterDescriptor : public IntParameterDescriptor
{
public:
    /** Null converters mean the target's. Named after the target with " Modulation
        Intensity". rangeLimit > 0 narrows the intensity range below the target's span. */
    ModulationIntensityParameterDescriptor(const IntParameterDescriptor* target, const ParameterTextConverter* text,
                                           const ParameterStorageConverter* storage, int defaultValue, int rangeLimit);

    /** The intensity range and the normalised form of the target's modulation range. */
    struct ComputedRange
    {
        int mMinValue = 0;
        int mMaxValue = 0;
        int mMagnitude = 0;
        double mScale = 0.0;
        float mNormalizedMin = 0.0f;
        float mNormalizedMax = 0.0f;
    };

    /** The whole range as it is now, all fields from one moment: what a reader that needs
        more than one of them takes. Lock-free and allocation-free; any thread. */
    ComputedRange GetRange() const { return ComputeRange(LoadTargetBounds()); }

    int GetMinValue() const override { return GetRange().mMinValue; }
    int GetMaxValue() const override { return GetRange().mMaxValue; }
    virtual int GetDefaultValue() const { return mDefaultValue; }
    int GetCoarseChangeMultiplier() const override { return mTargetDescriptor->GetCoarseChangeMultiplier(); }
    std::string GetUnitText() const override { return mTargetDescriptor->GetUnitText(); }
    ParameterType GetParameterType() const override { return TypeNumericInt; }
    bool CanModulate() const override { return false; }

    /** Recomputes the range after the target's range changed and tells the listeners. Edit
        side; readers on other threads see the old range or the new one, whole. */
    void Refresh();

    int GetMagnitude() const { return GetRange().mMagnitude; }
    double GetScale() const { return GetRange().mScale; }
    float GetNormalizedMin() const { return GetRange().mNormalizedMin; }
    float GetNormalizedMax() const { return GetRange().mNormalizedMax; }
    const IntParameterDescriptor* GetTargetDescriptor() const { return mTargetDescriptor; }

    // The descriptor that owns this one may choose other converters after building it.
    using IntParameterDescriptor::SetStorageConverter;
    using IntParameterDescriptor::SetTextConverter;

private:
    /** The target's modulation bounds packed into one word: the minimum in the low 32 bits,
        the maximum in the high 32 bits. */
    std::uint64_t ReadTargetBounds() const;
    /** The packed bounds, read from the target once on first use (any thread). */
    std::uint64_t LoadTargetBounds() const
    {
        // The flag spares the per-tick readers call_once's set-up once the bounds exist.
        if (!mBoundsReady.load(std::memory_order_acquire))
            std::call_once(mBoundsRead, [this] {
                mTargetBounds.store(ReadTargetBounds(), std::memory_order_release);
                mBoundsReady.store(true, std::memory_order_release);
            });
        return mTargetBounds.load(std::memory_order_acquire);
    }
    /** Every field of the range, from one reading of the packed bounds. */
    ComputedRange ComputeRange(std::uint64_t bounds) const;

    int mRangeLimit;
    int mDefaultValue;
    const IntParameterDescriptor* mTargetDescriptor;
    mutable std::once_flag mBoundsRead;
    mutable std::atomic<bool> mBoundsReady{false};
    mutable std::atomic<std::uint64_t> mTargetBounds{0};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the tick reads the bounds without a lock");
    std::string mNameStorage;
};
} // namespace Calliven
