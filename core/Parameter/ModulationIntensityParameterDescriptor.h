// Calliven::ModulationIntensityParameterDescriptor: the range of modulation intensities of a
// modulatable parameter, derived from the modulation range of its target descriptor.
//
// A modulatable parameter keeps its value also in a normalised unit (value times the scale)
// and adds modulations in that unit, clamped to the normalised bounds given here.
// The range is computed on first use, not when built: the descriptor that owns it builds it
// in its own constructor, when the target's overrides of the modulation range are not yet
// in place.
#pragma once

#include "Parameter/IntParameterDescriptor.h"

#include <atomic>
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

    int GetMinValue() const override { return Range().mMinValue; }
    int GetMaxValue() const override { return Range().mMaxValue; }
    virtual int GetDefaultValue() const { return mDefaultValue; }
    int GetCoarseChangeMultiplier() const override { return mTargetDescriptor->GetCoarseChangeMultiplier(); }
    std::string GetUnitText() const override { return mTargetDescriptor->GetUnitText(); }
    ParameterType GetParameterType() const override { return TypeNumericInt; }
    bool CanModulate() const override { return false; }

    /** Recomputes the range after the target's range changed and tells the listeners. */
    void Refresh();

    int GetMagnitude() const { return Range().mMagnitude; }
    double GetScale() const { return Range().mScale; }
    float GetNormalizedMin() const { return Range().mNormalizedMin; }
    float GetNormalizedMax() const { return Range().mNormalizedMax; }
    const IntParameterDescriptor* GetTargetDescriptor() const { return mTargetDescriptor; }

    // The descriptor that owns this one may choose other converters after building it.
    using IntParameterDescriptor::SetStorageConverter;
    using IntParameterDescriptor::SetTextConverter;

private:
    struct ComputedRange
    {
        int mMinValue = 0;
        int mMaxValue = 0;
        int mMagnitude = 0;
        double mScale = 0.0;
        float mNormalizedMin = 0.0f;
        float mNormalizedMax = 0.0f;
    };
    /** The range, computed from the target once on first use (any thread). */
    const ComputedRange& Range() const
    {
        // The flag spares the per-tick readers call_once's set-up once the range exists.
        if (!mRangeReady.load(std::memory_order_acquire))
            std::call_once(mRangeComputed, [this] {
                mRange = ComputeRange();
                mRangeReady.store(true, std::memory_order_release);
            });
        return mRange;
    }
    ComputedRange ComputeRange() const;

    int mRangeLimit;
    int mDefaultValue;
    const IntParameterDescriptor* mTargetDescriptor;
    mutable std::once_flag mRangeComputed;
    mutable std::atomic<bool> mRangeReady{false};
    mutable ComputedRange mRange;
    std::string mNameStorage;
};
} // namespace Calliven
