// Settings of the engine's activity monitor: update interval, CPU assignment, patch slots and
// voice vectors, and its CPU-usage meter. The monitor itself is not built here.
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "SubRate/Meters/SystemMeters.h"

namespace Calliven
{
namespace
{
// Keeps one descriptor object per monitor setting at file scope and lends it out by reference
// through static getters, so callers share the objects and must not delete them. The four settings
// are plain integer ranges with a text converter and are returned as the base ParameterDescriptor,
// while the CPU-usage meter keeps its concrete type. All five are constructed during static
// initialisation, so a static initialiser in another source file cannot count on them being ready.
IntegerParameterDescriptor UpdateIntervalDescriptor("Activity Monitor Update Interval", 10, 1000,
                                                    &IntegerNumberParameterTextConverter<false>::Instance);
// The one range here that reaches below zero, and the one that uses the converter's true variant.
IntegerParameterDescriptor CpuAssignmentDescriptor("CPU Assignment", -3, 3,
                                                   &IntegerNumberParameterTextConverter<true>::Instance);
IntegerParameterDescriptor NumPatchesDescriptor("# Patch Slots", 0, 320,
                                                &IntegerNumberParameterTextConverter<false>::Instance);
IntegerParameterDescriptor NumVoiceVectorsDescriptor("# Voice Vectors", 0, 128,
                                                     &IntegerNumberParameterTextConverter<false>::Instance);
// Multiplier 1 makes the maximum equal to the CPU budget itself. This object is distinct from the
// system meter with the same name and multiplier, so the two differ by address.
CpuUsageMeterParameterDescriptor ActivityMonitorCpuUsageMeterDescriptor("Cpu Usage Meter", 1);
} // namespace
} // namespace Calliven

namespace Calliven
{
const ParameterDescriptor& ActivityMonitorDescriptors::GetUpdateInterval()
{
    return UpdateIntervalDescriptor;
}
const ParameterDescriptor& ActivityMonitorDescriptors::GetCpuAssignment()
{
    return CpuAssignmentDescriptor;
}
const ParameterDescriptor& ActivityMonitorDescriptors::GetNumPatches()
{
    return NumPatchesDescriptor;
}
const ParameterDescriptor& ActivityMonitorDescriptors::GetNumVoiceVectors()
{
    return NumVoiceVectorsDescriptor;
}
const CpuUsageMeterParameterDescriptor& ActivityMonitorDescriptors::GetCpuUsageMeter()
{
    return ActivityMonitorCpuUsageMeterDescriptor;
}
} // namespace Calliven
