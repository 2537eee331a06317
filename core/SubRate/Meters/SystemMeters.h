// The descriptors of the engine-wide meters and of the activity monitor's settings, for the
// objects that publish them (which are not built here). Statics of their source files,
// built before main; any thread.
#pragma once

#include "SubRate/Meters/MeterParameterDescriptors.h"

namespace Calliven
{
struct SystemMeterDescriptors
{
    /** "Effect Slot Meter", "Patch Slot Meter", "Mixer Channels Meter". */
    static const SlotAllocatorMeterParameterDescriptor& GetEffectSlotMeter();
    static const SlotAllocatorMeterParameterDescriptor& GetPatchSlotMeter();
    static const SlotAllocatorMeterParameterDescriptor& GetMixerChannelMeter();
    static const CpuUsageMeterParameterDescriptor& GetCpuUsageMeter();
    static const CpuTemperatureMeterParameterDescriptor& GetCpuTemperatureMeter();
    /** "System Tempo", hundredths of a BPM. */
    static const ParameterDescriptor& GetSystemTempo();
};

struct ActivityMonitorDescriptors
{
    static const ParameterDescriptor& GetUpdateInterval();
    static const ParameterDescriptor& GetCpuAssignment();
    static const ParameterDescriptor& GetNumPatches();
    static const ParameterDescriptor& GetNumVoiceVectors();
    static const CpuUsageMeterParameterDescriptor& GetCpuUsageMeter();
};
} // namespace Calliven
