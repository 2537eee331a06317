// The developer settings: descriptors, parameters and their stored message.
#include "Engine/DebugSettings.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/ScaledValueParameterDescriptor.h"
#include "Parameter/IntegerNumberParameterTextConverter.h"
#include "SubRate/Meters/MeterParameterDescriptors.h"

namespace Calliven
{
namespace
{
// Sets up the developer parameters with their ranges and defaults, and moves the keyboard type to
// and from the stored message. The descriptors are static objects shared by every DebugSettings,
// whose constructor registers each parameter with the address of its descriptor. Recall keeps the
// whole message beside the keyboard type, and Store starts from that kept copy. The position of a
// name in this array is the number that gets stored, so reordering the names would change what
// saved settings mean.
const char* const KeyboardTypeNames[4] = {"Default (note=key)", "BA/Mini 61", "LS/RC 61", "LS/RC 73/88"};

IntegerParameterDescriptor MaxNumVoicesToStartParameterDescriptor("Max Number of Voices to Start", 1, 8,
                                                                  &IntegerNumberParameterTextConverter<false>::Instance);
IntegerParameterDescriptor KeyContactIntervalBiasDescriptor("Key Contact Interval Bias", 0, 256,
                                                            &IntegerNumberParameterTextConverter<false>::Instance);
// The converter's template argument is true for the two integer ranges that reach below zero, this
// one and the synthesis thread's, and false for those starting at 0 or 1.
IntegerParameterDescriptor KeyContactIntervalOffsetDescriptor("Key Contact Interval Offset", -128, 128,
                                                              &IntegerNumberParameterTextConverter<true>::Instance);
IntegerParameterDescriptor KeyContactIntervalDescriptor("Key Contact Interval", 0, 255,
                                                        &IntegerNumberParameterTextConverter<false>::Instance);
IntegerParameterDescriptor SynthesisThreadDescriptor("Synthesis Thread", -1, 2,
                                                     &IntegerNumberParameterTextConverter<true>::Instance);
PercentParameterDescriptor TotalSynthesisThresholdParameterDescriptor("TotalSynthesisThresholdParameterDescriptor",
                                                                      0.0f, 300.0f, false, false, true);
CpuTemperatureMeterParameterDescriptor cpuTemperatureParameterDescriptor("CPU Temp Steal Threshold");
ScaledValueParameterDescriptor<10> temperatureSlopeFactorParameterDescriptor("Temperature Slope Factor", 0.0f, 5.0f,
                                                                             false, false, true);
} // namespace

// The count passed here has to match the length of KeyboardTypeNames, and the last argument, 0,
// matches the default registered for the parameter.
KeyboardTypeParameterDescriptor::KeyboardTypeParameterDescriptor()
    : FixedStringListParameterDescriptor("Keyboard Type", KeyboardTypeNames, 4, nullptr, false, 0)
{
}

KeyboardTypeParameterDescriptor KeyboardTypeParameterDescriptor::Instance;

DebugSettings::DebugSettings(const char* name)
    : StorableServerObject(name),
      mKeyboardType("Keyboard Type"),
      mMaxNumVoicesToStart("Max Number of Voices to Start"),
      mKeyContactIntervalBias("Key Contact Interval Bias"),
      mKeyContactIntervalOffset("Key Contact Interval Offset"),
      mKeyContactInterval("Key Contact Interval"),
      mSynthesisThread("Synthesis Thread"),
      mTotalSynthesisThreshold("Total Synthesis Threshold"),
      mCpuTemperatureStealThreshold("CPU Temp Steal Threshold"),
      mTemperatureSlopeFactor("Temperature Slope Factor")
{
    // Registration ties each parameter to its descriptor and starting value. A new integer default
    // should lie inside its descriptor's range, as 4 does in 1 to 8 for the voices to start.
    RegisterParameter(mKeyboardType, "Keyboard Type", &KeyboardTypeParameterDescriptor::Instance, ParameterValue(0),
                      Enabled);
    RegisterParameter(mMaxNumVoicesToStart, "Max Number of Voices to Start", &MaxNumVoicesToStartParameterDescriptor,
                      ParameterValue(4), Enabled);
    RegisterParameter(mKeyContactIntervalBias, "Key Contact Interval Bias", &KeyContactIntervalBiasDescriptor,
                      ParameterValue(0), Enabled);
    RegisterParameter(mKeyContactIntervalOffset, "Key Contact Interval Offset", &KeyContactIntervalOffsetDescriptor,
                      ParameterValue(0), Enabled);
    RegisterParameter(mKeyContactInterval, "Key Contact Interval", &KeyContactIntervalDescriptor, ParameterValue(0),
                      Enabled);
    // The default of -1 is the bottom of this descriptor's range of -1 to 2, so 0 is a distinct
    // setting and not the default.
    RegisterParameter(mSynthesisThread, "Synthesis Thread", &SynthesisThreadDescriptor, ParameterValue(-1), Enabled);
    RegisterParameter(mTotalSynthesisThreshold, "Total Synthesis Threshold", &TotalSynthesisThresholdParameterDescriptor,
                      ParameterValue(100), Enabled);
    RegisterParameter(mCpuTemperatureStealThreshold, "CPU Temp Steal Threshold", &cpuTemperatureParameterDescriptor,
                      ParameterValue(80000), Enabled);
    RegisterParameter(mTemperatureSlopeFactor, "Temperature Slope Factor", &temperatureSlopeFactorParameterDescriptor,
                      ParameterValue(10), Enabled);
}

DebugSettings::~DebugSettings() = default;

void DebugSettings::Store(VellProtocolMessage::DebugSettings& message) const
{
    // CopyFrom replaces everything in the message, so it has to come before the keyboard type is
    // set. If type 1 was recalled and the parameter now holds 2, the copy writes 1 and the next
    // statement turns it into 2; in the other order the old 1 would be saved. Before any Recall
    // the kept message is empty, and only the keyboard type is filled in.
    message.CopyFrom(mRetainedFields);
    message.set_keyboard_type(
        static_cast<VellProtocolMessage::DebugSettings::KeyboardType>(mKeyboardType.GetValueForStorage().GetInt()));
}

void DebugSettings::Recall(const VellProtocolMessage::DebugSettings& message)
{
    // The copy replaces what an earlier Recall kept, so fields from two messages never mix. It
    // includes the keyboard type as well, which does no harm because Store overwrites that field
    // with the parameter's value.
    mRetainedFields.CopyFrom(message);
    // A message without this field yields the enum's default here, so the parameter is set on
    // every Recall. The other parameters keep their present values.
    mKeyboardType.SetValueFromStorage(ParameterValue(static_cast<int>(message.keyboard_type())));
}
} // namespace Calliven
