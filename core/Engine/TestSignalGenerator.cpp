// The test signal's descriptors and parameters.
#include "Engine/TestSignalGenerator.h"

#include "Parameter/Descriptors/LevelParameterDescriptors.h"
#include "Parameter/Descriptors/TimeFrequencyParameterDescriptors.h"
#include "Parameter/FixedStringListParameterDescriptor.h"

namespace Calliven
{
namespace
{
// Builds the test signal's three settings and hands them to the context. The descriptors are
// statics that the constructor passes by address, so one set serves every generator and has to
// outlive them all.
const char* const TestSignalChannelSelectNames[3] = {"Stereo", "Left", "Right"};

FrequencyParameterDescriptor ParamDescFrequency("Test Signal Generator Frequency", 10.0f, 24000.0f, false, false,
                                                true);
// The level descriptor of the test signal only; other components have their own.
MinusInfinityGainDecibelParameterDescriptor LevelParamDescriptor("Test Signal Generator Level", 0.0f, true);
FixedStringListParameterDescriptor ParamDescChannelSelect("Test Signal Generator Channel Select",
                                                          TestSignalChannelSelectNames, 3, nullptr, false, 0);
} // namespace

TestSignalGenerator::TestSignalGenerator(Context& context, const char* name)
    : RootObject(context, name), mFrequency("Frequency"), mLevel("Level"), mChannelSelect("Channel Select")
{
    RegisterParameter(mFrequency, "Frequency", &ParamDescFrequency, ParameterValue(1000), Enabled);
    // The level counts tenths of a dB, so the default of -200 is -20 dB, well under the 0 dB
    // maximum.
    RegisterParameter(mLevel, "Level", &LevelParamDescriptor, ParameterValue(-200), Enabled);
    RegisterParameter(mChannelSelect, "Channel Select", &ParamDescChannelSelect, ParameterValue(0), Enabled);
    // Comes last, so the context is given a root whose parameters are already registered with
    // their descriptors and defaults.
    context.AddRootObject(this);
}

TestSignalGenerator::~TestSignalGenerator() = default;
} // namespace Calliven
