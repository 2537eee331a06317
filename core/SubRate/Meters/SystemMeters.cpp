// The engine-wide meters: slots, mixer channels, CPU usage and temperature, and the system
// tempo. The objects that measure and publish their values are not built here.
#include "Parameter/Descriptors/PitchTempoParameterDescriptors.h"
#include "SubRate/Meters/SystemMeters.h"

namespace Calliven
{
namespace
{
// Owns the six descriptors that the engine-wide meters share and lends each one out by reference
// through a static getter. The slot and channel meters carry their maximum and unit text as
// constructor arguments, whereas the CPU meters get theirs from their classes. Nothing here
// measures a value; the getters only return objects built during static initialisation, so another
// file's static initialiser should not rely on them.
SlotAllocatorMeterParameterDescriptor EffectSlotMeterParameterDescriptor("Effect Slot Meter", 136, "effects");
// The unit text is kept as a pointer, so it has to outlive the descriptor; a string literal does.
// The activity monitor's "# Patch Slots" range ends at the same 320 but is written separately.
SlotAllocatorMeterParameterDescriptor PatchSlotMeterParameterDescriptor("Patch Slot Meter", 320, "patches");
SlotAllocatorMeterParameterDescriptor MixerChannelMeterParameterDescriptor("Mixer Channels Meter", 36,
                                                                           "mixer channels");
CpuUsageMeterParameterDescriptor CpuUsageMeterDescriptor("Cpu Usage Meter", 1);
CpuTemperatureMeterParameterDescriptor CpuTemperatureMeterDescriptor("Cpu Temperature Meter");
// The getter returns this as the base ParameterDescriptor, so users of SystemMeters.h do not need
// the tempo descriptor's header.
BPMParameterDescriptors::BPMParameterDescriptor SystemTempoDescriptor("System Tempo", 0.0f, 1000.0f, false, false,
                                                                      false);
} // namespace
} // namespace Calliven

namespace Calliven
{
const SlotAllocatorMeterParameterDescriptor& SystemMeterDescriptors::GetEffectSlotMeter()
{
    return EffectSlotMeterParameterDescriptor;
}
const SlotAllocatorMeterParameterDescriptor& SystemMeterDescriptors::GetPatchSlotMeter()
{
    return PatchSlotMeterParameterDescriptor;
}
const SlotAllocatorMeterParameterDescriptor& SystemMeterDescriptors::GetMixerChannelMeter()
{
    return MixerChannelMeterParameterDescriptor;
}
const CpuUsageMeterParameterDescriptor& SystemMeterDescriptors::GetCpuUsageMeter()
{
    return CpuUsageMeterDescriptor;
}
const CpuTemperatureMeterParameterDescriptor& SystemMeterDescriptors::GetCpuTemperatureMeter()
{
    return CpuTemperatureMeterDescriptor;
}
const ParameterDescriptor& SystemMeterDescriptors::GetSystemTempo()
{
    return SystemTempoDescriptor;
}
} // namespace Calliven
