// Calliven::BasicParameterDescriptor: a fixed integer range with a kind, smoothing, and an
// optional modulation-intensity descriptor that it owns.
#pragma once

#include "Parameter/IntParameterDescriptor.h"

namespace Calliven
{
class BasicParameterDescriptor : public IntParameterDescriptor
{
public:
    /** With canModulate, an intensity descriptor over this one is built (and owned). */
    BasicParameterDescriptor(const char* name, int min, int max, const ParameterTextConverter* text,
                             ParameterType type, const ParameterStorageConverter* storage, bool canModulate,
                             bool smooth);
    ~BasicParameterDescriptor() override;

    int GetMinValue() const override { return mMinValue; }
    int GetMaxValue() const override { return mMaxValue; }
    /** Smoothing was asked for and the kind is TypeNumericInt. */
    bool ShouldSmooth() const override;
    ParameterType GetParameterType() const override { return mParameterType; }
    bool CanModulate() const override { return mModulationIntensityDescriptor != nullptr; }
    const ModulationIntensityParameterDescriptor* GetModulationIntensityDescriptor() const override;

protected:
    ModulationIntensityParameterDescriptor* GetMutableModulationIntensityDescriptor() const
    {
        return mModulationIntensityDescriptor;
    }

private:
    int mMinValue;
    int mMaxValue;
    bool mShouldSmooth;
    ModulationIntensityParameterDescriptor* mModulationIntensityDescriptor = nullptr;
    ParameterType mParameterType;
};
} // namespace Calliven
